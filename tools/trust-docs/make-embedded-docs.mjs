// Writes the signed trust documents embedded among the interface files
// (web/public/.well-known/velmora/): golden digests, maintenance windows and the two edge
// manifests, each with its detached Ed25519 signature (128 hex digits and a line feed), signed
// with fresh keys whose private halves are discarded. Prints the public keys to pin:
// VELMORA_QUORVEL_PUBLISHING_KEY (src/CMakeLists.txt) and goldenDigestsKeyHex,
// maintenanceKeyHex (web/src/config/buildConfig.ts). A deployment replaces the documents with
// the maker's signed copies and the keys with the maker's.
//   node tools/trust-docs/make-embedded-docs.mjs
import { createHash, generateKeyPairSync, sign } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web/public/.well-known/velmora");
const key = () => {
  const { privateKey, publicKey } = generateKeyPairSync("ed25519");
  return { privateKey, hex: Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url").toString("hex") };
};
const publishing = key();
const maintenance = key();
const write = (rel, body, k) => {
  const file = path.join(root, rel);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, body);
  if (k) fs.writeFileSync(file.replace(/manifest\.json$/, "manifest.sig").replace(/(?<!manifest)\.json$/, ".json.sig"), sign(null, Buffer.from(body), k.privateKey).toString("hex") + "\n");
};

const golden =
  JSON.stringify(
    {
      schema: "velmora-golden-digests-manifest/v1",
      key_id: "golden-digests-v1",
      published_at: "2026-12-01T00:00:00Z",
      epoch: 67,
      not_after: "2027-12-01T00:00:00Z",
      retired_grace_period_days: 30,
      roles: {
        gateway: { backends: { "sev-snp-cvm": { active: [], retired: [] } } },
        engine: { backends: { "sev-snp-cvm": { active: [], retired: [] } } },
        quorvel: { backends: { "sev-snp-cvm": { active: [], retired: [] } } },
      },
    },
    null,
    2,
  ) + "\n";
write("golden/manifest.json", golden, publishing);
write("golden/golden-digests.json", golden, publishing);
write("golden/gd-epoch67.json", golden, publishing);
const sums = ["manifest.json", "golden-digests.json", "gd-epoch67.json"]
  .map((f) => `${createHash("sha256").update(golden).digest("hex")}  ${f}`)
  .join("\n");
write("golden/SHA256SUMS", sums + "\n");

const maint = JSON.stringify({ schema: "velmora-maintenance-windows/v1", key_id: "maintenance-windows-v1", version: 56, published_at: "2026-12-01T00:00:00Z", windows: [] }) + "\n";
write("maintenance/manifest.json", maint, maintenance);
write("maintenance/maintenance-windows.json", maint, maintenance);

const edge = (region, host) =>
  JSON.stringify(
    {
      schema: "velmora-quorvel-edge-manifest/v1",
      key_id: "quorvel-attestation-v1",
      published_at: "2026-12-01T00:00:00Z",
      epoch: 1,
      not_after: "2027-12-01T00:00:00Z",
      retired_grace_period_days: 30,
      manifest_url: null,
      policy: { max_quote_age_ms: 300000, reject_debug: true, require_session_spki_bind: true, require_runtime_policy_pin: true },
      regions: [{ region, hostnames: [host], active: [], retired: [] }],
      next_key: null,
    },
    null,
    2,
  ) + "\n";
write("quorvel-attestation/global/manifest.json", edge("global", "quorvel.velmora.app"), publishing);
write("quorvel-attestation/lab/manifest.json", edge("lab", "quorvel-lab.velmora.app"), publishing);

process.stdout.write(`publishing ${publishing.hex}\nmaintenance ${maintenance.hex}\n`);
