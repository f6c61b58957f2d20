// Golden digests in the interface: the signed allowlist of launch digests, loaded from the
// maker's GitHub release, website and the copy embedded in the program at once; the newest
// verified copy wins, an epoch floor refuses rollbacks, and pins answer whether a measurement
// is on the allowlist for a role.
import { isRecord, str } from "./bytes";
import { trustPorts } from "./ports";
import { fetchTrustDocument, parseDetachedSignatureText, parseJsonBytes, verifyDetachedEd25519 } from "./signedDocs";

export const GOLDEN_DIGESTS_SCHEMA = "velmora-golden-digests-manifest/v1";
export const GOLDEN_DIGESTS_KEY_ID = "golden-digests-v1";
export const DEFAULT_RETIRED_GOLDEN_GRACE_DAYS = 30;
export const GOLDEN_DIGESTS_LOAD_CACHE_TTL_MS = 60_000;
export const GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY = "velmora.goldenDigestsEpochFloor";
export const GOLDEN_DIGESTS_UNAVAILABLE_CODE = "golden_digests_unavailable";
export const DEFAULT_GOLDEN_DIGESTS_SAME_ORIGIN_PATH = "/.well-known/velmora/golden/manifest.json";
export const DEFAULT_GOLDEN_DIGESTS_SAME_ORIGIN_SIG_PATH = "/.well-known/velmora/golden/manifest.sig";
const GOLDEN_MAX_BYTES = 4_194_304;
const GOLDEN_TIMEOUT_MS = 15_000;

/** The pinned key: the same as the native verifier's publishing key. */
export const goldenDigestsPinnedPublicKeyHex = (): string => trustPorts().deployment.goldenDigestsKeyHex;

const githubRelease = () => {
  const d = trustPorts().deployment;
  return `${d.githubWebBase.replace(/\/+$/, "")}/${d.githubOwner}/velmora-golden-digests/releases/latest/download`;
};
export const defaultGoldenDigestsGithubUrl = () => `${githubRelease()}/golden-digests.json`;
export const defaultGoldenDigestsGithubSigUrl = () => `${githubRelease()}/golden-digests.json.sig`;
export const defaultGoldenDigestsGithubSigUrlAlt = () => `${githubRelease()}/manifest.sig`;
export const defaultGoldenDigestsWwwUrl = () => `${trustPorts().deployment.websiteBase.replace(/\/+$/, "")}${DEFAULT_GOLDEN_DIGESTS_SAME_ORIGIN_PATH}`;
export const defaultGoldenDigestsWwwSigUrl = () => `${trustPorts().deployment.websiteBase.replace(/\/+$/, "")}${DEFAULT_GOLDEN_DIGESTS_SAME_ORIGIN_SIG_PATH}`;

export type GoldenTrustSource = "github" | "velmora_fallback" | "local";

export interface GoldenRow {
  golden_version?: string;
  launch_digest?: string;
  image_digest?: string;
  retired_at?: string;
  code_hash?: string;
  app_build_version?: string;
  app_verity_root?: string;
  [k: string]: unknown;
}

export interface GoldenManifest {
  schema: string;
  key_id: string;
  epoch?: unknown;
  not_after?: unknown;
  retired_grace_period_days?: unknown;
  roles?: Record<string, { backends?: Record<string, { active?: GoldenRow[]; retired?: GoldenRow[] }> }>;
  components?: Record<string, { backends?: Record<string, { active?: GoldenRow[]; retired?: GoldenRow[] }> }>;
  [k: string]: unknown;
}

export interface LoadedGoldenDigests {
  manifest: GoldenManifest;
  signatureVerified: boolean;
  trustSource: GoldenTrustSource;
}

export interface GoldenPinResult {
  release: GoldenRow;
  matchedGoldenVersion: string;
  trustSource: GoldenTrustSource;
  signatureVerified: boolean;
}

export interface GoldenMeasurement {
  kind?: "launch_digest";
  launch_digest?: string;
  image_digest?: string;
}

