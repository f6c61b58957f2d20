// The verified-trust store: tuple keys and integrity, read rejections, sweeps and their
// announcements, with an injected clock and storage.
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { configureTrustPorts, resetTrustPorts } from "./ports";
import type { VerifiedEngineTrust } from "./engineTrust";
import {
  ENGINE_TRUST_REVOKED_EVENT,
  VERIFIED_TRUST_STORAGE_KEY,
  checkHash,
  clearStoredEngineTrust,
  effectiveEvidenceAgeMs,
  integrityOf,
  isConsistentVerifiedTrust,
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
import { canUseStoredTrustBundleForEncrypt, engineTrustNeedsReverify, requireFreshEngineTrustForEncrypt } from "./freshness";
import { EngineTrustError } from "./errors";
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

describe("what is stored, field by field", () => {
  const stored = () => JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY) ?? '{"byTupleKey":{}}').byTupleKey as Record<string, unknown>;
  test.each([
    ["another engine id than the bundle's", (r: any) => (r.engineId = "eng-x")],
    ["another epoch id than the bundle's", (r: any) => (r.epochId = "ep-x")],
    ["another start than the bundle's", (r: any) => (r.notBefore = "2026-12-17T23:00:01Z")],
    ["another end than the bundle's", (r: any) => (r.notAfter = "2026-12-18T23:00:01Z")],
    ["another engine binary than the bundle's", (r: any) => (r.attestation.engineBinarySha256 = "ff".repeat(32))],
    ["another vLLM binary than the bundle's", (r: any) => (r.attestation.vllmBinarySha256 = "ff".repeat(32))],
    ["another engine version than the bundle's", (r: any) => (r.attestation.engineVersion = "9")],
    ["another CPU kind than the bundle's", (r: any) => (r.attestation.cpuKind = "tdx")],
    ["a bundle without an ML-KEM key", (r: any) => (r.trustBundle.hybrid.mlkem_encapsulation_key = " ")],
    ["a bundle without an X25519 key", (r: any) => (r.trustBundle.hybrid.x25519_public = "")],
    ["a bundle without an identity key", (r: any) => (r.trustBundle.identity.ed25519_public = undefined)],
    ["a bundle without hybrid keys", (r: any) => delete r.trustBundle.hybrid],
    ["a bundle without attestation", (r: any) => delete r.trustBundle.attestation],
    ["no bundle", (r: any) => delete r.trustBundle],
    ["no attestation summary", (r: any) => delete r.attestation],
    ["a verification time of 0", (r: any) => (r.verifiedAt = 0)],
    ["a verification time that is not finite", (r: any) => (r.verifiedAt = Number.POSITIVE_INFINITY)],
    ["a verification time as text", (r: any) => (r.verifiedAt = String(T0))],
  ])("a record with %s is not stored", (_n, edit) => {
    const r = structuredClone(record()) as any;
    edit(r);
    storeVerifiedEngineTrust(r);
    expect(stored()).toEqual({});
  });
  test("a record without a vLLM binary is stored whatever the bundle says of vLLM", () => {
    const r = structuredClone(record()) as any;
    r.attestation.vllmBinarySha256 = " ";
    storeVerifiedEngineTrust(r);
    expect(Object.keys(stored())).toHaveLength(1);
    expect(readStoredEngineTrust("eng-a")).not.toBeNull();
  });
  test("a storage that refuses the write is ignored", () => {
    configureTrustPorts({
      storageSet: () => {
        throw new Error("QuotaExceededError");
      },
    });
    expect(() => storeVerifiedEngineTrust(record())).not.toThrow();
  });
});

