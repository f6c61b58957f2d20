// Trust endpoints of the fake world: the gateway's platform attestation, the signed
// platform-binaries manifest, the engine list, engine trust bundles and live challenges; the
// website's and GitHub's signed golden digests and maintenance windows; GitHub release pages
// of the engine. SEV-SNP reports are real-format reports signed by a test AMD chain
// (snp-fake-signer); documents are signed with test Ed25519 keys made for each run.
//
// Commands (each "trust.<verb>" with one JSON object):
//   trust.set {knob: value, ...}   change knobs (below) and publish again
//   trust.publish                  rebuild every document from the knobs
//   trust.rotate-epoch {engine}    give an engine a new epoch (new keys)
//   trust.facts                    the public facts (also on the "ready" line as facts.trust)
import { spawn } from "node:child_process";
import { createHash, generateKeyPairSync, randomBytes, sign } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

import { reply } from "../server.mjs";
import { challengeReportData, epochBindingDigest, launchDigestOfMeasurement } from "../binding.mjs";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../..");

const sha256hex = (data) => createHash("sha256").update(data).digest("hex");
const b64u = (bytes) => Buffer.from(bytes).toString("base64url");
const iso = (ms) => new Date(ms).toISOString();

class Ed25519Key {
  constructor() {
    const { privateKey, publicKey } = generateKeyPairSync("ed25519");
    this.privateKey = privateKey;
    this.publicRaw = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  }
  get publicHex() {
    return this.publicRaw.toString("hex");
  }
  /** 128 hex digits and a line feed, as published signature files are. */
  signText(doc) {
    return sign(null, Buffer.from(doc), this.privateKey).toString("hex") + "\n";
  }
}

// The SEV-SNP signer process: one request line, one answer line, in order.
class SnpSigner {
  constructor(binary) {
    this.proc = spawn(binary, [], { stdio: ["pipe", "pipe", "inherit"] });
    this.lines = readline.createInterface({ input: this.proc.stdout })[Symbol.asyncIterator]();
    this.queue = Promise.resolve();
  }
  async start() {
    const first = (await this.lines.next()).value ?? "";
    if (!first.startsWith("ready ")) throw new Error(`snp-fake-signer did not start: ${first}`);
    const facts = JSON.parse(first.slice(6));
    this.amdRoots = facts.amd_roots;
    this.vcekDerB64 = facts.vcek_der_b64;
  }
  /** A signed report with the given REPORT_DATA (64 bytes) and MEASUREMENT (48 bytes). */
  report(reportData, measurement, debug = false) {
    const run = async () => {
      this.proc.stdin.write(
        JSON.stringify({ report_data_hex: Buffer.from(reportData).toString("hex"), measurement_hex: Buffer.from(measurement).toString("hex"), debug }) + "\n",
      );
      const out = JSON.parse((await this.lines.next()).value);
      if (out.error) throw new Error(out.error);
      return Buffer.from(out.report_b64, "base64");
    };
    const p = this.queue.then(run);
    this.queue = p.catch(() => undefined);
    return p;
  }
  close() {
    this.proc.stdin.end();
  }
}

function findSigner(options) {
  const candidates = [options.snpSigner, process.env.VELMORA_SNP_SIGNER, path.join(repoRoot, "build/test/tests/snp-fake-signer")];
  for (const c of candidates) if (c && fs.existsSync(c)) return c;
  throw new Error("snp-fake-signer not found: build it (cmake --build --preset test --target snp-fake-signer) or pass snpSigner");
}

const measurementFor = (label) => createHash("sha384").update(`velmora-fake-measurement:${label}`).digest();

async function loadNoble() {
  const nm = path.join(repoRoot, "web/node_modules/");
  const load = (p) => import(new URL(p, `file://${nm}`).href);
  const { ml_kem768 } = await load("@noble/post-quantum/ml-kem.js");
  const { ed25519, x25519 } = await load("@noble/curves/ed25519.js");
  return { ml_kem768, ed25519, x25519 };
}