export class GoldenDigestsUnavailableError extends Error {
  readonly code = GOLDEN_DIGESTS_UNAVAILABLE_CODE;
  constructor(message: string) {
    super(message);
    this.name = "GoldenDigestsUnavailableError";
  }
}

export function isGoldenDigestsUnavailable(v: unknown): boolean {
  return isRecord(v) || v instanceof Error ? (v as { code?: unknown }).code === GOLDEN_DIGESTS_UNAVAILABLE_CODE : false;
}

// ---- Epoch floor ---------------------------------------------------------------------------------

let memoryFloor: number | null | undefined;

export function readGoldenEpochFloor(): number | null {
  if (memoryFloor === undefined) {
    const raw = trustPorts().storageGet(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY);
    const n = raw !== null && /^\d+$/.test(raw.trim()) ? Number(raw.trim()) : NaN;
    memoryFloor = Number.isSafeInteger(n) && n > 0 ? n : null;
  }
  return memoryFloor;
}

export function rememberGoldenEpoch(epoch: unknown): void {
  if (typeof epoch !== "number" || !Number.isInteger(epoch) || epoch < 1) return;
  const floor = readGoldenEpochFloor();
  if (floor !== null && epoch <= floor) return;
  memoryFloor = epoch;
  trustPorts().storageSet(GOLDEN_DIGESTS_EPOCH_FLOOR_STORAGE_KEY, String(epoch));
}

// ---- Loading -------------------------------------------------------------------------------------

export interface GoldenLoadOptions {
  githubUrl?: string;
  githubSigUrl?: string;
  wwwUrl?: string;
  wwwSigUrl?: string;
}

type SourceRead = { kind: "copy"; copy: LoadedGoldenDigests; epoch: number } | { kind: "fail"; message: string } | { kind: "threw" };

export function verifyGoldenDigestsSignature(bytes: Uint8Array, signatureHex: string): Promise<boolean> {
  return verifyDetachedEd25519(bytes, signatureHex, goldenDigestsPinnedPublicKeyHex());
}

async function readSource(url: string, sigUrl: string, label: string, trustSource: GoldenTrustSource): Promise<SourceRead> {
  const limits = { maxBytes: GOLDEN_MAX_BYTES, timeoutMs: GOLDEN_TIMEOUT_MS };
  let doc;
  try {
    doc = await fetchTrustDocument(url, "application/json", limits);
  } catch {
    return { kind: "threw" };
  }
  if (!doc.ok) return { kind: "fail", message: `${label}_http_${doc.status}` };
  let manifest: GoldenManifest;
  try {
    const parsed = parseJsonBytes(doc.bytes);
    const schema = isRecord(parsed) ? parsed.schema : undefined;
    if (schema !== GOLDEN_DIGESTS_SCHEMA) return { kind: "fail", message: `golden_digests_bad_schema_${typeof schema === "string" ? schema : "missing"}` };
    const keyId = (parsed as Record<string, unknown>).key_id;
    if (keyId !== GOLDEN_DIGESTS_KEY_ID) return { kind: "fail", message: `golden_digests_unexpected_key_id_${typeof keyId === "string" ? keyId : "missing"}` };
    manifest = parsed as GoldenManifest;
  } catch (e) {
    return { kind: "fail", message: e instanceof Error ? e.message : String(e) };
  }
  let signature: string | null = null;
  try {
    const sig = await fetchTrustDocument(sigUrl, "text/plain", limits);
    if (sig.ok) signature = parseDetachedSignatureText(new TextDecoder().decode(sig.bytes));
  } catch {
    signature = null;
  }
  const epoch = typeof manifest.epoch === "number" ? manifest.epoch : NaN;
  if (signature === null) return { kind: "copy", copy: { manifest, signatureVerified: false, trustSource }, epoch };
  if (!(await verifyGoldenDigestsSignature(doc.bytes, signature))) return { kind: "fail", message: `${label}_bad_signature` };
  return { kind: "copy", copy: { manifest, signatureVerified: true, trustSource }, epoch };
}

