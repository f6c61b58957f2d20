// Engine trust: the gateway's trust bundle of one engine (fetched, cached 15 s), the epoch
// policy and window check, and the client-side verification in its fixed order: window,
// signed manifest, engine release, version rule, golden pin, local SEV-SNP check with the
// measurement and epoch-evidence checks, GitHub release hashes, Vrim component, live challenge.
import { mergeClientVersionHeaders } from "../account/identity/headers";
import { describeNetworkFailure } from "../net/networkErrors";
import { isRecord, normHex, str } from "./bytes";
import {
  buildSignatureEvidence,
  checkAttestationMeasurements,
  decodeEpochEvidenceQuote,
  launchDigestFromSnpQuote,
  localReportDisagreement,
  runEngineChallenge,
  vcekOf,
  verifyEpochEvidence,
  verifySnpQuoteLocally,
  type EvidenceBundle,
} from "./epochEvidence";
import { EngineChallengeError, EngineTrustError, EpochBoundsError, EpochPolicyError, errorMessage, logSecurityEvent } from "./errors";
import { gatewayApiBase } from "./gatewayUrls";
import { checkReleaseHash } from "./githubRelease";
import { assertMandatoryGoldenPin, goldenCodeHashDisagreement, isGoldenDigestsUnavailable, type LoadedGoldenDigests } from "./golden";
import { enginePolicyFromManifest, findEngineRelease, loadPlatformBinariesManifest, releaseGoldenPins, type PlatformRelease } from "./platformManifest";
import { isManifestUnverifiedMessage, withEpochUnavailableRetry } from "./platformTrust";
import { trustPorts } from "./ports";
import { trustLink } from "./signedDocs";
import type { EngineTrustBundle, VerifiedEngineTrust } from "./trustRecords";

export type { EngineTrustBundle, VerifiedEngineTrust } from "./trustRecords";

export interface EngineIdentity {
  engine_id: string;
  kex: string;
  mlkem_encapsulation_key: string;
  x25519_public: string;
  ed25519_public: string;
}

export interface VerifiedEnginePayload {
  engineId: string;
  epochId: string;
  identity: EngineIdentity;
  trust: EngineTrustBundle;
}

// ---- Epoch policy ------------------------------------------------------------------------------

export interface EpochWindowPolicy {
  policyVersion: 1;
  maxLifetimeMs: number;
  maxOverlapMs: number;
  skewMs: number;
  graceMs: number;
}

const BUILT_IN_EPOCH_POLICY = {
  policy_version: 1,
  max_lifetime_ms: 2_592_000_000,
  max_overlap_ms: 7_200_000,
  skew_ms: 300_000,
  grace_ms: 900_000,
  notes: [
    "An epoch lives at most 30 days from not_before to not_after.",
    "Consecutive epochs overlap on the gateway for at most two hours.",
    "Every window comparison allows five minutes of clock skew.",
    "An idle retired epoch is dropped fifteen minutes after it expires.",
  ],
};

export function parseEpochWindowPolicy(raw: unknown): EpochWindowPolicy {
  if (!isRecord(raw)) throw new EpochPolicyError("epoch_policy_not_an_object", "epoch policy must be a JSON object");
  const int = (k: string, positive: boolean): number => {
    const v = raw[k];
    const ok = typeof v === "number" && Number.isFinite(v) && Number.isInteger(v) && (positive ? v > 0 : v >= 0);
    if (!ok) throw new EpochPolicyError("epoch_policy_field_invalid", `epoch policy ${k} must be a ${positive ? "positive" : "non-negative"} integer number of milliseconds`);
    return v as number;
  };
  const maxLifetimeMs = int("max_lifetime_ms", true);
  const maxOverlapMs = int("max_overlap_ms", true);
  const skewMs = int("skew_ms", false);
  const graceMs = int("grace_ms", false);
  if (maxOverlapMs >= maxLifetimeMs) {
    throw new EpochPolicyError("epoch_policy_overlap_not_binding", `epoch policy max_overlap_ms ${maxOverlapMs} must be below max_lifetime_ms ${maxLifetimeMs}`);
  }
  return Object.freeze({ policyVersion: 1, maxLifetimeMs, maxOverlapMs, skewMs, graceMs });
}

