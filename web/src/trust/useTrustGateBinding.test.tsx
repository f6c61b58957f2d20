// The trust gate's React binding with a stand-in gate: one gate for the provider's life, its
// state, the revocation listener, the stored trust of the chosen engine, the prefetch and the
// re-verification timer only while confidential mode is on with an engine chosen inside the
// desktop program, and the start-up checks run once.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";

const h = vi.hoisted(() => ({
  gates: [] as FakeGate[],
  timers: [] as { due: () => number | null; run: () => Promise<unknown>; started: number; stopped: number; checks: number }[],
  prefetched: [] as [string, string][],
  fetchedEngines: [] as string[],
}));

interface FakeGate {
  deps: Record<string, (...a: unknown[]) => unknown>;
  calls: unknown[][];
  listeners: Set<() => void>;
  state: Record<string, unknown>;
  stopRevocations: number;
}

vi.mock("./gate", () => {
  class ConfidentialTrustGate {
    deps: Record<string, (...a: unknown[]) => unknown>;
    calls: unknown[][] = [];
    listeners = new Set<() => void>();
    state: Record<string, unknown> = { confidentialTrustError: null };
    stopRevocations = 0;
    constructor(deps: Record<string, (...a: unknown[]) => unknown>) {
      this.deps = deps;
      h.gates.push(this as unknown as FakeGate);
    }
    getState = () => this.state;
    subscribe = (l: () => void) => {
      this.listeners.add(l);
      return () => this.listeners.delete(l);
    };
    set(next: Record<string, unknown>) {
      this.state = { ...this.state, ...next };
      for (const l of this.listeners) l();
    }
    listenForRevocations() {
      this.calls.push(["listen"]);
      return () => void this.stopRevocations++;
    }
    abort() {
      this.calls.push(["abort"]);
    }
    loadStoredTrust(id: string | null) {
      this.calls.push(["load", id]);
    }
    nextCheckAt(id: string) {
      this.calls.push(["next", id]);
      return 123;
    }
    renewConfidentialTrust = async (id: string) => void this.calls.push(["renew", id]);
    ensureConfidentialTrust = async (id: string, o?: unknown) => (this.calls.push(["ensure", id, o]), { ok: true });
    confidentialTrust = async (id?: string) => (this.calls.push(["trust", id]), true);
    clearConfidentialVerificationResults = (id?: string) => void this.calls.push(["clear", id]);
    isTrustFreshForSend = () => true;
    clearConfidentialTrustError = () => undefined;
    dismissConfidentialTrustAlert = () => undefined;
    isConfidentialEngineVerified = () => true;
    isConfidentialPlatformVerified = () => true;
  }
  class ReverifyTimer {
    rec: (typeof h.timers)[number];
    constructor(due: () => number | null, run: () => Promise<unknown>) {
      this.rec = { due, run, started: 0, stopped: 0, checks: 0 };
      h.timers.push(this.rec);
    }
    start() {
      this.rec.started++;
    }
    stop() {
      this.rec.stopped++;
    }
    async check() {
      this.rec.checks++;
    }
  }
  return {
    ConfidentialTrustGate,
    ReverifyTimer,
    defaultVerifyEngineTrust: (base: () => string) => ({ base }),
    fetchConfidentialEngines: async (base: string) => (h.fetchedEngines.push(base), [{ engine_id: "from-gateway", healthy: true }]),
    prefetchEngineTrustBundle: async (base: string, id: string) => void h.prefetched.push([base, id]),
  };
});

import { configureTrustPorts, resetTrustPorts } from "./ports";
import { useConfidentialTrustGate, type TrustGateOptions } from "./useTrustGate";

const desktop = (on: boolean) => {
  const w = window as unknown as { __VELMORA_DESKTOP__?: boolean };
  if (on) w.__VELMORA_DESKTOP__ = true;
  else delete w.__VELMORA_DESKTOP__;
};

beforeEach(() => {
  h.gates.length = 0;
  h.timers.length = 0;
  h.prefetched.length = 0;
  h.fetchedEngines.length = 0;
  configureTrustPorts({ deployment: { gatewayBase: () => "https://gw.test" } });
  desktop(true);
});
afterEach(() => {
  desktop(false);
  resetTrustPorts();
});

const t = (key: string) => `t:${key}`;
const opts = (over: Partial<TrustGateOptions> = {}): TrustGateOptions => ({ confidentialMode: true, engineId: "engine-a", translate: t, ...over });

