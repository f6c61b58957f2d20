// The Quorvel edge verified through the real program against a loopback world (HTTPS edge with
// a test CA, fake GitHub, fake website with documents signed by a test key, fake AMD and Intel
// services): desktop_verify_quorvel_attestation answers its report as exact JSON text, on
// success with SEV-SNP and with SGX evidence, and on failure.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { Driver, freshHome, homeEnv } from "./lib/webdriver.mjs";

const binary = process.env.VELMORA_BIN;
const fakeWorld = path.resolve(path.dirname(binary), "../tests/quorvel-fake-world");
let driver;
let home;
let profile;
const worlds = {};

// One world process: its facts, and commands that change what it publishes.
async function startWorld(kind) {
  const profilePath = path.join(home, `profile-${kind}.json`);
  const proc = spawn(fakeWorld, [profilePath, kind], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: proc.stdout })[Symbol.asyncIterator]();
  const first = (await lines.next()).value;
  assert.match(first, /^ready /);
  return {
    proc,
    profilePath,
    facts: JSON.parse(first.slice("ready ".length)),
    async send(command) {
      proc.stdin.write(command + "\n");
      assert.equal((await lines.next()).value, "ok");
    },
  };
}

// Points the program at a world: the test build reads the profile on every verification.
function use(world) {
  fs.copyFileSync(world.profilePath, profile);
}

// The report as the page holds it, and its JSON text written in the page (WebDriver's own
// transport does not keep key order).
async function verifyText(args) {
  const r = await driver.executeAsync(
    `const [args, done] = arguments;
     window.__VELMORA_INTERNALS__.invoke("desktop_verify_quorvel_attestation", args)
       .then(v => done({ ok: JSON.stringify(v) }), e => done({ err: String(e) }));`,
    [args],
  );
  assert.ok("ok" in r, r.err);
  return r.ok;
}

async function verify(args) {
  const text = await verifyText(args);
  return { text, report: JSON.parse(text) };
}

function failure(endpoint, error) {
  return {
    ok: false,
    endpoint,
    hostname: "",
    quoteFormat: "",
    buildVersion: "",
    codeHash: "",
    measurement: null,
    tlsCertSpkiSha256: "",
    peerSpkiSha256: "",
    sessionBindMode: "",
    manifestEpoch: 0,
    manifestKeyId: "",
    trustSource: "",
    githubReleaseUrl: "",
    trustFallbackTip: "",
    hardware: null,
    verifiedAtUnix: 0,
    error,
  };
}

before(async () => {
  home = freshHome("edge");
  profile = path.join(home, "profile.json");
  worlds.snp = await startWorld("snp");
  worlds.sgx = await startWorld("sgx");
  use(worlds.snp);
  driver = await Driver.start({
    binary,
    env: homeEnv(home, {
      VELMORA_QUORVEL_ATTEST_EPOCH_FLOOR_DIR: path.join(home, "floors"),
      QUORVEL_KDS_CACHE_DIR: path.join(home, "kds"),
      VELMORA_TEST_QUORVEL_PROFILE: profile,
    }),
  });
  await driver.waitForInterface();
});

