// The trust code's ports: the test profile's values, each read on its own (trimmed, blanks and
// values of another type left out), the one profile request of the test build, and the default
// ports' behaviour when the page's storage, cryptography or bridge is missing.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { getBundledAppBuild, getBundledAppVersion, getBundledClientRevision, getBundledPlatformVersion, getBundledVersionCode, setClientBuildOverride } from "../account/identity/clientVersion";
import { gatewayBaseOverridden } from "../account/identity/gateway";
import { USER_INTRO_COMPLETED_KEY } from "../account/session/flags";
import { clearDiagnosticsLog, readDiagnosticsEntries } from "../diagnostics/diagnosticsLog";
import { configureTransportPorts } from "../transport/runtimePorts";
import { applyTestProfile, configureTrustPorts, loadNativeTestProfile, resetTrustPorts, trustPorts, type TrustDeployment } from "./ports";

beforeEach(() => resetTrustPorts());
afterEach(() => {
  resetTrustPorts();
  setClientBuildOverride({});
  configureTransportPorts({ invoke: null });
  vi.restoreAllMocks();
});

const deployment = (): Omit<TrustDeployment, "gatewayBase"> & { gatewayBase: string } => {
  const d = trustPorts().deployment;
  return { ...d, gatewayBase: d.gatewayBase() };
};

describe("the test profile", () => {
  test.each([
    ["gateway_base", { gateway_base: " https://gw.test " }, { gatewayBase: "https://gw.test" }],
    ["website_base", { website_base: " https://www.test " }, { websiteBase: "https://www.test" }],
    ["github_web_base", { github_web_base: "https://gh.test" }, { githubWebBase: "https://gh.test" }],
    ["github_api_base", { github_api_base: "https://api.gh.test" }, { githubApiBase: "https://api.gh.test" }],
    ["github_owner", { github_owner: " maker " }, { githubOwner: "maker" }],
    ["the platform-binaries key", { publishing_keys: { platform_binaries: " " + "a".repeat(64) } }, { platformBinariesKeyHex: "a".repeat(64) }],
    ["the golden-digests key", { publishing_keys: { golden_digests: "b".repeat(64) } }, { goldenDigestsKeyHex: "b".repeat(64) }],
    ["the maintenance key", { publishing_keys: { maintenance_windows: "c".repeat(64) } }, { maintenanceKeyHex: "c".repeat(64) }],
  ] as [string, Record<string, unknown>, Partial<ReturnType<typeof deployment>>][])("%s replaces its deployment value and no other", (_n, profile, changed) => {
    const before = deployment();
    expect(applyTestProfile(profile)).toBe(true);
    expect(deployment()).toEqual({ ...before, ...changed });
  });

  test.each([
    ["blank texts", { gateway_base: "  ", website_base: "", github_owner: " ", publishing_keys: { platform_binaries: " " } }],
    ["values that are not texts", { gateway_base: 1, website_base: true, github_web_base: {}, github_api_base: [], github_owner: null }],
    ["keys that are not a record", { publishing_keys: ["a".repeat(64)] }],
    ["keys of another type", { publishing_keys: { platform_binaries: 7, golden_digests: false, maintenance_windows: {} } }],
  ])("%s change nothing", (_n, profile) => {
    const before = deployment();
    expect(applyTestProfile(profile)).toBe(true);
    expect(deployment()).toEqual(before);
    expect(gatewayBaseOverridden()).toBe(false);
  });

  test.each([[null], ["profile"], [[{ gateway_base: "https://gw.test" }]], [undefined]])("%j is not a profile", (profile) => {
    const before = deployment();
    expect(applyTestProfile(profile)).toBe(false);
    expect(deployment()).toEqual(before);
  });

  test("the gateway address also becomes the account's gateway, until the ports are reset", () => {
    applyTestProfile({ gateway_base: "https://gw.test" });
    expect(gatewayBaseOverridden()).toBe(true);
    resetTrustPorts();
    expect(gatewayBaseOverridden()).toBe(false);
  });

  test("the stand-in build's values are taken, each trimmed; blank ones are left out", () => {
    applyTestProfile({
      client_build: { app_version: " 9.1.0 ", platform_version: "9.1", client_revision: "12", version_code: " 901 ", build_label: " nightly " },
    });
    expect([getBundledAppVersion(), getBundledPlatformVersion(), getBundledClientRevision(), getBundledVersionCode(), getBundledAppBuild()]).toEqual([
      "9.1.0",
      "9.1",
      12,
      901,
      "nightly",
    ]);
    setClientBuildOverride({});
    const label = getBundledAppBuild();
    applyTestProfile({ client_build: { build_label: "  " } });
    expect(getBundledAppBuild()).toBe(label);
    setClientBuildOverride({});
    const version = getBundledAppVersion();
    applyTestProfile({ client_build: "9.1.0" });
    expect(getBundledAppVersion()).toBe(version);
  });

  test.each([
    [true, "1"],
    [1, null],
    ["true", null],
    [false, null],
  ])("user_intro_completed %j marks the introduction as done: %j", (value, stored) => {
    localStorage.removeItem(USER_INTRO_COMPLETED_KEY);
    applyTestProfile({ user_intro_completed: value });
    expect(localStorage.getItem(USER_INTRO_COMPLETED_KEY)).toBe(stored);
  });

  test.each([
    ["a second count", 1_800_000_000, 1_800_000_000_000],
    ["zero", 0, 0],
    ["a fraction", 1_800_000_000.5, 1_800_000_000_500],
  ])("now_unix as %s sets the clock, which then runs on", (_n, nowUnix, at) => {
    let real = 1_700_000_000_000;
    vi.spyOn(Date, "now").mockImplementation(() => real);
    applyTestProfile({ now_unix: nowUnix });
    expect(trustPorts().now()).toBe(at);
    real += 5_000;
    expect(trustPorts().now()).toBe(at + 5_000);
    resetTrustPorts();
    expect(trustPorts().now()).toBe(real);
  });

  test.each([["text", "1800000000"], ["not finite", Number.NaN], ["infinite", Number.POSITIVE_INFINITY]])("now_unix that is %s leaves the clock", (_n, nowUnix) => {
    vi.spyOn(Date, "now").mockReturnValue(1_700_000_000_000);
    applyTestProfile({ now_unix: nowUnix });
    expect(trustPorts().now()).toBe(1_700_000_000_000);
  });
});