describe("the gate's life", () => {
  test("one gate for the provider's life: revocations heard while mounted, the gate stopped on unmount", () => {
    const view = renderHook((o: TrustGateOptions) => useConfidentialTrustGate(o), { initialProps: opts() });
    view.rerender(opts({ engineId: "engine-b" }));
    expect(h.gates).toHaveLength(1);
    const g = h.gates[0]!;
    expect(g.calls.filter((c) => c[0] === "listen")).toHaveLength(1);
    expect(g.calls.filter((c) => c[0] === "load")).toEqual([
      ["load", "engine-a"],
      ["load", "engine-b"],
    ]);
    view.unmount();
    expect(g.stopRevocations).toBe(1);
    expect(g.calls.at(-1)).toEqual(["abort"]);
  });

  test("the gate's state is the hook's state and follows its changes", () => {
    const view = renderHook(() => useConfidentialTrustGate(opts()));
    expect(view.result.current.confidentialTrustError).toBeNull();
    act(() => (h.gates[0] as unknown as { set: (s: object) => void }).set({ confidentialTrustError: "failed" }));
    expect(view.result.current.confidentialTrustError).toBe("failed");
    expect(view.result.current.confidentialTrustGate).toBe(h.gates[0]);
    view.unmount();
  });

  test("the returned operations reach the gate", async () => {
    const view = renderHook(() => useConfidentialTrustGate(opts()));
    const v = view.result.current;
    const g = h.gates[0]!;
    expect(await v.ensureConfidentialTrust("engine-a", { renew: true } as never)).toEqual({ ok: true });
    expect(await v.confidentialTrust("engine-a")).toBe(true);
    v.clearConfidentialVerificationResults("engine-a");
    expect(g.calls.filter((c) => ["ensure", "trust", "clear"].includes(c[0] as string))).toEqual([
      ["ensure", "engine-a", { renew: true }],
      ["trust", "engine-a"],
      ["clear", "engine-a"],
    ]);
    expect([v.isTrustFreshForSend, v.clearConfidentialTrustError, v.dismissConfidentialTrustAlert, v.isConfidentialEngineVerified, v.isConfidentialPlatformVerified]).toEqual([
      (g as unknown as Record<string, unknown>).isTrustFreshForSend,
      (g as unknown as Record<string, unknown>).clearConfidentialTrustError,
      (g as unknown as Record<string, unknown>).dismissConfidentialTrustAlert,
      (g as unknown as Record<string, unknown>).isConfidentialEngineVerified,
      (g as unknown as Record<string, unknown>).isConfidentialPlatformVerified,
    ]);
    view.unmount();
  });
});

describe("what the gate is given", () => {
  test("the configured gateway, the latest translate and send-status clearer, and the engine list", async () => {
    let cleared = 0;
    const view = renderHook((o: TrustGateOptions) => useConfidentialTrustGate(o), { initialProps: opts({ clearSendStatus: () => void cleared++ }) });
    const deps = h.gates[0]!.deps;
    expect(deps.gatewayBaseUrl!()).toBe("https://gw.test");
    expect(deps.translate!("k")).toBe("t:k");
    view.rerender(opts({ translate: (k: string) => `new:${k}`, clearSendStatus: () => void (cleared += 10) }));
    expect(deps.translate!("k")).toBe("new:k");
    deps.clearSendStatus!();
    expect(cleared).toBe(10);
    // Without an engine list of the route's, the gateway's list is fetched and kept.
    expect(deps.currentEngines!()).toEqual([]);
    expect(await deps.refreshEngines!()).toEqual([{ engine_id: "from-gateway", healthy: true }]);
    expect(h.fetchedEngines).toEqual(["https://gw.test"]);
    expect(deps.currentEngines!()).toEqual([{ engine_id: "from-gateway", healthy: true }]);
    // With one, it is used.
    const list = [{ engine_id: "route", healthy: true }];
    view.rerender(opts({ engines: { current: () => list, refresh: async () => list } }));
    expect(deps.currentEngines!()).toBe(list);
    expect(await deps.refreshEngines!()).toBe(list);
    expect(h.fetchedEngines).toHaveLength(1);
    view.unmount();
  });

  test("the crypto port verifies engines only inside the desktop program", () => {
    const view = renderHook(() => useConfidentialTrustGate(opts()));
    const deps = h.gates[0]!.deps;
    expect(deps.cryptoPort!()).toMatchObject({ verifyEngineTrust: { base: expect.any(Function) } });
    desktop(false);
    expect(deps.cryptoPort!()).toBeNull();
    view.unmount();
  });

  test("without a send-status clearer nothing breaks", () => {
    const view = renderHook(() => useConfidentialTrustGate(opts()));
    expect(() => h.gates[0]!.deps.clearSendStatus!()).not.toThrow();
    view.unmount();
  });
});

