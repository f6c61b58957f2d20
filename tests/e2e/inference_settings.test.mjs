// Settings → Inference in the real program, one start for all checks: a local server address is
// refused when it is public or silent and kept once it answers, which brings up the one-time
// "Local AI found on this device" sheet; the Quorvel tab verifies the loopback edge world through
// the native verifier and explains the report; both in English and Chinese. Screenshots are kept.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { Driver, freshHome, homeEnv } from "./lib/webdriver.mjs";
import { saveScreen } from "./lib/screen.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";

const binary = process.env.VELMORA_BIN;
const fakeWorld = path.resolve(path.dirname(binary), "../tests/quorvel-fake-world");
let driver;
let home;
let edge;
let ollama;
let silentUrl;

before(async () => {
  home = freshHome("inference-settings");
  const profile = path.join(home, "profile.json");
  const proc = spawn(fakeWorld, [profile, "snp"], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: proc.stdout })[Symbol.asyncIterator]();
  const first = (await lines.next()).value;
  assert.match(first, /^ready /);
  edge = { proc, facts: JSON.parse(first.slice("ready ".length)) };
  // The program starts past its first-run introduction.
  const written = JSON.parse(fs.readFileSync(profile, "utf8"));
  fs.writeFileSync(profile, JSON.stringify({ ...written, interface: { ...written.interface, user_intro_completed: true } }));
  ollama = await startFakeModelServer({ flavor: "ollama" });
  const gone = await startFakeModelServer({ flavor: "vllm" });
  silentUrl = gone.url;
  await gone.close();
  driver = await Driver.start({
    binary,
    env: homeEnv(home, {
      VELMORA_TEST_QUORVEL_PROFILE: profile,
      VELMORA_QUORVEL_ATTEST_EPOCH_FLOOR_DIR: path.join(home, "floors"),
      QUORVEL_KDS_CACHE_DIR: path.join(home, "kds"),
    }),
  });
  await driver.waitForInterface();
});

