// The platform-binaries manifest: the maker's signed list of released gateway and engine
// builds, fetched from the gateway with its signature, held to an epoch floor, and the release
// lookups and policies derived from it. After every verified copy the stored engine trust that
// the new list no longer admits is dropped (through the sweeps handed in by the store).
import { BuildConfig } from "../config/buildConfig";
import { mergeClientVersionHeaders } from "../account/identity/headers";
import { isRecord, str } from "./bytes";
import type { EnginePolicyInput } from "./epochEvidence";
import { gatewayApiBase } from "./gatewayUrls";
import { trustPorts } from "./ports";
import { parseDetachedSignatureText, verifyDetachedEd25519 } from "./signedDocs";
import { effectiveEvidenceAgeMs, setEvidenceAgeFromManifest, sweepStoredTrustByAllowlist, sweepStoredTrustByEvidenceAge } from "./store";
import type { PlatformBinariesManifest, PlatformRelease } from "./trustRecords";

export type { PlatformBinariesManifest, PlatformRelease } from "./trustRecords";

export const PLATFORM_BINARIES_SCHEMA = "velmora-platform-binaries/v1";
export const PLATFORM_BINARIES_KEY_ID = "platform-binaries-v1";
export const PLATFORM_BINARIES_EPOCH_FLOOR_KEY = "velmora.platformBinariesEpochFloor.v1";
export const DEFAULT_RETIRED_GATEWAY_GRACE_DAYS = 30;
export const DEFAULT_ENGINE_POLICY_ID = "velmora-cpu-tee-v1";
export const MAX_QUOTE_AGE_MS = 86_400_000;
const FETCH_TIMEOUT_MS = 20_000;

export type ManifestSource = "gateway" | "direct_url" | "bundled";

export interface LoadedPlatformManifest {
  manifest: PlatformBinariesManifest;
  source: ManifestSource;
  signatureVerified: boolean;
  epoch: number | null;
}

/** What a verified manifest does to stored engine trust (the store's operations). */
export interface ManifestStoreEffects {
  setEvidenceAgeFromManifest(manifest: PlatformBinariesManifest): void;
  effectiveEvidenceAgeMs(): number;
  sweepStoredTrustByEvidenceAge(limitMs: number, nowMs: number): number;
  sweepStoredTrustByAllowlist(sets: { allowedPolicyIds?: Set<string>; allowedEngineBinarySha256?: Set<string>; allowedGoldenVersions?: Set<string> }): number;
}

// The store's operations (the store itself reads manifests only as data, so it loads without this
// module, which comes with the first verification).
let storeEffects: ManifestStoreEffects | null = {
  setEvidenceAgeFromManifest,
  effectiveEvidenceAgeMs,
  sweepStoredTrustByEvidenceAge,
  sweepStoredTrustByAllowlist,
};

/** Replaces the store's operations (null: a verified manifest changes no stored trust). */
export function setManifestStoreEffects(effects: ManifestStoreEffects | null): void {
  storeEffects = effects;
}

// ---- URLs -------------------------------------------------------------------------------------

export const platformManifestUrl = (gatewayBase?: string): string => `${gatewayApiBase(gatewayBase)}/platform/binaries/manifest`;
export const manifestSignatureUrl = (url: string): string => `${url.replace(/\/+$/, "")}.sig`;

// ---- Floor ------------------------------------------------------------------------------------

export function readPlatformEpochFloor(): number | null {
  const raw = trustPorts().storageGet(PLATFORM_BINARIES_EPOCH_FLOOR_KEY);
  if (raw === null) return null;
  const n = Number(raw);
  return raw.trim() !== "" && Number.isFinite(n) ? n : null;
}

function raisePlatformEpochFloor(epoch: number): void {
  const floor = readPlatformEpochFloor();
  if (floor === null || epoch > floor) trustPorts().storageSet(PLATFORM_BINARIES_EPOCH_FLOOR_KEY, String(epoch));
}

// ---- Fetch and read one copy --------------------------------------------------------------------

async function fetchCopy(url: string, accept: string, gatewayV1: string, token: string): Promise<Uint8Array> {
  const ports = trustPorts();
  const onGateway = url.startsWith(gatewayV1);
  const headers: Record<string, string> = mergeClientVersionHeaders({ Accept: accept });
  if (onGateway && token) headers.Authorization = `Bearer ${token}`;
  const ctrl = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    ctrl.abort();
  }, FETCH_TIMEOUT_MS);
  try {
    const res = await ports.fetch(url, {
      headers,
      cache: "no-store",
      credentials: onGateway ? "include" : "omit",
      signal: ctrl.signal,
    });
    if (res.status < 200 || res.status > 299) throw new Error(`platform_manifest_fetch_failed: HTTP ${res.status}`);
    return new Uint8Array(await res.arrayBuffer());
  } catch (e) {
    if (timedOut) throw new Error("platform_manifest_fetch_failed: timeout");
    throw e;
  } finally {
    clearTimeout(timer);
  }
}

