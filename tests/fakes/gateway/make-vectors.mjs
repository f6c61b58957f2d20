// Writes frozen test vectors of both REPORT_DATA bindings from the engine-side code of the fake
// world (binding.mjs), for the interface's tests:
//   node tests/fakes/gateway/make-vectors.mjs > web/src/trust/testdata/report-data-vectors.json
import { createHash } from "node:crypto";
import { challengeReportData, epochBindingDigest } from "./binding.mjs";

const b64u = (b) => Buffer.from(b).toString("base64url");
const bytes = (label, n) => {
  const out = Buffer.alloc(n);
  let h = Buffer.alloc(0);
  for (let i = 0; i < n; i += 32) {
    h = createHash("sha256").update(`${label}:${i}`).digest();
    h.copy(out, i);
  }
  return out;
};

const epoch = {
  engine_id: "velmora-engine-a",
  epoch_id: "velmora-engine-a-epoch-7",
  not_before: "2026-12-17T23:00:00.000Z",
  not_after: "2026-12-18T23:00:00Z",
  mlkem_encapsulation_key: b64u(bytes("mlkem", 1184)),
  x25519_public: b64u(bytes("x25519", 32)),
  usage_signing_public: b64u(bytes("usage", 32)),
};
const hash = (s) => createHash("sha256").update(s).digest("hex");
const epochCases = [
  { name: "all claims, upper-case hex", claims: { tls_client_cert_sha256: hash("tls").toUpperCase(), engine: { binary_sha256: hash("engine").toUpperCase() }, vllm: { binary_sha256: hash("vllm") }, issued_at: "2026-12-18T00:00:00Z" } },
  { name: "empty tls claim", claims: { tls_client_cert_sha256: "", engine: { binary_sha256: hash("engine") }, vllm: { binary_sha256: hash("vllm") }, issued_at: "2026-12-18T00:00:00Z" } },
  { name: "no claims but the epoch", claims: {} },
];
const challengeCases = [
  {
    name: "launch digest, gpu evidence",
    nonce: bytes("nonce-1", 32),
    engine: { engine_id: "velmora-engine-a", policy_hash: hash("policy").toUpperCase(), measurement: { launch_digest: hash("ld"), image_digest: hash("img") } },
    gpuEvidenceDigest: createHash("sha256").update("gpu").digest(),
  },
  {
    name: "mrenclave, no gpu evidence",
    nonce: bytes("nonce-2", 32),
    engine: { engine_id: "velmora-engine-b", policy_hash: hash("policy2"), measurement: { kind: "mrenclave", mrenclave: hash("mre") } },
    gpuEvidenceDigest: Buffer.alloc(32),
  },
];
const ch = { epoch_id: epoch.epoch_id, not_before: epoch.not_before, not_after: epoch.not_after, usage_signing_public: epoch.usage_signing_public, mlkem_encapsulation_key: epoch.mlkem_encapsulation_key, x25519_public: epoch.x25519_public };

const out = {
  epochBinding: epochCases.map((c) => ({
    name: c.name,
    epoch,
    claims: c.claims,
    digestHex: epochBindingDigest({
      epoch,
      tlsClientCertSha256: c.claims.tls_client_cert_sha256 ?? "",
      engineBinarySha256: c.claims.engine?.binary_sha256 ?? "",
      vllmBinarySha256: c.claims.vllm?.binary_sha256 ?? "",
      issuedAt: c.claims.issued_at ?? "",
    }).toString("hex"),
  })),
  challenge: challengeCases.map((c) => ({
    name: c.name,
    nonceHex: c.nonce.toString("hex"),
    engine: c.engine,
    epoch: ch,
    gpuEvidenceDigestHex: c.gpuEvidenceDigest.toString("hex"),
    reportDataHex: challengeReportData({ nonce: c.nonce, engine: c.engine, epoch: ch, gpuEvidenceDigest: c.gpuEvidenceDigest }).toString("hex"),
  })),
};
process.stdout.write(JSON.stringify(out, null, 2) + "\n");