describe("the native profile request", () => {
  test("outside the desktop nothing is asked and the answer is false", async () => {
    const invoke = vi.fn(async () => ({ website_base: "https://www.test" }));
    configureTrustPorts({ isDesktop: () => false, invoke });
    expect(await loadNativeTestProfile()).toBe(false);
    expect(invoke).not.toHaveBeenCalled();
  });

  test("on the desktop the profile is asked for once and applied", async () => {
    const invoke = vi.fn(async () => ({ website_base: "https://www.test" }));
    configureTrustPorts({ isDesktop: () => true, invoke });
    expect(await Promise.all([loadNativeTestProfile(), loadNativeTestProfile()])).toEqual([true, true]);
    expect(await loadNativeTestProfile()).toBe(true);
    expect(invoke.mock.calls).toEqual([["desktop_test_profile", {}]]);
    expect(trustPorts().deployment.websiteBase).toBe("https://www.test");
  });

  test("a release build (the command fails) or an answer that is not a profile gives false; a reset asks again", async () => {
    const invoke = vi.fn(async (): Promise<unknown> => {
      throw new Error("unknown command");
    });
    configureTrustPorts({ isDesktop: () => true, invoke });
    expect(await loadNativeTestProfile()).toBe(false);
    resetTrustPorts();
    configureTrustPorts({ isDesktop: () => true, invoke: async () => "no profile" });
    expect(await loadNativeTestProfile()).toBe(false);
    expect(invoke).toHaveBeenCalledTimes(1);
  });
});