export const EPOCH_WINDOW_POLICY: EpochWindowPolicy = parseEpochWindowPolicy(BUILT_IN_EPOCH_POLICY);

export function assertEpochWithinPolicy(bundle: EvidenceBundle, policy: EpochWindowPolicy = EPOCH_WINDOW_POLICY, now = trustPorts().now()): void {
  const id = String(bundle.epoch_id ?? "");
  const nb = Date.parse(bundle.not_before ?? "");
  const na = Date.parse(bundle.not_after ?? "");
  if (!Number.isFinite(nb) || !Number.isFinite(na)) throw new EpochBoundsError("epoch_window_invalid", `epoch ${id} not_before/not_after must be ISO timestamps`);
  if (na <= nb) throw new EpochBoundsError("epoch_window_invalid", `epoch ${id} not_after must be after not_before`);
  const lifetime = na - nb;
  if (lifetime > policy.maxLifetimeMs) {
    throw new EpochBoundsError("epoch_lifetime_too_long", `epoch ${id} lifetime ${lifetime}ms exceeds policy maximum ${policy.maxLifetimeMs}ms`);
  }
  if (nb > now + policy.skewMs) throw new EpochBoundsError("epoch_not_before_in_future", `epoch ${id} not_before ${bundle.not_before} is beyond the allowed clock skew`);
  if (now > na + policy.skewMs) throw new EpochBoundsError("epoch_expired", `epoch ${id} not_after ${bundle.not_after} has passed`);
  const attested = decodeEpochEvidenceQuote(bundle.attestation?.cpu_tee?.quote)?.claims?.epoch;
  if (isRecord(attested) && (attested.not_before !== bundle.not_before || attested.not_after !== bundle.not_after)) {
    throw new EpochBoundsError(
      "epoch_window_mismatch",
      `epoch ${id} window ${bundle.not_before}..${bundle.not_after} does not match the attested window ${String(attested.not_before)}..${String(attested.not_after)}`,
    );
  }
}

// ---- Bundle fetch --------------------------------------------------------------------------------

export const ENGINE_TRUST_BUNDLE_CACHE_MS = 15_000;
const bundleCache = new Map<string, { at: number; bundle: EngineTrustBundle }>();
const bundleInFlight = new Map<string, Promise<EngineTrustBundle>>();

export const engineTrustUrl = (gatewayBaseUrl: string | undefined, engineId: string) =>
  `${gatewayApiBase(gatewayBaseUrl)}/vrim/engines/${encodeURIComponent(engineId)}/trust`;

async function fetchBundleOnce(url: string, engineId: string): Promise<EngineTrustBundle> {
  const ports = trustPorts();
  const headers: Record<string, string> = mergeClientVersionHeaders({ Accept: "application/json" });
  const bearer = await ports.accessToken();
  if (bearer) headers.Authorization = `Bearer ${bearer}`;
  let res: Response;
  try {
    res = await ports.fetch(url, { credentials: "include", headers });
  } catch (e) {
    throw new EngineTrustError("trust_fetch_failed", describeNetworkFailure(`GET ${url}`, e));
  }
  if (res.status < 200 || res.status > 299) {
    let code = "";
    try {
      const j = JSON.parse(await res.text()) as unknown;
      if (isRecord(j) && typeof j.error === "string") code = j.error;
    } catch {
      code = "";
    }
    if (res.status === 503 || code === "unhealthy" || code === "no_engine") throw new EngineTrustError("engine_unhealthy", `HTTP ${res.status}`);
    if (res.status === 404 && code === "no_epoch") throw new EngineTrustError("epoch_unavailable", `engine ${engineId} has no active ephemeral epoch on gateway`);
    if (res.status === 404 && code === "not_found") throw new EngineTrustError("trust_fetch_failed", `engine ${engineId} not registered on gateway`);
    throw new EngineTrustError("trust_fetch_failed", `HTTP ${res.status}`);
  }
  return (await res.json()) as EngineTrustBundle;
}