describe("the tuple key, element by element", () => {
  const quoteWithUsage = (key: string) => encodeBase64Url(new TextEncoder().encode(JSON.stringify({ v: 2, kind: "sev-snp", claims: { epoch: { usage_signing_public: key } } })));
  const keyOf = (edit: (r: any) => void) => {
    const r = structuredClone(record()) as any;
    edit(r);
    return trustTupleKey(r);
  };
  const base = () => keyOf(() => {});
  test.each([
    ["the engine id", (r: any) => (r.engineId = "eng-x")],
    ["the epoch id", (r: any) => (r.epochId = "ep-x")],
    ["the ML-KEM key", (r: any) => (r.trustBundle.hybrid.mlkem_encapsulation_key = "m2")],
    ["the X25519 key", (r: any) => (r.trustBundle.hybrid.x25519_public = "x2")],
    ["the identity key, when no usage key is attested", (r: any) => (r.trustBundle.identity.ed25519_public = "id-2")],
    ["an attested usage key", (r: any) => (r.trustBundle.attestation.cpu_tee.quote = quoteWithUsage("usage-1"))],
    ["the bundle's policy", (r: any) => (r.trustBundle.attestation.cpu_tee.policy_id = "p-2")],
    ["the record's policy, when the bundle has none", (r: any) => (delete r.trustBundle.attestation.cpu_tee.policy_id, (r.policyId = "p-2"))],
    ["the launch digest", (r: any) => (r.attestation.launchDigest = "dd".repeat(32))],
  ])("%s changes it", (_n, edit) => {
    expect(keyOf(edit)).not.toBe(base());
  });
  test.each([
    ["the letter case of the policy", (r: any) => (r.trustBundle.attestation.cpu_tee.policy_id = "VELMORA-CPU-TEE-V1")],
    ["the launch digest's letter case and blanks", (r: any) => (r.attestation.launchDigest = ` ${"CC".repeat(32)} `)],
    ["blanks around the ids", (r: any) => ((r.engineId = " eng-a "), (r.epochId = "ep-1 "))],
    ["blanks around the policy", (r: any) => (r.trustBundle.attestation.cpu_tee.policy_id = " velmora-cpu-tee-v1 ")],
    ["blanks around the epoch keys", (r: any) => ((r.trustBundle.hybrid.mlkem_encapsulation_key = " mlkem-ep-1 "), (r.trustBundle.hybrid.x25519_public = "x-ep-1 "))],
    ["blanks around the identity key", (r: any) => (r.trustBundle.identity.ed25519_public = " id-key ")],
    ["the record's policy while the bundle has one", (r: any) => (r.policyId = "p-2")],
    ["the identity key while a usage key is attested", (r: any) => ((r.trustBundle.attestation.cpu_tee.quote = quoteWithUsage("id-key")), (r.trustBundle.identity.ed25519_public = "other"))],
  ])("%s leaves it", (_n, edit) => {
    expect(keyOf(edit)).toBe(base());
  });
  test("values that are not text count as empty texts, and missing parts make no error", () => {
    expect(keyOf((r) => ((r.engineId = 7), (r.trustBundle.hybrid.x25519_public = 5)))).toBe(keyOf((r) => ((r.engineId = ""), (r.trustBundle.hybrid.x25519_public = ""))));
    for (const drop of [(r: any) => delete r.trustBundle, (r: any) => delete r.trustBundle.hybrid, (r: any) => delete r.trustBundle.identity, (r: any) => delete r.trustBundle.attestation, (r: any) => delete r.attestation]) {
      expect(keyOf(drop)).toHaveLength(71);
    }
  });
  test("every check hash has 8 digits, leading zeros kept", () => {
    let small = "";
    for (let i = 0; small === "" && i < 100_000; i++) if (checkHash(`k${i}`).startsWith("0")) small = `k${i}`;
    expect(small).not.toBe("");
    expect(checkHash(small)).toMatch(/^0[0-9a-f]{7}$/);
  });
  test("each of the seven parts has its own check hash after the whole one", () => {
    const k = base().split(":");
    expect(k[0]).toHaveLength(8);
    expect(k[1]!.split(".")).toHaveLength(7);
    expect(k[1]!.split(".")[0]).toBe(checkHash("eng-a"));
  });
});