after(async () => {
  if (driver) await driver.quit();
  for (const w of Object.values(worlds)) w.proc.stdin.end();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test("a SEV-SNP edge verifies against its GitHub release, golden digests and key ceremony", async () => {
  use(worlds.snp);
  const f = worlds.snp.facts;
  const before = Math.floor(Date.now() / 1000);
  const { text, report } = await verify({ endpoint: null, preferVelmoraManifest: false });
  assert.ok(report.verifiedAtUnix >= before && report.verifiedAtUnix <= Math.ceil(Date.now() / 1000) + 1);
  const expected = {
    ok: true,
    endpoint: f.edgeUrl,
    hostname: "127.0.0.1",
    quoteFormat: "snp_report",
    buildVersion: f.buildVersion,
    codeHash: f.codeHash,
    measurement: f.measurement,
    goldenVersion: f.goldenVersion,
    goldenTrustSource: "github",
    tlsCertSpkiSha256: f.edgeSpki,
    peerSpkiSha256: f.edgeSpki,
    sessionBindMode: "spki",
    manifestEpoch: f.manifestEpoch,
    manifestKeyId: "github:velmora-quorvel:v1.4.2",
    trustSource: "github",
    githubReleaseUrl: `${f.githubUrl}/${f.owner}/velmora-quorvel/releases/tag/v1.4.2`,
    trustFallbackTip: "",
    hardware: {
      kind: "snp_report",
      product: "Milan",
      launch_measurement: f.launchMeasurementHex,
      challenge_canonical_launch_digest: f.launchDigest,
      chip_id: f.chipIdHex,
      policy_debug: false,
      guest_svn: 7,
    },
    verifiedAtUnix: report.verifiedAtUnix,
    error: null,
  };
  assert.equal(text, JSON.stringify(expected));
});

test("GitHub down: the signed website copy stands in, with the advice", async () => {
  use(worlds.snp);
  const f = worlds.snp.facts;
  await worlds.snp.send("github-down");
  try {
    const { report } = await verify({ endpoint: null, preferVelmoraManifest: null });
    const page = `${f.githubUrl}/${f.owner}/velmora-quorvel/releases`;
    assert.equal(report.ok, true, report.error);
    assert.equal(report.trustSource, "velmora_fallback");
    assert.equal(report.manifestKeyId, "quorvel-attestation-v1");
    assert.equal(report.githubReleaseUrl, page);
    assert.equal(
      report.trustFallbackTip,
      `GitHub Releases were unreachable; used the 127.0.0.1 signed allowlist as a network fallback. When you can reach GitHub, open ${page} and confirm the release asset quorvel-edge-attest.json (and SHA256SUMS) lists the same build_version / code_hash / measurement as this result. (GitHub error: http: GET ${f.githubUrl}/repos/${f.owner}/velmora-quorvel/releases/tags/v1.4.2: HTTP 503)`,
    );
    assert.match(report.goldenTrustSource, /^velmora_fallback \(GitHub error: http: GET .*: HTTP 503\)$/);
  } finally {
    await worlds.snp.send("github-up");
  }
});

test("a failure is a report: blank endpoint means the default edge, key not on the ceremony allowlist", async () => {
  use(worlds.snp);
  const f = worlds.snp.facts;
  await worlds.snp.send("unlist-ceremony-key");
  try {
    const { text } = await verify({ endpoint: "   " });
    const expected = failure(
      f.edgeUrl,
      `policy: serving SPKI ${f.edgeSpki} not on TLS ceremony allowlist (publish after key ceremony)`,
    );
    assert.equal(text, JSON.stringify(expected));
  } finally {
    await worlds.snp.send("list-ceremony-key");
  }
  // An endpoint that is not a URL fails before any request; it is reported as given.
  const { report: bad } = await verify({ endpoint: "no url here/" });
  assert.equal(bad.ok, false);
  assert.equal(bad.endpoint, "no url here/");
  assert.match(bad.error, /^http: bad url: /);
  // Arguments of the wrong type are refused by the command layer.
  const refused = await driver.invoke("desktop_verify_quorvel_attestation", { endpoint: 5 });
  assert.ok("err" in refused);
});

test("an SGX edge verifies with collateral from the provisioning service", async () => {
  use(worlds.sgx);
  const f = worlds.sgx.facts;
  const { text, report } = await verify({ endpoint: `${f.edgeUrl}/`, preferVelmoraManifest: false });
  assert.equal(report.ok, true, report.error);
  assert.match(report.hardware.report_data, /^[0-9a-f]{128}$/);
  assert.match(report.hardware.mrsigner, /^[0-9a-f]{64}$/);
  const expected = {
    ok: true,
    endpoint: f.edgeUrl,
    hostname: "127.0.0.1",
    quoteFormat: "sgx_dcap_ecdsa",
    buildVersion: f.buildVersion,
    codeHash: f.codeHash,
    measurement: { kind: "mrenclave", value: f.mrenclave },
    goldenVersion: f.goldenVersion,
    goldenTrustSource: "github",
    tlsCertSpkiSha256: f.edgeSpki,
    peerSpkiSha256: f.edgeSpki,
    sessionBindMode: "spki",
    manifestEpoch: f.manifestEpoch,
    manifestKeyId: "github:velmora-quorvel:v1.4.2",
    trustSource: "github",
    githubReleaseUrl: `${f.githubUrl}/${f.owner}/velmora-quorvel/releases/tag/v1.4.2`,
    trustFallbackTip: "",
    hardware: {
      kind: "sgx_dcap_ecdsa",
      mrenclave: f.mrenclave,
      mrsigner: report.hardware.mrsigner,
      report_data: report.hardware.report_data,
      isv_prod_id: 3,
      isv_svn: 9,
      debug: false,
      tcb_status: "UpToDate",
    },
    // The test Intel chain is dated in 2030; the world's clock says so.
    verifiedAtUnix: 1894665600,
    error: null,
  };
  assert.equal(text, JSON.stringify(expected));
});
