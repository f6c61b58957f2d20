// The trust gate: before any confidential send it makes sure of the gateway platform and the
// chosen engine (stored trust reused under the freshness rules, else verified again under the
// maintenance-aware retry), keeps the re-verification timer, reacts to revocations and turns
// failures into the user's texts. Pure logic with injected dependencies; `useTrustGate` binds
// it to React.
import { mergeClientVersionHeaders } from "../account/identity/headers";
import { str } from "./bytes";
import { EngineTrustError, PlatformTrustError } from "./errors";
import type { VerifiedEngineTrust } from "./engineTrust";
import { isVerifiedTrustStillValid } from "./trustWindow";
import { gatewayApiBase } from "./gatewayUrls";
import { withMaintenanceRetry, type MaintenanceLoader } from "./maintenance";
import {
  clearStoredPlatformTrust,
  platformErrorMessageKey,
  readStoredPlatformTrust,
  reverifyDueAt,
  storeVerifiedPlatformTrust,
  PLATFORM_TRUST_MAX_AGE_MS,
  type VerifiedPlatformTrust,
} from "./platformStore";
import { trustPorts } from "./ports";
import { probeWebCrypto } from "./webCryptoProbe";
import { clearStoredEngineTrust, onEngineTrustRevoked, readStoredEngineTrust, storeVerifiedEngineTrust, type RevocationDetail } from "./store";
import { loadVerification } from "./loadVerification";

export interface EngineListEntry {
  engine_id: string;
  models?: string[];
  healthy?: boolean;
}

/** The crypto port as the gate uses it (the native Vrim commands behind it). */
export interface GateCryptoPort {
  verifyEngineTrust(engineId: string, models: string[], onRetry?: (attempt: number, delayMs: number) => void): Promise<VerifiedEngineTrust>;
}

export interface GateDeps {
  gatewayBaseUrl: () => string | undefined;
  cryptoPort: () => GateCryptoPort | null;
  currentEngines: () => EngineListEntry[];
  refreshEngines: () => Promise<EngineListEntry[]>;
  translate: (key: string, values?: Record<string, string | number>) => string;
  /** Clears the send pipeline's status line (dismissing the alert). */
  clearSendStatus?: () => void;
  loadMaintenance?: MaintenanceLoader;
}

export interface GateState {
  confidentialVerifiedTrust: VerifiedEngineTrust | null;
  confidentialVerifiedPlatform: VerifiedPlatformTrust | null;
  confidentialTrustError: string | null;
  confidentialTrustPending: boolean;
  confidentialTrustVerifying: boolean;
}

export type GateResult = { ok: true } | { ok: false; message: string; title: string };

export const MAX_FAILURE_TEXT = 480;
export const MAX_DETAIL_TEXT = 280;

const ENGINE_REASON_KEYS: Record<string, string> = {
  trust_fetch_failed: "fetchFailed",
  epoch_unavailable: "epochUnavailable",
  engine_unhealthy: "engineUnhealthy",
  quote_stale: "quoteStale",
  quote_from_future: "quoteFromFuture",
  epoch_expired: "epochExpired",
  engine_hash_not_allowed: "engineHash",
  engine_hash_bundle_mismatch: "engineHash",
  engine_hash_not_published: "engineHash",
  engine_version_mismatch: "engineVersion",
  engine_hash_not_on_release: "engineReleaseHash",
  vrim_hash_not_on_release: "vrimReleaseHash",
  attested_mtls_hash_not_on_release: "attestedMtlsReleaseHash",
  verdict_not_pass: "verdictFailed",
  invalid_gpu_evidence: "gpuEvidence",
  golden_digests_mismatch: "goldenDigestsMismatch",
  golden_digests_unavailable: "goldenDigestsUnavailable",
  platform_manifest_unverified: "platformManifestUnverified",
  epoch_evidence_invalid: "epochEvidenceInvalid",
  epoch_evidence_required: "epochEvidenceRequired",
  local_quote_required: "localQuoteRequired",
  challenge_failed: "challengeFailed",
};