describe("reads, one rejection at a time", () => {
  const edited = (edit: (entry: any, v: any) => void) => {
    storeVerifiedEngineTrust(record());
    const v = JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!);
    edit(v.byTupleKey[Object.keys(v.byTupleKey)[0]!], v);
    storage.set(VERIFIED_TRUST_STORAGE_KEY, JSON.stringify(v));
  };
  test.each([
    ["its verification time", (e: any) => (e.summary.verifiedAt = T0 - 1)],
    ["its check value", (e: any) => (e.integrity = "00000000")],
    ["its launch digest", (e: any) => (e.summary.attestation.launchDigest = "dd".repeat(32))],
    ["its bundle's keys", (e: any) => (e.summary.trustBundle.hybrid.x25519_public = "x-other")],
    ["its engine id and bundle together", (e: any) => ((e.summary.engineId = "eng-b"), (e.summary.trustBundle.engine_id = "eng-b"))],
    ["its summary, replaced by text", (e: any) => (e.summary = "trusted")],
  ])("an entry whose %s was edited reads as null and is removed", (_n, edit) => {
    edited(edit);
    expect(readStoredEngineTrust("eng-a")).toBeNull();
    expect(JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!)).toEqual({ version: 3, byTupleKey: {}, byEngineId: {} });
  });
  test("an index that names a missing entry is dropped", () => {
    edited((_e, v) => (v.byTupleKey = {}));
    expect(readStoredEngineTrust("eng-a")).toBeNull();
    expect(JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!).byEngineId).toEqual({});
  });
  test("an engine without an index reads as null and nothing is written", () => {
    storeVerifiedEngineTrust(record());
    const before = storage.get(VERIFIED_TRUST_STORAGE_KEY);
    expect(readStoredEngineTrust("eng-z")).toBeNull();
    expect(storage.get(VERIFIED_TRUST_STORAGE_KEY)).toBe(before);
  });
  test("another engine's index naming this entry does not read it", () => {
    edited((_e, v) => (v.byEngineId["eng-b"] = v.byEngineId["eng-a"]));
    expect(readStoredEngineTrust("eng-b")).toBeNull();
    // The entry is gone and so is the index that named it for eng-b; eng-a's index stays.
    const v = JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!);
    expect([Object.keys(v.byTupleKey), Object.keys(v.byEngineId)]).toEqual([[], ["eng-a"]]);
  });
  test.each([
    ["a minute after the epoch's end", Date.parse("2026-12-18T23:01:00Z"), true],
    ["a minute and 1 ms after it", Date.parse("2026-12-18T23:01:00.001Z"), false],
  ])("%s: kept %s", (_n, at, kept) => {
    storeVerifiedEngineTrust(record());
    expect(readStoredEngineTrust("eng-a", at) !== null).toBe(kept);
  });
  test("an end that does not parse is never read", () => {
    storeVerifiedEngineTrust(record("eng-a", "ep-1"));
    edited((e) => ((e.summary.notAfter = "later"), (e.summary.trustBundle.not_after = "later")));
    expect(readStoredEngineTrust("eng-a")).toBeNull();
  });
  test("an entry moved under another key is refused even with a check value made for that key", () => {
    storeVerifiedEngineTrust(record("eng-a", "ep-1"));
    const v = JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!);
    const [key, entry] = Object.entries(v.byTupleKey)[0]! as [string, { summary: VerifiedEngineTrust; integrity: string }];
    const moved = `${key}x`;
    v.byTupleKey = { [moved]: { summary: entry.summary, integrity: integrityOf(entry.summary, moved) } };
    v.byEngineId["eng-a"] = moved;
    storage.set(VERIFIED_TRUST_STORAGE_KEY, JSON.stringify(v));
    expect(readStoredEngineTrust("eng-a")).toBeNull();
  });
  test("a record in hand without an engine id is looked up under the engine asked for", () => {
    storeVerifiedEngineTrust(record("eng-a", "ep-1"));
    expect(readStoredEngineTrust("eng-a", now, { ...record("eng-a", "ep-1"), engineId: undefined as never })?.epochId).toBe("ep-1");
  });
  test("a record in hand finds its own entry, not the engine's latest", () => {
    storeVerifiedEngineTrust(record("eng-a", "ep-1"));
    storeVerifiedEngineTrust(record("eng-a", "ep-2"));
    expect(readStoredEngineTrust("eng-a", now, record("eng-a", "ep-1"))?.epochId).toBe("ep-1");
    expect(readStoredEngineTrust("eng-a", now, record("eng-a", "ep-3"))).toBeNull();
    // A missing entry of a hint leaves the engine's own index alone.
    expect(readStoredEngineTrust("eng-a")?.epochId).toBe("ep-2");
  });
  test.each([
    ["the version", { version: 2, byTupleKey: {}, byEngineId: {} }],
    ["the entries", { version: 3, byTupleKey: [], byEngineId: {} }],
    ["the index", { version: 3, byTupleKey: {}, byEngineId: null }],
    ["everything", [1, 2]],
  ])("a store whose %s is malformed counts as empty and is replaced on the next write", (_n, value) => {
    storage.set(VERIFIED_TRUST_STORAGE_KEY, JSON.stringify(value));
    storeVerifiedEngineTrust(record());
    const v = JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!);
    expect([v.version, Object.keys(v.byTupleKey).length, Object.keys(v.byEngineId)]).toEqual([3, 1, ["eng-a"]]);
  });
});

