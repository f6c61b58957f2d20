// Verified engine trust kept in local storage, keyed by a hash of the engine's epoch keys, with
// a check value that catches edited or damaged entries; sweeps by evidence age and by the
// signed allowlist; and the revocation announcement.
import { isRecord, str } from "./bytes";
import { epochUsageSigningKey } from "./epochQuote";
import { trustPorts } from "./ports";
import type { PlatformBinariesManifest, VerifiedEngineTrust } from "./trustRecords";

export const VERIFIED_TRUST_STORAGE_KEY = "velmora.confidentialVerifiedTrust.v3";
export const EVIDENCE_AGE_MS = 86_400_000;
export const STORED_ENTRY_GRACE_AFTER_NOT_AFTER_MS = 60_000;
export const ENGINE_TRUST_REVOKED_EVENT = "velmora:engine-trust-revoked";

export type RevocationReason = "manual" | "evidence_age" | "allowlist";
export interface RevocationDetail {
  engineIds: string[];
  dropped: number;
  reason: RevocationReason;
}

interface StoreValue {
  version: 3;
  byTupleKey: Record<string, { summary: VerifiedEngineTrust; integrity: string }>;
  byEngineId: Record<string, string>;
}

// ---- Check hash, tuple key, integrity ---------------------------------------------------------

/** 32-bit FNV-1a over UTF-16 code units, as 8 lower-case hex digits. */
export function checkHash(text: string): string {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return (h >>> 0).toString(16).padStart(8, "0");
}

interface Tuple {
  engineId: string;
  epochId: string;
  mlkem: string;
  x25519: string;
  usage: string;
  policy: string;
  measurement: string;
}

function tupleOf(s: VerifiedEngineTrust): Tuple {
  const b = s.trustBundle;
  const t = (v: unknown) => (typeof v === "string" ? v : "");
  return {
    engineId: t(s.engineId),
    epochId: t(s.epochId),
    mlkem: t(b?.hybrid?.mlkem_encapsulation_key),
    x25519: t(b?.hybrid?.x25519_public),
    usage: (b ? epochUsageSigningKey(b) : null) ?? (t(b?.identity?.ed25519_public) || ""),
    policy: t(b?.attestation?.cpu_tee?.policy_id) || t(s.policyId) || "",
    measurement: str(s.attestation?.launchDigest),
  };
}

export function trustTupleKey(s: VerifiedEngineTrust): string {
  const t = tupleOf(s);
  const seven = [t.engineId.trim(), t.epochId.trim(), t.usage.trim(), t.mlkem.trim(), t.x25519.trim(), t.policy.trim().toLowerCase(), t.measurement.toLowerCase()];
  return `${checkHash(seven.join("\u0000"))}:${seven.map(checkHash).join(".")}`;
}

export function integrityOf(s: VerifiedEngineTrust, key: string): string {
  const t = tupleOf(s);
  return checkHash(
    [key, String(s.verifiedAt), t.engineId, t.epochId, t.mlkem, t.x25519, t.usage, t.policy, t.measurement, String(s.attestation?.engineBinarySha256 ?? "")].join("\u0000"),
  );
}

const blank = (v: unknown) => typeof v !== "string" || v.trim() === "";

export function isConsistentVerifiedTrust(s: unknown): s is VerifiedEngineTrust {
  if (!isRecord(s)) return false;
  const r = s as unknown as VerifiedEngineTrust;
  const b = r.trustBundle;
  if (!isRecord(b) || !isRecord(b.attestation) || !isRecord(r.attestation)) return false;
  if (r.engineId !== b.engine_id || r.epochId !== b.epoch_id || r.notBefore !== b.not_before || r.notAfter !== b.not_after) return false;
  const a = b.attestation;
  if (r.attestation.engineBinarySha256 !== a.engine?.binary_sha256) return false;
  if (!blank(r.attestation.vllmBinarySha256) && r.attestation.vllmBinarySha256 !== a.vllm?.binary_sha256) return false;
  if (r.attestation.engineVersion !== a.engine?.version) return false;
  if (r.attestation.cpuKind !== a.cpu_tee?.kind) return false;
  if (blank(b.hybrid?.mlkem_encapsulation_key) || blank(b.hybrid?.x25519_public) || blank(b.identity?.ed25519_public)) return false;
  return typeof r.verifiedAt === "number" && Number.isFinite(r.verifiedAt) && r.verifiedAt > 0;
}