describe("the default ports", () => {
  test("configuring one deployment value keeps the others", () => {
    const before = deployment();
    configureTrustPorts({ deployment: { githubOwner: "someone" } });
    configureTrustPorts({ now: () => 5 });
    expect(deployment()).toEqual({ ...before, githubOwner: "someone" });
    expect(trustPorts().now()).toBe(5);
  });

  test("storage reads, writes and removes local storage, and a failing storage reads as empty", () => {
    const p = trustPorts();
    p.storageSet("velmora.test.port", "v");
    expect(localStorage.getItem("velmora.test.port")).toBe("v");
    expect(p.storageGet("velmora.test.port")).toBe("v");
    p.storageRemove("velmora.test.port");
    expect(p.storageGet("velmora.test.port")).toBeNull();
    const fail = () => {
      throw new Error("SecurityError");
    };
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(fail);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(fail);
    vi.spyOn(Storage.prototype, "removeItem").mockImplementation(fail);
    expect(p.storageGet("k")).toBeNull();
    expect(() => p.storageSet("k", "v")).not.toThrow();
    expect(() => p.storageRemove("k")).not.toThrow();
  });

  test("random bytes are of the asked length and differ; without the page's cryptography there are none", () => {
    const a = trustPorts().randomBytes(16)!;
    const b = trustPorts().randomBytes(16)!;
    expect([a.length, trustPorts().randomBytes(3)!.length]).toEqual([16, 3]);
    expect(a).not.toEqual(b);
    expect(trustPorts().subtle()).toBe(globalThis.crypto.subtle);
    for (const missing of [{}, undefined]) {
      vi.stubGlobal("crypto", missing);
      try {
        expect(trustPorts().randomBytes(16)).toBeNull();
        expect(trustPorts().subtle()).toBeNull();
      } finally {
        vi.unstubAllGlobals();
      }
    }
  });

  test("the native call goes through the transports' command caller; without one it fails", async () => {
    const calls: unknown[] = [];
    configureTransportPorts({
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return "answer";
      },
    });
    expect(await trustPorts().invoke("desktop_x", { a: 1 })).toBe("answer");
    expect(await trustPorts().invoke("desktop_y")).toBe("answer");
    expect(calls).toEqual([
      ["desktop_x", { a: 1 }],
      ["desktop_y", {}],
    ]);
    configureTransportPorts({ invoke: null });
    await expect(trustPorts().invoke("desktop_x")).rejects.toThrow("desktop bridge unavailable");
  });

  test("the origin is the page's; sleep waits at least the asked time and never a negative one", async () => {
    expect(trustPorts().origin()).toBe(globalThis.location.origin);
    vi.useFakeTimers();
    try {
      let done = false;
      void trustPorts()
        .sleep(50)
        .then(() => (done = true));
      await vi.advanceTimersByTimeAsync(49);
      expect(done).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(done).toBe(true);
      let early = false;
      void trustPorts()
        .sleep(-10)
        .then(() => (early = true));
      await vi.advanceTimersByTimeAsync(0);
      expect(early).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  test("the network is the page's fetch, with the caller's arguments", async () => {
    const seen: unknown[] = [];
    vi.stubGlobal("fetch", async (...args: unknown[]) => {
      seen.push(args);
      return new Response("answer");
    });
    try {
      const res = await trustPorts().fetch("https://gw.test/x", { method: "POST" });
      expect(await res.text()).toBe("answer");
      expect(seen).toEqual([["https://gw.test/x", { method: "POST" }]]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  test("inside the desktop program the ports say so", () => {
    const w = window as unknown as { __VELMORA_DESKTOP__?: boolean };
    expect(trustPorts().isDesktop()).toBe(false);
    w.__VELMORA_DESKTOP__ = true;
    try {
      expect(trustPorts().isDesktop()).toBe(true);
    } finally {
      delete w.__VELMORA_DESKTOP__;
    }
  });

  test("the diagnostics port writes the entry to the diagnostics log", () => {
    clearDiagnosticsLog();
    trustPorts().logDiagnostic("warn", "trust.test", "d");
    expect(readDiagnosticsEntries().map((e) => [e.level, e.message, e.detail])).toEqual([["warn", "trust.test", "d"]]);
  });
});
