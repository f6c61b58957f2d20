// Hardware evidence of an engine: the epoch-evidence quote and the binding of the epoch keys
// into REPORT_DATA, the measurement checks, the local SEV-SNP check through the native command,
// the launch digest from MEASUREMENT, the evidence rows and the live engine challenge.
import { bytesEqual, concatBytes, decodeBase64Flexible, encodeBase64Url, fromUtf8, hexOrNull, isRecord, normHex, str, toHex, utf8 } from "./bytes";
import { mergeClientVersionHeaders } from "../account/identity/headers";
import { EngineChallengeError } from "./errors";
import { gatewayApiBase } from "./gatewayUrls";
import { trustPorts } from "./ports";
import { decodeEpochEvidenceQuote, decodeJsonText, type AttestedEpoch, type EpochEvidenceQuote, type EvidenceBundle } from "./epochQuote";

export {
  attestedEpochOfBundle,
  decodeEpochEvidenceQuote,
  epochUsageSigningKey,
  type AttestedEpoch,
  type EpochEvidenceQuote,
  type EvidenceBundle,
} from "./epochQuote";

export const REPORT_DATA_OFFSET = 80;
export const MEASUREMENT_OFFSET = 144;
export const EPOCH_BINDING_LABEL = "velmora-sev-snp-bind-v2";
export const CHALLENGE_LABEL = "velmora-engine-challenge-v1";
const SKEW_MS = 300_000;

export function snpReportFromQuote(text: unknown): Uint8Array | null {
  const q = decodeEpochEvidenceQuote(text);
  if (!q || typeof q.report_b64 !== "string") return null;
  return decodeBase64Flexible(q.report_b64);
}

export function measurementFromSnpReport(report: Uint8Array): Uint8Array | null {
  return report.length >= MEASUREMENT_OFFSET + 48 ? report.slice(MEASUREMENT_OFFSET, MEASUREMENT_OFFSET + 48) : null;
}

async function digest(alg: "SHA-256" | "SHA-512", data: Uint8Array): Promise<Uint8Array> {
  const subtle = trustPorts().subtle();
  if (!subtle) throw new Error("webcrypto_unavailable");
  return new Uint8Array(await subtle.digest(alg, data as BufferSource));
}

/** SHA-256 of the trimmed, lower-case hex text, as 64 lower-case hex digits. */
export async function challengeCanonicalLaunchDigest(hex: string): Promise<string> {
  return toHex(await digest("SHA-256", utf8(hex.trim().toLowerCase())));
}

/** The launch digest golden manifests list for the quote's MEASUREMENT, or null. */
export async function launchDigestFromSnpQuote(text: unknown): Promise<string | null> {
  const report = snpReportFromQuote(text);
  const m = report ? measurementFromSnpReport(report) : null;
  return m ? challengeCanonicalLaunchDigest(toHex(m)) : null;
}

// ---- Epoch-evidence binding ----------------------------------------------------------------------

/** SHA-512 over the thirteen texts of the v2 binding joined with U+0000 (the nonce last). */
export async function epochBindingDigest(epoch: AttestedEpoch, claims: EpochEvidenceQuote["claims"], nonce = ""): Promise<Uint8Array> {
  const t = (v: unknown) => (typeof v === "string" ? v : "");
  const texts = [
    EPOCH_BINDING_LABEL,
    t(epoch.engine_id),
    t(epoch.epoch_id),
    t(epoch.not_before),
    t(epoch.not_after),
    t(epoch.mlkem_encapsulation_key),
    t(epoch.x25519_public),
    t(epoch.usage_signing_public),
    t(claims?.tls_client_cert_sha256).toLowerCase(),
    t(claims?.engine?.binary_sha256).toLowerCase(),
    t(claims?.vllm?.binary_sha256).toLowerCase(),
    t(claims?.issued_at),
    nonce,
  ];
  return digest("SHA-512", utf8(texts.join("\u0000")));
}

export type CheckResult = { ok: true; via?: "epoch_evidence" } | { ok: false; reason: string };

function windowOk(bundle: EvidenceBundle, now: number): boolean {
  const nb = Date.parse(bundle.not_before ?? "");
  const na = Date.parse(bundle.not_after ?? "");
  return Number.isFinite(nb) && Number.isFinite(na) && now >= nb - SKEW_MS && now <= na + SKEW_MS;
}

