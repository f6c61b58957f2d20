// Gateway platform trust: a fresh nonce-challenged platform attestation of the maker's gateway,
// its binary found in the signed platform-binaries manifest, its launch measurement pinned to
// the golden digests, its SEV-SNP report verified on this machine; the stored record, its
// cheap reuse check and the re-verification due time. Also the epoch-unavailable retry of the
// engine-trust fetch.
import { mergeClientVersionHeaders } from "../account/identity/headers";
import { str, toHex } from "./bytes";
import { EngineTrustError, PlatformTrustError, errorMessage, logSecurityEvent } from "./errors";
import {
  checkAttestationMeasurements,
  launchDigestFromSnpQuote,
  localReportDisagreement,
  vcekOf,
  verifySnpQuoteLocally,
  type EvidenceBundle,
} from "./epochEvidence";
import { gatewayApiBase } from "./gatewayUrls";
import { assertAnyGoldenPin, assertMandatoryGoldenPin, goldenCodeHashDisagreement, isGoldenDigestsUnavailable } from "./golden";
import {
  enginePolicyFromManifest,
  findGatewayRelease,
  loadPlatformBinariesManifest,
  platformManifestUrl,
  releaseGoldenPins,
  type PlatformBinariesManifest,
} from "./platformManifest";
import { trustPorts } from "./ports";
import { trustLink } from "./signedDocs";
import {
  PLATFORM_TRUST_MAX_AGE_MS,
  abortError,
  clearStoredPlatformTrust,
  readStoredPlatformTrust,
  sleepMs,
  type RetryBudget,
  type VerifiedPlatformTrust,
} from "./platformStore";

export {
  PLATFORM_TRUST_MAX_AGE_MS,
  PLATFORM_TRUST_STORAGE_KEY,
  REVERIFY_FRACTION,
  abortError,
  clearStoredPlatformTrust,
  isReverifyDue,
  platformErrorMessageKey,
  readStoredPlatformTrust,
  reverifyDueAt,
  sleepMs,
  storeVerifiedPlatformTrust,
  type RetryBudget,
  type VerifiedPlatformTrust,
} from "./platformStore";

export const PLATFORM_RETRY_ATTEMPTS = 30;
export const PLATFORM_RETRY_DELAY_MS = 3_000;
export const DEFAULT_EPOCH_UNAVAILABLE_RETRY_DELAYS_MS: readonly number[] = Object.freeze([30_000, 30_000]);

export interface PlatformAttestationResponse {
  challenge_nonce: string;
  gateway_id: string;
  issued_at: string;
  policy_id?: string;
  published_manifest_url?: string;
  build: { version: string; binary_sha256: string };
  identity?: { ed25519_public?: string };
  attestation: EvidenceBundle["attestation"];
}

// ---- Attestation ------------------------------------------------------------------------------

export async function fetchPlatformAttestation(gatewayBaseUrl?: string): Promise<{ response: PlatformAttestationResponse; nonce: string }> {
  const ports = trustPorts();
  const random = ports.randomBytes(16);
  if (!random) throw new PlatformTrustError("verify_failed", "webcrypto_unavailable_for_nonce");
  const nonce = toHex(random);
  const token = await ports.accessToken();
  const headers: Record<string, string> = mergeClientVersionHeaders({ Accept: "application/json", "Content-Type": "application/json" });
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await ports.fetch(`${gatewayApiBase(gatewayBaseUrl)}/platform/attestation`, {
    method: "POST",
    credentials: "include",
    headers,
    body: JSON.stringify({ nonce }),
  });
  if (res.status < 200 || res.status > 299) throw new PlatformTrustError("platform_fetch_failed", `HTTP ${res.status}`);
  const response = (await res.json()) as PlatformAttestationResponse;
  if (str(response?.challenge_nonce).toLowerCase() !== nonce) throw new PlatformTrustError("attestation_failed", "challenge_nonce_mismatch");
  return { response, nonce };
}

// ---- One verification attempt --------------------------------------------------------------------

const MANIFEST_UNVERIFIED = ["platform_manifest_bad_signature", "platform_manifest_signature_unverified", "platform_manifest_epoch_rollback", "platform_manifest_unexpected_key_id"];

export function isManifestUnverifiedMessage(message: string): boolean {
  return MANIFEST_UNVERIFIED.some((m) => message.includes(m));
}

