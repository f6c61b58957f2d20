// The epoch-evidence quote of a trust bundle as plain data: its decoding, the attested epoch and
// its usage-signing key (what the trust store reads; the checks are in epochEvidence.ts).
import { decodeBase64Flexible, fromUtf8, isRecord, str } from "./bytes";

export interface AttestedEpoch {
  engine_id?: string;
  epoch_id?: string;
  not_before?: string;
  not_after?: string;
  mlkem_encapsulation_key?: string;
  x25519_public?: string;
  usage_signing_public?: string;
}

export interface EpochEvidenceQuote {
  v: 2;
  kind: "sev-snp";
  report_b64?: string;
  report_data_b64?: string;
  claims?: {
    epoch?: AttestedEpoch;
    tls_client_cert_sha256?: string;
    engine?: { binary_sha256?: string };
    vllm?: { binary_sha256?: string };
    issued_at?: string;
  };
}

/** Minimal shape of a trust bundle as this module reads it. */
export interface EvidenceBundle {
  engine_id?: string;
  epoch_id?: string;
  not_before?: string;
  not_after?: string;
  hybrid?: { kex?: string; mlkem_encapsulation_key?: string; x25519_public?: string };
  identity?: { ed25519_public?: string; identity_signature?: string };
  attestation?: {
    cpu_tee?: { kind?: string; quote?: string; verdict?: string; policy_id?: string; endorsement?: { vcek_der_b64?: string } };
    gpu_tee?: { kind?: string; evidence?: string; verdict?: string };
    engine?: { version?: string; binary_sha256?: string };
    vllm?: { version?: string; binary_sha256?: string };
    [k: string]: unknown;
  };
  gateway_cached_at?: string;
}

/** Base64 JSON text, decoded (undefined when it is not). */
export function decodeJsonText(text: unknown): unknown {
  if (typeof text !== "string") return undefined;
  const bytes = decodeBase64Flexible(text.trim());
  if (!bytes) return undefined;
  try {
    return JSON.parse(fromUtf8(bytes));
  } catch {
    return undefined;
  }
}

/** The quote as an epoch-evidence quote, or null (never throws). */
export function decodeEpochEvidenceQuote(text: unknown): EpochEvidenceQuote | null {
  const j = decodeJsonText(text);
  if (!isRecord(j) || j.v !== 2 || j.kind !== "sev-snp") return null;
  return j as unknown as EpochEvidenceQuote;
}

export function attestedEpochOfBundle(bundle: EvidenceBundle): AttestedEpoch | null {
  const q = decodeEpochEvidenceQuote(bundle.attestation?.cpu_tee?.quote);
  const e = q?.claims?.epoch;
  return isRecord(e) ? (e as AttestedEpoch) : null;
}

/** The epoch's usage-signing key as attested, trimmed, or null. */
export function epochUsageSigningKey(bundle: EvidenceBundle): string | null {
  const k = str(attestedEpochOfBundle(bundle)?.usage_signing_public);
  return k === "" ? null : k;
}