// ---- Storage ------------------------------------------------------------------------------------

const empty = (): StoreValue => ({ version: 3, byTupleKey: {}, byEngineId: {} });

function readStore(): StoreValue {
  const raw = trustPorts().storageGet(VERIFIED_TRUST_STORAGE_KEY);
  if (raw === null) return empty();
  try {
    const v = JSON.parse(raw) as unknown;
    if (!isRecord(v) || v.version !== 3 || !isRecord(v.byTupleKey) || !isRecord(v.byEngineId)) return empty();
    return v as unknown as StoreValue;
  } catch {
    return empty();
  }
}

function writeStore(v: StoreValue): void {
  try {
    trustPorts().storageSet(VERIFIED_TRUST_STORAGE_KEY, JSON.stringify(v));
  } catch {
    /* dropped */
  }
}

// ---- Evidence-age override -----------------------------------------------------------------

let evidenceAgeOverrideMs: number | null = null;

export function setEvidenceAgeFromManifest(manifest: PlatformBinariesManifest): void {
  const v = manifest?.maxEvidenceAgeMs;
  if (typeof v === "number" && Number.isFinite(v) && Math.floor(v) >= 1) evidenceAgeOverrideMs = Math.min(Math.floor(v), EVIDENCE_AGE_MS);
  else evidenceAgeOverrideMs = null;
}

export function effectiveEvidenceAgeMs(): number {
  return evidenceAgeOverrideMs === null ? EVIDENCE_AGE_MS : Math.min(EVIDENCE_AGE_MS, evidenceAgeOverrideMs);
}

// ---- Revocation ---------------------------------------------------------------------------------

const listeners: ((d: RevocationDetail) => void)[] = [];

export function onEngineTrustRevoked(listener: (d: RevocationDetail) => void): () => void {
  listeners.push(listener);
  return () => {
    const i = listeners.indexOf(listener);
    if (i >= 0) listeners.splice(i, 1);
  };
}

function announce(d: RevocationDetail): void {
  if (d.dropped <= 0 && d.engineIds.length === 0) return;
  for (const l of [...listeners]) {
    try {
      l(d);
    } catch {
      /* one listener's failure does not stop the others */
    }
  }
  try {
    if (typeof window !== "undefined" && typeof CustomEvent === "function") window.dispatchEvent(new CustomEvent(ENGINE_TRUST_REVOKED_EVENT, { detail: d }));
  } catch {
    /* no window */
  }
}

// ---- Operations -------------------------------------------------------------------------------

export function storeVerifiedEngineTrust(record: VerifiedEngineTrust): void {
  if (!isConsistentVerifiedTrust(record)) return;
  const v = readStore();
  const key = trustTupleKey(record);
  v.byTupleKey[key] = { summary: record, integrity: integrityOf(record, key) };
  v.byEngineId[record.engineId] = key;
  writeStore(v);
}