export async function verifyEpochEvidence(bundle: EvidenceBundle, now: number): Promise<CheckResult> {
  if (!windowOk(bundle, now)) return { ok: false, reason: "epoch_expired" };
  const q = decodeEpochEvidenceQuote(bundle.attestation?.cpu_tee?.quote);
  const epoch = q?.claims?.epoch;
  if (!q || !isRecord(epoch)) return { ok: false, reason: "epoch_evidence_required" };
  if (epoch.engine_id !== bundle.engine_id) return { ok: false, reason: "epoch_evidence_engine_mismatch" };
  if (epoch.epoch_id !== bundle.epoch_id) return { ok: false, reason: "epoch_evidence_epoch_mismatch" };
  if (epoch.not_before !== bundle.not_before || epoch.not_after !== bundle.not_after) return { ok: false, reason: "epoch_evidence_window_mismatch" };
  const mlkem = bundle.hybrid?.mlkem_encapsulation_key;
  if (typeof mlkem !== "string" || mlkem === "" || epoch.mlkem_encapsulation_key !== mlkem) return { ok: false, reason: "epoch_evidence_mlkem_mismatch" };
  const x = bundle.hybrid?.x25519_public;
  if (typeof x !== "string" || x === "" || epoch.x25519_public !== x) return { ok: false, reason: "epoch_evidence_x25519_mismatch" };
  if (str(epoch.usage_signing_public) === "") return { ok: false, reason: "epoch_evidence_usage_key_missing" };
  const expected = await epochBindingDigest(epoch as AttestedEpoch, q.claims);
  const rd = typeof q.report_data_b64 === "string" ? decodeBase64Flexible(q.report_data_b64) : null;
  if (!rd || !bytesEqual(rd, expected)) return { ok: false, reason: "epoch_evidence_report_data_mismatch" };
  const report = typeof q.report_b64 === "string" ? decodeBase64Flexible(q.report_b64) : null;
  if (!report || report.length < REPORT_DATA_OFFSET + 64) return { ok: false, reason: "epoch_evidence_report_unreadable" };
  if (!bytesEqual(report.subarray(REPORT_DATA_OFFSET, REPORT_DATA_OFFSET + 64), expected)) return { ok: false, reason: "epoch_evidence_report_data_mismatch" };
  return { ok: true, via: "epoch_evidence" };
}

// ---- Measurement checks ------------------------------------------------------------------------

export interface EnginePolicyInput {
  policyId?: string;
  allowedEngineBinarySha256: Set<string>;
  allowedVllmBinarySha256?: Set<string>;
  allowedGatewayBinarySha256?: Set<string>;
  maxQuoteAgeMs: number;
}

export interface GpuEvidenceEnvelope {
  v: 1;
  kind: "nv-cc";
  collected_at: string;
  source?: string;
  not_applicable?: boolean;
  cc_mode?: { enabled?: boolean };
  measurements?: { driver_version?: string; vbios_version?: string; architecture?: string };
}

export function decodeGpuEvidenceEnvelope(text: unknown): GpuEvidenceEnvelope | null {
  const j = decodeJsonText(text);
  if (!isRecord(j) || j.v !== 1 || j.kind !== "nv-cc" || str(j.collected_at) === "") return null;
  return j as unknown as GpuEvidenceEnvelope;
}

export function checkAttestationMeasurements(
  attestation: EvidenceBundle["attestation"],
  policy: EnginePolicyInput,
  expect: { engineBinarySha256: string; quoteIssuedAt?: string },
  now: number,
  options: { skipGpuVerification?: boolean } = {},
): CheckResult {
  const expected = normHex(expect.engineBinarySha256);
  if (normHex(attestation?.engine?.binary_sha256) !== expected) return { ok: false, reason: "engine_hash_bundle_mismatch" };
  if (!policy.allowedEngineBinarySha256.has(expected)) return { ok: false, reason: "engine_hash_not_allowed" };
  const issued = str(expect.quoteIssuedAt);
  if (issued !== "") {
    const t = Date.parse(issued);
    if (!Number.isFinite(t)) return { ok: false, reason: "quote_stale" };
    if (t - now > 60_000) return { ok: false, reason: "quote_from_future" };
    if (now - t > policy.maxQuoteAgeMs) return { ok: false, reason: "quote_stale" };
  }
  if (attestation?.cpu_tee?.verdict !== "pass" || attestation?.gpu_tee?.verdict !== "pass") return { ok: false, reason: "verdict_not_pass" };
  if (!options.skipGpuVerification) {
    const evidence = str(attestation?.gpu_tee?.evidence);
    const env = evidence === "" ? null : decodeGpuEvidenceEnvelope(evidence);
    if (!env || env.source === "mock") return { ok: false, reason: "invalid_gpu_evidence" };
    if (env.not_applicable !== true && env.cc_mode?.enabled !== true) return { ok: false, reason: "gpu_cc_mode_off" };
  }
  return { ok: true };
}

