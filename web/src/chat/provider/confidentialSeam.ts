// The send pipeline's confidential route: the trust gate for the chosen engine, then the
// encrypted, transcript-checked stream of the confidential client (a part of its own, loaded with
// the first confidential send; when it cannot be loaded the reply says so).
import { envelopeKeyId, isConfidentialCryptoAvailable, loadConfidentialCryptoPort, type ConfidentialCryptoPort } from "../../confidential/cryptoPort";
import { confidentialSetupStep, type ConfidentialSetupState } from "../../confidential/setup";
import { getStoredAccessToken } from "../../bridge/authTokenStorage";
import type { ConfidentialPhase } from "../../confidential/request";
import { hostedModelId } from "../../confidential/modelIds";
import type { RouteDeps } from "../../confidential/route";
import type { EngineListEntry } from "../../trust/gate";
import { trustPorts } from "../../trust/ports";
import type { TrustGateValue } from "../../trust/useTrustGate";
import type { SendFeatureHost } from "../pipeline/featureHost";
import type { RouteController } from "../route/routeController";
import type { SendExtensions } from "../pipeline/types";
import { ConfidentialReplyCutShortError } from "../../confidential/cutShort";
import { loadConfidentialClient } from "../../confidential/loadClient";

export { ConfidentialReplyCutShortError };

export interface ConfidentialSeamDeps {
  engineId: () => string | null;
  apiBase: () => string;
  /** The trust gate; `onRetryStatus` shows its progress texts on the send's status line. */
  ensureTrust: (engineId: string, onRetryStatus: (text: string) => void) => Promise<{ ok: true } | { ok: false; message: string }>;
  /** Whether the engine's stored trust lets a send go without verifying first. */
  isTrustFresh?: (engineId: string) => boolean;
  translate: (key: string, values?: Record<string, string>) => string;
  crypto?: () => Promise<ConfidentialCryptoPort>;
  routeDeps?: RouteDeps;
}

const PHASE_TEXT: Record<ConfidentialPhase, string> = {
  encrypting: "status.confidentialEncrypting",
  reverifying_epoch: "status.confidentialReverifyingEpoch",
  sending: "status.confidentialSending",
};

async function loadClient(translate: ConfidentialSeamDeps["translate"]) {
  try {
    return await loadConfidentialClient();
  } catch {
    throw new Error(translate("lazyPart.failedBody"));
  }
}

export function confidentialSendExtension(deps: ConfidentialSeamDeps): NonNullable<SendExtensions["confidential"]> {
  return {
    isActive: () => !!deps.engineId(),
    engineId: () => deps.engineId() ?? "",
    trustGate: async (ctx) => {
      const id = deps.engineId();
      if (!id) return { ok: false, message: deps.translate("confidential.setup.pickEngineBody") };
      const verifying = !(deps.isTrustFresh?.(id) ?? false);
      if (verifying) ctx.setStatus(deps.translate("confidential.verifying"));
      const result = await deps.ensureTrust(id, (text) => ctx.setStatus(text));
      if (result.ok && verifying) ctx.setStatus(null);
      return result;
    },
    cryptoReady: () => (deps.crypto ?? loadConfidentialCryptoPort)().then(
      () => true,
      () => false,
    ),
    stream: async (_ctx, req) => {
      const engineId = deps.engineId() ?? "";
      const { streamConfidentialChat, toVrimChatMessages } = await loadClient(deps.translate);
      const crypto = await (deps.crypto ?? loadConfidentialCryptoPort)();
      const reply = await streamConfidentialChat(
        {
          apiBase: deps.apiBase(),
          engineId,
          tlsClientCertSha256: "",
          kid: envelopeKeyId(),
          model: hostedModelId(req.model),
          messages: toVrimChatMessages(req.history),
          conversationId: req.chatId,
          ...(req.sampling ? { sampling: req.sampling } : {}),
          ...(req.researchActive !== undefined ? { researchActive: req.researchActive } : {}),
          ...(req.agentTeamsActive !== undefined ? { agentTeamsActive: req.agentTeamsActive } : {}),
          ...(req.tools && req.tools.length > 0 ? { tools: req.tools, tool_choice: req.toolChoice ?? "auto" } : {}),
          crypto,
          signal: req.signal,
          onPhase: (p) => req.onStatus(deps.translate(PHASE_TEXT[p])),
          onStatus: () => req.onStatus(deps.translate("status.confidentialInference", { engineId })),
          onDelta: (t, added) => (added === undefined ? req.onDelta(t) : req.onDelta(t, added)),
          ...(req.pace ? { pace: req.pace } : {}),
        },
        deps.routeDeps,
      );
      if (reply.transcript === "cut_short") throw new ConfidentialReplyCutShortError();
      return { text: reply.text, toolCalls: reply.toolCalls ?? [], ...(reply.finishReason ? { finishReason: reply.finishReason } : {}) };
    },
  };
}

