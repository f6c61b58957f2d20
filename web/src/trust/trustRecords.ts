// The records the trust modules hand each other and the stored trust keeps: the platform-binaries
// manifest with its releases, the gateway's trust bundle of one engine and the engine trust a
// verification established. They sit below every module that makes or reads them, so the store
// reads them as data without loading the verification.
import type { SignatureEvidence } from "./epochEvidence";
import type { EvidenceBundle } from "./epochQuote";

export interface PlatformRelease {
  version?: string;
  binarySha256?: string;
  releaseUrl?: string;
  attestationPolicyId?: string;
  goldenVersion?: string;
  goldenVersions?: string[];
  notes?: string;
  retiredAt?: string;
  vllmBinarySha256?: string;
  vllmVersion?: string;
  vllmReleaseUrl?: string;
  vrimVersion?: string;
  vrimGitSha?: string;
  vrimReleaseUrl?: string;
  attestedMtlsReleaseUrl?: string;
  [k: string]: unknown;
}

export interface PlatformBinariesManifest {
  schema: string;
  keyId?: string;
  epoch?: unknown;
  publishedAt?: string;
  retiredGracePeriodDays?: unknown;
  repository?: string;
  manifestUrl?: string;
  maxEvidenceAgeMs?: unknown;
  components: {
    gateway: { active?: PlatformRelease[]; retired?: PlatformRelease[] };
    engine: { active?: PlatformRelease[]; retired?: PlatformRelease[] };
  };
  [k: string]: unknown;
}

export interface EngineTrustBundle extends EvidenceBundle {
  engine_id: string;
  epoch_id: string;
  not_before: string;
  not_after: string;
  hybrid: { kex: string; mlkem_encapsulation_key: string; x25519_public: string };
  identity: { ed25519_public: string; identity_signature?: string };
  attestation: NonNullable<EvidenceBundle["attestation"]> & {
    vrim?: { version?: string; git_sha?: string; libvrim_ffi_sha256?: string };
    attested_mtls?: { version?: string; git_sha?: string; lib_attested_mtls_sha256?: string };
  };
  gateway_cached_at: string;
}

export interface VerifiedEngineTrust {
  engineId: string;
  epochId: string;
  notBefore: string;
  notAfter: string;
  verifiedAt: number;
  models: string[];
  policyId: string;
  attestation: {
    cpuKind?: string;
    engineVersion?: string;
    engineBinarySha256?: string;
    vllmVersion?: string;
    vllmBinarySha256?: string;
    gpuKind?: string;
    goldenVersion?: string;
    launchDigest?: string;
    appVerityRoot?: string;
    vrimVersion?: string;
    vrimGitSha?: string;
    vrimLibvrimFfiSha256?: string;
    attestedMtlsVersion?: string;
    attestedMtlsGitSha?: string;
    attestedMtlsLibSha256?: string;
  };
  signatureEvidence: SignatureEvidence;
  trustBundle: EngineTrustBundle;
  githubComponentTrust?: { component: string; source: string; releaseUrl: string }[];
}