// ---- Local SEV-SNP check -----------------------------------------------------------------------

export type LocalSnpResult =
  | { status: "verified"; productName: string; launchMeasurementHex: string; reportDataHex: string; chipIdHex: string; policyDebug: boolean; guestSvn: number }
  | { status: "failed"; error: string }
  | { status: "unavailable"; reason: string };

export const vcekOf = (tee: { endorsement?: { vcek_der_b64?: string } } | undefined): string | null => {
  const v = str(tee?.endorsement?.vcek_der_b64);
  return v === "" ? null : v;
};

export async function verifySnpQuoteLocally(args: { quoteB64: string; vcekDerB64: string; rejectDebug?: boolean }): Promise<LocalSnpResult> {
  if (str(args.quoteB64) === "" || str(args.vcekDerB64) === "") return { status: "unavailable", reason: "missing_quote_or_vcek" };
  try {
    const r = (await trustPorts().invoke("desktop_verify_snp_with_collateral", {
      quoteB64: args.quoteB64,
      vcekDerB64: args.vcekDerB64,
      rejectDebug: args.rejectDebug ?? true,
    })) as Record<string, unknown>;
    if (r && r.ok === true) {
      return {
        status: "verified",
        productName: String(r.productName ?? ""),
        launchMeasurementHex: String(r.launchMeasurementHex ?? ""),
        reportDataHex: String(r.reportDataHex ?? ""),
        chipIdHex: String(r.chipIdHex ?? ""),
        policyDebug: r.policyDebug === true,
        guestSvn: typeof r.guestSvn === "number" ? r.guestSvn : 0,
      };
    }
    return { status: "failed", error: str(r?.error) || "snp_collateral_verify_failed" };
  } catch (e) {
    return { status: "failed", error: e instanceof Error ? e.message : String(e) };
  }
}

/**
 * The report as this interface reads it must be the report the native check verified: its
 * REPORT_DATA and MEASUREMENT equal the values the native side returns, or the check fails
 * ("local_snp_report_mismatch"). Null when they agree.
 */
export function localReportDisagreement(quote: unknown, verified: Extract<LocalSnpResult, { status: "verified" }>): string | null {
  const j = decodeJsonText(quote);
  const report =
    isRecord(j) && typeof j.report_b64 === "string" ? decodeBase64Flexible(j.report_b64) : typeof quote === "string" ? decodeBase64Flexible(quote.trim()) : null;
  if (!report || report.length < MEASUREMENT_OFFSET + 48) return "local_snp_report_mismatch";
  const rd = toHex(report.subarray(REPORT_DATA_OFFSET, REPORT_DATA_OFFSET + 64));
  const m = toHex(report.subarray(MEASUREMENT_OFFSET, MEASUREMENT_OFFSET + 48));
  if (rd !== normHex(verified.reportDataHex) || m !== normHex(verified.launchMeasurementHex)) return "local_snp_report_mismatch";
  return null;
}

// ---- Evidence rows -------------------------------------------------------------------------------

export interface EvidenceRow {
  signer: string;
  status: string;
  algorithm: string;
  detail: string;
}

export interface SignatureEvidence {
  mode: "production";
  cpuKind?: string;
  gpuKind?: string;
  cpuPolicyId?: string;
  quoteIssuedAt?: string;
  signatures: EvidenceRow[];
}