/** The confidential route for the chosen engine in the chat page's sends. */
export function confidentialSeam(host: SendFeatureHost): Pick<SendExtensions, "confidential"> {
  return {
    confidential: confidentialSendExtension({
      engineId: () => host.route.getState().confidentialEngineId,
      apiBase: () => trustPorts().deployment.gatewayBase(),
      ensureTrust: (engineId, onRetryStatus) => host.ensureTrust(engineId, onRetryStatus),
      isTrustFresh: (engineId) => host.isTrustFresh(engineId),
      translate: host.translate,
    }),
  };
}

/**
 * Gets the confidential route ready for a new user: the engine list, the engine (the only one
 * when none is chosen), its trust, the crypto port. Nothing to do while confidential mode is off.
 */
export async function bootstrapHostedSession(
  route: Pick<RouteController, "getState" | "refreshConfidentialEngines">,
  trustGate: () => Pick<TrustGateValue, "ensureConfidentialTrust"> | null,
  translate: (key: string) => string,
  opts: { onRetryStatus?: (text: string) => void },
): Promise<{ ok: true } | { ok: false; message: string }> {
  if (!route.getState().confidentialModeEnabled) return { ok: true };
  const cryptoReady = loadConfidentialCryptoPort().then(
    () => true,
    () => false,
  );
  await route.refreshConfidentialEngines();
  const { confidentialEngines, confidentialEngineId } = route.getState();
  if (confidentialEngines.length === 0 || !confidentialEngineId) return { ok: false, message: translate("userIntro.noEngines") };
  const gate = trustGate();
  if (!gate) return { ok: false, message: translate("confidential.trustRequiredHint") };
  const trusted = await gate.ensureConfidentialTrust(confidentialEngineId, {
    onRetryStatus: opts.onRetryStatus,
    engines: confidentialEngines as EngineListEntry[],
    skipEngineRefresh: true,
  });
  if (!trusted.ok) return trusted;
  if (!(await cryptoReady)) return { ok: false, message: translate("alert.confidentialCryptoBody") };
  return { ok: true };
}

/** The confidential route's readiness step: what is still missing before a message can be sent. */
export function hostedSetupStep(route: RouteController, trust: TrustGateValue | null, signedIn: boolean): ConfidentialSetupState | null {
  const s = route.getState();
  const engineId = s.confidentialEngineId;
  return confidentialSetupStep({
    confidentialMode: s.confidentialModeEnabled,
    signedIn,
    hasAccessToken: !!getStoredAccessToken(),
    cryptoReady: isConfidentialCryptoAvailable(),
    engines: s.confidentialEngines,
    enginesError: s.confidentialEnginesError,
    engineId,
    model: s.chatModel,
    trustFreshForSend: !!engineId && !!trust?.isTrustFreshForSend(engineId),
    trustError: !!trust?.confidentialTrustError,
    // A check in progress (by hand, or waiting between retries) hides every step.
    trustCheckPending: !!trust && (trust.confidentialTrustVerifying || trust.confidentialTrustPending),
    helpers: route.helperModels(),
  });
}
