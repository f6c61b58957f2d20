// The trust gate: failures reach the user as their texts, revocations name their reason, the
// nested retries end by the plan's total and on abort, and the re-verification timer never
// fires again at once.
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import en from "../i18n/locales/en.json";
import { enText, startTrustHarness, type TrustHarness } from "../test/trustWorld";
import { configureTrustPorts } from "./ports";
import { EngineTrustError, PlatformTrustError } from "./errors";
import { ReverifyTimer, failureText, gateOnGatewayEngines, type GateDeps } from "./gate";
import { reverifyDueAt } from "./platformStore";
import { clearEngineTrustBundleCacheForTests } from "./engineTrust";
import { resetGoldenDigestsStateForTests } from "./golden";
import { readStoredEngineTrust } from "./store";

const t = enText;
const ENGINE = "velmora-engine-a";
let h: TrustHarness;
let clock = 0;

beforeAll(async () => {
  h = await startTrustHarness();
}, 30_000);
afterAll(async () => h.close());
beforeEach(async () => {
  h.storage.clear();
  resetGoldenDigestsStateForTests();
  clearEngineTrustBundleCacheForTests();
  clock = Date.now();
  h.setNow(null);
  configureTrustPorts({ now: () => clock, sleep: async (ms) => void (clock += ms) });
  await h.world.command("trust.set", { gatewayUnpublished: false, engineHealthy: true, engineTrustError: null });
  await h.world.command("world.clear-log");
});

function gate(over: Partial<GateDeps> = {}) {
  return gateOnGatewayEngines({
    gatewayBaseUrl: () => h.world.urls.gateway,
    translate: t,
    loadMaintenance: async () => {
      throw new Error("no maintenance source in this test");
    },
    ...over,
  });
}