const SOURCE_RANK: Record<GoldenTrustSource, number> = { github: 0, velmora_fallback: 1, local: 2 };

let cache: { at: number; copy: LoadedGoldenDigests } | null = null;
let inFlight: Promise<LoadedGoldenDigests> | null = null;

export function invalidateGoldenDigestsLoadCache(): void {
  cache = null;
  inFlight = null;
}

/** For tests: forget the cache and the in-memory floor. */
export function resetGoldenDigestsStateForTests(): void {
  invalidateGoldenDigestsLoadCache();
  memoryFloor = undefined;
}

async function loadUncached(options: GoldenLoadOptions): Promise<LoadedGoldenDigests> {
  const ports = trustPorts();
  const githubUrl = options.githubUrl ?? defaultGoldenDigestsGithubUrl();
  const wwwUrl = options.wwwUrl ?? defaultGoldenDigestsWwwUrl();
  const wwwSigUrl = options.wwwSigUrl ?? defaultGoldenDigestsWwwSigUrl();
  const sigUrls = [...new Set([options.githubSigUrl, defaultGoldenDigestsGithubSigUrl(), defaultGoldenDigestsGithubSigUrlAlt()].filter((u): u is string => !!u && u.trim() !== ""))];

  let firstFailure: string | null = null;
  let firstBadSignature: string | null = null;
  const sourceFailure: Partial<Record<"github" | "www" | "bake", string>> = {};
  const verified: { copy: LoadedGoldenDigests; epoch: number; order: number }[] = [];
  let firstUnsigned: LoadedGoldenDigests | null = null;
  let arrival = 0;

  const record = (which: "github" | "www" | "bake", r: SourceRead) => {
    if (r.kind === "fail") {
      firstFailure ??= r.message;
      if (r.message.includes("bad_signature")) firstBadSignature ??= r.message;
      sourceFailure[which] ??= r.message;
    } else if (r.kind === "copy") {
      if (r.copy.signatureVerified) verified.push({ copy: r.copy, epoch: r.epoch, order: arrival++ });
      else firstUnsigned ??= r.copy;
    }
  };

  let decided = false;
  let wake: () => void = () => {};
  const changed = () => wake();
  const done = { github: false, www: false, bake: false };

  const github = (async () => {
    for (const sigUrl of sigUrls) {
      const r = await readSource(githubUrl, sigUrl, "golden_digests_github", "github");
      if (decided) return;
      record("github", r);
      if (r.kind === "copy" && r.copy.signatureVerified) return;
      if (r.kind === "threw") return;
      if (r.kind === "fail") {
        const m = r.message;
        if (m.includes("bad_signature") || m.includes("golden_digests_github_http_") || m.includes("golden_digests_bad_schema") || m.includes("golden_digests_unexpected_key_id")) return;
      }
    }
  })().finally(() => {
    done.github = true;
    changed();
  });
  const www = readSource(wwwUrl, wwwSigUrl, "golden_digests_www", "velmora_fallback")
    .then((r) => {
      if (!decided) record("www", r);
    })
    .finally(() => {
      done.www = true;
      changed();
    });
  const origin = ports.origin();
  const bake = readSource(`${origin}${DEFAULT_GOLDEN_DIGESTS_SAME_ORIGIN_PATH}`, `${origin}${DEFAULT_GOLDEN_DIGESTS_SAME_ORIGIN_SIG_PATH}`, "golden_digests_same_origin", "local")
    .then((r) => {
      if (!decided) record("bake", r);
    })
    .finally(() => {
      done.bake = true;
      changed();
    });
  void github;
  void www;
  void bake;

  const ready = () =>
    (done.www && done.bake && verified.some((v) => v.copy.trustSource !== "local")) || (done.github && done.www && done.bake);
  while (!ready()) await new Promise<void>((r) => (wake = r));
  decided = true;

  let result: LoadedGoldenDigests | null = null;
  let failure: { message: string; unavailable: boolean } | null = null;
  if (verified.length > 0) {
    const best = [...verified].sort((a, b) => {
      const ea = Number.isFinite(a.epoch) ? a.epoch : -Infinity;
      const eb = Number.isFinite(b.epoch) ? b.epoch : -Infinity;
      if (ea !== eb) return eb - ea;
      const ra = SOURCE_RANK[a.copy.trustSource];
      const rb = SOURCE_RANK[b.copy.trustSource];
      if (ra !== rb) return ra - rb;
      return a.order - b.order;
    })[0]!;
    result = best.copy;
  } else if (firstBadSignature !== null) {
    failure = { message: firstBadSignature, unavailable: false };
  } else if (firstUnsigned !== null) {
    result = firstUnsigned;
  } else {
    failure = { message: firstFailure ?? GOLDEN_DIGESTS_UNAVAILABLE_CODE, unavailable: true };
  }

  if (failure) {
    ports.logDiagnostic("error", "golden allowlist load failed", failure.message);
    throw failure.unavailable ? new GoldenDigestsUnavailableError(failure.message) : new Error(failure.message);
  }
  const chosen = result!;
  if (chosen.trustSource === "local" || sourceFailure.github !== undefined || sourceFailure.www !== undefined) {
    const parts = [`epoch=${String(chosen.manifest.epoch)}`, `source=${chosen.trustSource}`, `sig=${chosen.signatureVerified ? "ok" : "no"}`];
    if (sourceFailure.github) parts.push(`github=${sourceFailure.github}`);
    if (sourceFailure.www) parts.push(`www=${sourceFailure.www}`);
    if (sourceFailure.bake) parts.push(`bake=${sourceFailure.bake}`);
    ports.logDiagnostic("warn", "golden allowlist loaded", parts.join(" "));
  }
  return chosen;
}