describe("evidence age", () => {
  const age = (v: unknown) => {
    setEvidenceAgeFromManifest({ maxEvidenceAgeMs: v } as PlatformBinariesManifest);
    return effectiveEvidenceAgeMs();
  };
  test.each([
    [3_600_000, 3_600_000],
    [3_600_000.9, 3_600_000],
    [1, 1],
    [1.5, 1],
    [0.9, 86_400_000],
    [-5, 86_400_000],
    [2 * 86_400_000, 86_400_000],
    [undefined, 86_400_000],
  ])("a manifest's maxEvidenceAgeMs of %s gives %i", (v, want) => {
    expect(age(v)).toBe(want);
  });
  test("no manifest clears the override", () => {
    age(3_600_000);
    setEvidenceAgeFromManifest(null as never);
    expect(effectiveEvidenceAgeMs()).toBe(86_400_000);
  });
});

describe("sweeps, at their edges", () => {
  test.each([
    ["at the limit", 1_000, 0],
    ["1 ms past it", 1_001, 1],
    ["in the future", -1, 1],
  ])("an entry %s: %i dropped", (_n, ageMs, dropped) => {
    storeVerifiedEngineTrust(record());
    expect(sweepStoredTrustByEvidenceAge(1_000, T0 + ageMs)).toBe(dropped);
    expect(seen).toEqual(dropped ? [{ engineIds: ["eng-a"], dropped: 1, reason: "evidence_age" }] : []);
  });
  test("without arguments the sweep uses the effective age and the ports' clock", () => {
    storeVerifiedEngineTrust(record());
    now = T0 + 86_400_000;
    expect(sweepStoredTrustByEvidenceAge()).toBe(0);
    now = T0 + 86_400_001;
    expect(sweepStoredTrustByEvidenceAge()).toBe(1);
  });
  test("an entry without a time is swept; its engine is named only when it has one", () => {
    storeVerifiedEngineTrust(record());
    const v = JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!);
    v.byTupleKey["broken"] = { summary: { engineId: 7 }, integrity: "" };
    storage.set(VERIFIED_TRUST_STORAGE_KEY, JSON.stringify(v));
    expect(sweepStoredTrustByEvidenceAge(1_000, T0)).toBe(1);
    expect(seen).toEqual([{ engineIds: [], dropped: 1, reason: "evidence_age" }]);
  });
  test.each([
    ["a policy in another letter case", { allowedPolicyIds: new Set(["velmora-cpu-tee-v1"]) }, (r: any) => (r.trustBundle.attestation.cpu_tee.policy_id = "VELMORA-CPU-TEE-V1"), 0],
    ["the record's policy when the bundle has none", { allowedPolicyIds: new Set(["p-rec"]) }, (r: any) => (delete r.trustBundle.attestation.cpu_tee.policy_id, (r.policyId = " P-REC ")), 0],
    ["a binary in capitals", { allowedEngineBinarySha256: new Set(["aa".repeat(32)]) }, (r: any) => ((r.attestation.engineBinarySha256 = "AA".repeat(32)), (r.trustBundle.attestation.engine.binary_sha256 = "AA".repeat(32))), 0],
    ["a binary not allowed", { allowedEngineBinarySha256: new Set(["ff".repeat(32)]) }, () => {}, 1],
    ["no binary at all survives a binary list", { allowedEngineBinarySha256: new Set(["ff".repeat(32)]) }, (r: any) => ((r.attestation.engineBinarySha256 = ""), (r.trustBundle.attestation.engine.binary_sha256 = "")), 0],
    ["a golden version allowed", { allowedGoldenVersions: new Set(["g-1"]) }, () => {}, 0],
    ["a golden version not allowed", { allowedGoldenVersions: new Set(["g-2"]) }, () => {}, 1],
    ["no lists at all", {}, () => {}, 0],
  ] as [string, Parameters<typeof sweepStoredTrustByAllowlist>[0], (r: any) => void, number][])("allowlist sweep, %s: %i dropped", (_n, sets, edit, dropped) => {
    const r = structuredClone(record()) as any;
    edit(r);
    storeVerifiedEngineTrust(r);
    expect(Object.keys(JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!).byTupleKey)).toHaveLength(1);
    expect(sweepStoredTrustByAllowlist(sets)).toBe(dropped);
    expect(seen.length).toBe(dropped);
    expect(readStoredEngineTrust("eng-a") === null).toBe(dropped === 1);
  });
  test("an allowlist sweep names only engines whose index pointed at a dropped entry", () => {
    storeVerifiedEngineTrust(record("eng-a", "ep-1"));
    storeVerifiedEngineTrust(record("eng-a", "ep-2", { attestation: { ...record().attestation, goldenVersion: "g-2" } }));
    // ep-1 is dropped, but the index of eng-a names ep-2.
    expect(sweepStoredTrustByAllowlist({ allowedGoldenVersions: new Set(["g-2"]) })).toBe(1);
    expect(seen).toEqual([{ engineIds: [], dropped: 1, reason: "allowlist" }]);
    expect(readStoredEngineTrust("eng-a")?.epochId).toBe("ep-2");
  });
  test("entries that are not records are swept and make no error", () => {
    storeVerifiedEngineTrust(record());
    const v = JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!);
    Object.assign(v.byTupleKey, { a: null, b: {}, c: { summary: null }, d: { summary: { trustBundle: null, attestation: null } } });
    const raw = JSON.stringify(v);
    storage.set(VERIFIED_TRUST_STORAGE_KEY, raw);
    expect(sweepStoredTrustByEvidenceAge(86_400_000, T0)).toBe(4);
    storage.set(VERIFIED_TRUST_STORAGE_KEY, raw);
    expect(sweepStoredTrustByAllowlist({ allowedPolicyIds: new Set(["velmora-cpu-tee-v1"]) })).toBe(4);
    storage.set(VERIFIED_TRUST_STORAGE_KEY, raw);
    expect(() => clearStoredEngineTrust("eng-a")).not.toThrow();
    expect(Object.keys(JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!).byTupleKey).sort()).toEqual(["a", "b", "c", "d"]);
  });
  test("a manual clear removes the entry the engine's index names, whatever engine it holds", () => {
    storeVerifiedEngineTrust(record("eng-b", "ep-1"));
    const v = JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!);
    v.byEngineId["eng-a"] = v.byEngineId["eng-b"];
    storage.set(VERIFIED_TRUST_STORAGE_KEY, JSON.stringify(v));
    clearStoredEngineTrust("eng-a");
    expect(JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!).byTupleKey).toEqual({});
  });
  test("a manual clear removes every entry of the engine and leaves the others", () => {
    storeVerifiedEngineTrust(record("eng-a", "ep-1"));
    storeVerifiedEngineTrust(record("eng-a", "ep-2"));
    storeVerifiedEngineTrust(record("eng-b", "ep-1"));
    clearStoredEngineTrust("eng-a");
    const v = JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!);
    expect([Object.keys(v.byTupleKey).length, Object.keys(v.byEngineId)]).toEqual([1, ["eng-b"]]);
    expect(readStoredEngineTrust("eng-b")).not.toBeNull();
  });
});