export function fetchEngineTrustBundle(
  gatewayBaseUrl: string | undefined,
  engineId: string,
  options: { retryDelaysMs?: readonly number[]; sleep?: (ms: number) => Promise<void>; onRetry?: (attempt: number, delayMs: number) => void } = {},
): Promise<EngineTrustBundle> {
  const base = gatewayApiBase(gatewayBaseUrl);
  const key = `${base}|${engineId}`;
  const cached = bundleCache.get(key);
  const now = trustPorts().now();
  if (cached && now - cached.at >= 0 && now - cached.at < ENGINE_TRUST_BUNDLE_CACHE_MS) return Promise.resolve(cached.bundle);
  const running = bundleInFlight.get(key);
  if (running) return running;
  const url = engineTrustUrl(gatewayBaseUrl, engineId);
  const p = withEpochUnavailableRetry(() => fetchBundleOnce(url, engineId), { delaysMs: options.retryDelaysMs, sleep: options.sleep, onRetry: options.onRetry })
    .then((bundle) => {
      bundleCache.set(key, { at: trustPorts().now(), bundle });
      return bundle;
    })
    .finally(() => {
      if (bundleInFlight.get(key) === p) bundleInFlight.delete(key);
    });
  bundleInFlight.set(key, p);
  return p;
}

export function invalidateCachedEngineTrustBundle(gatewayBaseUrl: string | undefined, engineId: string): void {
  const key = `${gatewayApiBase(gatewayBaseUrl)}|${engineId}`;
  bundleCache.delete(key);
  bundleInFlight.delete(key);
}

/** For tests: forget every cached bundle. */
export function clearEngineTrustBundleCacheForTests(): void {
  bundleCache.clear();
  bundleInFlight.clear();
}

// ---- Verification ---------------------------------------------------------------------------------

export function verifiedEnginePayloadFromBundle(bundle: EngineTrustBundle): VerifiedEnginePayload {
  return {
    engineId: bundle.engine_id,
    epochId: bundle.epoch_id,
    identity: {
      engine_id: bundle.engine_id,
      kex: bundle.hybrid?.kex,
      mlkem_encapsulation_key: bundle.hybrid?.mlkem_encapsulation_key,
      x25519_public: bundle.hybrid?.x25519_public,
      ed25519_public: bundle.identity?.ed25519_public,
    },
    trust: bundle,
  };
}

export const confidentialEngineChallengeEnabled = (): boolean => true;

export function normaliseCheckReason(reason: string): string {
  if (reason === "epoch_expired" || reason === "epoch_evidence_required") return reason;
  if (reason.startsWith("epoch_evidence_")) return "epoch_evidence_invalid";
  if (reason === "engine_hash_bundle_mismatch" || reason === "engine_hash_not_allowed") return "engine_hash_not_allowed";
  if (["quote_stale", "quote_from_future", "verdict_not_pass", "invalid_gpu_evidence"].includes(reason)) return reason;
  return "verify_failed";
}

function versionNumber(v: string): number | null {
  const m = /^(\d+)\.(\d+)\.(\d+)/.exec(v);
  return m ? Number(m[1]) * 1_000_000 + Number(m[2]) * 1_000 + Number(m[3]) : null;
}

/** Attested A may differ from release R only when A is newer (same binary hash checked by the caller). */
export function attestedVersionAllowed(attested: string, release: string): boolean {
  if (attested === release) return true;
  const a = versionNumber(attested);
  const r = versionNumber(release);
  return a !== null && r !== null && a > r;
}

export async function assertEngineGoldenPin(
  bundle: EngineTrustBundle,
  release: PlatformRelease,
  options: { load?: () => Promise<LoadedGoldenDigests> } = {},
): Promise<{ goldenVersion: string; launchDigest: string; appVerityRoot?: string } | undefined> {
  if (str(bundle.attestation?.cpu_tee?.kind).toLowerCase() !== "sev-snp") return undefined;
  try {
    const launchDigest = await launchDigestFromSnpQuote(bundle.attestation.cpu_tee?.quote);
    if (!launchDigest) throw new Error("engine quote carries no readable SNP MEASUREMENT");
    const pin = await assertMandatoryGoldenPin({
      role: "engine",
      goldenVersions: releaseGoldenPins(release),
      measurement: { kind: "launch_digest", launch_digest: launchDigest },
      requireSignature: true,
      load: options.load,
    });
    const disagreement = goldenCodeHashDisagreement({
      golden: pin.release,
      releaseVersion: str(release.version),
      declaredBinarySha256: str(bundle.attestation.engine?.binary_sha256),
    });
    if (disagreement) throw new Error(disagreement);
    const root = str(pin.release.app_verity_root);
    return { goldenVersion: pin.matchedGoldenVersion, launchDigest, ...(root !== "" ? { appVerityRoot: root } : {}) };
  } catch (e) {
    throw new EngineTrustError(isGoldenDigestsUnavailable(e) ? "golden_digests_unavailable" : "golden_digests_mismatch", errorMessage(e));
  }
}

