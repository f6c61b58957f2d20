// The crypto port hands the trust checks the client's TLS certificate digest and the option to
// skip its binding, under the names the verification takes them.
import { expect, test, vi } from "vitest";

const seen: unknown[] = [];
vi.mock("../trust/engineTrust", async (orig) => ({
  ...(await orig<typeof import("../trust/engineTrust")>()),
  fetchEngineTrustBundle: async () => ({ engine_id: "e1" }),
  verifyEngineTrustClient: async (args: unknown) => {
    seen.push(args);
    return { engineId: "e1" };
  },
}));

test("a full verification through the port names the digest and skips a binding there is nothing to bind to", async () => {
  const { createNativeCryptoPort } = await import("./cryptoPort");
  const port = createNativeCryptoPort(async () => null);
  await port.verifyEngineTrust({ gatewayBaseUrl: "https://gw.velmora.test", engineId: "e1", tlsClientCertSha256: "", models: ["m"] });
  expect(seen).toEqual([
    { bundle: { engine_id: "e1" }, models: ["m"], gatewayBaseUrl: "https://gw.velmora.test", tlsClientCertSha256: "", skipTlsClientCertBinding: true },
  ]);
});
