// Confidential chat through the real program against the loopback gateway world and its fake
// engine: the program's native crypto commands seal the request, the engine (which follows the
// protocol, not the program's code) opens it and streams a signed, chained reply, and the
// interface checks and decrypts it. Retries, a tampered frame and Stop each end as they must,
// and no response session stays open.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Driver, freshHome, homeEnv } from "./lib/webdriver.mjs";
import { startGatewayWorldProcess } from "./lib/gatewayWorld.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.VELMORA_BIN;
const signer = path.resolve(path.dirname(binary), "../tests/snp-fake-signer");
const ENGINE = "velmora-engine-a";
const MODEL = "velmora/chat-large@velmora";
const MARKER = "\n\n<!-- velmora:thinking-end -->\n\n";
let driver;
let home;
let world;

const startWorld = (profilePath) => startGatewayWorldProcess(profilePath, signer);

const automation = (area, fn, ...args) =>
  driver.executeAsync(
    `const [area, fn, args, done] = [arguments[0], arguments[1], arguments[2], arguments[arguments.length - 1]];
     window.__VELMORA_AUTOMATION__[area][fn](...args).then((v) => done(v === undefined ? null : JSON.parse(JSON.stringify(v))), (e) => done({ thrown: String(e) }));`,
    [area, fn, args],
  );
const chat = (over = {}) => automation("confidential", "chat", { engineId: ENGINE, model: MODEL, text: "Why is the sky blue?", ...over });

before(async () => {
  home = freshHome("confidential");
  const profile = path.join(home, "profile.json");
  world = await startWorld(profile);
  // Installed layout, so that the program finds its envelope-signing seed: <prefix>/bin/velmora
  // and the seed in <prefix>/share/velmora.
  fs.mkdirSync(path.join(home, "prefix/bin"), { recursive: true });
  fs.mkdirSync(path.join(home, "prefix/share/velmora"), { recursive: true });
  const installed = path.join(home, "prefix/bin/velmora");
  fs.copyFileSync(binary, installed);
  fs.chmodSync(installed, 0o755);
  fs.writeFileSync(path.join(home, "prefix/share/velmora/vrim-envelope-signing-seed.hex"), `${randomBytes(32).toString("hex")}\n`);
  driver = await Driver.start({
    binary: installed,
    env: homeEnv(home, { VELMORA_TEST_QUORVEL_PROFILE: profile, QUORVEL_KDS_CACHE_DIR: path.join(home, "kds"), no_proxy: "*" }),
  });
  await driver.waitForInterface();
  // A signed-in user's token in the token store: the chat API refuses requests without one.
  await world.send("account.add-user", { username: "ada", password: "correct horse battery" });
  const { accessToken } = await world.send("account.issue", { username: "ada" });
  await driver.ok("auth_set_access_token", { token: accessToken });
  const gate = await automation("trust", "ensure", ENGINE);
  assert.deepEqual(gate, { ok: true });
});

after(async () => {
  if (driver) await driver.quit();
  if (world) world.proc.stdin.end();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

beforeEach(async () => {
  await world.send("engine-chat.reset");
});

test("a confidential reply with thinking streams from the engine, verified, and the session is freed", async () => {
  const r = await chat({ enableThinking: true });
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.equal(r.text, `Reading the question.${MARKER}You said: Why is the sky blue?`);
  assert.equal(r.transcript, "verified");
  assert.equal(r.sessions, 0);
  const [received] = await world.send("engine-chat.requests");
  assert.equal(received.payload.messages[0].content, "Why is the sky blue?");
  assert.equal(received.signed, true);
});

test("an epoch refusal and draining refusals are retried and then succeed", async () => {
  await world.send("engine-chat.fail", { status: 409, error: "epoch_mismatch" });
  const epoch = await chat();
  assert.equal(epoch.ok, true, JSON.stringify(epoch));
  assert.deepEqual(epoch.phases, ["encrypting", "sending", "reverifying_epoch", "sending"]);
  await world.send("engine-chat.fail", { status: 502, error: "session_draining", times: 2 });
  const draining = await chat();
  assert.equal(draining.ok, true, JSON.stringify(draining));
  assert.equal(draining.sessions, 0);
});

test("a tampered frame ends the reply with its transcript error", async () => {
  await world.send("engine-chat.script", { steps: [{ delta: "one " }, { delta: "two" }, { finish: "stop" }], tamper: "bad_chain" });
  const r = await chat();
  assert.deepEqual([r.ok, r.code, r.message], [false, "chain_mismatch", "frame 1 chain mismatch"]);
  assert.equal(r.sessions, 0);
});

test("Stop cancels a streaming reply; the engine sees the connection go", async () => {
  await world.send("engine-chat.script", { steps: [{ delta: "first " }, { pause: 5000 }, { delta: "never" }, { finish: "stop" }] });
  const r = await chat({ stopAfterFirstDelta: true });
  assert.equal(r.ok, false);
  assert.equal(r.name, "AbortError");
  assert.equal(r.lastText, "first ");
  assert.equal(r.sessions, 0);
  for (let i = 0; i < 50 && (await world.send("engine-chat.facts")).cancelled === 0; i++) await new Promise((res) => setTimeout(res, 100));
  assert.equal((await world.send("engine-chat.facts")).cancelled, 1);
});