type ComponentRow = { component: string; source: string; releaseUrl: string };

async function githubComponentChecks(bundle: EngineTrustBundle, release: PlatformRelease): Promise<ComponentRow[]> {
  const d = trustPorts().deployment;
  const web = d.githubWebBase.replace(/\/+$/, "");
  const a = bundle.attestation;
  const engineHash = str(a.engine?.binary_sha256);
  const enginePage = str(release.releaseUrl) || `${web}/${d.githubOwner}/velmora-engine/releases`;
  const vrimVersion = str(a.vrim?.version) || str(release.vrimVersion);
  const vrimPage = str(release.vrimReleaseUrl) || (str(a.vrim?.version) ? `${web}/${d.githubOwner}/vrim/releases/tag/v${str(a.vrim?.version)}` : "");
  const vrimHash = str(a.vrim?.libvrim_ffi_sha256);
  const mtlsPage = str(release.attestedMtlsReleaseUrl) || (str(a.attested_mtls?.version) ? `${web}/${d.githubOwner}/attested-mtls/releases/tag/v${str(a.attested_mtls?.version)}` : "");
  const mtlsHash = str(a.attested_mtls?.lib_attested_mtls_sha256);

  const checks: { component: "engine" | "vrim" | "attested_mtls"; page: string; hash: string; run: ReturnType<typeof checkReleaseHash> }[] = [
    { component: "engine", page: enginePage, hash: engineHash, run: checkReleaseHash({ binarySha256: engineHash, releaseUrl: enginePage, version: str(a.engine?.version) || undefined }) },
  ];
  if (vrimPage !== "" && vrimHash !== "") checks.push({ component: "vrim", page: vrimPage, hash: vrimHash, run: checkReleaseHash({ binarySha256: vrimHash, releaseUrl: vrimPage, version: vrimVersion || undefined }) });
  if (mtlsPage !== "" && mtlsHash !== "") {
    checks.push({
      component: "attested_mtls",
      page: mtlsPage,
      hash: mtlsHash,
      run: checkReleaseHash({ binarySha256: mtlsHash, releaseUrl: mtlsPage, version: str(a.attested_mtls?.version) || undefined }),
    });
  }
  const results = await Promise.all(checks.map((c) => c.run));
  const rows: ComponentRow[] = [];
  checks.forEach((c, i) => {
    const r = results[i]!;
    if (r.ok) {
      rows.push({ component: c.component, source: "github", releaseUrl: r.releaseUrl });
      return;
    }
    if (r.reason === "hash_not_on_release") {
      const what = { engine: ["engine_hash_not_on_release", "Engine runtime hash"], vrim: ["vrim_hash_not_on_release", "VRIM libvrim_ffi hash"], attested_mtls: ["attested_mtls_hash_not_on_release", "attested-mtls hash"] }[c.component];
      throw new EngineTrustError(what[0]!, `${what[1]} ${c.hash.slice(0, 16)}… is not published on ${c.page}`);
    }
    if (r.reason === "release_tag_version_mismatch" && c.component === "engine") throw new EngineTrustError("engine_version_mismatch", "release_tag_version_mismatch");
    rows.push({ component: c.component, source: "manifest_fallback", releaseUrl: trustLink(c.page) ?? "" });
  });
  return rows;
}

