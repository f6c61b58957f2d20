// The verified-trust store: tuple keys and integrity, read rejections, sweeps and their
// announcements, with an injected clock and storage.
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { configureTrustPorts, resetTrustPorts } from "./ports";
import type { VerifiedEngineTrust } from "./engineTrust";
import {
  ENGINE_TRUST_REVOKED_EVENT,
  VERIFIED_TRUST_STORAGE_KEY,
  checkHash,
  clearStoredEngineTrust,
  onEngineTrustRevoked,
  readStoredEngineTrust,
  resetTrustStoreStateForTests,
  setEvidenceAgeFromManifest,
  storeVerifiedEngineTrust,
  sweepStoredTrustByAllowlist,
  sweepStoredTrustByEvidenceAge,
  trustTupleKey,
  type RevocationDetail,
} from "./store";
import { canUseStoredTrustBundleForEncrypt, engineTrustNeedsReverify } from "./freshness";
import { encodeBase64Url } from "./bytes";
import type { PlatformBinariesManifest } from "./platformManifest";

const T0 = Date.parse("2026-12-18T00:00:00Z");
let now = T0;
const storage = new Map<string, string>();
let seen: RevocationDetail[] = [];

beforeEach(() => {
  now = T0;
  storage.clear();
  seen = [];
  resetTrustStoreStateForTests();
  configureTrustPorts({ now: () => now, storageGet: (k) => storage.get(k) ?? null, storageSet: (k, v) => void storage.set(k, v), storageRemove: (k) => void storage.delete(k) });
  onEngineTrustRevoked((d) => seen.push(d));
});
afterEach(() => resetTrustPorts());

function record(engineId = "eng-a", epochId = "ep-1", over: Partial<VerifiedEngineTrust> = {}): VerifiedEngineTrust {
  const bundle = {
    engine_id: engineId,
    epoch_id: epochId,
    not_before: "2026-12-17T23:00:00Z",
    not_after: "2026-12-18T23:00:00Z",
    hybrid: { kex: "k", mlkem_encapsulation_key: `mlkem-${epochId}`, x25519_public: `x-${epochId}` },
    identity: { ed25519_public: "id-key" },
    attestation: { cpu_tee: { kind: "sev-snp", policy_id: "velmora-cpu-tee-v1" }, engine: { version: "1.4.2", binary_sha256: "aa".repeat(32) }, vllm: { binary_sha256: "bb".repeat(32) } },
    gateway_cached_at: "2026-12-18T00:00:00Z",
  };
  return {
    engineId,
    epochId,
    notBefore: bundle.not_before,
    notAfter: bundle.not_after,
    verifiedAt: now,
    models: [],
    policyId: "velmora-cpu-tee-v1",
    attestation: { cpuKind: "sev-snp", engineVersion: "1.4.2", engineBinarySha256: "aa".repeat(32), vllmBinarySha256: "bb".repeat(32), goldenVersion: "g-1", launchDigest: "cc".repeat(32) },
    signatureEvidence: { mode: "production", signatures: [] },
    trustBundle: bundle as never,
    ...over,
  };
}

describe("check hash and tuple key", () => {
  test("FNV-1a over UTF-16 code units", () => {
    expect(checkHash("")).toBe("811c9dc5");
    expect(checkHash("a")).toBe("e40c292c");
    expect(checkHash("\u4e2d")).not.toBe(checkHash("\u002d"));
  });
  test("the key is 71 characters and changes with every element", () => {
    const k = trustTupleKey(record());
    expect(k).toHaveLength(71);
    expect(trustTupleKey(record("eng-a", "ep-2"))).not.toBe(k);
    expect(trustTupleKey(record("eng-a", "ep-1", { attestation: { ...record().attestation, launchDigest: "dd".repeat(32) } }))).not.toBe(k);
  });
});