export function readStoredEngineTrust(engineId: string, now = trustPorts().now(), hint?: VerifiedEngineTrust | null): VerifiedEngineTrust | null {
  const v = readStore();
  const key = hint ? trustTupleKey({ ...hint, engineId: hint.engineId ?? engineId }) : v.byEngineId[engineId];
  if (!key) return null;
  const entry = v.byTupleKey[key];
  const dropIndex = () => {
    if (v.byEngineId[engineId] === key) delete v.byEngineId[engineId];
  };
  if (!entry) {
    dropIndex();
    writeStore(v);
    return null;
  }
  const s = entry.summary;
  const notAfter = Date.parse(isRecord(s) ? String(s.notAfter) : "");
  const age = isRecord(s) ? now - s.verifiedAt : NaN;
  const rejected =
    !isConsistentVerifiedTrust(s) ||
    entry.integrity !== integrityOf(s, key) ||
    !(age >= 0 && age <= effectiveEvidenceAgeMs()) ||
    !Number.isFinite(notAfter) ||
    now > notAfter + STORED_ENTRY_GRACE_AFTER_NOT_AFTER_MS ||
    trustTupleKey(s) !== key ||
    s.engineId !== engineId;
  if (rejected) {
    delete v.byTupleKey[key];
    dropIndex();
    writeStore(v);
    return null;
  }
  return s;
}

export function clearStoredEngineTrust(engineId: string): void {
  const v = readStore();
  const key = v.byEngineId[engineId];
  delete v.byEngineId[engineId];
  if (key) delete v.byTupleKey[key];
  for (const [k, e] of Object.entries(v.byTupleKey)) if (isRecord(e?.summary) && e.summary.engineId === engineId) delete v.byTupleKey[k];
  writeStore(v);
  announce({ engineIds: [engineId], dropped: 1, reason: "manual" });
}

function dropEntries(v: StoreValue, doomed: string[]): string[] {
  for (const k of doomed) delete v.byTupleKey[k];
  const removedEngines: string[] = [];
  for (const [engine, k] of Object.entries(v.byEngineId)) {
    if (doomed.includes(k)) {
      delete v.byEngineId[engine];
      removedEngines.push(engine);
    }
  }
  return removedEngines;
}

export function sweepStoredTrustByEvidenceAge(limitMs = effectiveEvidenceAgeMs(), now = trustPorts().now()): number {
  const v = readStore();
  const doomed: string[] = [];
  const engines = new Set<string>();
  for (const [k, e] of Object.entries(v.byTupleKey)) {
    const age = now - Number(e?.summary?.verifiedAt);
    if (!(age >= 0 && age <= limitMs)) {
      doomed.push(k);
      if (typeof e?.summary?.engineId === "string") engines.add(e.summary.engineId);
    }
  }
  dropEntries(v, doomed);
  writeStore(v);
  if (doomed.length > 0) announce({ engineIds: [...engines], dropped: doomed.length, reason: "evidence_age" });
  return doomed.length;
}

export function sweepStoredTrustByAllowlist(sets: { allowedPolicyIds?: Set<string>; allowedEngineBinarySha256?: Set<string>; allowedGoldenVersions?: Set<string> }): number {
  const v = readStore();
  const doomed: string[] = [];
  for (const [k, e] of Object.entries(v.byTupleKey)) {
    const s = e?.summary;
    const policy = (str(s?.trustBundle?.attestation?.cpu_tee?.policy_id) || str(s?.policyId)).toLowerCase();
    const hash = str(s?.attestation?.engineBinarySha256).toLowerCase();
    const golden = str(s?.attestation?.goldenVersion);
    if (sets.allowedPolicyIds && !sets.allowedPolicyIds.has(policy)) doomed.push(k);
    else if (sets.allowedEngineBinarySha256 && hash !== "" && !sets.allowedEngineBinarySha256.has(hash)) doomed.push(k);
    else if (sets.allowedGoldenVersions && golden !== "" && !sets.allowedGoldenVersions.has(golden)) doomed.push(k);
  }
  const engines = dropEntries(v, doomed);
  writeStore(v);
  if (doomed.length > 0) announce({ engineIds: engines, dropped: doomed.length, reason: "allowlist" });
  return doomed.length;
}

/** For tests: no override, no listeners. */
export function resetTrustStoreStateForTests(): void {
  evidenceAgeOverrideMs = null;
  listeners.length = 0;
}