async function verifySteps(bundle: EngineTrustBundle, gatewayBaseUrl: string | undefined, models: string[]): Promise<VerifiedEngineTrust> {
  const ports = trustPorts();
  // 1. Window.
  try {
    assertEpochWithinPolicy(bundle, EPOCH_WINDOW_POLICY, ports.now());
  } catch (e) {
    if (e instanceof EpochBoundsError) {
      const reason = ["epoch_expired", "epoch_lifetime_too_long", "epoch_not_before_in_future"].includes(e.reason)
        ? "epoch_expired"
        : e.reason === "epoch_window_mismatch"
          ? "epoch_evidence_invalid"
          : "verify_failed";
      throw new EngineTrustError(reason, e.message);
    }
    throw new EngineTrustError("verify_failed", errorMessage(e));
  }
  // The binary hash that the manifest and GitHub are asked about must be the one the engine
  // bound into REPORT_DATA, not only the one the gateway wrote beside it. Evidence of another TEE
  // kind carries no such binding; the hardware evidence step refuses it (a local check is needed).
  const supplied = normHex(bundle.attestation?.engine?.binary_sha256);
  if (str(bundle.attestation?.cpu_tee?.kind).toLowerCase() === "sev-snp") {
    const claims = decodeEpochEvidenceQuote(bundle.attestation?.cpu_tee?.quote)?.claims;
    if (!claims) throw new EngineTrustError("epoch_evidence_required", "epoch_evidence_required");
    const bound = normHex(claims.engine?.binary_sha256);
    if (bound === "" || bound !== supplied) throw new EngineTrustError("engine_hash_not_allowed", "engine_hash_bundle_mismatch");
  }

  // 2. Manifest.
  let manifest;
  try {
    manifest = await loadPlatformBinariesManifest({ gatewayBaseUrl: gatewayBaseUrl ?? "", requireSignature: true });
  } catch (e) {
    const m = errorMessage(e);
    throw new EngineTrustError(isManifestUnverifiedMessage(m) ? "platform_manifest_unverified" : "verify_failed", m);
  }
  // 3. Engine release.
  const attestedVersion = str(bundle.attestation.engine?.version);
  const release = findEngineRelease({ manifest, engineBinarySha256: supplied, engineVersion: attestedVersion });
  if (!release) throw new EngineTrustError("engine_hash_not_published", "Engine measurements are not in platform-binaries.json active list");
  // 4. Version rule.
  const releaseVersion = str(release.version);
  if (!attestedVersionAllowed(attestedVersion, releaseVersion)) {
    throw new EngineTrustError("engine_version_mismatch", `Attestation engine version ${attestedVersion} does not match manifest release ${releaseVersion}`);
  }
  // 5. Golden pin.
  const golden = await assertEngineGoldenPin(bundle, release);
  // 6. Engine policy.
  const policy = enginePolicyFromManifest(manifest, ports.now());
  // 7. Hardware evidence.
  const cpu = bundle.attestation.cpu_tee;
  const vcek = vcekOf(cpu);
  if (str(cpu?.kind).toLowerCase() !== "sev-snp" || !vcek) {
    throw new EngineTrustError("local_quote_required", "Local hardware quote verification is required; gateway-asserted fallback is disabled");
  }
  const local = await verifySnpQuoteLocally({ quoteB64: str(cpu?.quote), vcekDerB64: vcek });
  if (local.status === "unavailable") {
    throw new EngineTrustError("local_quote_required", "Local hardware quote verification is required; gateway-asserted fallback is disabled");
  }
  if (local.status === "failed") throw new EngineTrustError("verify_failed", `Local SNP quote verify failed: ${local.error}`);
  const mismatch = localReportDisagreement(cpu?.quote, local);
  if (mismatch) throw new EngineTrustError("verify_failed", `Local SNP quote verify failed: ${mismatch}`);
  const measured = checkAttestationMeasurements(bundle.attestation, policy, { engineBinarySha256: supplied, quoteIssuedAt: bundle.gateway_cached_at }, ports.now());
  if (!measured.ok) throw new EngineTrustError(normaliseCheckReason(measured.reason), measured.reason);
  const evidence = await verifyEpochEvidence(bundle, ports.now());
  if (!evidence.ok) throw new EngineTrustError(normaliseCheckReason(evidence.reason), evidence.reason);
  const signatureEvidence = buildSignatureEvidence(bundle, local.productName);
  // 8. GitHub.
  const base = gatewayBaseUrl !== undefined && gatewayBaseUrl.trim() !== "" ? gatewayBaseUrl : gatewayApiBase(undefined);
  const github = /\/\/cn\.|\.cn\./i.test(base) ? undefined : await githubComponentChecks(bundle, release);
  // 9. Vrim component.
  const vrim = bundle.attestation.vrim;
  if (vrim) {
    const rv = str(release.vrimVersion);
    if (rv !== "" && rv !== str(vrim.version)) throw new EngineTrustError("engine_version_mismatch", `Attestation VRIM version ${str(vrim.version)} does not match manifest ${rv}`);
    const rs = str(release.vrimGitSha).toLowerCase();
    if (rs !== "" && rs !== str(vrim.git_sha).toLowerCase()) {
      throw new EngineTrustError("engine_version_mismatch", `Attestation VRIM git_sha ${str(vrim.git_sha).slice(0, 12)}… does not match manifest`);
    }
  }
  // 10. Live challenge.
  try {
    await runEngineChallenge({ gatewayBaseUrl, engineId: bundle.engine_id, epochId: bundle.epoch_id, requireLocalQuote: true });
  } catch (e) {
    throw new EngineTrustError("challenge_failed", e instanceof EngineChallengeError ? `${e.reason}: ${e.message}` : errorMessage(e));
  }
  // 11. Record.
  const a = bundle.attestation;
  return {
    engineId: bundle.engine_id,
    epochId: bundle.epoch_id,
    notBefore: bundle.not_before,
    notAfter: bundle.not_after,
    verifiedAt: ports.now(),
    models,
    policyId: policy.policyId,
    attestation: {
      cpuKind: a.cpu_tee?.kind,
      engineVersion: a.engine?.version,
      engineBinarySha256: a.engine?.binary_sha256,
      vllmVersion: a.vllm?.version,
      vllmBinarySha256: a.vllm?.binary_sha256,
      gpuKind: a.gpu_tee?.kind,
      ...(golden ?? {}),
      ...(a.vrim ? { vrimVersion: a.vrim.version, vrimGitSha: a.vrim.git_sha, vrimLibvrimFfiSha256: a.vrim.libvrim_ffi_sha256 } : {}),
      ...(a.attested_mtls
        ? { attestedMtlsVersion: a.attested_mtls.version, attestedMtlsGitSha: a.attested_mtls.git_sha, attestedMtlsLibSha256: a.attested_mtls.lib_attested_mtls_sha256 }
        : {}),
    },
    signatureEvidence,
    trustBundle: bundle,
    ...(github ? { githubComponentTrust: github } : {}),
  };
}