describe("reads", () => {
  test("an entry edited by hand reads as null and is deleted", () => {
    storeVerifiedEngineTrust(record());
    const v = JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!);
    const key = Object.keys(v.byTupleKey)[0]!;
    v.byTupleKey[key].summary.attestation.engineBinarySha256 = "ee".repeat(32);
    v.byTupleKey[key].summary.trustBundle.attestation.engine.binary_sha256 = "ee".repeat(32);
    storage.set(VERIFIED_TRUST_STORAGE_KEY, JSON.stringify(v));
    expect(readStoredEngineTrust("eng-a")).toBeNull();
    expect(JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!)).toEqual({ version: 3, byTupleKey: {}, byEngineId: {} });
  });
  test.each([
    ["within the evidence age", 86_400_000, true],
    ["24 hours and 1 ms old", 86_400_001, false],
    ["verified in the future", -1, false],
  ])("an entry %s", (_n, age, kept) => {
    storeVerifiedEngineTrust(record("eng-a", "ep-1", { notAfter: "2026-12-20T00:00:00Z", trustBundle: { ...record().trustBundle, not_after: "2026-12-20T00:00:00Z" } }));
    now = T0 + age;
    expect(readStoredEngineTrust("eng-a") !== null).toBe(kept);
  });
  test("two epochs of one engine are two entries; the engine's index names the later", () => {
    storeVerifiedEngineTrust(record("eng-a", "ep-1"));
    storeVerifiedEngineTrust(record("eng-a", "ep-2"));
    expect(Object.keys(JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!).byTupleKey)).toHaveLength(2);
    expect(readStoredEngineTrust("eng-a")?.epochId).toBe("ep-2");
  });
  test("malformed storage reads as the empty store", () => {
    storage.set(VERIFIED_TRUST_STORAGE_KEY, "{not json");
    expect(readStoredEngineTrust("eng-a")).toBeNull();
    storage.set(VERIFIED_TRUST_STORAGE_KEY, JSON.stringify({ version: 2, byTupleKey: {}, byEngineId: {} }));
    expect(readStoredEngineTrust("eng-a")).toBeNull();
  });
});

describe("sweeps and announcements", () => {
  test("a manifest's evidence age sweeps older entries and names their engines", () => {
    const events: unknown[] = [];
    const onEvent = (e: Event) => events.push((e as CustomEvent).detail);
    window.addEventListener(ENGINE_TRUST_REVOKED_EVENT, onEvent);
    storeVerifiedEngineTrust(record("eng-a"));
    now = T0 + 61 * 60_000;
    storeVerifiedEngineTrust(record("eng-b"));
    setEvidenceAgeFromManifest({ maxEvidenceAgeMs: 3_600_000 } as PlatformBinariesManifest);
    expect(sweepStoredTrustByEvidenceAge(undefined, now)).toBe(1);
    window.removeEventListener(ENGINE_TRUST_REVOKED_EVENT, onEvent);
    expect(seen).toEqual([{ engineIds: ["eng-a"], dropped: 1, reason: "evidence_age" }]);
    expect(events).toEqual(seen);
    expect(readStoredEngineTrust("eng-b")).not.toBeNull();
  });
  test.each([[0], ["3600000"], [Number.NaN]])("a maxEvidenceAgeMs of %s clears the override", (v) => {
    setEvidenceAgeFromManifest({ maxEvidenceAgeMs: 3_600_000 } as PlatformBinariesManifest);
    setEvidenceAgeFromManifest({ maxEvidenceAgeMs: v } as PlatformBinariesManifest);
    storeVerifiedEngineTrust(record());
    now = T0 + 2 * 3_600_000;
    expect(readStoredEngineTrust("eng-a")).not.toBeNull();
  });
  test("the allowlist sweep drops on the first failing set; an empty golden version survives", () => {
    storeVerifiedEngineTrust(record("eng-a"));
    storeVerifiedEngineTrust(record("eng-b", "ep-1", { attestation: { ...record().attestation, goldenVersion: "" } }));
    const dropped = sweepStoredTrustByAllowlist({ allowedPolicyIds: new Set(["velmora-cpu-tee-v1"]), allowedEngineBinarySha256: new Set(["aa".repeat(32)]), allowedGoldenVersions: new Set(["g-2"]) });
    expect(dropped).toBe(1);
    expect(seen).toEqual([{ engineIds: ["eng-a"], dropped: 1, reason: "allowlist" }]);
    expect(sweepStoredTrustByAllowlist({ allowedPolicyIds: new Set(["other"]) })).toBe(1);
  });
  test("a manual clear announces manual", () => {
    storeVerifiedEngineTrust(record());
    clearStoredEngineTrust("eng-a");
    expect(seen).toEqual([{ engineIds: ["eng-a"], dropped: 1, reason: "manual" }]);
  });
});

