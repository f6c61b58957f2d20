// Self-update in the real program, installed over a copy of it in a temporary folder: a tampered
// package, and an older release's genuinely signed one offered as the newer release, are refused
// with their texts and the program file stays as it was; the signed package of a
// newer release downloads with progress, replaces the program file, the restart starts the new
// file, and the next start says "Velmora is now 0.28.2." once. The newer release is another build
// of the page extension too (the program's own with a byte changed): the new program writes and
// runs its own, and its page's channel works.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { Driver, freshHome, homeEnv } from "./lib/webdriver.mjs";
import { startFakeUpdateFeed } from "../fakes/update-feed-server.mjs";
import { anotherBuild, loadedModules } from "./lib/pageModule.mjs";

const built = process.env.VELMORA_BIN;
let home;
let program;
let profile;
let feed;
let driver;
let original;
let newer;
let runtime;
let commandLog;
const builtModule = fs.readFileSync(path.join(path.dirname(built), "page_extension", "libvelmora-page.so"));

const sha = (buf) => crypto.createHash("sha256").update(buf).digest("hex");
const STABLE = (entry) => ({ schema: "velmora-client-releases/v1", channels: { stable: entry } });

function writeProfile(build) {
  fs.writeFileSync(
    profile,
    JSON.stringify({
      interface: { gateway_base: feed.base, user_intro_completed: true, ...(build ? { client_build: build } : {}) },
      updater: { endpoint: feed.endpoint, pubkey: feed.pubkey },
    }),
  );
}

async function start() {
  const d = await Driver.start({
    binary: program,
    env: homeEnv(home, { VELMORA_TEST_QUORVEL_PROFILE: profile, no_proxy: "*", XDG_RUNTIME_DIR: runtime, VELMORA_TEST_COMMAND_LOG: commandLog }),
  });
  await d.waitForInterface();
  return d;
}

const text = (selector) => driver.textOf(selector);
const click = (label, scope = "body") => driver.clickButton(label, scope);
const SHEET = '[data-testid="settings-sheet"]';

async function openAbout() {
  if (!(await text(SHEET))) await click("Settings");
  await driver.waitFor(async () => (await text(SHEET)) !== "");
  await click("About", `${SHEET} [role="tablist"]`);
  await driver.waitFor(async () => (await text(SHEET)).includes("Software updates"));
}

// The processes whose program is `file`, with what their /proc exe link says.
function runningFrom(file) {
  const out = [];
  for (const pid of fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const exe = fs.readlinkSync(`/proc/${pid}/exe`);
      if (exe === file || exe === `${file} (deleted)`) out.push({ pid: Number(pid), exe });
    } catch {
      /* gone, or not ours to read */
    }
  }
  return out;
}

before(async () => {
  home = freshHome("self-update");
  fs.mkdirSync(path.join(home, "opt"), { recursive: true });
  program = path.join(home, "opt", "velmora");
  fs.copyFileSync(built, program);
  fs.chmodSync(program, 0o755);
  original = fs.readFileSync(program);
  // The newer release: the same program carrying another build of its page extension, with bytes
  // of its own at the end (a new file to tell apart).
  const at = original.indexOf(builtModule);
  assert.ok(at > 0, "the program carries its page extension");
  const rebuilt = Buffer.from(original);
  anotherBuild(builtModule).copy(rebuilt, at);
  newer = Buffer.concat([rebuilt, Buffer.from("\nvelmora 0.28.2 test package\n")]);
  runtime = path.join(home, "runtime");
  fs.mkdirSync(runtime, { mode: 0o700 });
  commandLog = path.join(home, "commands.log");
  feed = await startFakeUpdateFeed();
  feed.setManifest(STABLE({ version: "0.28.1", versionCode: 28000001 }));
  profile = path.join(home, "profile.json");
  writeProfile(null);
  driver = await start();
});