after(async () => {
  if (driver) await driver.quit();
  if (ollama) await ollama.close();
  if (edge) edge.proc.stdin.end();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const text = (selector) => driver.textOf(selector);
const click = (label, scope = "body") => driver.clickButton(label, scope);
const setValue = (selector, value) =>
  driver.execute(
    `const el = document.querySelector(arguments[0]);
     const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
     el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true })); return true;`,
    [selector, value],
  );
const SHEET = '[data-testid="settings-sheet"]';
const LOCAL = '[data-testid="inference-local-panel"]';
const URL_FIELD = `${LOCAL} input[inputmode="url"]`;

async function openInference(tab) {
  if (!(await text(SHEET))) await click("Settings");
  await driver.waitFor(async () => (await text(SHEET)) !== "");
  await click("Inference", `${SHEET} nav`);
  await click(tab, `${SHEET} [role="tablist"]`);
}

test("a local server address is checked before it is kept; the first server found brings up the discovery sheet once", async () => {
  await openInference("On this device");
  await driver.waitFor(async () => (await text('[data-testid="local-engine-status"]')).startsWith("No local engine detected."));
  assert.match(await text(LOCAL), /Set up local inference/);
  for (const [typed, said] of [
    ["http://203.0.113.5:11434", "Only loopback or LAN hosts are allowed for local inference (not public cloud APIs)."],
    [silentUrl, "Could not reach a local inference API at that URL. Start Ollama or vLLM and try again."],
  ]) {
    await setValue(URL_FIELD, typed);
    await click("Save & reload models", LOCAL);
    await driver.waitFor(async () => (await text(`${LOCAL} .ui-field-error`)) === said, 10000);
  }
  assert.equal(await driver.execute(`return localStorage.getItem("velmora.chatApi.baseUrl");`), null);

  const port = new URL(ollama.url).port;
  await setValue(URL_FIELD, `http://127.0.0.1\uff1a${port}\uff0f `);
  await click("Save & reload models", LOCAL);
  await driver.waitFor(async () => (await text('[data-testid="local-engine-status"]')) === `Connected — 127.0.0.1:${port} at ${ollama.url}`, 15000);
  assert.equal(await driver.execute(`return localStorage.getItem("velmora.chatApi.baseUrl");`), ollama.url);
  assert.equal(await driver.execute(`return document.querySelector(arguments[0]).value;`, [URL_FIELD]), ollama.url);
  assert.ok(ollama.requests.some((r) => r.path === "/api/tags"), "the address was probed");

  const DISCOVERY = '[data-testid="local-discovery-sheet"]';
  await driver.waitFor(async () => (await text(DISCOVERY)).includes("Local AI found on this device"), 15000);
  const sheet = await text(DISCOVERY);
  assert.match(sheet, new RegExp(`127\\.0\\.0\\.1:${port} is reachable\\. You can chat on-device or stay on hosted confidential compute\\.`));
  assert.match(sheet, /You can change this anytime in Settings → Inference → On this device\./);
  saveScreen("local-discovery-sheet.png");
  await click("Open settings", DISCOVERY);
  await driver.waitFor(async () => (await text(DISCOVERY)) === "" && (await text(LOCAL)).includes("Active mode"));
  assert.equal(await driver.execute(`return localStorage.getItem("velmora.localInference.discoverySeen");`), "1");
  saveScreen("settings-inference-local.png");

  await click("Use auto-detect", LOCAL);
  await driver.waitFor(async () => (await text('[data-testid="local-engine-status"]')).startsWith("No local engine detected."), 15000);
  assert.equal(await driver.execute(`return localStorage.getItem("velmora.chatApi.baseUrl");`), null);
});

test("the Quorvel tab verifies the edge, explains every field, and reads in Chinese", async () => {
  await openInference("Quorvel verify");
  const PANEL = '[data-testid="quorvel-attestation-panel"]';
  await driver.waitFor(async () => (await text(PANEL)).includes("Quorvel edge attestation"));
  await click("Verify Quorvel edge", PANEL);
  await driver.waitFor(async () => (await driver.execute(`return document.querySelector(arguments[0])?.dataset.phase;`, [PANEL])) === "pass", 60000);
  const f = edge.facts;
  const pass = await text('[data-testid="quorvel-pass"]');
  assert.match(pass, /Quorvel verification passed\./);
  assert.ok(pass.includes(f.buildVersion), pass);
  const measurement = typeof f.measurement === "string" ? f.measurement : JSON.stringify(f.measurement);
  assert.ok(pass.includes(measurement), pass);
  saveScreen("settings-quorvel-pass.png");

  await click("View field details", PANEL);
  const rows = await driver.execute(
    `return Object.fromEntries([...document.querySelectorAll('[data-testid="quorvel-rows"] [data-row]')].map((r) => [r.dataset.row, r.querySelector("dd").innerText]));`,
  );
  assert.ok(rows.endpoint.startsWith(f.edgeUrl), rows.endpoint);
  assert.ok(rows.codeHash.startsWith(f.codeHash));
  assert.match(rows.when, /\d/);
  assert.ok(!("trustSource" in rows) || rows.trustSource.startsWith("GitHub Releases (primary)"));
  saveScreen("settings-quorvel-details.png");
  await driver.execute(`document.querySelector('[data-testid="quorvel-details-sheet"] [aria-label="Close"]').click(); return true;`);

  // The passing report was kept for the next start, under this edge.
  const cached = await driver.execute(`return Object.keys(localStorage).filter((k) => k.startsWith("velmora.quorvelAttest.v1."));`);
  assert.equal(cached.length, 1);
  assert.ok(cached[0].startsWith(`velmora.quorvelAttest.v1.${f.edgeUrl}::`), cached[0]);

  await click("General", `${SHEET} nav`);
  await click("Preferences", `${SHEET} [role="tablist"]`);
  await setValue('select[aria-labelledby="settings-language"]', "zh-CN");
  await click("推理", `${SHEET} nav`);
  await click("Quorvel 验证", `${SHEET} [role="tablist"]`);
  await driver.waitFor(async () => (await text(PANEL)).includes("Quorvel 验证通过。"));
  assert.match(await text(PANEL), /Quorvel 边缘节点证明/);
  saveScreen("settings-quorvel-zh.png");
  await click("本机", `${SHEET} [role="tablist"]`);
  await driver.waitFor(async () => (await text(LOCAL)).includes("本地推理"));
  saveScreen("settings-inference-local-zh.png");
  await click("托管聊天", `${SHEET} [role="tablist"]`);
  await driver.waitFor(async () => /机密 AI（TEE）|机密加密模块尚未加载/.test(await text('[data-testid="inference-hosted-panel"]')));
  saveScreen("settings-inference-hosted-zh.png");
});