describe("the gate", () => {
  test("verifies the platform and the engine and stores both; then the fast path reuses them", async () => {
    const g = gate();
    expect(await g.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
    expect(g.getState().confidentialVerifiedTrust?.engineId).toBe(ENGINE);
    expect(readStoredEngineTrust(ENGINE)).not.toBeNull();
    expect(g.isTrustFreshForSend(ENGINE)).toBe(true);
    const challenges = h.world.requests("gateway", "/challenge$").length;
    expect(await g.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
    expect(h.world.requests("gateway", "/challenge$")).toHaveLength(challenges);
  });

  test("an engine the list marks unhealthy fails at once with its text, without any trust request", async () => {
    await h.world.command("trust.set", { engineHealthy: false });
    const r = await gate().ensureConfidentialTrust(ENGINE);
    expect(r).toMatchObject({ ok: false, message: en["confidential.trustError.engineUnhealthy"], title: en["alert.engineTrustFailedTitle"] });
    expect(h.world.requests("gateway", "/trust$|/attestation$")).toHaveLength(0);
  });

  test("nested retries (gate plan x platform attempts) end by the plan's total", async () => {
    await h.world.command("trust.set", { gatewayUnpublished: true });
    const start = clock;
    const statuses: string[] = [];
    const r = await gate().ensureConfidentialTrust(ENGINE, { onRetryStatus: (s) => statuses.push(s) });
    expect(r).toMatchObject({ ok: false, message: en["confidential.platformError.gateway_hash_updating"], title: en["alert.platformTrustFailedTitle"] });
    // The default plan is two minutes; the platform check's own 3-second retries stay inside it.
    expect(clock - start).toBeLessThanOrEqual(120_000 + 3_000);
    expect(h.world.requests("gateway", "/platform/attestation$").length).toBeLessThan(80);
    expect(statuses).toContain(en["confidential.platformError.gateway_hash_updating_pending"]);
  });

  test("an abort stops the retries", async () => {
    await h.world.command("trust.set", { gatewayUnpublished: true });
    const g = gate();
    let sleeps = 0;
    configureTrustPorts({
      sleep: async (ms) => {
        clock += ms;
        if (++sleeps === 3) g.abort();
      },
    });
    const r = await g.ensureConfidentialTrust(ENGINE);
    expect(r.ok).toBe(false);
    expect(sleeps).toBe(3);
  });

  test.each([
    ["manual", en["confidential.trustRevoked.manual"]],
    ["evidence_age", en["confidential.trustRevoked.evidenceAge"]],
    ["allowlist", en["confidential.trustRevoked.allowlist"]],
  ] as const)("a revocation for reason %s says so", async (reason, text) => {
    const g = gate();
    g.handleRevocation({ engineIds: [], dropped: 1, reason });
    expect(g.getState().confidentialTrustError).toBe(text);
  });

  test("a revocation naming another engine leaves the current trust and sets no error", async () => {
    const g = gate();
    await g.ensureConfidentialTrust(ENGINE);
    g.handleRevocation({ engineIds: ["other"], dropped: 1, reason: "allowlist" });
    expect(g.getState().confidentialVerifiedTrust).not.toBeNull();
    expect(g.getState().confidentialTrustError).toBeNull();
  });
});

describe("failure texts", () => {
  test.each([
    [new PlatformTrustError("gateway_hash_not_published", "Hash …"), en["confidential.platformError.gateway_hash_updating"]],
    [new EngineTrustError("engine_version_mismatch", "Attestation engine version 1.4.0 does not match manifest release 1.4.2"), `${en["confidential.trustError.engineVersion"]} (Attestation engine version 1.4.0 does not match manifest release 1.4.2)`],
    [new EngineTrustError("golden_digests_mismatch", "x".repeat(300)), `${en["confidential.trustError.goldenDigestsMismatch"]} (${"x".repeat(279)}…)`],
    [new EngineTrustError("quote_stale", "quote_stale"), en["confidential.trustError.quoteStale"]],
    [new EngineTrustError("something_new"), en["confidential.trustError.generic"]],
    [new Error(`a  b\n\tc${"y".repeat(600)}`), `a b c${"y".repeat(474)}…`],
  ])("%#", (e, text) => expect(failureText(e, t)).toBe(text));
});

describe("re-verification timer", () => {
  function fakeTimers() {
    const armed: number[] = [];
    let fn: (() => void) | null = null;
    return {
      armed,
      fire: () => fn?.(),
      timers: {
        set: ((f: () => void, ms: number) => {
          armed.push(ms);
          fn = f;
          return 1 as never;
        }) as never,
        clear: (() => {}) as never,
      },
    };
  }
  test("arms for the due time, runs once when due, and a run that renewed nothing is not repeated by the timer", async () => {
    const ft = fakeTimers();
    const due = clock + 1_000;
    let runs = 0;
    const timer = new ReverifyTimer(() => due, async () => void runs++, () => false, ft.timers);
    timer.start();
    expect(ft.armed).toEqual([1_000]);
    await timer.check(); // fired early by a visibility change: not due yet, re-armed, no run
    expect(runs).toBe(0);
    expect(ft.armed).toEqual([1_000, 1_000]);
    clock += 1_000;
    await timer.check();
    expect(runs).toBe(1);
    expect(ft.armed).toHaveLength(2);
  });

  test("at 80 % of the evidence age the platform and the engine are verified again, once, and the timer re-arms from the new result", async () => {
    const g = gate();
    expect(await g.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
    const verifiedAt = clock;
    const ft = fakeTimers();
    const timer = new ReverifyTimer(() => g.nextCheckAt(ENGINE), () => g.renewConfidentialTrust(ENGINE), () => false, ft.timers);
    timer.start();
    expect(ft.armed).toEqual([69_120_000]); // T + 19 h 12 min
    clock = verifiedAt + 69_120_000;
    await h.world.command("world.clear-log");
    await timer.check();
    expect(h.world.requests("gateway", "/challenge$")).toHaveLength(1);
    expect(h.world.requests("gateway", "/platform/attestation$")).toHaveLength(1);
    expect(readStoredEngineTrust(ENGINE)?.verifiedAt).toBe(clock);
    expect(g.getState().confidentialVerifiedPlatform?.verifiedAt).toBe(clock);
    expect(ft.armed.at(-1)).toBe(69_120_000);
  });
  test("a hidden page waits; a run that re-verified re-arms for 19 h 12 min after the new verification", async () => {
    const ft = fakeTimers();
    let due = clock;
    let hidden = true;
    let runs = 0;
    const timer = new ReverifyTimer(() => due, async () => {
      runs++;
      // The engine was verified a little later than the platform: the platform's time counts.
      due = reverifyDueAt({ platform: { verifiedAt: clock }, engine: { verifiedAt: clock + 5_000 } })!;
    }, () => hidden, ft.timers);
    await timer.check();
    expect(runs).toBe(0);
    hidden = false;
    await timer.check();
    expect(runs).toBe(1);
    expect(ft.armed.at(-1)).toBe(69_120_000);
  });

  test("the default timers call the window's setTimeout as a plain function (WebKit refuses another this)", () => {
    const real = globalThis.setTimeout;
    const seen: unknown[] = [];
    globalThis.setTimeout = function (this: unknown) {
      seen.push(this);
      if (this !== undefined && this !== globalThis) throw new TypeError("Can only call Window.setTimeout on instances of Window");
      return 1;
    } as never;
    try {
      const timer = new ReverifyTimer(() => clock + 1_000, async () => {}, () => false);
      timer.start();
      expect(seen).toHaveLength(1);
      timer.stop();
    } finally {
      globalThis.setTimeout = real;
    }
  });
});
