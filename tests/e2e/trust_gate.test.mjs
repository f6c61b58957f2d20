// The trust gate through the real program against the loopback world of tests/fakes/gateway:
// the web view's own cryptography, the native SEV-SNP check with the test AMD chain from the
// test profile, the guarded GET to the website and GitHub routed to loopback, CORS from the
// embedded origin. Platform and engine trust verify from genuine-format evidence; each planted
// fault fails with its code and reaches the user as its text.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Driver, freshHome, homeEnv } from "./lib/webdriver.mjs";
import { startGatewayWorldProcess } from "./lib/gatewayWorld.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.VELMORA_BIN;
const signer = path.resolve(path.dirname(binary), "../tests/snp-fake-signer");
const ENGINE = "velmora-engine-a";
let driver;
let home;
let world;

// The gateway world as a process: its facts, and commands that change what it serves.
const startWorld = (profilePath) => startGatewayWorldProcess(profilePath, signer);

const call = (fn, ...args) =>
  driver.executeAsync(
    `const [fn, args, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
     window.__VELMORA_AUTOMATION__.trust[fn](...args).then((v) => done(v === undefined ? null : JSON.parse(JSON.stringify(v))), (e) => done({ thrown: String(e) }));`,
    [fn, args],
  );

before(async () => {
  home = freshHome("trust");
  const profile = path.join(home, "profile.json");
  world = await startWorld(profile);
  driver = await Driver.start({
    binary,
    env: homeEnv(home, { VELMORA_TEST_QUORVEL_PROFILE: profile, QUORVEL_KDS_CACHE_DIR: path.join(home, "kds"), no_proxy: "*" }),
  });
  await driver.waitForInterface();
});

after(async () => {
  if (driver) await driver.quit();
  if (world) world.proc.stdin.end();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

beforeEach(async () => {
  await world.send("trust.set", {
    flipByte: null,
    platformEpoch: 84,
    bundleReportDataMismatch: false,
    engineHealthy: true,
    goldenEngineMissFor: 0,
  });
  await world.send("world.clear-log");
  await call("dropCaches", ENGINE);
});

test("the web view has Ed25519 and SHA-512", async () => {
  assert.deepEqual(await call("probe"), { ok: true, missing: [] });
});

test("platform trust and engine trust verify from evidence signed by the test AMD chain", async () => {
  const platform = await call("verifyPlatform");
  assert.equal(platform.ok, true, JSON.stringify(platform));
  assert.equal(platform.value.gatewayBinarySha256, world.facts.trust.gatewayBinarySha256);
  assert.equal(platform.value.launchDigest, world.facts.trust.gatewayLaunchDigest);
  const engine = await call("verifyEngine", ENGINE);
  assert.equal(engine.ok, true, JSON.stringify(engine));
  assert.equal(engine.value.signatureEvidence.signatures[0].detail.includes("(Milan)"), true);
  assert.equal(engine.value.attestation.launchDigest, world.facts.trust.engines[0].launchDigest);
  const seen = await world.send("world.requests", { host: "website" });
  assert.ok(seen.some((r) => r.path === "/.well-known/velmora/golden/manifest.json"), "the website was reached through the guarded GET");
});

test("one flipped byte in a signed document fails with its code", async () => {
  await world.send("trust.set", { flipByte: "platform" });
  const r = await call("verifyPlatform");
  assert.deepEqual([r.reason, r.message], ["platform_manifest_unverified", "platform_manifest_bad_signature"]);
  assert.match(r.text, /did not arrive with a valid signature/);
});

test("a manifest rolled back below the accepted epoch fails with the rollback code", async () => {
  assert.equal((await call("verifyPlatform")).ok, true);
  await world.send("trust.set", { platformEpoch: 80 });
  const r = await call("verifyPlatform");
  assert.deepEqual([r.reason, r.message], ["platform_manifest_unverified", "platform_manifest_epoch_rollback_80_below_84"]);
});

test("a golden pin miss refetches exactly once", async () => {
  await world.send("trust.set", { goldenEngineMissFor: 2 }); // the next GitHub and website copies lack the engine's row
  assert.equal((await call("verifyPlatform")).ok, true); // loads those copies (the gateway's row is there)
  assert.equal(await world.send("trust.golden-loads"), 2);
  const r = await call("verifyEngine", ENGINE);
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.equal(await world.send("trust.golden-loads"), 4, "one refetch: GitHub and the website once more");
});

test("REPORT_DATA that does not bind the epoch keys fails with its code", async () => {
  await world.send("trust.set", { bundleReportDataMismatch: true });
  const r = await call("verifyEngine", ENGINE);
  assert.deepEqual([r.reason, r.message], ["epoch_evidence_invalid", "epoch_evidence_report_data_mismatch"]);
  assert.equal(r.text, "The engine's attestation report describes different session keys than the ones offered.");
});

test("an unhealthy engine fails at the gate with the user's text, without a trust request", async () => {
  await world.send("trust.set", { engineHealthy: false });
  const r = await call("ensure", ENGINE);
  assert.equal(r.ok, false);
  assert.match(r.message, /not connected to the gateway right now/);
  assert.deepEqual(await world.send("world.requests", { host: "gateway", path: "/trust$" }), []);
});

test("the gate stores verified trust; an entry edited by hand is deleted on its next read", async () => {
  const r = await call("ensure", ENGINE);
  assert.deepEqual(r, { ok: true });
  assert.equal((await call("readStored", ENGINE)).engineId, ENGINE);
  await driver.execute(
    `const k = "velmora.confidentialVerifiedTrust.v3";
     const v = JSON.parse(localStorage.getItem(k));
     for (const e of Object.values(v.byTupleKey)) e.summary.verifiedAt -= 1000;
     localStorage.setItem(k, JSON.stringify(v));`,
  );
  assert.equal(await call("readStored", ENGINE), null);
  const left = await driver.execute(`return JSON.parse(localStorage.getItem("velmora.confidentialVerifiedTrust.v3"));`);
  assert.deepEqual(left.byTupleKey, {});
});

test("the embedded trust documents are served with their types; a missing one is a 404, not the page", async () => {
  const got = await driver.executeAsync(
    `const done = arguments[arguments.length - 1];
     const get = (p) => fetch(p).then(async (r) => ({ status: r.status, type: r.headers.get("content-type"), head: (await r.text()).slice(0, 20) }));
     Promise.all(["/.well-known/velmora/maintenance/manifest.json", "/.well-known/velmora/maintenance/manifest.sig",
                  "/.well-known/velmora/golden/SHA256SUMS", "/.well-known/velmora/no-such.json"].map(get)).then(done);`,
  );
  assert.deepEqual(got[0], { status: 200, type: "application/json", head: '{"schema":"velmora-m' });
  assert.equal(got[1].type, "text/plain");
  assert.match(got[1].head, /^[0-9a-f]{20}$/);
  assert.equal(got[2].type, "text/plain");
  assert.equal(got[3].status, 404);
  assert.doesNotMatch(got[3].head, /<!doctype|<html/i);
});
