// The gate in the chat provider: the re-verification timer runs only while an engine is chosen,
// and choosing an engine warms the crypto port and fetches its trust bundle ahead.
import { afterAll, afterEach, beforeAll, beforeEach, expect, test } from "vitest";
import { renderHook, waitFor } from "@testing-library/react";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { startTrustHarness, type TrustHarness } from "../test/trustWorld";
import { configureTrustPorts } from "./ports";
import { gateOnGatewayEngines } from "./gate";
import { clearEngineTrustBundleCacheForTests } from "./engineTrust";
import { useConfidentialTrustGate, type TrustGateOptions } from "./useTrustGate";

const ENGINE = "velmora-engine-a";
let h: TrustHarness;
let shell: FakeShell;
let clock = 0;

beforeAll(async () => {
  h = await startTrustHarness();
}, 30_000);
afterAll(async () => h.close());
beforeEach(async () => {
  h.storage.clear();
  clearEngineTrustBundleCacheForTests();
  clock = Date.now();
  configureTrustPorts({ now: () => clock, deployment: { gatewayBase: () => h.world.urls.gateway } });
  shell = installFakeShell();
  await h.world.command("world.clear-log");
});
afterEach(() => shell.uninstall());

const t = (key: string) => key;
const engines = { current: () => [{ engine_id: ENGINE, healthy: true }], refresh: async () => [{ engine_id: ENGINE, healthy: true }] };

test("trust due for re-verification while no engine is chosen: the timer does not run", async () => {
  const g = gateOnGatewayEngines({ gatewayBaseUrl: () => h.world.urls.gateway, translate: t, loadMaintenance: async () => { throw new Error("none"); } });
  expect(await g.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
  clock += 69_120_000 + 1_000;
  await h.world.command("world.clear-log");
  const view = renderHook(() => useConfidentialTrustGate({ confidentialMode: true, engineId: null, translate: t, engines }));
  await new Promise((r) => setTimeout(r, 200));
  expect(h.world.requests("gateway", "/platform/")).toHaveLength(0);
  view.unmount();
});

test("choosing an engine warms the crypto port and fetches its trust bundle ahead", async () => {
  let warmed = 0;
  const opts: TrustGateOptions = { confidentialMode: true, engineId: null, translate: t, engines, loadCryptoPort: async () => void warmed++ };
  const view = renderHook((o: TrustGateOptions) => useConfidentialTrustGate(o), { initialProps: opts });
  await new Promise((r) => setTimeout(r, 50));
  expect(h.world.requests("gateway", "/trust$")).toHaveLength(0);
  view.rerender({ ...opts, engineId: ENGINE });
  await waitFor(() => expect(h.world.requests("gateway", "/trust$")).toHaveLength(1));
  expect(warmed).toBe(1);
  expect(h.world.requests("gateway", "/platform/")).toHaveLength(0);
  view.unmount();
});
