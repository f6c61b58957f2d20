// For tests that point the build's gateway address at a fake gateway:
//   vi.mock("../../config/buildConfig", async (orig) => (await import("../../test/gatewayBaseMock")).withGatewayBase(await orig()));
// then set `gatewayBase.value` to the fake's base.
export const gatewayBase = { value: "" };

export function withGatewayBase<T extends { BuildConfig: object }>(real: T): T {
  const config = { ...real.BuildConfig };
  Object.defineProperty(config, "gatewayBase", { get: () => gatewayBase.value });
  return { ...real, BuildConfig: config };
}