export const engineReasonKey = (reason: string): string =>
  `confidential.trustError.${Object.hasOwn(ENGINE_REASON_KEYS, reason) ? ENGINE_REASON_KEYS[reason] : "generic"}`;

const DETAIL_REASONS = new Set(["engine_version_mismatch", "golden_digests_mismatch", "engine_hash_not_published"]);

const cut = (text: string, max: number) => (text.length > max ? `${text.slice(0, max - 1)}…` : text);

/** The user's text of a failure (text tables), with the detail rule. */
export function failureText(e: unknown, t: GateDeps["translate"]): string {
  if (e instanceof PlatformTrustError || e instanceof EngineTrustError) {
    const text = e instanceof PlatformTrustError ? t(platformErrorMessageKey(e.reason)) : t(engineReasonKey(e.reason));
    const m = e.message.trim();
    if (DETAIL_REASONS.has(e.reason) && m !== "" && m !== e.reason) return `${text} (${cut(m, MAX_DETAIL_TEXT)})`;
    return text;
  }
  const message = e instanceof Error ? e.message : String(e);
  return cut(message.replace(/\s+/g, " ").trim(), MAX_FAILURE_TEXT);
}

/** The revocation text names the real reason. */
export const revocationTextKey = (reason: RevocationDetail["reason"]): string => `confidential.trustRevoked.${reason === "evidence_age" ? "evidenceAge" : reason}`;

class CryptoUnavailable extends Error {}

/** The web view's cryptography lacks an algorithm the checks need (named in the text). */
class WebCryptoMissing extends Error {
  constructor(readonly missing: string[]) {
    super(`web crypto lacks ${missing.join(", ")}`);
  }
}

async function assertWebCrypto(): Promise<void> {
  const probe = await probeWebCrypto();
  if (!probe.ok) throw new WebCryptoMissing(probe.missing);
}

export class ConfidentialTrustGate {
  private state: GateState;
  private readonly listeners = new Set<() => void>();
  private controller = new AbortController();

  constructor(private readonly deps: GateDeps) {
    this.state = {
      confidentialVerifiedTrust: null,
      confidentialVerifiedPlatform: readStoredPlatformTrust(),
      confidentialTrustError: null,
      confidentialTrustPending: false,
      confidentialTrustVerifying: false,
    };
  }

  getState = (): GateState => this.state;

  subscribe = (l: () => void): (() => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };

  private set(patch: Partial<GateState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  /** The selected engine's stored trust becomes the current trust (at start and on engine change). */
  loadStoredTrust(engineId: string | null): void {
    this.set({ confidentialVerifiedTrust: engineId ? readStoredEngineTrust(engineId) : null });
  }

  /** Stops waits and retries in progress (unmount, mode off). */
  abort(): void {
    this.controller.abort();
    this.controller = new AbortController();
  }

  private base(): string | undefined {
    return this.deps.gatewayBaseUrl();
  }

  private storedEngineTrust(engineId: string): VerifiedEngineTrust | null {
    const current = this.state.confidentialVerifiedTrust;
    const hint = current && current.engineId === engineId ? current : null;
    return readStoredEngineTrust(engineId, trustPorts().now(), hint) ?? (hint ? readStoredEngineTrust(engineId) : null);
  }

  private engineUsable(engineId: string, engines: EngineListEntry[]): boolean {
    if (engines.find((e) => e.engine_id === engineId)?.healthy === false) return false;
    const s = this.storedEngineTrust(engineId);
    return !!s && s.engineId === engineId && isVerifiedTrustStillValid(s) && !!s.trustBundle;
  }

  private platformFresh(): boolean {
    const p = readStoredPlatformTrust();
    if (!p) return false;
    const age = trustPorts().now() - p.verifiedAt;
    return age >= 0 && age <= PLATFORM_TRUST_MAX_AGE_MS;
  }

  isTrustFreshForSend = (engineId: string): boolean => this.platformFresh() && this.engineUsable(engineId, this.deps.currentEngines());

  private async storedStillGood(engineId: string, engines: EngineListEntry[]): Promise<boolean> {
    if (!this.platformFresh()) return false;
    const p = readStoredPlatformTrust();
    try {
      const { fetchPlatformAttestation } = await loadVerification();
      const { response } = await fetchPlatformAttestation(this.base());
      const h = str(response.build?.binary_sha256).toLowerCase();
      if (h === "" || h !== str(p?.gatewayBinarySha256).toLowerCase()) return false;
    } catch {
      return false;
    }
    return this.engineUsable(engineId, engines);
  }

  private fail(e: unknown): GateResult {
    if (e instanceof WebCryptoMissing) {
      const title = this.deps.translate("alert.confidentialCryptoTitle");
      const message = this.deps.translate("confidential.webCryptoMissing", { algorithms: e.missing.join(", ") });
      this.set({ confidentialTrustPending: false, confidentialTrustError: message });
      trustPorts().logDiagnostic("error", title, message);
      return { ok: false, message, title };
    }
    if (e instanceof CryptoUnavailable) {
      const message = this.deps.translate("alert.confidentialCryptoBody");
      this.set({ confidentialTrustPending: false, confidentialTrustError: message });
      trustPorts().logDiagnostic("error", this.deps.translate("alert.confidentialCryptoTitle"), message);
      return { ok: false, message, title: this.deps.translate("alert.confidentialCryptoTitle") };
    }
    const title = this.deps.translate(e instanceof PlatformTrustError ? "alert.platformTrustFailedTitle" : "alert.engineTrustFailedTitle");
    const message = failureText(e, this.deps.translate);
    this.set({ confidentialTrustPending: false, confidentialTrustError: message });
    trustPorts().logDiagnostic("error", title, message);
    return { ok: false, message, title };
  }

  async ensureConfidentialTrust(
    engineId: string,
    opts: {
      onRetryStatus?: (text: string) => void;
      engines?: EngineListEntry[];
      skipEngineRefresh?: boolean;
      /** Verify the platform and the engine again even while their stored trust is still valid. */
      renew?: boolean;
    } = {},
  ): Promise<GateResult> {
    const t = this.deps.translate;
    const renew = opts.renew === true;
    try {
      await assertWebCrypto();
      if (!renew && !opts.engines && !opts.skipEngineRefresh && this.isTrustFreshForSend(engineId) && this.deps.cryptoPort()) {
        if (await this.storedStillGood(engineId, this.deps.currentEngines())) return { ok: true };
      }
      let engines = opts.engines;
      if (!engines) {
        if (opts.skipEngineRefresh) engines = this.deps.currentEngines();
        else {
          const fresh = await this.deps.refreshEngines().catch(() => [] as EngineListEntry[]);
          engines = fresh.length > 0 ? fresh : this.deps.currentEngines();
        }
      }
      const list = engines;
      if (list.find((e) => e.engine_id === engineId)?.healthy === false) {
        const message = t("confidential.trustError.engineUnhealthy");
        this.set({ confidentialTrustPending: false, confidentialTrustError: message });
        trustPorts().logDiagnostic("error", t("alert.engineTrustFailedTitle"), message);
        return { ok: false, message, title: t("alert.engineTrustFailedTitle") };
      }
      if (!this.deps.cryptoPort()) throw new CryptoUnavailable();
      if (!renew && this.isTrustFreshForSend(engineId) && (await this.storedStillGood(engineId, list))) return { ok: true };

      const signal = this.controller.signal;
      await withMaintenanceRetry((budget) => this.fullStep(engineId, list, opts.onRetryStatus, budget, renew), {
        signal,
        load: this.deps.loadMaintenance,
        onRetry: (_attempt, _delay, error) => {
          const text =
            error instanceof PlatformTrustError
              ? t(platformErrorMessageKey(error.reason, { retrying: true }))
              : t(engineReasonKey(error instanceof EngineTrustError ? error.reason : "verify_failed"));
          this.set({ confidentialTrustPending: true });
          opts.onRetryStatus?.(text);
        },
      });
      return { ok: true };
    } catch (e) {
      return this.fail(e);
    }
  }

  private async fullStep(
    engineId: string,
    engines: EngineListEntry[],
    onRetryStatus: ((text: string) => void) | undefined,
    budget: { signal?: AbortSignal; deadlineMs?: number },
    renew: boolean,
  ) {
    const t = this.deps.translate;
    if (engines.find((e) => e.engine_id === engineId)?.healthy === false) throw new EngineTrustError("engine_unhealthy");
    const port = this.deps.cryptoPort();
    if (!port) throw new CryptoUnavailable();
    const { ensureGatewayPlatformTrust, verifyGatewayPlatformTrust, invalidateCachedEngineTrustBundle, requireFreshEngineTrustForEncrypt } = await loadVerification(
      t("lazyPart.failedBody"),
    );
    const onRetry = (_a: number, reason: string) => {
      const text = t(platformErrorMessageKey(reason, { retrying: true }));
      this.set({ confidentialTrustPending: true, confidentialTrustError: text });
      onRetryStatus?.(text);
    };
    const platform = renew
      ? await verifyGatewayPlatformTrust({ gatewayBaseUrl: this.base(), budget, onRetry })
      : await ensureGatewayPlatformTrust({ gatewayBaseUrl: this.base(), stored: readStoredPlatformTrust(), budget, onRetry });
    storeVerifiedPlatformTrust(platform);
    this.set({ confidentialVerifiedPlatform: platform, confidentialTrustPending: false, confidentialTrustError: null });
    const models = engines.find((e) => e.engine_id === engineId)?.models ?? [];
    if (renew) invalidateCachedEngineTrustBundle(this.base(), engineId);
    const stored = (renew ? null : this.storedEngineTrust(engineId)) ?? (await port.verifyEngineTrust(engineId, models));
    const fresh = await requireFreshEngineTrustForEncrypt(this.base(), engineId, stored, { models });
    storeVerifiedEngineTrust(fresh.summary);
    this.set({ confidentialVerifiedTrust: fresh.summary, confidentialTrustError: null });
  }

  /** The re-verification timer's run: the platform and the engine verified again, their new results stored. */
  renewConfidentialTrust = (engineId: string): Promise<GateResult> => this.ensureConfidentialTrust(engineId, { skipEngineRefresh: true, renew: true });

  /** Manual verification ("Verify attestation"). */
  async confidentialTrust(engineId?: string): Promise<boolean> {
    const t = this.deps.translate;
    this.set({ confidentialTrustError: null, confidentialTrustPending: false, confidentialTrustVerifying: true });
    try {
      await assertWebCrypto();
      const port = this.deps.cryptoPort();
      if (!port) {
        this.fail(new CryptoUnavailable());
        return false;
      }
      const { invalidateCachedEngineTrustBundle, verifyGatewayPlatformTrust } = await loadVerification(t("lazyPart.failedBody"));
      const platform = await verifyGatewayPlatformTrust({
        gatewayBaseUrl: this.base(),
        budget: { signal: this.controller.signal },
        onRetry: (_a, reason) => this.set({ confidentialTrustPending: true, confidentialTrustError: t(platformErrorMessageKey(reason, { retrying: true })) }),
      });
      storeVerifiedPlatformTrust(platform);
      this.set({ confidentialVerifiedPlatform: platform, confidentialTrustPending: false });
      if (!engineId) return true;
      const engines = await this.deps.refreshEngines().catch(() => this.deps.currentEngines());
      if (engines.find((e) => e.engine_id === engineId)?.healthy === false) {
        this.set({ confidentialTrustError: t("confidential.trustError.engineUnhealthy") });
        return false;
      }
      invalidateCachedEngineTrustBundle(this.base(), engineId);
      const stored = readStoredEngineTrust(engineId);
      if (stored && !isVerifiedTrustStillValid(stored)) {
        clearStoredEngineTrust(engineId);
        if (this.state.confidentialVerifiedTrust?.engineId === engineId) this.set({ confidentialVerifiedTrust: null });
      }
      const models = engines.find((e) => e.engine_id === engineId)?.models ?? [];
      const record = await port.verifyEngineTrust(engineId, models, () => this.set({ confidentialTrustPending: true, confidentialTrustError: null }));
      storeVerifiedEngineTrust(record);
      this.set({ confidentialVerifiedTrust: record, confidentialTrustPending: false, confidentialTrustError: null });
      return true;
    } catch (e) {
      this.fail(e);
      return false;
    } finally {
      this.set({ confidentialTrustVerifying: false });
    }
  }

  clearConfidentialVerificationResults(engineId?: string): void {
    clearStoredPlatformTrust();
    if (engineId) clearStoredEngineTrust(engineId);
    const current = this.state.confidentialVerifiedTrust;
    this.set({
      confidentialTrustError: null,
      confidentialTrustPending: false,
      confidentialVerifiedPlatform: null,
      confidentialVerifiedTrust: !engineId || current?.engineId === engineId ? null : current,
    });
  }

  clearConfidentialTrustError = (): void => this.set({ confidentialTrustError: null, confidentialTrustPending: false });

  dismissConfidentialTrustAlert = (): void => {
    this.clearConfidentialTrustError();
    this.deps.clearSendStatus?.();
  };

  isConfidentialEngineVerified = (engineId: string): boolean => {
    const c = this.state.confidentialVerifiedTrust;
    const s = c && c.engineId === engineId ? c : readStoredEngineTrust(engineId);
    return !!s && isVerifiedTrustStillValid(s);
  };

  isConfidentialPlatformVerified = (): boolean => this.platformFresh();

  /** Revocation listener: drops the current trust when it is named (or everything was dropped). */
  handleRevocation = (d: RevocationDetail): void => {
    const c = this.state.confidentialVerifiedTrust;
    let forced = false;
    if (c) {
      if ((d.engineIds.length === 0 && d.dropped > 0) || d.engineIds.includes(c.engineId)) {
        this.set({ confidentialVerifiedTrust: null });
        forced = true;
      }
    } else if (d.dropped > 0) {
      forced = true;
    }
    if (forced) this.set({ confidentialTrustError: this.deps.translate(revocationTextKey(d.reason)), confidentialTrustPending: false });
  };

  listenForRevocations(): () => void {
    return onEngineTrustRevoked(this.handleRevocation);
  }

  // ---- Re-verification timer ------------------------------------------------------------------

  /** When the timer should next check, or null for no timer. */
  nextCheckAt(engineId: string | null): number | null {
    const platform = readStoredPlatformTrust();
    const engine = engineId ? readStoredEngineTrust(engineId) : null;
    return reverifyDueAt({ requirePlatform: true, platform, engine });
  }
}

/** The crypto port's `verifyEngineTrust`: fetch the bundle (with its retry) and verify it. */
export function defaultVerifyEngineTrust(gatewayBaseUrl: () => string | undefined): GateCryptoPort["verifyEngineTrust"] {
  return async (engineId, models, onRetry) => {
    const { fetchEngineTrustBundle, verifyEngineTrustClient } = await loadVerification();
    const bundle = await fetchEngineTrustBundle(gatewayBaseUrl(), engineId, { onRetry });
    return verifyEngineTrustClient({ bundle, gatewayBaseUrl: gatewayBaseUrl(), models });
  };
}

/** Fetches an engine's trust bundle into the short cache ahead of its first use; failures are ignored. */
export async function prefetchEngineTrustBundle(gatewayBaseUrl: string | undefined, engineId: string): Promise<void> {
  try {
    const { fetchEngineTrustBundle } = await loadVerification();
    await fetchEngineTrustBundle(gatewayBaseUrl, engineId);
  } catch {
    /* the check that needs it fetches again */
  }
}

/** A gate on the gateway's own engine list and the default crypto port (automation, tests). */
export function gateOnGatewayEngines(deps: Pick<GateDeps, "gatewayBaseUrl" | "translate"> & Partial<GateDeps>): ConfidentialTrustGate {
  let engines: EngineListEntry[] = [];
  return new ConfidentialTrustGate({
    cryptoPort: () => ({ verifyEngineTrust: defaultVerifyEngineTrust(deps.gatewayBaseUrl) }),
    currentEngines: () => engines,
    refreshEngines: async () => (engines = await fetchConfidentialEngines(deps.gatewayBaseUrl())),
    ...deps,
  });
}

/** The engine list as the gateway answers GET /v1/vrim/engines. */
export async function fetchConfidentialEngines(gatewayBaseUrl?: string): Promise<EngineListEntry[]> {
  const ports = trustPorts();
  const headers: Record<string, string> = mergeClientVersionHeaders({ Accept: "application/json" });
  const bearer = await ports.accessToken();
  if (bearer) headers.Authorization = `Bearer ${bearer}`;
  const res = await ports.fetch(`${gatewayApiBase(gatewayBaseUrl)}/vrim/engines`, { credentials: "include", headers });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  const j = (await res.json()) as unknown;
  return Array.isArray(j) ? (j.filter((e) => typeof e?.engine_id === "string") as EngineListEntry[]) : [];
}

/**
 * The timer's schedule: arm for the due time; when it fires and the due time has come, run the
 * re-verification once (never two at a time), then re-arm from the new due time. A run that
 * renewed nothing (it failed) is not repeated by the timer: its error stays shown, the next send
 * runs the gate, and new stored trust rebuilds the timer.
 */
export class ReverifyTimer {
  private handle: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private stopped = false;