export function validatePlatformManifest(parsed: unknown): PlatformBinariesManifest {
  if (!isRecord(parsed)) throw new Error("platform_manifest_not_an_object");
  if (parsed.schema !== PLATFORM_BINARIES_SCHEMA) throw new Error(`platform_manifest_bad_schema_${typeof parsed.schema === "string" ? parsed.schema : "missing"}`);
  const c = parsed.components;
  if (!isRecord(c) || !isRecord(c.gateway) || !isRecord(c.engine)) throw new Error("platform_manifest_missing_components");
  const keyId = str(parsed.keyId);
  if (keyId !== "" && keyId !== PLATFORM_BINARIES_KEY_ID) throw new Error(`platform_manifest_unexpected_key_id_${keyId}`);
  return parsed as unknown as PlatformBinariesManifest;
}

async function readCopy(url: string, gatewayV1: string, token: string): Promise<{ manifest: PlatformBinariesManifest; verified: boolean }> {
  const bytes = await fetchCopy(url, "application/json", gatewayV1, token);
  const manifest = validatePlatformManifest(JSON.parse(new TextDecoder().decode(bytes)));
  let sig: string | null = null;
  try {
    sig = parseDetachedSignatureText(new TextDecoder().decode(await fetchCopy(manifestSignatureUrl(url), "text/plain", gatewayV1, token)));
  } catch {
    sig = null;
  }
  if (sig === null) return { manifest, verified: false };
  if (!(await verifyDetachedEd25519(bytes, sig, trustPorts().deployment.platformBinariesKeyHex))) throw new Error("platform_manifest_bad_signature");
  return { manifest, verified: true };
}

// The copy embedded in the interface. It carries no signature, so on the desktop it is only
// ever the last candidate, which the loader refuses ("platform_manifest_signature_unverified_bundled").
export const BUNDLED_PLATFORM_MANIFEST: PlatformBinariesManifest = Object.freeze({
  schema: PLATFORM_BINARIES_SCHEMA,
  keyId: PLATFORM_BINARIES_KEY_ID,
  epoch: 84,
  retiredGracePeriodDays: DEFAULT_RETIRED_GATEWAY_GRACE_DAYS,
  components: { gateway: { active: [], retired: [] }, engine: { active: [], retired: [] } },
}) as PlatformBinariesManifest;

// ---- Loading ----------------------------------------------------------------------------------

export interface LoadPlatformManifestOptions {
  url?: string;
  gatewayBaseUrl?: string;
  requireSignature?: boolean;
}

export async function loadPlatformBinariesManifest(opts: LoadPlatformManifestOptions): Promise<PlatformBinariesManifest> {
  const ports = trustPorts();
  const token = await ports.accessToken();
  const floor = readPlatformEpochFloor();
  const requireSignature = (opts.requireSignature ?? BuildConfig.requireSignedPlatformBinariesManifest) || floor !== null;
  const offerBundled = ports.isDesktop();
  const gatewayV1 = gatewayApiBase(opts.gatewayBaseUrl);

  const sources: { source: ManifestSource; url?: string }[] = [];
  if (opts.gatewayBaseUrl !== undefined) sources.push({ source: "gateway", url: platformManifestUrl(opts.gatewayBaseUrl) });
  if (offerBundled) sources.push({ source: "bundled" });
  const direct = str(opts.url);
  if (!offerBundled && direct !== "" && !sources.some((s) => s.url === direct)) sources.push({ source: "direct_url", url: direct });

  let candidate: LoadedPlatformManifest | null = null;
  let lastError: Error | null = null;
  let badSignature: Error | null = null;
  let result: LoadedPlatformManifest | null = null;

  for (const s of sources) {
    if (s.source === "bundled") {
      candidate ??= { manifest: BUNDLED_PLATFORM_MANIFEST, source: "bundled", signatureVerified: false, epoch: 84 };
      continue;
    }
    try {
      const copy = await readCopy(s.url!, gatewayV1, token);
      const epoch = typeof copy.manifest.epoch === "number" && Number.isFinite(copy.manifest.epoch) ? copy.manifest.epoch : null;
      if (copy.verified) {
        if (floor !== null && (epoch === null || epoch < floor)) {
          throw new Error(`platform_manifest_epoch_rollback_${epoch === null ? "missing" : epoch}_below_${floor}`);
        }
        if (epoch !== null) raisePlatformEpochFloor(epoch);
        result = { manifest: copy.manifest, source: s.source, signatureVerified: true, epoch };
        break;
      }
      if (!candidate) candidate = { manifest: copy.manifest, source: s.source, signatureVerified: false, epoch };
    } catch (e) {
      const err = e instanceof Error ? e : new Error(String(e));
      if (err.message.includes("epoch_rollback")) throw err;
      lastError = err;
      if (!badSignature && err.message.includes("bad_signature")) badSignature = err;
    }
  }

  if (!result) {
    if (badSignature) throw badSignature;
    // Inside the desktop shell the embedded copy is the candidate that remains.
    if (offerBundled) candidate = { manifest: BUNDLED_PLATFORM_MANIFEST, source: "bundled", signatureVerified: false, epoch: 84 };
    if (!candidate) throw lastError ?? new Error("platform_manifest_fetch_failed");
    if (requireSignature) throw new Error(`platform_manifest_signature_unverified_${candidate.source}`);
    return candidate.manifest;
  }

  if (storeEffects) {
    const now = ports.now();
    storeEffects.setEvidenceAgeFromManifest(result.manifest);
    storeEffects.sweepStoredTrustByEvidenceAge(storeEffects.effectiveEvidenceAgeMs(), now);
    const engines = admissibleEngineReleases(result.manifest, now);
    const gateways = admissibleGatewayReleases(result.manifest, now);
    const lc = (v: unknown) => str(v).toLowerCase();
    const policyIds = new Set([...engines, ...gateways].map((r) => lc(r.attestationPolicyId)).filter((v) => v !== ""));
    if (policyIds.size > 0) {
      const golden = new Set(engines.flatMap((r) => releaseGoldenPins(r)));
      storeEffects.sweepStoredTrustByAllowlist({
        allowedPolicyIds: policyIds,
        allowedEngineBinarySha256: new Set(engines.map((r) => lc(r.binarySha256)).filter((v) => v !== "")),
        ...(golden.size > 0 ? { allowedGoldenVersions: golden } : {}),
      });
    }
  }
  return result.manifest;
}