export function buildSignatureEvidence(bundle: EvidenceBundle, productName: string): SignatureEvidence {
  const a = bundle.attestation;
  const env = decodeGpuEvidenceEnvelope(str(a?.gpu_tee?.evidence));
  let gpu: EvidenceRow;
  if (env?.not_applicable === true) {
    gpu = {
      signer: "nvidia",
      status: "verified",
      algorithm: "NVIDIA Confidential Compute — not applicable",
      detail: "No GPU in this role (CPU-only gateway platform attestation).",
    };
  } else {
    const parts = ["CC mode ON"];
    const m = env?.measurements;
    if (str(m?.driver_version)) parts.push(`driver ${str(m?.driver_version)}`);
    if (str(m?.vbios_version)) parts.push(`VBIOS ${str(m?.vbios_version)}`);
    if (str(m?.architecture)) parts.push(str(m?.architecture));
    if (env?.source === "nvattest") parts.push("nvattest + RIM verified on gateway");
    gpu = {
      signer: "nvidia",
      status: "pending_production",
      algorithm: "NVIDIA Confidential Compute (nvattest)",
      detail: `${parts.join(" · ")} · gateway-asserted (local GPU verify pending).`,
    };
  }
  return {
    mode: "production",
    cpuKind: a?.cpu_tee?.kind,
    gpuKind: a?.gpu_tee?.kind,
    cpuPolicyId: a?.cpu_tee?.policy_id,
    quoteIssuedAt: bundle.gateway_cached_at,
    signatures: [
      {
        signer: "amd",
        status: "verified",
        algorithm: "SEV-SNP report — AMD ARK/ASK/VCEK chain (local)",
        detail: `Local AMD ARK/ASK/VCEK chain verify (${productName}) — client-supplied collateral; no gateway verdict.`,
      },
      gpu,
      {
        signer: "engine",
        status: "verified",
        algorithm: "SEV-SNP REPORT_DATA — velmora-sev-snp-bind-v2",
        detail: "This epoch's keys are bound into the attestation report fields the client parsed (quote crypto still pending — RB-02).",
      },
    ],
  };
}

// ---- Live challenge ------------------------------------------------------------------------------

export interface EngineChallengeResponse {
  challenge_nonce_b64: string;
  schema_version: number;
  report_data_version: number;
  epoch: { epoch_id: string; not_before: string; not_after: string; usage_signing_public: string; mlkem_encapsulation_key: string; x25519_public: string };
  engine: { engine_id: string; policy_hash: string; measurement: { kind?: string; mrenclave?: string; launch_digest?: string; image_digest?: string } };
  gpu?: { evidence_b64?: string; evidence_sha256?: string; collected_at?: string };
  cpu: { quote_b64: string; endorsement?: { vcek_der_b64?: string } };
}

function hex32(text: unknown): Uint8Array {
  const b = hexOrNull(normHex(text));
  if (!b || b.length !== 32) throw new Error("invalid_hex32");
  return b;
}

/** The 64-byte REPORT_DATA a challenge reply must carry: SHA-256 of the preimage, then 32 zero bytes. */
export async function challengeReportData(args: {
  nonce: Uint8Array;
  engine: EngineChallengeResponse["engine"];
  epoch: EngineChallengeResponse["epoch"];
  gpuEvidenceDigest: Uint8Array;
}): Promise<Uint8Array> {
  if (args.nonce.length !== 32) throw new Error("nonce_must_be_32_bytes");
  const m = args.engine.measurement ?? {};
  let mBytes: Uint8Array;
  if (m.kind === "mrenclave" && m.mrenclave) mBytes = concatBytes(new Uint8Array([1]), hex32(m.mrenclave));
  else if (m.launch_digest && m.image_digest) mBytes = concatBytes(new Uint8Array([2]), hex32(m.launch_digest), hex32(m.image_digest));
  else throw new Error("invalid_measurement");
  const policy = hex32(args.engine.policy_hash);
  const h = (b: Uint8Array) => digest("SHA-256", b);
  const b64 = (t: string) => decodeBase64Flexible(t) ?? new Uint8Array();
  const window = concatBytes(utf8(args.epoch.not_before), new Uint8Array([0]), utf8(args.epoch.not_after));
  const pre = concatBytes(
    utf8(CHALLENGE_LABEL),
    args.nonce,
    await h(utf8(args.engine.engine_id)),
    await h(utf8(args.epoch.epoch_id)),
    await h(window),
    await h(b64(args.epoch.usage_signing_public)),
    await h(b64(args.epoch.mlkem_encapsulation_key)),
    await h(b64(args.epoch.x25519_public)),
    args.gpuEvidenceDigest,
    policy,
    mBytes,
  );
  return concatBytes(await h(pre), new Uint8Array(32));
}