export async function setup(world, state) {
  const options = world.options;
  const noble = await loadNoble();
  const signer = new SnpSigner(findSigner(options));
  await signer.start();
  world.onClose(() => signer.close());

  const now = () => (typeof options.nowMs === "function" ? options.nowMs() : Date.now());
  const owner = "velmora-test";

  // Keys of the signed documents.
  state.keys = { platformBinaries: new Ed25519Key(), golden: new Ed25519Key(), maintenance: new Ed25519Key() };

  // ---- Knobs ------------------------------------------------------------------------------------
  state.knobs = {
    platformEpoch: 84,
    goldenEpoch: 124,
    maintenanceVersion: 57,
    maintenanceWindows: [],
    /** Flip one byte of a served document after signing: "platform", "golden", "maintenance" or null. */
    flipByte: null,
    /** The platform manifest's signature file answers 404. */
    platformSigMissing: false,
    /** Serve the golden digests from the website only (GitHub answers 404). */
    githubGoldenDown: false,
    /** The gateway's running binary is not in the platform manifest. */
    gatewayUnpublished: false,
    /** The golden digests omit the engine's launch digest (a pin miss) until this many loads have been served. */
    goldenEngineMissFor: 0,
    /** REPORT_DATA of the engine's epoch evidence is wrong (one byte flipped in the report). */
    bundleReportDataMismatch: false,
    /** The challenge reply's report binds other data than the nonce asks. */
    challengeReportDataMismatch: false,
    /** The gateway echoes another nonce. */
    platformNonceMismatch: false,
    maxEvidenceAgeMs: null,
    /** Replaces the manifest address the platform attestation names. */
    publishedManifestUrl: null,
    /** Fields laid over each engine release of the platform manifest (e.g. its library release pages). */
    engineReleaseExtra: null,
    /** The CPU kind the gateway's own attestation names. */
    gatewayCpuKind: "sev-snp",
    /** Fields laid over the gateway's row of the golden digests (e.g. a blank app_verity_root). */
    gatewayGoldenExtra: null,
    /** The golden digests' signature files answer 404 on the website and on GitHub. */
    goldenSigMissing: false,
    /** The website answers 404 for the golden digests (with githubGoldenDown, no copy is served). */
    websiteGoldenDown: false,
  };

  // ---- The gateway and the engines --------------------------------------------------------------
  state.gateway = {
    id: "gw-test-1",
    version: "2.3.1",
    binarySha256: sha256hex("velmora-fake-gateway-2.3.1"),
    measurement: measurementFor("gateway-2.3.1"),
    policyId: "velmora-cpu-tee-v1",
    goldenVersion: "gateway-golden-12",
  };
  state.engines = [];

  const makeEpoch = (engine, serial) => {
    const mlkem = noble.ml_kem768.keygen();
    const xSecret = noble.x25519.utils.randomSecretKey();
    const usageSecret = noble.ed25519.utils.randomSecretKey();
    const t = now();
    return {
      epoch_id: `${engine.engine_id}-epoch-${serial}`,
      not_before: iso(t - 3_600_000),
      not_after: iso(t + 23 * 3_600_000),
      mlkem_encapsulation_key: b64u(mlkem.publicKey),
      x25519_public: b64u(noble.x25519.getPublicKey(xSecret)),
      usage_signing_public: b64u(noble.ed25519.getPublicKey(usageSecret)),
      secret: { mlkemDecapsulationKey: mlkem.secretKey, x25519Secret: xSecret, usageSigningSecret: usageSecret },
    };
  };

  const addEngine = (engineId, models) => {
    const identitySecret = noble.ed25519.utils.randomSecretKey();
    const engine = {
      engine_id: engineId,
      models,
      healthy: true,
      /** null, "no_epoch", "not_found", "unhealthy" */
      trustError: null,
      version: "1.4.2",
      binarySha256: sha256hex(`velmora-fake-engine-${engineId}-1.4.2`),
      vllm: { version: "0.9.1", binary_sha256: sha256hex("velmora-fake-vllm-0.9.1") },
      vrim: { version: "0.7.0", git_sha: "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678", libvrim_ffi_sha256: sha256hex("velmora-fake-libvrim-0.7.0") },
      measurement: measurementFor(`engine-${engineId}`),
      goldenVersion: "engine-golden-31",
      policyHash: sha256hex("velmora-fake-engine-policy"),
      imageDigest: sha256hex(`velmora-fake-image-${engineId}`),
      identity: { secret: identitySecret, public: b64u(noble.ed25519.getPublicKey(identitySecret)) },
      serial: 1,
      cpuKind: "sev-snp",
    };
    engine.epoch = makeEpoch(engine, engine.serial);
    state.engines.push(engine);
    return engine;
  };
  addEngine("velmora-engine-a", ["velmora/chat-large"]);

  const engineById = (id) => state.engines.find((e) => e.engine_id === id);

  // ---- Documents --------------------------------------------------------------------------------
  state.docs = {};
  // Requests of the golden manifest and of its signature, counted apart so that a document and
  // its signature always match.
  let goldenLoads = 0;
  let goldenSigLoads = 0;

  const engineReleaseUrl = (e) => `${world.urls.github}/${owner}/velmora-engine/releases/tag/v${e.version}`;

  function goldenManifest(includeEngine) {
    const gw = state.gateway;
    const rowsEngine = includeEngine
      ? state.engines.map((e) => ({
          golden_version: e.goldenVersion,
          launch_digest: launchDigestOfMeasurement(e.measurement),
          code_hash: e.binarySha256,
          app_build_version: e.version,
          app_verity_root: sha256hex(`verity-${e.engine_id}`),
        }))
      : [];
    return JSON.stringify(
      {
        schema: "velmora-golden-digests-manifest/v1",
        key_id: "golden-digests-v1",
        published_at: iso(now() - 86_400_000),
        epoch: state.knobs.goldenEpoch,
        not_after: iso(now() + 90 * 86_400_000),
        retired_grace_period_days: 30,
        roles: {
          gateway: {
            backends: {
              "sev-snp-cvm": {
                active: [
                  {
                    golden_version: gw.goldenVersion,
                    launch_digest: launchDigestOfMeasurement(gw.measurement),
                    code_hash: gw.binarySha256,
                    app_build_version: gw.version,
                    app_verity_root: sha256hex("verity-gateway"),
                    ...(state.knobs.gatewayGoldenExtra ?? {}),
                  },
                ],
                retired: [],
              },
            },
          },
          engine: { backends: { "sev-snp-cvm": { active: rowsEngine, retired: [] } } },
        },
      },
      null,
      2,
    ) + "\n";
  }

  function platformManifest() {
    const gw = state.gateway;
    const doc = {
      schema: "velmora-platform-binaries/v1",
      keyId: "platform-binaries-v1",
      epoch: state.knobs.platformEpoch,
      publishedAt: iso(now() - 86_400_000),
      retiredGracePeriodDays: 30,
      repository: `${world.urls.github}/${owner}/velmora-platform`,
      manifestUrl: `${world.urls.gateway}/v1/platform/binaries/manifest`,
      components: {
        gateway: {
          active: state.knobs.gatewayUnpublished
            ? []
            : [
                {
                  version: gw.version,
                  binarySha256: gw.binarySha256,
                  releaseUrl: `${world.urls.github}/${owner}/velmora-gateway/releases/tag/v${gw.version}`,
                  attestationPolicyId: gw.policyId,
                  goldenVersions: [gw.goldenVersion],
                },
              ],
          retired: [],
        },
        engine: {
          active: state.engines.map((e) => ({
            version: e.version,
            binarySha256: e.binarySha256,
            releaseUrl: engineReleaseUrl(e),
            attestationPolicyId: "velmora-cpu-tee-v1",
            goldenVersion: e.goldenVersion,
            vllmBinarySha256: e.vllm.binary_sha256,
            vllmVersion: e.vllm.version,
            vrimVersion: e.vrim.version,
            vrimGitSha: e.vrim.git_sha,
            ...(state.knobs.engineReleaseExtra ?? {}),
          })),
          retired: [],
        },
      },
    };
    if (state.knobs.maxEvidenceAgeMs !== null) doc.maxEvidenceAgeMs = state.knobs.maxEvidenceAgeMs;
    return JSON.stringify(doc, null, 2) + "\n";
  }

  function maintenanceManifest() {
    return JSON.stringify(
      {
        schema: "velmora-maintenance-windows/v1",
        key_id: "maintenance-windows-v1",
        version: state.knobs.maintenanceVersion,
        published_at: iso(now()),
        windows: state.knobs.maintenanceWindows,
      },
      null,
      2,
    ) + "\n";
  }

  const flip = (kind, text) => {
    if (state.knobs.flipByte !== kind) return text;
    const b = Buffer.from(text);
    const i = b.indexOf(Buffer.from('"epoch"')) + 1 || b.length >> 1;
    b[i] ^= 0x01;
    return b.toString("latin1");
  };

  function publish() {
    const platform = platformManifest();
    const goldenFull = goldenManifest(true);
    const goldenMiss = goldenManifest(false);
    const maint = maintenanceManifest();
    state.docs = {
      platform: { body: flip("platform", platform), sig: state.keys.platformBinaries.signText(platform) },
      golden: { body: flip("golden", goldenFull), sig: state.keys.golden.signText(goldenFull) },
      goldenMiss: { body: goldenMiss, sig: state.keys.golden.signText(goldenMiss) },
      maintenance: { body: flip("maintenance", maint), sig: state.keys.maintenance.signText(maint) },
    };
  }
  const goldenDoc = (count) => (count < state.knobs.goldenEngineMissFor ? state.docs.goldenMiss : state.docs.golden);

  // ---- Evidence ---------------------------------------------------------------------------------
  const gpuEnvelope = (notApplicable) =>
    b64u(
      Buffer.from(
        JSON.stringify({
          v: 1,
          kind: "nv-cc",
          collected_at: iso(now() - 60_000),
          source: "nvattest",
          not_applicable: notApplicable,
          cc_mode: { enabled: !notApplicable },
          measurements: notApplicable ? {} : { driver_version: "570.86", vbios_version: "96.00.9F.00.04", architecture: "HOPPER" },
        }),
      ),
    );

  const wrapQuote = (report, reportData, claims) =>
    b64u(
      Buffer.from(
        JSON.stringify({ v: 2, kind: "sev-snp", report_b64: b64u(report), report_data_b64: b64u(reportData), ...(claims ? { claims } : {}) }),
      ),
    );

  // The public part of an engine's epoch (its secret keys stay in the state).
  const publicEpoch = (ep) => ({
    epoch_id: ep.epoch_id,
    not_before: ep.not_before,
    not_after: ep.not_after,
    mlkem_encapsulation_key: ep.mlkem_encapsulation_key,
    x25519_public: ep.x25519_public,
    usage_signing_public: ep.usage_signing_public,
  });

  async function engineBundle(engine) {
    const issuedAt = iso(now() - 30_000);
    const ep = engine.epoch;
    const attested = { engine_id: engine.engine_id, ...publicEpoch(ep) };
    const claims = {
      epoch: attested,
      tls_client_cert_sha256: sha256hex("velmora-fake-gateway-client-cert"),
      engine: { binary_sha256: engine.binarySha256 },
      vllm: { binary_sha256: engine.vllm.binary_sha256 },
      issued_at: issuedAt,
    };
    const digest = epochBindingDigest({
      epoch: attested,
      tlsClientCertSha256: claims.tls_client_cert_sha256,
      engineBinarySha256: claims.engine.binary_sha256,
      vllmBinarySha256: claims.vllm.binary_sha256,
      issuedAt,
    });
    const inReport = Buffer.from(digest);
    if (state.knobs.bundleReportDataMismatch) inReport[0] ^= 0xff;
    const report = await signer.report(inReport, engine.measurement);
    return {
      engine_id: engine.engine_id,
      epoch_id: ep.epoch_id,
      not_before: ep.not_before,
      not_after: ep.not_after,
      hybrid: { kex: "mlkem768x25519-v1", mlkem_encapsulation_key: ep.mlkem_encapsulation_key, x25519_public: ep.x25519_public },
      identity: { ed25519_public: engine.identity.public, identity_signature: b64u(randomBytes(64)) },
      attestation: {
        cpu_tee: {
          kind: engine.cpuKind,
          quote: wrapQuote(report, digest, claims),
          verdict: "pass",
          policy_id: "velmora-cpu-tee-v1",
          endorsement: { vcek_der_b64: signer.vcekDerB64 },
        },
        gpu_tee: { kind: "nvidia-h100", evidence: gpuEnvelope(false), verdict: "pass" },
        engine: { version: engine.version, binary_sha256: engine.binarySha256 },
        vllm: engine.vllm,
        vrim: engine.vrim,
      },
      gateway_cached_at: issuedAt,
    };
  }

  // ---- Gateway routes ---------------------------------------------------------------------------
  const gw = world.gateway;

  gw.add("POST", "/v1/platform/attestation", async (req) => {
    let nonce = "";
    try {
      nonce = String(req.json().nonce ?? "");
    } catch {
      return reply.error(400, "bad_request");
    }
    // The nonce goes into REPORT_DATA (SHA-512 of its text); the client can only check the echo.
    const reportData = createHash("sha512").update(`velmora-platform-attestation:${nonce}`).digest();
    const report = await signer.report(reportData, state.gateway.measurement);
    return reply.json({
      challenge_nonce: state.knobs.platformNonceMismatch ? "00".repeat(16) : nonce,
      gateway_id: state.gateway.id,
      issued_at: iso(now() - 5_000),
      policy_id: state.gateway.policyId,
      published_manifest_url: state.knobs.publishedManifestUrl ?? `${world.urls.gateway}/v1/platform/binaries/manifest`,
      build: { version: state.gateway.version, binary_sha256: state.gateway.binarySha256 },
      identity: { ed25519_public: b64u(state.keys.platformBinaries.publicRaw) },
      attestation: {
        cpu_tee: {
          kind: state.knobs.gatewayCpuKind,
          quote: wrapQuote(report, reportData),
          verdict: "pass",
          policy_id: state.gateway.policyId,
          endorsement: { vcek_der_b64: signer.vcekDerB64 },
        },
        gpu_tee: { kind: "none", evidence: gpuEnvelope(true), verdict: "pass" },
        engine: { binary_sha256: state.gateway.binarySha256 },
      },
    });
  });

  gw.add("GET", "/v1/platform/binaries/manifest", () => reply.json(state.docs.platform.body));
  gw.add("GET", "/v1/platform/binaries/manifest.sig", () =>
    state.knobs.platformSigMissing ? reply.error(404, "not_found") : reply.text(state.docs.platform.sig),
  );

  gw.add("GET", "/v1/vrim/engines", () =>
    reply.json(state.engines.map((e) => ({ engine_id: e.engine_id, models: e.models, model_catalog: e.models.map((id) => ({ id })), healthy: e.healthy }))),
  );

  gw.add("GET", "/v1/vrim/engines/:id/trust", async (req) => {
    const e = engineById(req.params.id);
    if (!e) return reply.error(404, "not_found");
    if (!e.healthy || e.trustError === "unhealthy") return reply.error(503, "unhealthy");
    if (e.trustError === "no_epoch") return reply.error(404, "no_epoch");
    if (e.trustError === "not_found") return reply.error(404, "not_found");
    return reply.json(await engineBundle(e));
  });

  gw.add("POST", "/v1/vrim/engines/:id/challenge", async (req) => {
    const e = engineById(req.params.id);
    if (!e) return reply.error(404, "not_found");
    if (!e.healthy) return reply.error(503, "unhealthy");
    let body;
    try {
      body = req.json();
    } catch {
      return reply.error(400, "bad_request");
    }
    const nonceText = String(body.nonce_b64 ?? "");
    const nonce = Buffer.from(nonceText, "base64url");
    if (nonce.length !== 32) return reply.error(400, "bad_nonce");
    const epoch = publicEpoch(e.epoch);
    const engine = {
      engine_id: e.engine_id,
      policy_hash: e.policyHash,
      measurement: { launch_digest: launchDigestOfMeasurement(e.measurement), image_digest: e.imageDigest },
    };
    const gpuEvidence = gpuEnvelope(false);
    const gpuDigest = createHash("sha256").update(Buffer.from(gpuEvidence, "base64url")).digest();
    const rd = challengeReportData({ nonce, engine, epoch, gpuEvidenceDigest: gpuDigest });
    const inReport = Buffer.from(rd);
    if (state.knobs.challengeReportDataMismatch) inReport[5] ^= 0xff;
    const report = await signer.report(inReport, e.measurement);
    return reply.json({
      challenge_nonce_b64: nonceText,
      schema_version: 1,
      report_data_version: 1,
      epoch,
      engine,
      gpu: { evidence_b64: gpuEvidence, evidence_sha256: gpuDigest.toString("hex"), collected_at: iso(now() - 60_000) },
      cpu: { quote_b64: wrapQuote(report, rd), endorsement: { vcek_der_b64: signer.vcekDerB64 } },
    });
  });

  // ---- Website and GitHub -----------------------------------------------------------------------
  const goldenJson = () => reply.json(goldenDoc(goldenLoads++).body);
  const goldenSig = () => (state.knobs.goldenSigMissing ? reply.error(404, "not_found") : reply.text(goldenDoc(goldenSigLoads++).sig));
  const websiteDown = (answer) => () => (state.knobs.websiteGoldenDown ? reply.error(404, "not_found") : answer());
  world.website.add("GET", "/.well-known/velmora/golden/manifest.json", websiteDown(goldenJson));
  world.website.add("GET", "/.well-known/velmora/golden/manifest.sig", websiteDown(goldenSig));
  world.website.add("GET", "/.well-known/velmora/maintenance/manifest.json", () => reply.json(state.docs.maintenance.body));
  world.website.add("GET", "/.well-known/velmora/maintenance/manifest.sig", () => reply.text(state.docs.maintenance.sig));

  const ghGolden = `/${owner}/velmora-golden-digests/releases/latest/download`;
  world.github.add("GET", `${ghGolden}/golden-digests.json`, () => (state.knobs.githubGoldenDown ? reply.error(404, "not_found") : goldenJson()));
  world.github.add("GET", `${ghGolden}/golden-digests.json.sig`, () => (state.knobs.githubGoldenDown ? reply.error(404, "not_found") : goldenSig()));
  const ghMaint = `/${owner}/velmora-maintenance-windows/releases/latest/download`;
  world.github.add("GET", `${ghMaint}/maintenance-windows.json`, () => reply.json(state.docs.maintenance.body));
  world.github.add("GET", `${ghMaint}/maintenance-windows.json.sig`, () => reply.text(state.docs.maintenance.sig));
  // Release pages of the engine and its libraries, as GitHub's API answers them.
  world.github.add("GET", "/repos/:owner/:repo/releases/tags/:tag", (req) => {
    const e = state.engines.find((x) => `v${x.version}` === req.params.tag);
    if (req.params.owner !== owner || !e) return reply.error(404, "Not Found");
    const hashes = req.params.repo === "velmora-engine" ? state.engines.map((x) => x.binarySha256) : [e.vrim.libvrim_ffi_sha256];
    return reply.json({
      tag_name: req.params.tag,
      html_url: `${world.urls.github}/${owner}/${req.params.repo}/releases/tag/${req.params.tag}`,
      body: `Release ${req.params.tag}\n\nSHA-256:\n${hashes.map((h) => `- ${h}`).join("\n")}\n`,
      assets: [],
    });
  });

  // ---- Facts, profile, commands -----------------------------------------------------------------
  const facts = () => ({
    gatewayId: state.gateway.id,
    gatewayBinarySha256: state.gateway.binarySha256,
    gatewayLaunchDigest: launchDigestOfMeasurement(state.gateway.measurement),
    gatewayAppVerityRoot: sha256hex("verity-gateway"),
    engines: state.engines.map((e) => ({
      engineId: e.engine_id,
      epochId: e.epoch.epoch_id,
      binarySha256: e.binarySha256,
      launchDigest: launchDigestOfMeasurement(e.measurement),
      goldenVersion: e.goldenVersion,
      models: e.models,
    })),
    keys: {
      platformBinaries: state.keys.platformBinaries.publicHex,
      golden: state.keys.golden.publicHex,
      maintenance: state.keys.maintenance.publicHex,
    },
    githubOwner: owner,
  });

  publish();
  world.facts.trust = facts();
  world.profile.amd_roots = signer.amdRoots;
  world.profile.deployment = { ...(world.profile.deployment ?? {}), publishing_key_hex: state.keys.golden.publicHex, github_owner: owner };
  world.profile.interface = {
    ...(world.profile.interface ?? {}),
    github_owner: owner,
    publishing_keys: {
      platform_binaries: state.keys.platformBinaries.publicHex,
      golden_digests: state.keys.golden.publicHex,
      maintenance_windows: state.keys.maintenance.publicHex,
    },
  };

  state.engineById = engineById;
  state.publish = publish;
  state.signer = signer;
  state.goldenLoads = () => goldenLoads;

  world.defineCommand("trust.set", (knobs) => {
    for (const [k, v] of Object.entries(knobs)) {
      if (k === "engineHealthy") state.engines.forEach((e) => (e.healthy = v));
      else if (k === "engineTrustError") state.engines.forEach((e) => (e.trustError = v));
      else if (k === "engineCpuKind") state.engines.forEach((e) => (e.cpuKind = v));
      else if (k === "goldenEngineMissFor") {
        state.knobs.goldenEngineMissFor = v;
        goldenLoads = 0;
        goldenSigLoads = 0;
      } else if (k in state.knobs) state.knobs[k] = v;
      else throw new Error(`unknown knob ${k}`);
    }
    publish();
    world.facts.trust = facts();
  });
  world.defineCommand("trust.publish", () => publish());
  world.defineCommand("trust.rotate-epoch", ({ engine }) => {
    const e = engineById(engine ?? state.engines[0].engine_id);
    e.serial += 1;
    e.epoch = makeEpoch(e, e.serial);
    world.facts.trust = facts();
    return facts();
  });
  world.defineCommand("trust.facts", () => facts());
  world.defineCommand("trust.golden-loads", () => goldenLoads);
}
