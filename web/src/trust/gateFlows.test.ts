// The trust gate's paths one input at a time against the fake gateway world: which engine list
// it reads, when stored trust is reused, what it publishes while it verifies and after, the
// manual verification, clearing, revocations, the failure texts of every reason, the engine
// list request and the re-verification timer's edges.
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import en from "../i18n/locales/en.json";
import { enText, startTrustHarness, type TrustHarness } from "../test/trustWorld";
import { configureTrustPorts, trustPorts } from "./ports";
import { EngineTrustError, PlatformTrustError } from "./errors";
import {
  ConfidentialTrustGate,
  ReverifyTimer,
  defaultVerifyEngineTrust,
  failureText,
  fetchConfidentialEngines,
  gateOnGatewayEngines,
  prefetchEngineTrustBundle,
  type EngineListEntry,
  type GateDeps,
  type GateState,
} from "./gate";
import { clearEngineTrustBundleCacheForTests, fetchEngineTrustBundle, type VerifiedEngineTrust } from "./engineTrust";
import { resetGoldenDigestsStateForTests } from "./golden";
import { PLATFORM_TRUST_STORAGE_KEY, readStoredPlatformTrust } from "./platformStore";
import { clearStoredEngineTrust, readStoredEngineTrust, storeVerifiedEngineTrust } from "./store";
import { resetWebCryptoProbeForTests } from "./webCryptoProbe";

const texts = en as Record<string, string>;
const t = enText;
const ENGINE = "velmora-engine-a";
const DAY = 86_400_000;
let h: TrustHarness;
let clock = 0;
const diagnostics: [string, string, string | undefined][] = [];

beforeAll(async () => {
  h = await startTrustHarness();
}, 30_000);
afterAll(async () => h.close());
beforeEach(async () => {
  h.storage.clear();
  h.snpAnswers.length = 0;
  diagnostics.length = 0;
  resetGoldenDigestsStateForTests();
  clearEngineTrustBundleCacheForTests();
  resetWebCryptoProbeForTests();
  clock = Date.now();
  h.setNow(null);
  configureTrustPorts({
    now: () => clock,
    sleep: async (ms) => void (clock += ms),
    subtle: () => globalThis.crypto.subtle,
    logDiagnostic: (level, message, detail) => void diagnostics.push([level, message, detail]),
  });
  await h.world.command("trust.set", { gatewayUnpublished: false, engineHealthy: true, engineTrustError: null, bundleReportDataMismatch: false });
  await h.world.command("world.clear-log");
});

const noMaintenance = async () => {
  throw new Error("no maintenance source in this test");
};

/** A gate whose engine lists and crypto port the test sets; the port's calls are recorded. */
function gateWith(over: Partial<GateDeps> & { current?: EngineListEntry[]; fresh?: EngineListEntry[] | Error } = {}) {
  const calls = { refresh: 0, verify: [] as { engineId: string; models: string[] }[], clearSendStatus: 0 };
  const verify = defaultVerifyEngineTrust(() => h.world.urls.gateway);
  const deps: GateDeps = {
    gatewayBaseUrl: () => h.world.urls.gateway,
    translate: t,
    loadMaintenance: noMaintenance,
    currentEngines: () => over.current ?? [{ engine_id: ENGINE, models: ["current-model"], healthy: true }],
    refreshEngines: async () => {
      calls.refresh++;
      if (over.fresh instanceof Error) throw over.fresh;
      return over.fresh ?? [{ engine_id: ENGINE, models: ["fresh-model"], healthy: true }];
    },
    cryptoPort: () => ({
      verifyEngineTrust: (engineId, models, onRetry) => {
        calls.verify.push({ engineId, models });
        return verify(engineId, models, onRetry);
      },
    }),
    clearSendStatus: () => void calls.clearSendStatus++,
    ...over,
  };
  const gate = new ConfidentialTrustGate(deps);
  const states: GateState[] = [];
  gate.subscribe(() => states.push(gate.getState()));
  return { gate, calls, states };
}

const challenges = () => h.world.requests("gateway", "/challenge$").length;
const attestations = () => h.world.requests("gateway", "/platform/attestation$").length;