async function verifyOnce(gatewayBaseUrl: string | undefined, manifestUrl: string | undefined): Promise<VerifiedPlatformTrust> {
  const ports = trustPorts();
  let manifest: PlatformBinariesManifest;
  try {
    manifest = await loadPlatformBinariesManifest({ url: manifestUrl, gatewayBaseUrl: gatewayBaseUrl ?? "", requireSignature: true });
  } catch (e) {
    const m = errorMessage(e);
    throw new PlatformTrustError(isManifestUnverifiedMessage(m) ? "platform_manifest_unverified" : "manifest_fetch_failed", m);
  }
  let att: PlatformAttestationResponse;
  try {
    att = (await fetchPlatformAttestation(gatewayBaseUrl)).response;
  } catch (e) {
    if (e instanceof PlatformTrustError) throw e;
    throw new PlatformTrustError("platform_fetch_failed", errorMessage(e));
  }
  const now = ports.now();
  const binary = str(att.build?.binary_sha256);
  const found = findGatewayRelease(manifest, binary, now);
  if (!found) throw new PlatformTrustError("gateway_hash_not_published", `Hash ${binary.slice(0, 16)}… is not in manifest active or retired grace list`);

  const cpu = att.attestation?.cpu_tee;
  const cpuKind = str(cpu?.kind).toLowerCase();
  const pins = releaseGoldenPins(found.release);
  let golden: { goldenVersion?: string; launchDigest?: string; appVerityRoot?: string } = {};
  try {
    if (cpuKind === "sev-snp") {
      const launchDigest = await launchDigestFromSnpQuote(cpu?.quote);
      if (!launchDigest) throw new Error("gateway quote carries no readable SNP MEASUREMENT");
      const pin = await assertMandatoryGoldenPin({
        role: "gateway",
        goldenVersions: pins,
        measurement: { kind: "launch_digest", launch_digest: launchDigest },
        requireSignature: true,
      });
      const disagreement = goldenCodeHashDisagreement({ golden: pin.release, releaseVersion: str(found.release.version), declaredBinarySha256: binary });
      if (disagreement) throw new Error(disagreement);
      golden = { goldenVersion: pin.matchedGoldenVersion, launchDigest, appVerityRoot: str(pin.release.app_verity_root) || undefined };
    } else if (pins.length > 0) {
      const pin = await assertAnyGoldenPin({ role: "gateway", goldenVersions: pins, requireSignature: true });
      golden = {
        goldenVersion: pin.matchedGoldenVersion,
        launchDigest: str(pin.release.launch_digest) || undefined,
        appVerityRoot: str(pin.release.app_verity_root) || undefined,
      };
    }
  } catch (e) {
    throw new PlatformTrustError(isGoldenDigestsUnavailable(e) ? "golden_digests_unavailable" : "golden_digests_mismatch", errorMessage(e));
  }

  const enginePolicy = enginePolicyFromManifest(manifest, now);
  const policyId = str(att.policy_id) || enginePolicy.policyId;
  const vcek = vcekOf(cpu);
  if (cpuKind !== "sev-snp" || !vcek) {
    throw new PlatformTrustError("local_quote_required", "Local hardware quote verification is required; gateway-asserted fallback is disabled");
  }
  const local = await verifySnpQuoteLocally({ quoteB64: str(cpu?.quote), vcekDerB64: vcek });
  if (local.status === "unavailable") {
    throw new PlatformTrustError("local_quote_required", "Local hardware quote verification is required; gateway-asserted fallback is disabled");
  }
  if (local.status === "failed") throw new PlatformTrustError("attestation_failed", `Local SNP quote verify failed: ${local.error}`);
  const mismatch = localReportDisagreement(cpu?.quote, local);
  if (mismatch) throw new PlatformTrustError("attestation_failed", `Local SNP quote verify failed: ${mismatch}`);
  const gateways = enginePolicy.allowedGatewayBinarySha256 ?? new Set<string>();
  const checked = checkAttestationMeasurements(
    att.attestation,
    { policyId, allowedEngineBinarySha256: gateways, allowedVllmBinarySha256: gateways, maxQuoteAgeMs: 86_400_000 },
    { engineBinarySha256: binary, quoteIssuedAt: att.issued_at },
    now,
    { skipGpuVerification: true },
  );
  if (!checked.ok) throw new PlatformTrustError("attestation_failed", checked.reason);

  return {
    gatewayId: att.gateway_id,
    buildVersion: att.build?.version,
    gatewayBinarySha256: att.build?.binary_sha256,
    policyId,
    manifestUrl: trustLink(att.published_manifest_url) ?? platformManifestUrl(gatewayBaseUrl),
    verifiedAt: ports.now(),
    cpuKind: cpu?.kind ?? "",
    publishedManifest: manifest,
    gatewayReleaseSource: found.source,
    ...(golden.goldenVersion !== undefined ? { goldenVersion: golden.goldenVersion } : {}),
    ...(golden.launchDigest !== undefined ? { launchDigest: golden.launchDigest } : {}),
    ...(golden.appVerityRoot !== undefined ? { appVerityRoot: golden.appVerityRoot } : {}),
  };
}

