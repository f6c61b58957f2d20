// The trust checks as the end-to-end run calls them under WebDriver (see app/automation.ts):
// each answers plain data, a failure as its reason code, message and the user's text.
import { translate } from "../i18n/translate";
import { EngineTrustError, PlatformTrustError } from "./errors";
import { fetchEngineTrustBundle, invalidateCachedEngineTrustBundle, verifyEngineTrustClient } from "./engineTrust";
import { failureText, gateOnGatewayEngines } from "./gate";
import { invalidateGoldenDigestsLoadCache } from "./golden";
import { verifyGatewayPlatformTrust } from "./platformTrust";
import { trustPorts } from "./ports";
import { readStoredEngineTrust } from "./store";
import { runTrustStartupChecks } from "./useTrustGate";
import { probeWebCrypto } from "./webCryptoProbe";

const t = (key: string, values?: Record<string, string | number>) => translate("en", key, values);

type Outcome = { ok: true; value: unknown } | { ok: false; reason: string; message: string; text: string };

async function outcome(run: () => Promise<unknown>): Promise<Outcome> {
  await runTrustStartupChecks();
  try {
    return { ok: true, value: await run() };
  } catch (e) {
    const reason = e instanceof EngineTrustError || e instanceof PlatformTrustError ? e.reason : "unexpected_error";
    return { ok: false, reason, message: e instanceof Error ? e.message : String(e), text: failureText(e, t) };
  }
}

const gate = () => gateOnGatewayEngines({ gatewayBaseUrl: () => trustPorts().deployment.gatewayBase(), translate: t });

export const trustAutomation = Object.freeze({
  probe: async () => {
    await runTrustStartupChecks();
    return probeWebCrypto();
  },
  verifyPlatform: () => outcome(() => verifyGatewayPlatformTrust({ retryOnUnpublished: false })),
  verifyEngine: (engineId: string) =>
    outcome(async () => verifyEngineTrustClient({ bundle: await fetchEngineTrustBundle(undefined, engineId, { retryDelaysMs: [] }) })),
  /** The gate as a send runs it: {ok} or {ok: false, message, title}. */
  ensure: async (engineId: string) => {
    await runTrustStartupChecks();
    return gate().ensureConfidentialTrust(engineId);
  },
  readStored: async (engineId: string) => readStoredEngineTrust(engineId),
  /** Drops the golden digests' one-minute cache and the engine's 15-second bundle cache. */
  dropCaches: async (engineId: string) => {
    invalidateGoldenDigestsLoadCache();
    invalidateCachedEngineTrustBundle(undefined, engineId);
    return null;
  },
});