describe("revocation listeners", () => {
  test("a listener that throws does not stop the others; an unsubscribed one hears nothing", () => {
    const heard: string[] = [];
    const stopA = onEngineTrustRevoked(() => {
      heard.push("a");
      throw new Error("listener broke");
    });
    const stopB = onEngineTrustRevoked(() => heard.push("b"));
    storeVerifiedEngineTrust(record());
    clearStoredEngineTrust("eng-a");
    expect(heard).toEqual(["a", "b"]);
    stopA();
    stopA();
    clearStoredEngineTrust("eng-a");
    expect(heard).toEqual(["a", "b", "b"]);
    stopB();
  });
  test("a sweep that drops nothing announces nothing", () => {
    storeVerifiedEngineTrust(record());
    expect(sweepStoredTrustByAllowlist({ allowedPolicyIds: new Set(["velmora-cpu-tee-v1"]) })).toBe(0);
    expect(sweepStoredTrustByEvidenceAge(86_400_000, T0)).toBe(0);
    expect(seen).toEqual([]);
  });
  test("without a window the listeners still hear it", () => {
    const dispatch = vi.spyOn(window, "dispatchEvent").mockImplementation(() => {
      throw new Error("no window");
    });
    try {
      storeVerifiedEngineTrust(record());
      clearStoredEngineTrust("eng-a");
      expect(seen).toHaveLength(1);
    } finally {
      dispatch.mockRestore();
    }
  });
});