describe("prefetch and re-verification", () => {
  test.each([
    ["confidential mode on, an engine chosen, on the desktop", opts(), true, true],
    ["confidential mode off", opts({ confidentialMode: false }), true, false],
    ["no engine chosen", opts({ engineId: null }), true, false],
    ["outside the desktop", opts(), false, false],
  ])("%s: prefetch and timer %s", (_n, o, onDesktop, runs) => {
    desktop(onDesktop);
    let warmed = 0;
    const view = renderHook(() => useConfidentialTrustGate({ ...o, loadCryptoPort: async () => void warmed++ }));
    expect(h.prefetched).toEqual(runs ? [["https://gw.test", "engine-a"]] : []);
    expect(warmed).toBe(runs ? 1 : 0);
    expect(h.timers.map((x) => x.started)).toEqual(runs ? [1] : []);
    view.unmount();
    expect(h.timers.map((x) => x.stopped)).toEqual(runs ? [1] : []);
  });

  test("a failing crypto-port load is ignored", async () => {
    const view = renderHook(() => useConfidentialTrustGate(opts({ loadCryptoPort: async () => Promise.reject(new Error("chunk gone")) })));
    await act(async () => {});
    expect(h.prefetched).toHaveLength(1);
    view.unmount();
  });

  test("the timer asks the gate for the chosen engine's next check and renews that engine; a new verification re-arms it", async () => {
    const view = renderHook(() => useConfidentialTrustGate(opts()));
    const g = h.gates[0]! as FakeGate & { set: (s: object) => void };
    expect(h.timers[0]!.due()).toBe(123);
    await h.timers[0]!.run();
    expect(g.calls.filter((c) => c[0] === "next" || c[0] === "renew")).toEqual([
      ["next", "engine-a"],
      ["renew", "engine-a"],
    ]);
    act(() => g.set({ confidentialVerifiedTrust: { verifiedAt: 5 } }));
    expect(h.timers).toHaveLength(2);
    expect(h.timers[0]!.stopped).toBe(1);
    act(() => g.set({ confidentialVerifiedPlatform: { verifiedAt: 7 } }));
    expect(h.timers).toHaveLength(3);
    view.unmount();
  });

  test("the page becoming visible checks the timer; hidden, or after unmount, it does not", () => {
    const view = renderHook(() => useConfidentialTrustGate(opts()));
    const visibility = vi.spyOn(document, "visibilityState", "get");
    visibility.mockReturnValue("hidden");
    document.dispatchEvent(new Event("visibilitychange"));
    visibility.mockReturnValue("visible");
    document.dispatchEvent(new Event("visibilitychange"));
    expect(h.timers[0]!.checks).toBe(1);
    view.unmount();
    document.dispatchEvent(new Event("visibilitychange"));
    expect(h.timers[0]!.checks).toBe(1);
    visibility.mockRestore();
  });
});

describe("the start-up checks", () => {
  test("the test build's profile first, then the cryptography probe, once; a failing profile request is no failure", async () => {
    vi.resetModules();
    const ports = await import("./ports");
    const probe = await import("./webCryptoProbe");
    const order: string[] = [];
    ports.configureTrustPorts({
      isDesktop: () => true,
      invoke: async (cmd) => {
        order.push(cmd);
        throw new Error("unknown command");
      },
      subtle: () => {
        order.push("probe");
        return null;
      },
    });
    const { runTrustStartupChecks } = await import("./useTrustGate");
    const first = runTrustStartupChecks();
    expect(runTrustStartupChecks()).toBe(first);
    await expect(first).resolves.toBeUndefined();
    expect(order).toEqual(["desktop_test_profile", "probe"]);
    expect(await probe.probeWebCrypto()).toEqual({ ok: false, missing: ["Ed25519", "SHA-512", "SHA-256"] });
    ports.resetTrustPorts();
  });
});