  constructor(
    private readonly due: () => number | null,
    private readonly run: () => Promise<unknown>,
    private readonly isHidden: () => boolean = () => typeof document !== "undefined" && document.visibilityState === "hidden",
    // Called as plain functions: WebKit refuses the window's timer functions on another `this`.
    private readonly timers: { set: typeof setTimeout; clear: typeof clearTimeout } = {
      set: ((fn: () => void, ms?: number) => setTimeout(fn, ms)) as typeof setTimeout,
      clear: (h) => clearTimeout(h),
    },
  ) {}

  start(): void {
    this.stopped = false;
    this.arm();
  }

  stop(): void {
    this.stopped = true;
    if (this.handle !== null) this.timers.clear(this.handle);
    this.handle = null;
  }

  private arm(): void {
    if (this.stopped) return;
    if (this.handle !== null) this.timers.clear(this.handle);
    this.handle = null;
    const due = this.due();
    if (due === null) return;
    const delay = Math.max(0, due - trustPorts().now());
    this.handle = this.timers.set(() => void this.check(), delay);
  }

  /** Runs the check now (the timer firing, or the page becoming visible). */
  async check(): Promise<void> {
    this.handle = null;
    if (this.stopped || this.running) return;
    if (this.isHidden()) return; // the visibility change runs the check
    const due = this.due();
    const now = trustPorts().now();
    if (due === null) return;
    if (now < due) {
      this.arm();
      return;
    }
    this.running = true;
    try {
      await this.run();
    } catch {
      /* the gate reports its own failures */
    } finally {
      this.running = false;
    }
    const next = this.due();
    if (next !== null && next > trustPorts().now()) this.arm();
  }
}