describe("following a new bundle, input by input", () => {
  const fresh = (over: (b: any) => void) => {
    const b = structuredClone(record().trustBundle) as any;
    over(b);
    return b;
  };
  test.each([
    ["a bundle without attestation", (b: any) => delete b.attestation],
    ["a bundle without hybrid keys", (b: any) => delete b.hybrid],
    ["a bundle without an identity", (b: any) => delete b.identity],
  ])("%s needs a new verification", (_n, edit) => {
    expect(engineTrustNeedsReverify(record(), fresh(edit), T0 + 1)).toBe(true);
  });
  test("a record without an engine version against a bundle without an engine needs a new verification", () => {
    const r = structuredClone(record()) as any;
    delete r.attestation.engineVersion;
    delete r.trustBundle.attestation.engine.version;
    expect(engineTrustNeedsReverify(r, fresh((b) => delete b.attestation.engine), T0 + 1)).toBe(true);
  });
  test("a record without an engine version against a bundle without attestation needs a new verification", () => {
    const r = structuredClone(record()) as any;
    delete r.attestation.engineVersion;
    delete r.trustBundle.attestation.engine.version;
    expect(engineTrustNeedsReverify(r, fresh((b) => delete b.attestation), T0 + 1)).toBe(true);
  });
  test("an inconsistent record always needs a new verification", () => {
    const r = structuredClone(record()) as any;
    r.engineId = "eng-x";
    expect(engineTrustNeedsReverify(r, fresh(() => {}), T0 + 1)).toBe(true);
  });
});

describe("the check before an encryption", () => {
  test("without a record the engine is not verified", async () => {
    const e = await requireFreshEngineTrustForEncrypt("https://gw.test", "eng-a", null).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(EngineTrustError);
    expect([(e as EngineTrustError).reason, (e as EngineTrustError).message]).toEqual(["verify_failed", "engine trust not verified"]);
  });
  test("a record verified moments ago is used as it is; a forced refresh asks the gateway", async () => {
    const asked: string[] = [];
    configureTrustPorts({
      accessToken: async () => "",
      fetch: (async (url: string) => {
        asked.push(url);
        throw new TypeError("offline");
      }) as typeof fetch,
    });
    const r = record();
    const got = await requireFreshEngineTrustForEncrypt("https://gw.test", "eng-a", r);
    expect([got.summary, got.reverified, asked]).toEqual([r, false, []]);
    await expect(requireFreshEngineTrustForEncrypt("https://gw.test", "eng-a", r, { forceRefresh: true })).rejects.toThrow();
    expect(asked.length).toBeGreaterThan(0);
  });
});

