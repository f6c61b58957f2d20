// The trust gate bound to React: one gate for the chat provider's life, its state as a store,
// the revocation listener, the selected engine's stored trust, the re-verification timer and
// the start-up checks (the test build's profile, the Web Crypto probe).
import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { isDesktopRuntime } from "../bridge/runtime";
import { ConfidentialTrustGate, ReverifyTimer, defaultVerifyEngineTrust, fetchConfidentialEngines, type EngineListEntry, type GateDeps, type GateState } from "./gate";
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

  // Re-verification at 80 % of the evidence age while confidential mode is on.
  const { confidentialMode, engineId } = opts;
  const platformAt = state.confidentialVerifiedPlatform?.verifiedAt;
  const engineAt = state.confidentialVerifiedTrust?.verifiedAt;
  useEffect(() => {
    if (!confidentialMode || !isDesktopRuntime()) return;
    const timer = new ReverifyTimer(
      () => gate.nextCheckAt(engineId),
      () => (engineId ? gate.ensureConfidentialTrust(engineId, { skipEngineRefresh: true }) : gate.confidentialTrust()),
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