after(async () => {
  if (driver) await driver.quit();
  for (const p of runningFrom(program)) {
    try {
      process.kill(p.pid, "SIGKILL");
    } catch {
      /* already gone */
    }
  }
  if (feed) await feed.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test("a tampered package is refused, the user is told so, and the program file is unchanged", async () => {
  const tampered = Buffer.from(newer);
  tampered[tampered.length - 5] ^= 1;
  feed.publish({ version: "0.28.2", notes: "Faster start.", pkg: newer, serve: tampered });
  await openAbout();
  await click("Check for updates", SHEET);
  await driver.waitFor(async () => (await text('[data-testid="updates-status"]')) === "Version 0.28.2 is available.", 15000);
  await driver.waitFor(
    async () =>
      (await text('[data-testid="updates-install-error"]')).startsWith(
        "The update package failed its signature check and was not installed. Your current version is unchanged.",
      ),
    30000,
  );
  assert.ok(feed.requests.some((r) => r.url.startsWith("/packages/")), "the package was downloaded");
  assert.equal(sha(fs.readFileSync(program)), sha(original));
  assert.deepEqual(fs.readdirSync(path.dirname(program)), ["velmora"]);
  assert.equal(await driver.execute(`return JSON.parse(localStorage.getItem("velmora.update.v1")).pendingRestartAt;`), null);
});

test("an older release's genuinely signed package offered as the newer release is refused, and the program file is unchanged", async () => {
  // Signed with the right key, but as 0.28.0: the feed's entry is not signed, the trusted comment is.
  const older = Buffer.concat([original, Buffer.from("\nvelmora 0.28.0 test package\n")]);
  feed.publish({ version: "0.28.2", notes: "Faster start.", pkg: older, signedVersion: "0.28.0" });
  const downloads = feed.requests.filter((r) => r.url.startsWith("/packages/")).length;
  await openAbout();
  await click("Check for updates", SHEET);
  await driver.waitFor(
    async () =>
      (await text('[data-testid="updates-install-error"]')).startsWith(
        "The downloaded update is not signed as the release that was offered (it may be an older version), so it was not installed. Your current version is unchanged.",
      ),
    30000,
  );
  assert.ok(feed.requests.filter((r) => r.url.startsWith("/packages/")).length > downloads, "the package was downloaded");
  assert.equal(sha(fs.readFileSync(program)), sha(original));
  assert.deepEqual(fs.readdirSync(path.dirname(program)), ["velmora"]);
  assert.equal(await driver.execute(`return JSON.parse(localStorage.getItem("velmora.update.v1")).pendingRestartAt;`), null);
  // The shell's own words go to the diagnostics log.
  const logFile = path.join(home, "config", "app.velmora.desktop", "velmora-diagnostics.log");
  await driver.waitFor(async () => fs.existsSync(logFile) && /it is signed as version 0\.28\.0, the feed offers 0\.28\.2/.test(fs.readFileSync(logFile, "utf8")));
});

test("the signed package downloads with progress, replaces the program file and restarts into it", async () => {
  // Progress as the shell reports it on the call's channel.
  feed.publish({ version: "0.28.2", notes: "Faster start.", pkg: newer, prehashed: false });
  const events = await driver.executeAsync(
    `const done = arguments[arguments.length - 1];
     const I = window.__VELMORA_INTERNALS__;
     const events = [];
     let ended;
     const ends = new Promise((r) => (ended = r));
     const id = I.transformCallback((m) => { if (m && m.end) ended(); else if (m) events.push(m.message); });
     (async () => {
       const offered = await I.invoke("plugin:updater|check", {});
       await I.invoke("plugin:updater|download", { rid: offered.rid, onEvent: "__CHANNEL__:" + id });
       await ends;
       await I.invoke("plugin:resources|close", { rid: offered.rid });
       done({ offered, events });
     })().catch((e) => done({ error: String(e) }));`,
  );
  assert.equal(events.error, undefined, events.error);
  assert.equal(events.offered.version, "0.28.2");
  assert.equal(events.offered.body, "Faster start.");
  assert.deepEqual(events.events[0], { event: "Started", data: { contentLength: newer.length } });
  const progress = events.events.slice(1, -1);
  assert.ok(progress.length > 1, "more than one piece");
  assert.ok(progress.every((e) => e.event === "Progress"));
  assert.equal(progress.reduce((n, e) => n + e.data.chunkLength, 0), newer.length);
  assert.deepEqual(events.events.at(-1), { event: "Finished" });
  assert.equal(sha(fs.readFileSync(program)), sha(original), "downloading alone writes nothing");

  // The user's way: the About tab's check installs it (automatic installs are on by default).
  feed.publish({ version: "0.28.2", notes: "Faster start.", pkg: newer });
  await click("Check for updates", SHEET);
  await driver.waitFor(async () => (await text('[data-testid="updates-restart-row"]')).includes("Update downloaded. Restart Velmora to finish installing."), 30000);
  assert.equal(sha(fs.readFileSync(program)), sha(newer));
  assert.equal(fs.statSync(program).mode & 0o777, 0o755);
  assert.deepEqual(fs.readdirSync(path.dirname(program)), ["velmora"]);
  assert.equal(await driver.execute(`return JSON.parse(localStorage.getItem("velmora.update.v1")).pendingRestartReleaseKey;`), "0.28.2@28000002");

  // From now on the program's build values are the new release's.
  writeProfile({ app_version: "0.28.2", client_revision: "2", version_code: "28000002", build_label: "28000002" });
  const before = runningFrom(program);
  assert.ok(before.length > 0 && before.every((p) => p.exe.endsWith("(deleted)")), "the running program's file was replaced");
  const restartButton = `[...document.querySelectorAll('[data-testid="updates-restart-row"] button')].find((x) => x.textContent.trim() === "Restart now")`;
  assert.ok(await driver.execute(`return !!${restartButton};`), "Restart now is offered");
  // The program ends at once, taking the page and the automation session with it: the script that
  // clicks may get no reply, or an "unknown error" once the session is gone (even with the click
  // put off by a timer, the reply can lose the race with the exit). The process check below is
  // what tells whether the click worked.
  await driver.execute(`setTimeout(() => ${restartButton}.click(), 0); return true;`).catch(() => undefined);
  // The restarted program runs the new file at the same path, in the same process.
  await new Promise((resolve, reject) => {
    const deadline = Date.now() + 15000;
    const poll = () => {
      const now = runningFrom(program);
      if (now.some((p) => p.exe === program && before.some((b) => b.pid === p.pid))) return resolve();
      if (Date.now() > deadline) return reject(new Error(`not restarted: ${JSON.stringify(now)}`));
      setTimeout(poll, 100);
    };
    poll();
  });
  // Let the restarted program settle, then end it and its driver.
  await new Promise((r) => setTimeout(r, 3000));
  await driver.quit().catch(() => undefined);
  driver = null;
  for (const p of runningFrom(program)) process.kill(p.pid, "SIGTERM");
  await new Promise((r) => setTimeout(r, 500));
});

test("the next start of the new build says so once", async () => {
  driver = await start();
  const BANNER = '[data-testid="update-banner-just-updated"]';
  await driver.waitFor(async () => (await text(BANNER)).includes("Velmora is now 0.28.2."), 15000);
  const state = await driver.execute(`return JSON.parse(localStorage.getItem("velmora.update.v1"));`);
  assert.equal(state.pendingRestartAt, null);
  await click("Got it", BANNER);
  await driver.waitFor(async () => (await text(BANNER)) === "");
  // Stored before the program ends, so the next start knows it was acknowledged.
  await driver.waitFor(() => driver.execute(`return JSON.parse(localStorage.getItem("velmora.update.v1")).lastAcknowledgedVersionCode === 28000002;`));
  await driver.quit();
  driver = await start();
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await text(BANNER), "");
});

test("the new build runs its own page extension, not the old build's, and its page's channel works", async () => {
  const folder = (module) => path.join(runtime, "app.velmora.desktop", `page-${sha(module)}`, "libvelmora-page.so");
  assert.deepEqual(loadedModules(program), [folder(anotherBuild(builtModule))]);
  // The old build's stays where that build put it.
  assert.equal(sha(fs.readFileSync(folder(builtModule))), sha(builtModule));
  const bodies = () => fs.readFileSync(commandLog, "utf8").split("\n").filter((l) => l === "(body) channel").length;
  const before = bodies();
  const reply = await driver.executeAsync(
    `const [url, done] = arguments;
     const I = window.__VELMORA_INTERNALS__;
     const types = [];
     const id = I.transformCallback((p) => { if (!p.end) types.push(p.message.type); });
     I.invoke("vrim_client_http_post_stream", { req: { url, headers: {}, body: "" }, requestId: "after-update", onEvent: "__CHANNEL__:" + id })
       .then(() => done({ types }), (e) => done({ error: String(e) }));`,
    [`${feed.base}/nothing-here`],
  );
  assert.equal(reply.error, undefined, reply.error);
  assert.deepEqual([reply.types[0], reply.types.at(-1)], ["started", "done"]);
  assert.equal(bodies() - before, 1, "the stream came on the page's channel");
  const logFile = path.join(home, "config", "app.velmora.desktop", "velmora-diagnostics.log");
  assert.doesNotMatch(fs.readFileSync(logFile, "utf8"), /page channel unavailable/);
});
