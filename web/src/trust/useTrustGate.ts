// The trust gate bound to React: one gate for the chat provider's life, its state as a store,
// the revocation listener, the selected engine's stored trust, the re-verification timer and
// the start-up checks (the test build's profile, the Web Crypto probe).
import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { isDesktopRuntime } from "../bridge/runtime";
import {
  ConfidentialTrustGate,
  ReverifyTimer,
  defaultVerifyEngineTrust,
  fetchConfidentialEngines,
  prefetchEngineTrustBundle,
  type EngineListEntry,
  type GateDeps,
  type GateState,
} from "./gate";
import { loadNativeTestProfile, trustPorts } from "./ports";
import { probeWebCrypto } from "./webCryptoProbe";

export interface TrustGateValue extends GateState {
  confidentialTrustGate: ConfidentialTrustGate;
  ensureConfidentialTrust: ConfidentialTrustGate["ensureConfidentialTrust"];
  isTrustFreshForSend: ConfidentialTrustGate["isTrustFreshForSend"];
  confidentialTrust: ConfidentialTrustGate["confidentialTrust"];
  clearConfidentialVerificationResults: ConfidentialTrustGate["clearConfidentialVerificationResults"];
  clearConfidentialTrustError: ConfidentialTrustGate["clearConfidentialTrustError"];
  dismissConfidentialTrustAlert: ConfidentialTrustGate["dismissConfidentialTrustAlert"];
  isConfidentialEngineVerified: ConfidentialTrustGate["isConfidentialEngineVerified"];
  isConfidentialPlatformVerified: ConfidentialTrustGate["isConfidentialPlatformVerified"];
}

export interface TrustGateOptions {
  confidentialMode: boolean;
  /** The selected hosted engine, when one is chosen. */
  engineId: string | null;
  translate: GateDeps["translate"];
  clearSendStatus?: () => void;
  /** Replaces the gateway's engine list (the confidential route's, when it has one). */
  engines?: { current: () => EngineListEntry[]; refresh: () => Promise<EngineListEntry[]> };
  /** Loads the crypto port (warmed when an engine is chosen). */
  loadCryptoPort?: () => Promise<unknown>;
}

let startupChecks: Promise<void> | null = null;

/** The test build's profile first (it may change the pinned keys), then the Web Crypto probe. */
export function runTrustStartupChecks(): Promise<void> {
  startupChecks ??= loadNativeTestProfile()
    .catch(() => false)
    .then(() => probeWebCrypto())
    .then(() => undefined);
  return startupChecks;
}

export function useConfidentialTrustGate(opts: TrustGateOptions): TrustGateValue {
  const latest = useRef(opts);
  latest.current = opts;
  const gate = useMemo(() => {
    let engines: EngineListEntry[] = [];
    const base = () => trustPorts().deployment.gatewayBase();
    return new ConfidentialTrustGate({
      gatewayBaseUrl: base,
      cryptoPort: () => (isDesktopRuntime() ? { verifyEngineTrust: defaultVerifyEngineTrust(base) } : null),
      currentEngines: () => latest.current.engines?.current() ?? engines,
      refreshEngines: async () => {
        if (latest.current.engines) return latest.current.engines.refresh();
        engines = await fetchConfidentialEngines(base());
        return engines;
      },
      translate: (key, values) => latest.current.translate(key, values),
      clearSendStatus: () => latest.current.clearSendStatus?.(),
    });
  }, []);
  const state = useSyncExternalStore(gate.subscribe, gate.getState);

  useEffect(() => {
    void runTrustStartupChecks();
    const stop = gate.listenForRevocations();
    return () => {
      stop();
      gate.abort();
    };
  }, [gate]);

  useEffect(() => {
    gate.loadStoredTrust(opts.engineId);
  }, [gate, opts.engineId]);

  const { confidentialMode, engineId } = opts;
  // A newly chosen engine: the crypto port is loaded and its trust bundle fetched ahead into the
  // short cache (errors ignored).
  useEffect(() => {
    if (!confidentialMode || !engineId || !isDesktopRuntime()) return;
    void latest.current.loadCryptoPort?.().catch(() => {});
    void prefetchEngineTrustBundle(trustPorts().deployment.gatewayBase(), engineId);
  }, [confidentialMode, engineId]);

  // Re-verification at 80 % of the evidence age while confidential mode is on and an engine is chosen.
  const platformAt = state.confidentialVerifiedPlatform?.verifiedAt;
  const engineAt = state.confidentialVerifiedTrust?.verifiedAt;
  useEffect(() => {
    if (!confidentialMode || !engineId || !isDesktopRuntime()) return;
    const timer = new ReverifyTimer(
      () => gate.nextCheckAt(engineId),
      () => gate.renewConfidentialTrust(engineId),
    );
    timer.start();
    const onVisible = () => {
      if (document.visibilityState === "visible") void timer.check();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      timer.stop();
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [gate, confidentialMode, engineId, platformAt, engineAt]);

  return useMemo(
    () => ({
      ...state,
      confidentialTrustGate: gate,
      ensureConfidentialTrust: (id, o) => gate.ensureConfidentialTrust(id, o),
      isTrustFreshForSend: gate.isTrustFreshForSend,
      confidentialTrust: (id) => gate.confidentialTrust(id),
      clearConfidentialVerificationResults: (id) => gate.clearConfidentialVerificationResults(id),
      clearConfidentialTrustError: gate.clearConfidentialTrustError,
      dismissConfidentialTrustAlert: gate.dismissConfidentialTrustAlert,
      isConfidentialEngineVerified: gate.isConfidentialEngineVerified,
      isConfidentialPlatformVerified: gate.isConfidentialPlatformVerified,
    }),
    [state, gate],
  );
}