/** Loads the golden digests; with default options the load is shared and cached for a minute. */
export function loadGoldenDigests(options: GoldenLoadOptions = {}): Promise<LoadedGoldenDigests> {
  const defaults = !options.githubUrl && !options.githubSigUrl && !options.wwwUrl && !options.wwwSigUrl;
  if (!defaults) return loadUncached(options);
  const now = trustPorts().now();
  if (cache && now - cache.at >= 0 && now - cache.at < GOLDEN_DIGESTS_LOAD_CACHE_TTL_MS) return Promise.resolve(cache.copy);
  if (inFlight) return inFlight;
  const p = loadUncached(options).then(
    (copy) => {
      if (inFlight === p) inFlight = null;
      if (copy.trustSource !== "local") cache = { at: trustPorts().now(), copy };
      return copy;
    },
    (e) => {
      if (inFlight === p) inFlight = null;
      throw e;
    },
  );
  inFlight = p;
  return p;
}

// ---- Manifest gate and rows --------------------------------------------------------------------

const sourceTag = (copy: LoadedGoldenDigests) => `epoch_${String(copy.manifest.epoch)}_source_${copy.trustSource}`;

export function isGoldenManifestExpired(manifest: GoldenManifest, nowMs: number): boolean {
  const t = typeof manifest.not_after === "string" ? Date.parse(manifest.not_after) : NaN;
  return !Number.isFinite(t) || nowMs > t;
}

export function assertGoldenSignatureRequirement(copy: LoadedGoldenDigests, requireSignature: boolean): void {
  if (requireSignature && !copy.signatureVerified) throw new Error(`golden_digests_signature_unverified_${copy.trustSource}`);
}