describe("the engine list the gate reads", () => {
  test.each([
    ["the refreshed list", {}, {}, ["fresh-model"], 1],
    ["the current list when the refresh yields none", { fresh: [] }, {}, ["current-model"], 1],
    ["the current list when the refresh fails", { fresh: new Error("offline") }, {}, ["current-model"], 1],
    ["the current list, unrefreshed, when asked to skip the refresh", {}, { skipEngineRefresh: true }, ["current-model"], 0],
    ["the list passed in", {}, { engines: [{ engine_id: "other", models: ["x"] }, { engine_id: ENGINE, models: ["passed-model"] }] }, ["passed-model"], 0],
    ["no models when the list lacks the engine", { fresh: [{ engine_id: "other", models: ["x"] }] }, {}, [], 1],
  ])("%s", async (_name, over, opts, models, refreshes) => {
    const { gate, calls } = gateWith(over as never);
    expect(await gate.ensureConfidentialTrust(ENGINE, opts)).toEqual({ ok: true });
    expect(calls.verify).toEqual([{ engineId: ENGINE, models }]);
    expect(calls.refresh).toBe(refreshes);
    expect(readStoredEngineTrust(ENGINE)?.models).toEqual(models);
  });

  test.each([
    ["the refreshed list", { fresh: [{ engine_id: ENGINE, healthy: false }] }, {}],
    ["the current list after an empty refresh", { fresh: [], current: [{ engine_id: ENGINE, healthy: false }] }, {}],
    ["the list passed in", {}, { engines: [{ engine_id: ENGINE, healthy: false }] }],
    ["the current list when skipping the refresh", { current: [{ engine_id: ENGINE, healthy: false }] }, { skipEngineRefresh: true }],
  ])("an engine marked unhealthy in %s fails at once, published and logged", async (_name, over, opts) => {
    const { gate, calls } = gateWith(over as never);
    const statuses: string[] = [];
    const start = clock;
    const r = await gate.ensureConfidentialTrust(ENGINE, { ...opts, onRetryStatus: (s) => statuses.push(s) });
    expect(r).toEqual({ ok: false, message: en["confidential.trustError.engineUnhealthy"], title: en["alert.engineTrustFailedTitle"] });
    expect([statuses, clock - start]).toEqual([[], 0]); // failed at once, not retried
    expect(gate.getState()).toMatchObject({ confidentialTrustError: en["confidential.trustError.engineUnhealthy"], confidentialTrustPending: false });
    expect(diagnostics).toContainEqual(["error", en["alert.engineTrustFailedTitle"], en["confidential.trustError.engineUnhealthy"]]);
    expect(calls.verify).toEqual([]);
    expect(attestations()).toBe(0);
  });

  test("another engine marked unhealthy does not stop this one", async () => {
    const { gate } = gateWith({ fresh: [{ engine_id: "other", healthy: false }, { engine_id: ENGINE }] });
    expect(await gate.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
  });
});

describe("reusing stored trust", () => {
  test("a second send reuses it after one cheap platform check; a passed list or a renewal still avoids nothing it needs", async () => {
    const { gate, calls } = gateWith();
    expect(await gate.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
    await h.world.command("world.clear-log");
    expect(await gate.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
    expect([attestations(), challenges(), calls.refresh]).toEqual([1, 0, 1]);
    await h.world.command("world.clear-log");
    clock += 360_000; // past the 5 minutes in which a full step would reuse the bundle unfetched
    expect(await gate.ensureConfidentialTrust(ENGINE, { engines: [{ engine_id: ENGINE }] })).toEqual({ ok: true });
    expect([attestations(), challenges(), calls.refresh, h.world.requests("gateway", "/trust$").length]).toEqual([1, 0, 1, 0]);
    await h.world.command("world.clear-log");
    expect(await gate.renewConfidentialTrust(ENGINE)).toEqual({ ok: true });
    // a renewal verifies both again, with a bundle fetched anew (not the 15-second copy)
    expect([attestations(), challenges(), h.world.requests("gateway", "/trust$").length]).toEqual([1, 1, 1]);
    expect(calls.verify).toHaveLength(2);
    await h.world.command("world.clear-log");
    expect(await gate.ensureConfidentialTrust(ENGINE, { renew: true })).toEqual({ ok: true });
    expect(challenges()).toBe(1);
    expect(calls.refresh).toBe(2);
  });

  test("stored trust does not outweigh an engine marked unhealthy in the list passed in", async () => {
    const { gate } = gateWith();
    await gate.ensureConfidentialTrust(ENGINE);
    const r = await gate.ensureConfidentialTrust(ENGINE, { engines: [{ engine_id: ENGINE, healthy: false }] });
    expect(r).toMatchObject({ ok: false, message: en["confidential.trustError.engineUnhealthy"] });
  });

  test("stored trust does not outweigh a missing crypto port", async () => {
    await gateWith().gate.ensureConfidentialTrust(ENGINE);
    const { gate } = gateWith({ cryptoPort: () => null });
    expect(gate.isTrustFreshForSend(ENGINE)).toBe(true);
    expect(await gate.ensureConfidentialTrust(ENGINE)).toMatchObject({ ok: false, message: en["alert.confidentialCryptoBody"] });
  });

  test("a gateway that reports no binary hash is never taken as the stored one", async () => {
    const { gate } = gateWith();
    await gate.ensureConfidentialTrust(ENGINE);
    const p = JSON.parse(h.storage.get(PLATFORM_TRUST_STORAGE_KEY)!);
    h.storage.set(PLATFORM_TRUST_STORAGE_KEY, JSON.stringify({ ...p, gatewayBinarySha256: "" }));
    const real = trustPorts().fetch;
    configureTrustPorts({
      fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
        const res = await real(input, init);
        if (!/\/platform\/attestation$/.test(String(input))) return res;
        const j = (await res.json()) as { build?: Record<string, unknown> };
        return new Response(JSON.stringify({ ...j, build: { ...j.build, binary_sha256: "" } }), { status: res.status, headers: res.headers });
      }) as typeof fetch,
    });
    try {
      expect((await gate.ensureConfidentialTrust(ENGINE)).ok).toBe(false);
    } finally {
      configureTrustPorts({ fetch: real });
    }
  });

  test("a platform check that cannot reach the gateway does not count as still good", async () => {
    const { gate } = gateWith();
    await gate.ensureConfidentialTrust(ENGINE);
    const real = trustPorts().fetch;
    configureTrustPorts({
      fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
        if (/\/platform\/attestation$/.test(String(input))) throw new TypeError("Failed to fetch");
        return real(input, init);
      }) as typeof fetch,
    });
    try {
      expect((await gate.ensureConfidentialTrust(ENGINE)).ok).toBe(false);
    } finally {
      configureTrustPorts({ fetch: real });
    }
  });

  test("the gate asks its own gateway, not the configured one", async () => {
    const configured = trustPorts().deployment.gatewayBase;
    configureTrustPorts({ deployment: { gatewayBase: () => "http://127.0.0.1:9" } });
    try {
      const { gate } = gateWith();
      expect(await gate.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
      expect(await gate.renewConfidentialTrust(ENGINE)).toEqual({ ok: true });
      expect(await gate.confidentialTrust(ENGINE)).toBe(true);
    } finally {
      configureTrustPorts({ deployment: { gatewayBase: configured } });
    }
  });

  test("a prefetched bundle is used by the first verification, not by a renewal", async () => {
    await prefetchEngineTrustBundle(h.world.urls.gateway, ENGINE);
    const { gate } = gateWith();
    expect(await gate.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
    expect(h.world.requests("gateway", "/trust$")).toHaveLength(1);
    await prefetchEngineTrustBundle(h.world.urls.gateway, ENGINE); // still cached: no request
    expect(await gate.renewConfidentialTrust(ENGINE)).toEqual({ ok: true });
    expect(h.world.requests("gateway", "/trust$")).toHaveLength(2);
  });

  test("a record verified again in the full step carries the list's models", async () => {
    const { gate } = gateWith();
    await gate.ensureConfidentialTrust(ENGINE);
    await h.world.command("trust.rotate-epoch");
    clearEngineTrustBundleCacheForTests();
    h.storage.delete(PLATFORM_TRUST_STORAGE_KEY);
    const other = gateWith({ fresh: [{ engine_id: ENGINE, models: ["later-model"] }] });
    other.gate.loadStoredTrust(ENGINE);
    clock += 360_000;
    expect(await other.gate.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
    expect(readStoredEngineTrust(ENGINE)?.models).toEqual(["later-model"]);
  });

  test("the current trust is looked up by its own keys first, then by the engine's latest entry", async () => {
    const first = gateWith();
    await first.gate.ensureConfidentialTrust(ENGINE);
    const epoch1 = first.gate.getState().confidentialVerifiedTrust!.epochId;
    await h.world.command("trust.rotate-epoch");
    clearEngineTrustBundleCacheForTests();
    const second = gateWith();
    await second.gate.renewConfidentialTrust(ENGINE);
    const epoch2 = readStoredEngineTrust(ENGINE)!.epochId;
    expect(epoch2).not.toBe(epoch1);
    // The platform must be verified again, so the first gate runs its full step with its own trust.
    h.storage.delete(PLATFORM_TRUST_STORAGE_KEY);
    expect([first.gate.isTrustFreshForSend(ENGINE), first.gate.isConfidentialPlatformVerified()]).toEqual([false, false]);
    await h.world.command("world.clear-log");
    expect(await first.gate.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
    expect(first.gate.getState().confidentialVerifiedTrust!.epochId).toBe(epoch1);
    expect(challenges()).toBe(0);
    // With its own entry gone, the engine's latest entry is used.
    const store = JSON.parse(h.storage.get("velmora.confidentialVerifiedTrust.v3")!);
    for (const [k, e] of Object.entries(store.byTupleKey as Record<string, { summary: { epochId: string } }>)) {
      if (e.summary.epochId === epoch1) delete store.byTupleKey[k];
      else store.byEngineId[ENGINE] = k; // the first gate's success had pointed the index back at its own entry
    }
    h.storage.set("velmora.confidentialVerifiedTrust.v3", JSON.stringify(store));
    h.storage.delete(PLATFORM_TRUST_STORAGE_KEY);
    expect(await first.gate.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
    expect(first.gate.getState().confidentialVerifiedTrust!.epochId).toBe(epoch2);
    expect(challenges()).toBe(0);
  });

  test("the timer's due time counts the platform's verification as well as the engine's", async () => {
    const { gate } = gateWith();
    expect(gate.nextCheckAt(ENGINE)).toBeNull();
    expect(await gate.confidentialTrust()).toBe(true);
    const platformAt = readStoredPlatformTrust()!.verifiedAt;
    expect(gate.nextCheckAt(null)).toBe(platformAt + 69_120_000);
    clock += 5_000;
    await gate.ensureConfidentialTrust(ENGINE);
    expect(readStoredEngineTrust(ENGINE)!.verifiedAt).toBe(platformAt + 5_000);
    expect(gate.nextCheckAt(ENGINE)).toBe(platformAt + 69_120_000);
    h.storage.delete(PLATFORM_TRUST_STORAGE_KEY);
    expect(gate.nextCheckAt(ENGINE)).toBe(platformAt + 5_000 + 69_120_000);
  });

  test.each([
    ["the gateway now reports another binary", (p: Record<string, unknown>) => ({ ...p, gatewayBinarySha256: "ab".repeat(32) })],
    ["the stored platform names no binary", (p: Record<string, unknown>) => ({ ...p, gatewayBinarySha256: "" })],
  ])("stored trust is not reused when %s", async (_name, edit) => {
    const { gate, calls } = gateWith();
    await gate.ensureConfidentialTrust(ENGINE);
    h.storage.set(PLATFORM_TRUST_STORAGE_KEY, JSON.stringify(edit(JSON.parse(h.storage.get(PLATFORM_TRUST_STORAGE_KEY)!))));
    await h.world.command("world.clear-log");
    expect(await gate.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
    expect(attestations()).toBeGreaterThanOrEqual(2); // the cheap check, then the platform verified again
    expect(calls.verify).toHaveLength(1); // the engine's stored trust is still used
  });

  test("the gateway's binary hash is compared without regard to case", async () => {
    const { gate } = gateWith();
    await gate.ensureConfidentialTrust(ENGINE);
    const p = JSON.parse(h.storage.get(PLATFORM_TRUST_STORAGE_KEY)!);
    h.storage.set(PLATFORM_TRUST_STORAGE_KEY, JSON.stringify({ ...p, gatewayBinarySha256: String(p.gatewayBinarySha256).toUpperCase() }));
    await h.world.command("world.clear-log");
    await gate.ensureConfidentialTrust(ENGINE);
    expect(attestations()).toBe(1);
  });

  test("fresh for sending: the platform's age up to 24 hours, the engine usable, its list entry not unhealthy", async () => {
    let current: EngineListEntry[] = [{ engine_id: ENGINE }];
    const { gate } = gateWith({ currentEngines: () => current });
    expect(gate.isTrustFreshForSend(ENGINE)).toBe(false);
    await gate.ensureConfidentialTrust(ENGINE);
    const verifiedAt = readStoredPlatformTrust()!.verifiedAt;
    expect(gate.isTrustFreshForSend(ENGINE)).toBe(true);
    expect(gate.isTrustFreshForSend("other")).toBe(false);
    current = [{ engine_id: ENGINE, healthy: false }];
    expect(gate.isTrustFreshForSend(ENGINE)).toBe(false);
    current = [{ engine_id: "other", healthy: false }];
    expect(gate.isTrustFreshForSend(ENGINE)).toBe(true);
    for (const [at, want] of [
      [verifiedAt + DAY, true],
      [verifiedAt + DAY + 1, false],
      [verifiedAt - 1, false],
    ] as const) {
      clock = at;
      expect(gate.isConfidentialPlatformVerified(), `at ${at - verifiedAt} ms`).toBe(want);
    }
  });

  test("a stored engine trust without its bundle is not usable", async () => {
    const { gate } = gateWith();
    await gate.ensureConfidentialTrust(ENGINE);
    const stored = readStoredEngineTrust(ENGINE)!;
    gate.loadStoredTrust(null);
    expect(gate.getState().confidentialVerifiedTrust).toBeNull();
    expect(gate.isConfidentialEngineVerified(ENGINE)).toBe(true);
    gate.loadStoredTrust(ENGINE);
    expect(gate.getState().confidentialVerifiedTrust).toEqual(stored);
    expect(gate.isConfidentialEngineVerified(ENGINE)).toBe(true);
    expect(gate.isConfidentialEngineVerified("other")).toBe(false);
    clock = Date.parse(stored.notAfter) + 300_001;
    expect(gate.isConfidentialEngineVerified(ENGINE)).toBe(false);
  });
});

describe("what the gate publishes", () => {
  test("a success publishes the platform and the engine, clears the error and ends not pending", async () => {
    const { gate, states } = gateWith();
    expect(await gate.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
    const s = gate.getState();
    expect(s.confidentialVerifiedPlatform).toEqual(readStoredPlatformTrust());
    expect(s.confidentialVerifiedTrust).toEqual(readStoredEngineTrust(ENGINE));
    expect(s).toMatchObject({ confidentialTrustError: null, confidentialTrustPending: false, confidentialTrustVerifying: false });
    expect(states.some((x) => x.confidentialVerifiedPlatform !== null && x.confidentialVerifiedTrust === null)).toBe(true); // the platform first
  });

  test("platform retries set pending with the retrying text and pass it on; the final failure clears pending", async () => {
    await h.world.command("trust.set", { gatewayUnpublished: true });
    const { gate, states } = gateWith();
    const statuses: string[] = [];
    const pendingAtStatus: boolean[] = [];
    const r = await gate.ensureConfidentialTrust(ENGINE, {
      onRetryStatus: (s) => {
        statuses.push(s);
        pendingAtStatus.push(gate.getState().confidentialTrustPending);
      },
    });
    expect(r).toMatchObject({ ok: false, title: en["alert.platformTrustFailedTitle"] });
    expect(pendingAtStatus.every(Boolean)).toBe(true);
    const pendingText = en["confidential.platformError.gateway_hash_updating_pending"];
    expect(states.some((x) => x.confidentialTrustPending && x.confidentialTrustError === pendingText)).toBe(true);
    // the platform check's own retries, then the gate's retries of the whole step
    expect(new Set(statuses)).toEqual(new Set([pendingText, en["confidential.platformError.gateway_hash_updating"]]));
    expect(statuses[0]).toBe(pendingText);
    expect(gate.getState()).toMatchObject({ confidentialTrustPending: false, confidentialTrustError: r.ok ? null : r.message });
    expect(diagnostics).toContainEqual(["error", en["alert.platformTrustFailedTitle"], r.ok ? "" : r.message]);
  });

  test("engine retries report the engine's text; a failure that is no trust error reports the generic one", async () => {
    let fails = 2;
    const { gate, states } = gateWith({
      cryptoPort: () => ({
        verifyEngineTrust: async () => {
          if (fails-- > 0) throw fails === 1 ? new EngineTrustError("epoch_unavailable") : new EngineTrustError("verify_failed", "plain");
          return defaultVerifyEngineTrust(() => h.world.urls.gateway)(ENGINE, []);
        },
      }),
    });
    const statuses: string[] = [];
    expect(await gate.ensureConfidentialTrust(ENGINE, { onRetryStatus: (s) => statuses.push(s) })).toEqual({ ok: true });
    expect(statuses).toEqual([en["confidential.trustError.epochUnavailable"], en["confidential.trustError.generic"]]);
    expect(states.filter((x) => x.confidentialTrustPending).length).toBeGreaterThan(0);
    expect(gate.getState().confidentialTrustPending).toBe(false);
    fails = 1;
    clearEngineTrustBundleCacheForTests();
    expect(await gate.ensureConfidentialTrust(ENGINE, { renew: true })).toEqual({ ok: true }); // retried without a status callback
  });

  test("without the crypto port the send fails with the crypto texts, logged", async () => {
    const { gate } = gateWith({ cryptoPort: () => null });
    const r = await gate.ensureConfidentialTrust(ENGINE);
    expect(r).toEqual({ ok: false, message: en["alert.confidentialCryptoBody"], title: en["alert.confidentialCryptoTitle"] });
    expect(gate.getState()).toMatchObject({ confidentialTrustError: en["alert.confidentialCryptoBody"], confidentialTrustPending: false });
    expect(diagnostics).toContainEqual(["error", en["alert.confidentialCryptoTitle"], en["alert.confidentialCryptoBody"]]);
    expect(attestations()).toBe(0);
  });

  test("a crypto port that goes away before the full step fails the same way", async () => {
    let asks = 0;
    const port = gateWith().gate["deps"].cryptoPort();
    const { gate } = gateWith({ cryptoPort: () => (asks++ < 1 ? port : null) });
    expect(await gate.ensureConfidentialTrust(ENGINE)).toEqual({ ok: false, message: en["alert.confidentialCryptoBody"], title: en["alert.confidentialCryptoTitle"] });
  });

  test("a window whose cryptography lacks an algorithm names it and sends nothing", async () => {
    configureTrustPorts({ subtle: () => null });
    const { gate } = gateWith();
    const message = t("confidential.webCryptoMissing", { algorithms: "Ed25519, SHA-512, SHA-256" });
    expect(await gate.ensureConfidentialTrust(ENGINE)).toEqual({ ok: false, message, title: en["alert.confidentialCryptoTitle"] });
    expect(gate.getState()).toMatchObject({ confidentialTrustError: message, confidentialTrustPending: false });
    expect(diagnostics).toContainEqual(["error", en["alert.confidentialCryptoTitle"], message]);
    resetWebCryptoProbeForTests();
    expect(await gate.confidentialTrust(ENGINE)).toBe(false);
    expect(gate.getState()).toMatchObject({ confidentialTrustError: message, confidentialTrustVerifying: false });
    expect(attestations()).toBe(0);
  });
});

describe("manual verification", () => {
  test("without an engine it verifies the platform only, afresh", async () => {
    const { gate, states, calls } = gateWith();
    expect(await gate.confidentialTrust()).toBe(true);
    expect(gate.getState().confidentialVerifiedPlatform).toEqual(readStoredPlatformTrust());
    expect(readStoredPlatformTrust()).not.toBeNull();
    expect([calls.refresh, calls.verify.length, challenges()]).toEqual([0, 0, 0]);
    expect(states[0]).toMatchObject({ confidentialTrustVerifying: true, confidentialTrustError: null, confidentialTrustPending: false });
    expect(gate.getState()).toMatchObject({ confidentialTrustVerifying: false, confidentialTrustPending: false });
    await h.world.command("world.clear-log");
    expect(await gate.confidentialTrust()).toBe(true);
    expect(attestations()).toBe(1);
  });

  test("with an engine it verifies the engine with the refreshed list's models, stores and publishes it", async () => {
    const { gate, calls } = gateWith();
    expect(await gate.confidentialTrust(ENGINE)).toBe(true);
    expect(calls.verify).toEqual([{ engineId: ENGINE, models: ["fresh-model"] }]);
    expect(gate.getState()).toMatchObject({ confidentialVerifiedTrust: readStoredEngineTrust(ENGINE), confidentialTrustError: null, confidentialTrustPending: false, confidentialTrustVerifying: false });
  });

  test.each([
    ["the engine's own entry", [{ engine_id: "other", models: ["x"] }, { engine_id: ENGINE, models: ["mine"] }], ["mine"]],
    ["an entry without models", [{ engine_id: ENGINE }], []],
    ["a list without the engine", [{ engine_id: "other", models: ["x"] }], []],
  ])("the models of a manual check come from %s", async (_name, fresh, models) => {
    const { gate, calls } = gateWith({ fresh });
    expect(await gate.confidentialTrust(ENGINE)).toBe(true);
    expect(calls.verify).toEqual([{ engineId: ENGINE, models }]);
  });

  test("an abort stops a manual check's platform retries", async () => {
    await h.world.command("trust.set", { gatewayUnpublished: true });
    const { gate } = gateWith();
    let sleeps = 0;
    configureTrustPorts({
      sleep: async (ms) => {
        clock += ms;
        if (++sleeps === 3) gate.abort();
      },
    });
    expect(await gate.confidentialTrust()).toBe(false);
    expect(sleeps).toBe(3);
  });

  test("a refresh that fails uses the current list", async () => {
    const { gate, calls } = gateWith({ fresh: new Error("offline") });
    expect(await gate.confidentialTrust(ENGINE)).toBe(true);
    expect(calls.verify).toEqual([{ engineId: ENGINE, models: ["current-model"] }]);
  });

  test("an engine the refreshed list marks unhealthy is not verified", async () => {
    const { gate, calls } = gateWith({ fresh: [{ engine_id: "other" }, { engine_id: ENGINE, healthy: false }] });
    expect(await gate.confidentialTrust(ENGINE)).toBe(false);
    expect(gate.getState()).toMatchObject({ confidentialTrustError: en["confidential.trustError.engineUnhealthy"], confidentialTrustVerifying: false });
    expect(calls.verify).toEqual([]);
    const other = gateWith({ fresh: [{ engine_id: "other", healthy: false }, { engine_id: ENGINE }] });
    expect(await other.gate.confidentialTrust(ENGINE)).toBe(true);
  });

  test("without the crypto port it fails with the crypto text", async () => {
    const { gate } = gateWith({ cryptoPort: () => null });
    expect(await gate.confidentialTrust(ENGINE)).toBe(false);
    expect(gate.getState()).toMatchObject({ confidentialTrustError: en["alert.confidentialCryptoBody"], confidentialTrustVerifying: false, confidentialTrustPending: false });
    expect(attestations()).toBe(0);
  });

  test("an engine failure is shown with its text and logged with the engine title", async () => {
    await h.world.command("trust.set", { bundleReportDataMismatch: true });
    const { gate } = gateWith();
    expect(await gate.confidentialTrust(ENGINE)).toBe(false);
    const text = en["confidential.trustError.epochEvidenceInvalid"];
    expect(gate.getState()).toMatchObject({ confidentialTrustError: text, confidentialTrustPending: false, confidentialTrustVerifying: false });
    expect(diagnostics).toContainEqual(["error", en["alert.engineTrustFailedTitle"], text]);
  });

  test("a platform retry sets pending with the retrying text", async () => {
    await h.world.command("trust.set", { gatewayUnpublished: true });
    const { gate, states } = gateWith();
    expect(await gate.confidentialTrust()).toBe(false);
    expect(states.some((x) => x.confidentialTrustPending && x.confidentialTrustError === en["confidential.platformError.gateway_hash_updating_pending"])).toBe(true);
    expect(gate.getState()).toMatchObject({ confidentialTrustPending: false, confidentialTrustVerifying: false });
  });

  test("the bundle's own retry sets pending and empties the error", async () => {
    const { gate, states } = gateWith({
      cryptoPort: () => ({
        verifyEngineTrust: async (engineId, models, onRetry) => {
          onRetry?.(1, 30_000);
          return defaultVerifyEngineTrust(() => h.world.urls.gateway)(engineId, models);
        },
      }),
    });
    expect(await gate.confidentialTrust(ENGINE)).toBe(true);
    expect(states.some((x) => x.confidentialTrustPending && x.confidentialTrustError === null && x.confidentialTrustVerifying)).toBe(true);
  });

  test("a manual check fetches the bundle anew and replaces the stored trust", async () => {
    const { gate } = gateWith();
    await gate.ensureConfidentialTrust(ENGINE);
    const first = readStoredEngineTrust(ENGINE)!;
    const bundles = h.world.requests("gateway", "/trust$").length;
    expect(await gate.confidentialTrust(ENGINE)).toBe(true);
    expect(h.world.requests("gateway", "/trust$").length).toBe(bundles + 1); // the cached bundle was dropped
    expect(readStoredEngineTrust(ENGINE)!.verifiedAt).toBeGreaterThanOrEqual(first.verifiedAt);
  });
});

describe("clearing and revocation", () => {
  async function verifiedGate() {
    const made = gateWith();
    await made.gate.ensureConfidentialTrust(ENGINE);
    return made;
  }

  test("clearing one engine's results drops the platform and that engine, keeps another engine's current trust", async () => {
    const { gate } = await verifiedGate();
    gate.clearConfidentialVerificationResults("other");
    expect(gate.getState()).toMatchObject({ confidentialVerifiedPlatform: null, confidentialTrustError: null, confidentialTrustPending: false });
    expect(gate.getState().confidentialVerifiedTrust?.engineId).toBe(ENGINE);
    expect(readStoredPlatformTrust()).toBeNull();
    expect(readStoredEngineTrust(ENGINE)).not.toBeNull();
    gate.clearConfidentialVerificationResults(ENGINE);
    expect(gate.getState().confidentialVerifiedTrust).toBeNull();
    expect(readStoredEngineTrust(ENGINE)).toBeNull();
  });

  test("clearing without an engine drops the current trust but keeps the stored engine trust", async () => {
    const { gate } = await verifiedGate();
    gate.listenForRevocations();
    const announced: unknown[] = [];
    const hear = (e: Event) => void announced.push((e as CustomEvent).detail);
    window.addEventListener("velmora:engine-trust-revoked", hear);
    gate.clearConfidentialVerificationResults();
    window.removeEventListener("velmora:engine-trust-revoked", hear);
    expect(gate.getState().confidentialTrustError).toBeNull(); // no engine's trust was revoked
    expect(announced).toEqual([]);
    expect(gate.getState().confidentialVerifiedTrust).toBeNull();
    expect(readStoredEngineTrust(ENGINE)).not.toBeNull();
  });

  test("clearing an engine with no current trust; a current trust counts though the store lost it", async () => {
    const fresh = gateWith();
    fresh.gate.clearConfidentialVerificationResults("x");
    expect(fresh.gate.getState().confidentialVerifiedTrust).toBeNull();
    const { gate } = await verifiedGate();
    h.storage.clear();
    expect(gate.isConfidentialEngineVerified(ENGINE)).toBe(true);
  });

  test("a listener that unsubscribed hears nothing more", async () => {
    const { gate } = gateWith();
    let heard = 0;
    const off = gate.subscribe(() => void heard++);
    gate.clearConfidentialTrustError();
    off();
    gate.clearConfidentialTrustError();
    expect(heard).toBe(1);
  });

  test("the error is cleared on demand; dismissing also clears the send status", async () => {
    const { gate, calls } = gateWith({ cryptoPort: () => null });
    await gate.ensureConfidentialTrust(ENGINE);
    gate.clearConfidentialTrustError();
    expect(gate.getState()).toMatchObject({ confidentialTrustError: null, confidentialTrustPending: false });
    expect(calls.clearSendStatus).toBe(0);
    await gate.ensureConfidentialTrust(ENGINE);
    gate.dismissConfidentialTrustAlert();
    expect(gate.getState().confidentialTrustError).toBeNull();
    expect(calls.clearSendStatus).toBe(1);
    gateWith({ clearSendStatus: undefined }).gate.dismissConfidentialTrustAlert();
  });

  test.each([
    ["current trust, nothing named, one dropped", true, [], 1, true],
    ["current trust, nothing named, nothing dropped", true, [], 0, false],
    ["current trust, its engine named, nothing counted", true, [ENGINE], 0, true],
    ["current trust, another engine named and dropped", true, ["other"], 1, false],
    ["no current trust, something dropped", false, ["other"], 1, true],
    ["no current trust, nothing dropped", false, [], 0, false],
    ["no current trust, an engine named but nothing dropped", false, ["other"], 0, false],
  ])("a revocation with %s: forced %s", async (_name, withCurrent, engineIds, dropped, forced) => {
    const { gate } = withCurrent ? await verifiedGate() : gateWith();
    const before = gate.getState().confidentialVerifiedTrust;
    gate["set"]({ confidentialTrustPending: true });
    gate.handleRevocation({ engineIds, dropped, reason: "allowlist" });
    const s = gate.getState();
    expect(s.confidentialTrustError).toBe(forced ? en["confidential.trustRevoked.allowlist"] : null);
    expect(s.confidentialTrustPending).toBe(!forced);
    expect(s.confidentialVerifiedTrust).toBe(forced ? null : before);
  });

  test("the revocation listener follows the store's announcements until it is removed", async () => {
    const { gate } = await verifiedGate();
    const stop = gate.listenForRevocations();
    clearStoredEngineTrust(ENGINE);
    expect(gate.getState()).toMatchObject({ confidentialVerifiedTrust: null, confidentialTrustError: en["confidential.trustRevoked.manual"] });
    stop();
    gate.clearConfidentialTrustError();
    clearStoredEngineTrust(ENGINE);
    expect(gate.getState().confidentialTrustError).toBeNull();
  });
});

describe("failure texts of every reason", () => {
  const rows: [string, string][] = [
    ["trust_fetch_failed", "fetchFailed"],
    ["epoch_unavailable", "epochUnavailable"],
    ["engine_unhealthy", "engineUnhealthy"],
    ["quote_stale", "quoteStale"],
    ["quote_from_future", "quoteFromFuture"],
    ["epoch_expired", "epochExpired"],
    ["engine_hash_not_allowed", "engineHash"],
    ["engine_hash_bundle_mismatch", "engineHash"],
    ["engine_hash_not_published", "engineHash"],
    ["engine_version_mismatch", "engineVersion"],
    ["engine_hash_not_on_release", "engineReleaseHash"],
    ["vrim_hash_not_on_release", "vrimReleaseHash"],
    ["attested_mtls_hash_not_on_release", "attestedMtlsReleaseHash"],
    ["verdict_not_pass", "verdictFailed"],
    ["invalid_gpu_evidence", "gpuEvidence"],
    ["golden_digests_mismatch", "goldenDigestsMismatch"],
    ["golden_digests_unavailable", "goldenDigestsUnavailable"],
    ["platform_manifest_unverified", "platformManifestUnverified"],
    ["epoch_evidence_invalid", "epochEvidenceInvalid"],
    ["epoch_evidence_required", "epochEvidenceRequired"],
    ["local_quote_required", "localQuoteRequired"],
    ["challenge_failed", "challengeFailed"],
    ["verify_failed", "generic"],
    ["toString", "generic"],
  ];
  test.each(rows)("%s reads as %s", (reason, key) => {
    const text = texts[`confidential.trustError.${key}`];
    expect(text).toBeTruthy();
    expect(failureText(new EngineTrustError(reason), t)).toBe(text);
  });

  test("the table's English texts", () => {
    expect(failureText(new EngineTrustError("engine_hash_not_allowed"), t)).toBe("Engine binary is not on the allowlist.");
    expect(failureText(new EngineTrustError("challenge_failed"), t)).toBe("Engine attestation challenge failed — the TEE did not answer this nonce.");
    expect(failureText(new EngineTrustError("anything"), t)).toBe("Engine trust verification failed.");
  });

  test.each([
    ["a detail reason with its message", new EngineTrustError("engine_hash_not_published", " Engine measurements are not listed "), `${en["confidential.trustError.engineHash"]} (Engine measurements are not listed)`],
    ["a detail reason whose message is its code", new EngineTrustError("golden_digests_mismatch"), en["confidential.trustError.goldenDigestsMismatch"]],
    ["a detail reason with a blank message", new EngineTrustError("engine_version_mismatch", "   "), en["confidential.trustError.engineVersion"]],
    ["another reason with a message", new EngineTrustError("quote_stale", "quote is 3 days old"), en["confidential.trustError.quoteStale"]],
    ["a detail of exactly 280 characters", new EngineTrustError("engine_version_mismatch", "v".repeat(280)), `${en["confidential.trustError.engineVersion"]} (${"v".repeat(280)})`],
    ["a platform failure", new PlatformTrustError("golden_digests_mismatch", "gateway digest x"), `${en["confidential.platformError.golden_digests_mismatch"]} (gateway digest x)`],
    ["a text that is no error", "  plain\n\ttext  ", "plain text"],
    ["a message of exactly 480 characters", new Error("z".repeat(480)), "z".repeat(480)],
  ])("%s", (_name, e, want) => {
    expect(failureText(e, t)).toBe(want);
  });

  test.each([
    ["manual", en["confidential.trustRevoked.manual"]],
    ["evidence_age", en["confidential.trustRevoked.evidenceAge"]],
  ] as const)("the revocation text for %s", (reason, text) => {
    const { gate } = gateWith();
    gate.handleRevocation({ engineIds: [], dropped: 2, reason });
    expect(gate.getState().confidentialTrustError).toBe(text);
  });
});

describe("the engine list request and the bundle prefetch", () => {
  function stubFetch(reply: () => Response) {
    const seen: { url: string; init: RequestInit }[] = [];
    const real = trustPorts().fetch;
    configureTrustPorts({
      fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
        seen.push({ url: String(input), init: init ?? {} });
        return reply();
      }) as typeof fetch,
    });
    return { seen, restore: () => configureTrustPorts({ fetch: real }) };
  }

  test("GET /v1/vrim/engines with cookies, JSON accepted and the bearer token; entries without an id dropped", async () => {
    const real = trustPorts().accessToken;
    const s = stubFetch(() => new Response(JSON.stringify([{ engine_id: "a", healthy: true }, { engine_id: 7 }, null, { models: [] }, { engine_id: "b" }]), { status: 200 }));
    try {
      configureTrustPorts({ accessToken: async () => "tok" });
      expect(await fetchConfidentialEngines("http://127.0.0.1:7/")).toEqual([{ engine_id: "a", healthy: true }, { engine_id: "b" }]);
      expect(s.seen[0]!.url).toBe("http://127.0.0.1:7/v1/vrim/engines");
      expect(s.seen[0]!.init.credentials).toBe("include");
      expect(s.seen[0]!.init.headers).toMatchObject({ Accept: "application/json", Authorization: "Bearer tok" });
      configureTrustPorts({ accessToken: async () => "" });
      await fetchConfidentialEngines("http://127.0.0.1:7");
      expect((s.seen[1]!.init.headers as Record<string, string>).Authorization).toBeUndefined();
    } finally {
      s.restore();
      configureTrustPorts({ accessToken: real });
    }
  });

  test.each([
    ["an answer that is not a list", () => new Response(JSON.stringify({ engines: [] }), { status: 200 }), "[]"],
    ["a failed answer", () => new Response("{}", { status: 502 }), "HTTP 502"],
  ])("%s", async (_name, reply, want) => {
    const s = stubFetch(reply);
    try {
      expect(await fetchConfidentialEngines("http://127.0.0.1:7").then((r) => JSON.stringify(r), (e: Error) => e.message)).toBe(want);
    } finally {
      s.restore();
    }
  });

  test("the gate on the gateway's own list reads the world's engines", async () => {
    const g = gateOnGatewayEngines({ gatewayBaseUrl: () => h.world.urls.gateway, translate: t, loadMaintenance: noMaintenance });
    expect(await g.ensureConfidentialTrust(ENGINE)).toEqual({ ok: true });
    expect(readStoredEngineTrust(ENGINE)?.models).toEqual(h.world.facts.trust.engines[0].models);
  });

  test("the default engine check passes the bundle fetch's retries on", async () => {
    await h.world.command("trust.set", { engineTrustError: "no_epoch" });
    const retries: [number, number][] = [];
    const got = await defaultVerifyEngineTrust(() => h.world.urls.gateway)(ENGINE, [], (a, d) => retries.push([a, d])).catch((e: EngineTrustError) => e.reason);
    expect(got).toBe("epoch_unavailable");
    expect(retries).toEqual([
      [1, 30_000],
      [2, 30_000],
    ]);
  });

  test("a prefetch puts the bundle in the short cache; a failing one is silent", async () => {
    await prefetchEngineTrustBundle(h.world.urls.gateway, ENGINE);
    const fetched = h.world.requests("gateway", "/trust$").length;
    await fetchEngineTrustBundle(h.world.urls.gateway, ENGINE);
    expect(fetched).toBe(1);
    expect(h.world.requests("gateway", "/trust$")).toHaveLength(1);
    await expect(prefetchEngineTrustBundle("http://127.0.0.1:9", "nobody")).resolves.toBeUndefined();
  });
});

describe("the re-verification timer's edges", () => {
  function fakeTimers() {
    const armed: number[] = [];
    const cleared: number[] = [];
    let next = 1;
    let fn: (() => void) | null = null;
    return {
      armed,
      cleared,
      fire: () => fn?.(),
      timers: {
        set: ((f: () => void, ms: number) => {
          armed.push(ms);
          fn = f;
          return next++ as never;
        }) as never,
        clear: ((h: number) => void cleared.push(h)) as never,
      },
    };
  }

  test("no due time arms nothing and runs nothing", async () => {
    const ft = fakeTimers();
    let runs = 0;
    const timer = new ReverifyTimer(() => null, async () => void runs++, () => false, ft.timers);
    timer.start();
    await timer.check();
    expect([ft.armed, runs]).toEqual([[], 0]);
  });

  test("a due time in the past arms for 0 ms; firing runs once and a due time still past is not re-armed", async () => {
    const ft = fakeTimers();
    let runs = 0;
    const timer = new ReverifyTimer(() => clock - 5_000, async () => void runs++, () => false, ft.timers);
    timer.start();
    expect(ft.armed).toEqual([0]);
    await timer.check();
    expect(runs).toBe(1);
    expect(ft.armed).toEqual([0]);
    await timer.check(); // the next check (a visibility change) runs again
    expect(runs).toBe(2);
    ft.fire(); // and so does the armed timer firing
    await new Promise((r) => setTimeout(r, 0));
    expect(runs).toBe(3);
  });

  test("a run that fails is absorbed and the timer re-arms from the new due time", async () => {
    const ft = fakeTimers();
    let due = clock;
    const timer = new ReverifyTimer(
      () => due,
      async () => {
        due = clock + 42_000;
        throw new Error("the gate reports this itself");
      },
      () => false,
      ft.timers,
    );
    await expect(timer.check()).resolves.toBeUndefined();
    expect(ft.armed).toEqual([42_000]);
  });

  test("no second run while one is running; none after a stop; re-arming clears the previous timer", async () => {
    const ft = fakeTimers();
    let release: () => void = () => {};
    let runs = 0;
    let due = clock + 1_000;
    const timer = new ReverifyTimer(
      () => due,
      () => {
        runs++;
        return new Promise<void>((r) => (release = r));
      },
      () => false,
      ft.timers,
    );
    timer.start();
    timer.start();
    expect(ft.cleared).toEqual([1]);
    due = clock;
    const first = timer.check();
    await timer.check();
    expect(runs).toBe(1);
    release();
    await first;
    timer.stop();
    due = clock;
    await timer.check();
    expect(runs).toBe(1);
    timer.start();
    expect(ft.armed.at(-1)).toBe(0);
    timer.stop();
    expect(ft.cleared.at(-1)).toBe(ft.armed.length);
    timer.stop();
  });

  test("a stop during a run arms nothing after it", async () => {
    const ft = fakeTimers();
    let release: () => void = () => {};
    let due = clock;
    const timer = new ReverifyTimer(
      () => due,
      () =>
        new Promise<void>((r) => {
          due = clock + 60_000;
          release = r;
        }),
      () => false,
      ft.timers,
    );
    timer.start();
    const run = timer.check();
    timer.stop();
    release();
    await run;
    expect(ft.armed).toEqual([0]);
  });

  test("by default a hidden document waits for the visibility change", async () => {
    const ft = fakeTimers();
    let runs = 0;
    const desc = Object.getOwnPropertyDescriptor(Document.prototype, "visibilityState")!;
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    try {
      const timer = new ReverifyTimer(() => clock, async () => void runs++, undefined, ft.timers);
      await timer.check();
      expect(runs).toBe(0);
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
      await timer.check();
      expect(runs).toBe(1);
    } finally {
      delete (document as unknown as Record<string, unknown>).visibilityState;
      expect(Object.getOwnPropertyDescriptor(Document.prototype, "visibilityState")).toEqual(desc);
    }
  });
});