describe("a record's consistency with its bundle, part by part", () => {
  const edited = (edit: (r: any) => void) => {
    const r = structuredClone(record()) as any;
    edit(r);
    return r;
  };
  test.each([
    ["the record as stored", record(), true],
    ["null", null, false],
    ["nothing", undefined, false],
    ["a text", "trusted", false],
    ["a bundle without an engine, the record naming its hash", edited((r) => delete r.trustBundle.attestation.engine), false],
    ["neither naming an engine", edited((r) => (delete r.trustBundle.attestation.engine, delete r.attestation.engineBinarySha256, delete r.attestation.engineVersion)), true],
    ["a bundle without vLLM, the record naming its hash", edited((r) => delete r.trustBundle.attestation.vllm), false],
    ["a bundle without CPU evidence, the record naming its kind", edited((r) => delete r.trustBundle.attestation.cpu_tee), false],
    ["neither naming a CPU kind", edited((r) => (delete r.trustBundle.attestation.cpu_tee, delete r.attestation.cpuKind)), true],
    ["a bundle without an identity", edited((r) => delete r.trustBundle.identity), false],
    ["a verification time of 0", edited((r) => (r.verifiedAt = 0)), false],
    ["a negative verification time", edited((r) => (r.verifiedAt = -1)), false],
    ["a verification time that is a text", edited((r) => (r.verifiedAt = String(T0))), false],
    ["a verification time of NaN", edited((r) => (r.verifiedAt = Number.NaN)), false],
  ] as [string, unknown, boolean][])("%s: consistent %s", (_n, value, consistent) => {
    expect(isConsistentVerifiedTrust(value)).toBe(consistent);
  });

  test("a record whose bundle names no CPU evidence is stored, read back, found by hint and swept by its own policy", () => {
    const r = structuredClone(record()) as any;
    delete r.trustBundle.attestation.cpu_tee;
    delete r.attestation.cpuKind;
    storeVerifiedEngineTrust(r);
    expect(readStoredEngineTrust("eng-a")).toEqual(r);
    expect(readStoredEngineTrust("eng-a", T0, r)).toEqual(r);
    expect(sweepStoredTrustByAllowlist({ allowedPolicyIds: new Set(["velmora-cpu-tee-v1"]) })).toBe(0);
    expect(sweepStoredTrustByAllowlist({ allowedPolicyIds: new Set(["another-policy"]) })).toBe(1);
  });

  test("an entry whose summary is null reads as null and is removed", () => {
    storeVerifiedEngineTrust(record());
    const v = JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!);
    for (const k of Object.keys(v.byTupleKey)) v.byTupleKey[k].summary = null;
    storage.set(VERIFIED_TRUST_STORAGE_KEY, JSON.stringify(v));
    expect(readStoredEngineTrust("eng-a")).toBeNull();
    expect(JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!)).toEqual({ version: 3, byTupleKey: {}, byEngineId: {} });
  });

  test.each([
    ["a bundle without attestation", (b: any) => delete b.attestation],
    ["an attestation without CPU evidence", (b: any) => delete b.attestation.cpu_tee],
  ])("the allowlist sweep reads the record's own policy when the stored bundle has %s", (_n, edit) => {
    storeVerifiedEngineTrust(record());
    const v = JSON.parse(storage.get(VERIFIED_TRUST_STORAGE_KEY)!);
    for (const k of Object.keys(v.byTupleKey)) edit(v.byTupleKey[k].summary.trustBundle);
    const raw = JSON.stringify(v);
    storage.set(VERIFIED_TRUST_STORAGE_KEY, raw);
    expect(sweepStoredTrustByAllowlist({ allowedPolicyIds: new Set(["velmora-cpu-tee-v1"]) })).toBe(0);
    expect(sweepStoredTrustByAllowlist({ allowedPolicyIds: new Set(["another-policy"]) })).toBe(1);
  });
});

describe("unsubscribing", () => {
  test("the first listener to subscribe can leave; the others still hear", () => {
    resetTrustStoreStateForTests();
    const heard: string[] = [];
    const stopA = onEngineTrustRevoked(() => heard.push("a"));
    const stopB = onEngineTrustRevoked(() => heard.push("b"));
    stopA();
    storeVerifiedEngineTrust(record());
    clearStoredEngineTrust("eng-a");
    expect(heard).toEqual(["b"]);
    stopB();
  });
});