function assertManifestGate(copy: LoadedGoldenDigests, nowMs: number, requireSignature: boolean): void {
  const m = copy.manifest;
  if (typeof m.epoch !== "number" || !Number.isInteger(m.epoch) || m.epoch < 1) throw new Error(`golden_digests_bad_epoch_${String(m.epoch)}`);
  if (isGoldenManifestExpired(m, nowMs)) throw new Error(`golden_digests_expired_not_after_${String(m.not_after)}_${sourceTag(copy)}`);
  const floor = readGoldenEpochFloor();
  if (floor !== null && m.epoch < floor) throw new Error(`golden_digests_epoch_rollback_${m.epoch}_below_${floor}_${sourceTag(copy)}`);
  assertGoldenSignatureRequirement(copy, requireSignature);
}

export function retiredGoldenGracePeriodDays(manifest: GoldenManifest): number {
  const d = manifest.retired_grace_period_days;
  return typeof d === "number" && Number.isFinite(d) && d >= 0 ? d : DEFAULT_RETIRED_GOLDEN_GRACE_DAYS;
}

export function isRetiredGoldenWithinGrace(row: GoldenRow, manifest: GoldenManifest, nowMs: number): boolean {
  const at = str(row.retired_at);
  if (at === "") return false;
  const t = Date.parse(at);
  if (!Number.isFinite(t)) return false;
  return nowMs - t <= retiredGoldenGracePeriodDays(manifest) * 86_400_000;
}

export function collectAdmissibleGoldenReleases(manifest: GoldenManifest, role: string, backend: string, nowMs: number): GoldenRow[] {
  const lists = (which: "active" | "retired") => [
    ...(manifest.roles?.[role]?.backends?.[backend]?.[which] ?? []),
    ...(manifest.components?.[role]?.backends?.[backend]?.[which] ?? []),
  ];
  const out: GoldenRow[] = [];
  const seen = new Set<string>();
  const take = (row: GoldenRow) => {
    const v = str(row?.golden_version);
    if (v === "" || seen.has(v)) return;
    seen.add(v);
    out.push(row);
  };
  for (const row of lists("active")) if (isRecord(row)) take(row);
  for (const row of lists("retired")) if (isRecord(row) && isRetiredGoldenWithinGrace(row, manifest, nowMs)) take(row);
  return out;
}

export function listGoldenReleases(manifest: GoldenManifest, role: string, backend: string, nowMs: number): GoldenRow[] {
  return collectAdmissibleGoldenReleases(manifest, role, backend, nowMs);
}

export function findGoldenRelease(manifest: GoldenManifest, role: string, backend: string, version: string, nowMs: number): GoldenRow | undefined {
  return collectAdmissibleGoldenReleases(manifest, role, backend, nowMs).find((r) => str(r.golden_version) === version);
}

export function measurementMatchesGolden(row: GoldenRow, m: GoldenMeasurement): boolean {
  let compared = 0;
  for (const k of ["launch_digest", "image_digest"] as const) {
    const want = str(row[k]).toLowerCase();
    if (want === "") continue;
    compared += 1;
    if (str(m[k]).toLowerCase() !== want) return false;
  }
  return compared > 0;
}

// ---- Pins -------------------------------------------------------------------------------------

export interface GoldenPinOptions {
  role: string;
  backend?: string;
  goldenVersions?: string[];
  measurement?: GoldenMeasurement;
  requireSignature?: boolean;
  requireMeasurement?: boolean;
  load?: () => Promise<LoadedGoldenDigests>;
}

const PIN_MISS = ["_not_on_allowlist_for_", "challenge_measurement_mismatch_golden_"];

async function withPinMissRefetch(opts: GoldenPinOptions, pin: (copy: LoadedGoldenDigests) => GoldenPinResult): Promise<GoldenPinResult> {
  if (opts.load) return pin(await opts.load());
  const copy = await loadGoldenDigests();
  try {
    return pin(copy);
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    if (!PIN_MISS.some((p) => message.includes(p))) throw e;
    trustPorts().logDiagnostic("warn", "golden allowlist pin miss; refetching", `${message} ${sourceTag(copy)}`);
    invalidateGoldenDigestsLoadCache();
    return pin(await loadGoldenDigests());
  }
}