// ---- Retries ----------------------------------------------------------------------------------

const RETRYABLE_PLATFORM = new Set(["gateway_hash_not_published", "manifest_fetch_failed", "platform_fetch_failed"]);

export async function verifyGatewayPlatformTrust(opts: {
  gatewayBaseUrl?: string;
  manifestUrl?: string;
  retryOnUnpublished?: boolean;
  onRetry?: (attempt: number, reason: string) => void;
  budget?: RetryBudget;
}): Promise<VerifiedPlatformTrust> {
  const attempts = opts.retryOnUnpublished === false ? 1 : PLATFORM_RETRY_ATTEMPTS;
  let last: PlatformTrustError | null = null;
  try {
    for (let attempt = 1; attempt <= attempts; attempt++) {
      if (opts.budget?.signal?.aborted) throw abortError();
      try {
        const record = await verifyOnce(opts.gatewayBaseUrl, opts.manifestUrl);
        logSecurityEvent("platform_trust_verified", {
          gatewayId: record.gatewayId,
          policyId: record.policyId,
          buildVersion: record.buildVersion,
          cpuKind: record.cpuKind,
          goldenVersion: record.goldenVersion,
          gatewayReleaseSource: record.gatewayReleaseSource,
        });
        return record;
      } catch (e) {
        if (!(e instanceof PlatformTrustError)) throw e;
        last = e;
        if (!RETRYABLE_PLATFORM.has(e.reason) || attempt === attempts) break;
        const deadline = opts.budget?.deadlineMs;
        if (deadline !== undefined && trustPorts().now() + PLATFORM_RETRY_DELAY_MS > deadline) break;
        opts.onRetry?.(attempt, e.reason);
        await sleepMs(PLATFORM_RETRY_DELAY_MS, opts.budget?.signal);
      }
    }
    const err = last!;
    throw err.reason === "gateway_hash_not_published" ? new PlatformTrustError("gateway_hash_updating", err.message) : err;
  } catch (e) {
    logSecurityEvent("platform_trust_failed", { reason: e instanceof PlatformTrustError ? e.reason : "unexpected_error" });
    throw e;
  }
}

/** The stored record while under 24 hours old and the gateway still runs the same binary; else a full verification. */
export async function ensureGatewayPlatformTrust(opts: {
  gatewayBaseUrl?: string;
  stored?: VerifiedPlatformTrust | null;
  onRetry?: (attempt: number, reason: string) => void;
  budget?: RetryBudget;
}): Promise<VerifiedPlatformTrust> {
  const stored = opts.stored ?? readStoredPlatformTrust();
  if (stored) {
    const age = trustPorts().now() - stored.verifiedAt;
    if (age >= 0 && age <= PLATFORM_TRUST_MAX_AGE_MS) {
      try {
        const { response } = await fetchPlatformAttestation(opts.gatewayBaseUrl);
        const fresh = str(response.build?.binary_sha256).toLowerCase();
        const kept = str(stored.gatewayBinarySha256).toLowerCase();
        if (fresh !== "" && fresh === kept) return stored;
        clearStoredPlatformTrust();
      } catch {
        /* a failed request leaves the record in storage */
      }
    }
  }
  return verifyGatewayPlatformTrust({ gatewayBaseUrl: opts.gatewayBaseUrl, onRetry: opts.onRetry, budget: opts.budget });
}

// ---- Epoch-unavailable retry -------------------------------------------------------------------

export function isEpochUnavailableError(e: unknown): boolean {
  return e instanceof EngineTrustError && e.reason === "epoch_unavailable";
}

export async function withEpochUnavailableRetry<T>(
  operation: () => Promise<T>,
  opts: { delaysMs?: readonly number[]; onRetry?: (attempt: number, delayMs: number) => void; sleep?: (ms: number) => Promise<void> } = {},
): Promise<T> {
  const delays = opts.delaysMs ?? DEFAULT_EPOCH_UNAVAILABLE_RETRY_DELAYS_MS;
  for (let attempt = 0; ; attempt++) {
    try {
      return await operation();
    } catch (e) {
      if (!isEpochUnavailableError(e) || attempt >= delays.length) throw e;
      const delay = delays[attempt]!;
      opts.onRetry?.(attempt + 1, delay);
      if (delay > 0) await (opts.sleep ?? sleepMs)(delay);
    }
  }
}