/**
 * The client's TLS certificate digest as the verification is given it, with the option to skip
 * binding it to the evidence. The program holds no TLS client certificate (the digest is ""), so
 * there is nothing to bind and the binding is skipped.
 */
export function tlsClientCertBinding(tlsClientCertSha256: string | undefined): { tlsClientCertSha256: string; skipTlsClientCertBinding: boolean } {
  const digest = (tlsClientCertSha256 ?? "").trim();
  return { tlsClientCertSha256: digest, skipTlsClientCertBinding: digest === "" };
}

export async function verifyEngineTrustClient(args: {
  bundle: EngineTrustBundle;
  gatewayBaseUrl?: string;
  models?: string[];
  tlsClientCertSha256?: string;
  skipTlsClientCertBinding?: boolean;
}): Promise<VerifiedEngineTrust> {
  try {
    const record = await verifySteps(args.bundle, args.gatewayBaseUrl, args.models ?? []);
    logSecurityEvent("engine_trust_verified", {
      engineId: record.engineId,
      epochId: record.epochId,
      policyId: record.policyId,
      goldenVersion: record.attestation.goldenVersion,
      cpuKind: record.attestation.cpuKind,
      engineVersion: record.attestation.engineVersion,
    });
    return record;
  } catch (e) {
    logSecurityEvent("engine_trust_failed", {
      engineId: args.bundle?.engine_id,
      epochId: args.bundle?.epoch_id,
      reason: e instanceof EngineTrustError ? e.reason : "unexpected_error",
    });
    throw e;
  }
}
