// For tests that point the build's gateway address at a fake gateway:
//   vi.mock("../../config/buildConfig", async (orig) => (await import("../../test/gatewayBaseMock")).withGatewayBase(await orig()));
// then set `gatewayBase.value` to the fake's base.
import { startFakeGateway, type FakeGateway } from "./fakeGateway";

export const gatewayBase = { value: "" };

export function withGatewayBase<T extends { BuildConfig: object }>(real: T): T {
  const config = { ...real.BuildConfig };
  Object.defineProperty(config, "gatewayBase", { get: () => gatewayBase.value });
  return { ...real, BuildConfig: config };
}

/**
 * Starts a fake gateway before the file's tests, points the gateway base at it and closes it
 * after them; `current` is the running fake.
 */
export function fakeGatewayForFile(hooks: { beforeAll: (fn: () => Promise<void>) => void; afterAll: (fn: () => Promise<void>) => void }): { current: FakeGateway } {
  const holder = {} as { current: FakeGateway };
  hooks.beforeAll(async () => {
    holder.current = await startFakeGateway();
    gatewayBase.value = holder.current.base;
  });
  hooks.afterAll(() => holder.current.close());
  return holder;
}
