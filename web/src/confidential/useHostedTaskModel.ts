// The background task model over the confidential route: it runs on the chosen engine while its
// verified trust is current; otherwise the slot stays empty.
import { useEffect } from "react";
import { setHostedTaskModel } from "../transport/local/chatStream";
import { trustPorts } from "../trust/ports";
import { envelopeKeyId, isConfidentialCryptoAvailable, loadConfidentialCryptoPort } from "./cryptoPort";
import { completeHostedTaskModelViaVrim, setTaskModelConfidentialDeps } from "./taskModel";

export function useHostedTaskModel(engineId: string | null, verified: boolean, engineModels: string[]): void {
  useEffect(() => {
    if (!engineId || !verified || !isConfidentialCryptoAvailable()) {
      setTaskModelConfidentialDeps(null);
      return;
    }
    let live = true;
    setHostedTaskModel((opts) => completeHostedTaskModelViaVrim(opts));
    void loadConfidentialCryptoPort().then(
      (crypto) => {
        if (live)
          setTaskModelConfidentialDeps({
            apiBase: trustPorts().deployment.gatewayBase(),
            engineId,
            tlsClientCertSha256: "",
            kid: envelopeKeyId(),
            crypto,
            engineModels,
          });
      },
      () => setTaskModelConfidentialDeps(null),
    );
    return () => {
      live = false;
      setTaskModelConfidentialDeps(null);
    };
  }, [engineId, verified, engineModels]);
}
