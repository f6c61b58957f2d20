// The crypto port hands the trust checks the client's TLS certificate digest and the option to
// skip its binding, under the names the verification takes them.
import { expect, test, vi } from "vitest";

const seen: unknown[] = [];
const fetched: unknown[] = [];
vi.mock("../trust/engineTrust", async (orig) => ({
  ...(await orig<typeof import("../trust/engineTrust")>()),
  fetchEngineTrustBundle: async (...args: unknown[]) => {
    fetched.push(args);
    return { engine_id: "e1" };
  },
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

test("the port fetches the bundle for the engine, passing the caller's retry callback on", async () => {
  const { createNativeCryptoPort } = await import("./cryptoPort");
  const port = createNativeCryptoPort(async () => null);
  const onTrustFetchRetry = () => {};
  fetched.length = 0;
  await port.verifyEngineTrust({ gatewayBaseUrl: "https://gw.velmora.test", engineId: "e1", tlsClientCertSha256: "", models: [], onTrustFetchRetry });
  await port.verifyEngineTrust({ gatewayBaseUrl: "https://gw.velmora.test", engineId: "e1", tlsClientCertSha256: "", models: [] });
  expect(fetched).toEqual([
    ["https://gw.velmora.test", "e1", { onRetry: onTrustFetchRetry }],
    ["https://gw.velmora.test", "e1", {}],
  ]);
});