function succeeded(copy: LoadedGoldenDigests, row: GoldenRow, version: string): GoldenPinResult {
  if (copy.signatureVerified) rememberGoldenEpoch(copy.manifest.epoch);
  return { release: row, matchedGoldenVersion: version, trustSource: copy.trustSource, signatureVerified: copy.signatureVerified };
}

const cleanVersions = (versions: string[] | undefined): string[] => [...new Set((versions ?? []).map((v) => str(v)).filter((v) => v !== ""))];

export function assertAnyGoldenPin(opts: GoldenPinOptions): Promise<GoldenPinResult> {
  const backend = opts.backend ?? "sev-snp-cvm";
  const versions = cleanVersions(opts.goldenVersions);
  if (versions.length === 0) return Promise.reject(new Error(`golden_versions_empty_for_${opts.role}`));
  const hasMeasurement = !!opts.measurement && (str(opts.measurement.launch_digest) !== "" || str(opts.measurement.image_digest) !== "");
  if (opts.requireMeasurement && !hasMeasurement) return Promise.reject(new Error(`golden_measurement_required_for_${opts.role}/${backend}`));
  return withPinMissRefetch(opts, (copy) => {
    const now = trustPorts().now();
    assertManifestGate(copy, now, opts.requireSignature ?? false);
    for (const v of versions) {
      const row = findGoldenRelease(copy.manifest, opts.role, backend, v, now);
      if (!row) throw new Error(`golden_version_${v}_not_on_allowlist_for_${opts.role}/${backend}_${sourceTag(copy)}`);
      if (!hasMeasurement || measurementMatchesGolden(row, opts.measurement!)) return succeeded(copy, row, v);
    }
    throw new Error(`challenge_measurement_mismatch_golden_${versions.join("|")}_${sourceTag(copy)}`);
  });
}

export function assertLaunchDigestOnSignedGoldenAllowlist(opts: GoldenPinOptions): Promise<GoldenPinResult> {
  const backend = opts.backend ?? "sev-snp-cvm";
  if (str(opts.measurement?.launch_digest) === "") return Promise.reject(new Error(`golden_measurement_required_for_${opts.role}/${backend}`));
  return withPinMissRefetch(opts, (copy) => {
    const now = trustPorts().now();
    assertManifestGate(copy, now, opts.requireSignature ?? false);
    const row = collectAdmissibleGoldenReleases(copy.manifest, opts.role, backend, now).find((r) => measurementMatchesGolden(r, opts.measurement!));
    if (!row) throw new Error(`challenge_measurement_mismatch_golden_allowlist_${opts.role}/${backend}_${sourceTag(copy)}`);
    return succeeded(copy, row, str(row.golden_version));
  });
}

export function assertMandatoryGoldenPin(opts: GoldenPinOptions): Promise<GoldenPinResult> {
  const versions = cleanVersions(opts.goldenVersions);
  if (versions.length > 0) return assertAnyGoldenPin({ ...opts, goldenVersions: versions, requireMeasurement: true });
  return assertLaunchDigestOnSignedGoldenAllowlist(opts);
}

/** Null when the row declares no code hash for this release version, else a failure text on a mismatch. */
export function goldenCodeHashDisagreement(args: { golden: GoldenRow; releaseVersion: string; declaredBinarySha256: string }): string | null {
  const c = str(args.golden.code_hash).toLowerCase();
  const v = str(args.golden.app_build_version);
  if (c === "" || v === "" || v !== str(args.releaseVersion)) return null;
  const d = str(args.declaredBinarySha256).toLowerCase();
  const gv = str(args.golden.golden_version);
  if (d === "") return `golden_${gv}_declares_code_hash_but_guest_declared_none`;
  if (d !== c) return `declared_binary_${d.slice(0, 16)}…_disagrees_with_golden_${gv}_code_hash_${c.slice(0, 16)}…`;
  return null;
}