// ---- Release lookups and policies ----------------------------------------------------------------

export function retiredGracePeriodDays(manifest: PlatformBinariesManifest): number {
  const d = manifest.retiredGracePeriodDays;
  return typeof d === "number" && Number.isFinite(d) && d >= 0 ? d : DEFAULT_RETIRED_GATEWAY_GRACE_DAYS;
}

export function isRetiredReleaseAdmissible(release: PlatformRelease, manifest: PlatformBinariesManifest, nowMs: number): boolean {
  const t = Date.parse(str(release.retiredAt));
  if (!Number.isFinite(t)) return false;
  return nowMs - t <= retiredGracePeriodDays(manifest) * 86_400_000;
}

const list = (v: unknown): PlatformRelease[] => (Array.isArray(v) ? v.filter(isRecord) : []);

export function admissibleGatewayReleases(manifest: PlatformBinariesManifest, nowMs: number): PlatformRelease[] {
  const g = manifest.components.gateway;
  return [...list(g.active), ...list(g.retired).filter((r) => isRetiredReleaseAdmissible(r, manifest, nowMs))];
}

export function admissibleEngineReleases(manifest: PlatformBinariesManifest, nowMs: number): PlatformRelease[] {
  const e = manifest.components.engine;
  return [...list(e.active), ...list(e.retired).filter((r) => isRetiredReleaseAdmissible(r, manifest, nowMs))];
}

export function findGatewayRelease(
  manifest: PlatformBinariesManifest,
  binarySha256: string,
  nowMs: number,
): { release: PlatformRelease; source: "active" | "retired_grace" } | null {
  const h = str(binarySha256).toLowerCase();
  if (h === "") return null;
  const active = list(manifest.components.gateway.active).find((r) => str(r.binarySha256).toLowerCase() === h);
  if (active) return { release: active, source: "active" };
  const retired = list(manifest.components.gateway.retired).find((r) => str(r.binarySha256).toLowerCase() === h);
  if (retired && isRetiredReleaseAdmissible(retired, manifest, nowMs)) return { release: retired, source: "retired_grace" };
  return null;
}

export function findEngineRelease(args: { manifest: PlatformBinariesManifest; engineBinarySha256: string; engineVersion?: string }): PlatformRelease | null {
  const h = str(args.engineBinarySha256).toLowerCase();
  const matches = list(args.manifest.components.engine.active).filter((r) => str(r.binarySha256).toLowerCase() === h && h !== "");
  const v = str(args.engineVersion);
  return matches.find((r) => str(r.version) === v) ?? matches[0] ?? null;
}

export function releaseGoldenPins(release: PlatformRelease): string[] {
  const raw = [...(Array.isArray(release.goldenVersions) ? release.goldenVersions : []), release.goldenVersion];
  const out: string[] = [];
  for (const v of raw) {
    const t = str(v);
    if (t !== "" && !out.includes(t)) out.push(t);
  }
  return out;
}

export function enginePolicyFromManifest(manifest: PlatformBinariesManifest, nowMs = trustPorts().now()): EnginePolicyInput & { policyId: string } {
  const engines = list(manifest.components.engine.active);
  const gateways = admissibleGatewayReleases(manifest, nowMs);
  const policyId = str(engines[0]?.attestationPolicyId) || str(gateways[0]?.attestationPolicyId) || DEFAULT_ENGINE_POLICY_ID;
  return {
    policyId,
    allowedEngineBinarySha256: new Set(engines.map((r) => str(r.binarySha256).toLowerCase()).filter((v) => v !== "")),
    allowedVllmBinarySha256: new Set(),
    allowedGatewayBinarySha256: new Set(gateways.map((r) => str(r.binarySha256).toLowerCase()).filter((v) => v !== "")),
    maxQuoteAgeMs: MAX_QUOTE_AGE_MS,
  };
}