describe("cheap refresh", () => {
  const bundle = (over: (b: any) => void) => {
    const b = structuredClone(record().trustBundle) as any;
    over(b);
    return b;
  };
  test.each([
    ["the same epoch and keys", () => {}, false],
    ["a new epoch id", (b: any) => (b.epoch_id = "ep-2"), true],
    ["a new ML-KEM key", (b: any) => (b.hybrid.mlkem_encapsulation_key = "other"), true],
    ["a new usage-signing key", (b: any) => (b.attestation.cpu_tee.quote = encodeBase64Url(new TextEncoder().encode(JSON.stringify({ v: 2, kind: "sev-snp", claims: { epoch: { usage_signing_public: "new" } } })))), true],
    ["a new identity key", (b: any) => (b.identity.ed25519_public = "other"), true],
    ["another engine binary", (b: any) => (b.attestation.engine.binary_sha256 = "ff".repeat(32)), true],
    ["a new engine version", (b: any) => (b.attestation.engine.version = "1.4.3"), true],
    ["a new X25519 key", (b: any) => (b.hybrid.x25519_public = "other"), true],
    ["the engine binary in upper case", (b: any) => (b.attestation.engine.binary_sha256 = "AA".repeat(32)), false],
    // The clock reads T0 + 1 ms: the window may be off by 5 minutes either way.
    ["a window that ended 5 minutes ago", (b: any) => (b.not_after = "2026-12-17T23:55:00.001Z"), false],
    ["a window that starts in 5 minutes", (b: any) => (b.not_before = "2026-12-18T00:05:00.001Z"), false],
    ["a window that ended 5 minutes and 1 s ago", (b: any) => (b.not_after = "2026-12-17T23:54:59Z"), true],
    ["a window that starts in 5 minutes and 1 s", (b: any) => (b.not_before = "2026-12-18T00:05:02Z"), true],
    ["a window that does not parse", (b: any) => (b.not_before = "soon"), true],
  ])("%s", (_n, mutate, expected) => {
    expect(engineTrustNeedsReverify(record(), bundle(mutate), T0 + 1)).toBe(expected);
  });

  // The record was verified at T0: its age decides, up to 24 hours, in both directions.
  test.each([
    [0, false],
    [86_400_000, false],
    [86_400_001, true],
    [-1, true],
  ])("%i ms after the verification: reverify %s", (age, expected) => {
    const stored = record();
    now = T0 + age;
    // The bundle's window follows the clock so that only the age is tested.
    const b = bundle((x) => ((x.not_before = new Date(now - 3_600_000).toISOString()), (x.not_after = new Date(now + 3_600_000).toISOString())));
    expect(engineTrustNeedsReverify(stored, b, now)).toBe(expected);
  });
});

describe("stored trust used for an encryption without a new bundle", () => {
  test.each([
    ["just verified", 0, (_r: VerifiedEngineTrust) => {}, true],
    ["5 minutes old", 300_000, () => {}, true],
    ["5 minutes and 1 ms old", 300_001, () => {}, false],
    ["verified in the future", -1, () => {}, false],
    ["a bundle of another engine", 0, (r: VerifiedEngineTrust) => (r.trustBundle.engine_id = "eng-b"), false],
    ["a bundle of another epoch", 0, (r: VerifiedEngineTrust) => (r.trustBundle.epoch_id = "ep-2"), false],
    ["an edited record", 0, (r: VerifiedEngineTrust) => (r.attestation.engineBinarySha256 = "ff".repeat(32)), false],
  ] as [string, number, (r: VerifiedEngineTrust) => void, boolean][])("%s: %s", (_n, age, edit, expected) => {
    const stored = structuredClone(record());
    edit(stored);
    expect(canUseStoredTrustBundleForEncrypt(stored, T0 + age)).toBe(expected);
  });
  test("no record, or one without its bundle, is never used", () => {
    expect(canUseStoredTrustBundleForEncrypt(null, T0)).toBe(false);
    expect(canUseStoredTrustBundleForEncrypt({ ...record(), trustBundle: undefined as never }, T0)).toBe(false);
  });
});
