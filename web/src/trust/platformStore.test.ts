// The gateway platform's stored record, its re-verification time at each edge, the texts of its
// failures and the retry wait that an abort ends.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { configureTrustPorts, resetTrustPorts } from "./ports";
import {
  PLATFORM_TRUST_STORAGE_KEY,
  abortError,
  clearStoredPlatformTrust,
  isReverifyDue,
  platformErrorMessageKey,
  readStoredPlatformTrust,
  reverifyDueAt,
  sleepMs,
  storeVerifiedPlatformTrust,
  type VerifiedPlatformTrust,
} from "./platformStore";

// 80 % of 24 hours.
const STEP = 69_120_000;

describe("the re-verification time", () => {
  test.each([
    ["platform and engine: the earlier", { platform: { verifiedAt: 1_000 }, engine: { verifiedAt: 5_000 } }, 1_000 + STEP],
    ["the engine verified first", { platform: { verifiedAt: 9_000 }, engine: { verifiedAt: 2_000 } }, 2_000 + STEP],
    ["only the platform", { platform: { verifiedAt: 1_000 } }, 1_000 + STEP],
    ["only the engine", { engine: { verifiedAt: 3_000 } }, 3_000 + STEP],
    ["the platform not required", { requirePlatform: false, platform: { verifiedAt: 1_000 }, engine: { verifiedAt: 5_000 } }, 5_000 + STEP],
    ["the platform required in so many words", { requirePlatform: true, platform: { verifiedAt: 1_000 }, engine: { verifiedAt: 5_000 } }, 1_000 + STEP],
    ["a platform time that is not a number", { platform: { verifiedAt: Number.NaN }, engine: { verifiedAt: 5_000 } }, 5_000 + STEP],
    ["an engine time that is not finite", { platform: { verifiedAt: 1_000 }, engine: { verifiedAt: Number.POSITIVE_INFINITY } }, 1_000 + STEP],
    ["neither", {}, null],
    ["null records", { platform: null, engine: null }, null],
    ["the platform alone, not required", { requirePlatform: false, platform: { verifiedAt: 1_000 } }, null],
  ] as [string, Parameters<typeof reverifyDueAt>[0], number | null][])("%s", (_n, args, due) => {
    expect(reverifyDueAt(args)).toBe(due);
  });

  test.each([
    ["1 ms before", 1_000 + STEP - 1, false],
    ["at the time", 1_000 + STEP, true],
    ["after it", 1_000 + STEP + 1, true],
  ])("due %s: %s", (_n, nowMs, due) => {
    expect(isReverifyDue({ platform: { verifiedAt: 1_000 }, nowMs })).toBe(due);
  });
  test("never due without a record", () => {
    expect(isReverifyDue({ nowMs: Number.MAX_SAFE_INTEGER })).toBe(false);
  });
});

describe("failure texts", () => {
  test.each([
    ["gateway_hash_not_published", { retrying: true }, "confidential.platformError.gateway_hash_updating_pending"],
    ["gateway_hash_not_published", { retrying: false }, "confidential.platformError.gateway_hash_updating"],
    ["gateway_hash_not_published", undefined, "confidential.platformError.gateway_hash_updating"],
    ["gateway_hash_updating", { retrying: true }, "confidential.platformError.gateway_hash_updating"],
    ["gateway_hash_updating", undefined, "confidential.platformError.gateway_hash_updating"],
    ["attestation_failed", { retrying: true }, "confidential.platformError.attestation_failed"],
    ["manifest_fetch_failed", undefined, "confidential.platformError.manifest_fetch_failed"],
  ] as [string, { retrying?: boolean } | undefined, string][])("%s %j: %s", (reason, opts, key) => {
    expect(platformErrorMessageKey(reason, opts)).toBe(key);
  });
});

describe("the stored record", () => {
  const storage = new Map<string, string>();
  beforeEach(() => {
    storage.clear();
    configureTrustPorts({ storageGet: (k) => storage.get(k) ?? null, storageSet: (k, v) => void storage.set(k, v), storageRemove: (k) => void storage.delete(k) });
  });
  afterEach(() => resetTrustPorts());
  const record = { gatewayId: "gw-1", verifiedAt: 5, gatewayBinarySha256: "ab" } as VerifiedPlatformTrust;

  test("stored, read back and cleared under its key", () => {
    storeVerifiedPlatformTrust(record);
    expect(JSON.parse(storage.get(PLATFORM_TRUST_STORAGE_KEY)!)).toEqual(record);
    expect(PLATFORM_TRUST_STORAGE_KEY).toBe("velmora.confidentialVerifiedPlatform.v1");
    expect(readStoredPlatformTrust()).toEqual(record);
    clearStoredPlatformTrust();
    expect(storage.has(PLATFORM_TRUST_STORAGE_KEY)).toBe(false);
    expect(readStoredPlatformTrust()).toBeNull();
  });

  test.each([["{not json"], ["null"], ["3"], ['"text"']])("%s reads as no record", (raw) => {
    storage.set(PLATFORM_TRUST_STORAGE_KEY, raw);
    expect(readStoredPlatformTrust()).toBeNull();
  });

  test("a storage that refuses the write is ignored", () => {
    configureTrustPorts({
      storageSet: () => {
        throw new Error("QuotaExceededError");
      },
    });
    expect(() => storeVerifiedPlatformTrust(record)).not.toThrow();
  });
});

describe("the retry wait", () => {
  let wake: (() => void)[];
  beforeEach(() => {
    wake = [];
    configureTrustPorts({ sleep: (ms) => new Promise<void>((r) => wake.push(() => r()) && void ms) });
  });
  afterEach(() => resetTrustPorts());
  const settled = async (p: Promise<void>) => {
    let out = "pending";
    p.then(
      () => (out = "resolved"),
      (e: unknown) => (out = e instanceof DOMException ? e.name : "other"),
    );
    await new Promise((r) => setTimeout(r, 0));
    return out;
  };

  test("without a signal it is the ports' sleep for the asked time", async () => {
    const asked: number[] = [];
    configureTrustPorts({ sleep: async (ms) => void asked.push(ms) });
    await sleepMs(3_000);
    expect(asked).toEqual([3_000]);
  });

  test("with a signal that does not abort it ends with the sleep", async () => {
    const ctrl = new AbortController();
    const p = sleepMs(10, ctrl.signal);
    expect(await settled(p)).toBe("pending");
    wake[0]!();
    expect(await settled(p)).toBe("resolved");
  });

  test("an abort during the wait ends it at once with an AbortError", async () => {
    const ctrl = new AbortController();
    const p = sleepMs(10, ctrl.signal);
    ctrl.abort();
    expect(await settled(p)).toBe("AbortError");
  });

  test("an already aborted signal ends it before any sleep", async () => {
    const ctrl = new AbortController();
    ctrl.abort();
    expect(await settled(sleepMs(10, ctrl.signal))).toBe("AbortError");
    expect(wake).toHaveLength(0);
  });

  test("after a normal end the abort listener is removed", async () => {
    const ctrl = new AbortController();
    const remove = vi.spyOn(ctrl.signal, "removeEventListener");
    const p = sleepMs(10, ctrl.signal);
    wake[0]!();
    expect(await settled(p)).toBe("resolved");
    expect(remove).toHaveBeenCalledWith("abort", expect.any(Function));
    const e = abortError();
    expect([e.name, e.message]).toEqual(["AbortError", "Aborted"]);
  });
});