export async function runEngineChallenge(args: { gatewayBaseUrl?: string; engineId: string; epochId?: string; requireLocalQuote: boolean }): Promise<EngineChallengeResponse> {
  const ports = trustPorts();
  const nonce = ports.randomBytes(32);
  if (!nonce) throw new Error("webcrypto_unavailable");
  const nonceText = encodeBase64Url(nonce);
  const url = `${gatewayApiBase(args.gatewayBaseUrl)}/vrim/engines/${encodeURIComponent(args.engineId)}/challenge`;
  const headers: Record<string, string> = mergeClientVersionHeaders({ Accept: "application/json", "Content-Type": "application/json" });
  const bearer = await ports.accessToken();
  if (bearer) headers.Authorization = `Bearer ${bearer}`;
  const body: Record<string, string> = { nonce_b64: nonceText };
  if (args.epochId) body.epoch_id = args.epochId;
  const res = await ports.fetch(url, { method: "POST", credentials: "include", headers, body: JSON.stringify(body) });
  const text = await res.text();
  if (res.status < 200 || res.status > 299) throw new EngineChallengeError("challenge_http_failed", `challenge HTTP ${res.status}: ${text.slice(0, 200)}`);
  const r = JSON.parse(text) as EngineChallengeResponse;
  if (r.challenge_nonce_b64 !== nonceText) throw new EngineChallengeError("challenge_nonce_mismatch");
  if (r.schema_version !== 1 || r.report_data_version !== 1) throw new EngineChallengeError("unsupported_challenge_schema");
  if (args.epochId && r.epoch?.epoch_id !== args.epochId) throw new EngineChallengeError("epoch_mismatch");
  let g: Uint8Array = new Uint8Array(32);
  if (r.gpu?.evidence_b64) {
    g = await digest("SHA-256", decodeBase64Flexible(r.gpu.evidence_b64) ?? new Uint8Array());
    const claimed = normHex(r.gpu.evidence_sha256);
    if (claimed !== "" && claimed !== toHex(g)) throw new EngineChallengeError("gpu_evidence_hash_mismatch");
  }
  const expected = await challengeReportData({ nonce, engine: r.engine, epoch: r.epoch, gpuEvidenceDigest: g });
  const q = decodeJsonText(r.cpu?.quote_b64);
  const wrapperRd = isRecord(q) && typeof q.report_data_b64 === "string" ? decodeBase64Flexible(q.report_data_b64) : null;
  const report = isRecord(q) && typeof q.report_b64 === "string" ? decodeBase64Flexible(q.report_b64) : null;
  if (
    !wrapperRd ||
    !bytesEqual(wrapperRd, expected) ||
    !report ||
    report.length < REPORT_DATA_OFFSET + 64 ||
    !bytesEqual(report.subarray(REPORT_DATA_OFFSET, REPORT_DATA_OFFSET + 64), expected)
  ) {
    throw new EngineChallengeError("report_data_mismatch");
  }
  const vcek = vcekOf(r.cpu);
  if (vcek) {
    const local = await verifySnpQuoteLocally({ quoteB64: r.cpu.quote_b64, vcekDerB64: vcek });
    if (local.status === "failed") throw new EngineChallengeError("local_snp_verify_failed", local.error);
    if (local.status === "unavailable" && args.requireLocalQuote) throw new EngineChallengeError("local_snp_verify_unavailable", local.reason);
    if (local.status === "verified") {
      const mismatch = localReportDisagreement(r.cpu.quote_b64, local);
      if (mismatch) throw new EngineChallengeError("local_snp_verify_failed", mismatch);
    }
  } else if (args.requireLocalQuote) {
    throw new EngineChallengeError("endorsement_missing");
  }
  const collected = r.gpu?.collected_at ? Date.parse(r.gpu.collected_at) : NaN;
  if (Number.isFinite(collected) && ports.now() - collected > 86_400_000) throw new EngineChallengeError("gpu_evidence_stale");
  return r;
}
