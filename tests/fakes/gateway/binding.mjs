// The engine side of the two REPORT_DATA bindings, written from the protocol description and
// independent of the interface's code: the epoch-evidence digest (SHA-512) and the live
// challenge's REPORT_DATA (SHA-256 and 32 zero bytes). Also used to freeze test vectors.
import { createHash } from "node:crypto";

const sha = (alg, ...parts) => {
  const h = createHash(alg);
  for (const p of parts) h.update(p);
  return h.digest();
};

/** 64 bytes: SHA-512 of the thirteen texts of "velmora-sev-snp-bind-v2" joined with NUL. */
export function epochBindingDigest({ epoch, tlsClientCertSha256 = "", engineBinarySha256 = "", vllmBinarySha256 = "", issuedAt = "", nonce = "" }) {
  const texts = [
    "velmora-sev-snp-bind-v2",
    epoch.engine_id ?? "",
    epoch.epoch_id ?? "",
    epoch.not_before ?? "",
    epoch.not_after ?? "",
    epoch.mlkem_encapsulation_key ?? "",
    epoch.x25519_public ?? "",
    epoch.usage_signing_public ?? "",
    tlsClientCertSha256.toLowerCase(),
    engineBinarySha256.toLowerCase(),
    vllmBinarySha256.toLowerCase(),
    issuedAt,
    nonce,
  ];
  return sha("sha512", Buffer.from(texts.join("\u0000"), "utf8"));
}

const fromB64 = (text) => Buffer.from(text.replace(/-/g, "+").replace(/_/g, "/"), "base64");

function hex32(text) {
  const t = String(text ?? "").trim().toLowerCase();
  if (!/^[0-9a-f]{64}$/.test(t)) throw new Error("invalid_hex32");
  return Buffer.from(t, "hex");
}

/**
 * 64 bytes of a challenge reply's REPORT_DATA: SHA-256 over "velmora-engine-challenge-v1",
 * the nonce, the hashes of engine id, epoch id, window and the three epoch keys, the GPU
 * evidence digest, the policy hash and the measurement; then 32 zero bytes.
 */
export function challengeReportData({ nonce, engine, epoch, gpuEvidenceDigest }) {
  if (nonce.length !== 32) throw new Error("nonce_must_be_32_bytes");
  const m = engine.measurement ?? {};
  let mBytes;
  if (m.kind === "mrenclave" && m.mrenclave) mBytes = Buffer.concat([Buffer.from([1]), hex32(m.mrenclave)]);
  else if (m.launch_digest && m.image_digest)
    mBytes = Buffer.concat([Buffer.from([2]), hex32(m.launch_digest), hex32(m.image_digest)]);
  else throw new Error("invalid_measurement");
  const window = Buffer.concat([Buffer.from(epoch.not_before, "utf8"), Buffer.from([0]), Buffer.from(epoch.not_after, "utf8")]);
  const pre = Buffer.concat([
    Buffer.from("velmora-engine-challenge-v1", "utf8"),
    Buffer.from(nonce),
    sha("sha256", Buffer.from(engine.engine_id, "utf8")),
    sha("sha256", Buffer.from(epoch.epoch_id, "utf8")),
    sha("sha256", window),
    sha("sha256", fromB64(epoch.usage_signing_public)),
    sha("sha256", fromB64(epoch.mlkem_encapsulation_key)),
    sha("sha256", fromB64(epoch.x25519_public)),
    gpuEvidenceDigest ?? Buffer.alloc(32),
    hex32(engine.policy_hash),
    mBytes,
  ]);
  return Buffer.concat([sha("sha256", pre), Buffer.alloc(32)]);
}

/** The launch digest golden manifests list for a MEASUREMENT: SHA-256 of its 96 lower-case hex digits. */
export function launchDigestOfMeasurement(measurement) {
  return createHash("sha256").update(Buffer.from(measurement).toString("hex"), "utf8").digest("hex");
}
