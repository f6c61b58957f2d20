// A new user's first run in the real program, with an Ollama-like server on its usual port:
// the found server is announced and taken, the first reply streams in whole ("1", "1", " items."
// is "11 items."), the help chip leaves a draft alone and sends nothing, a server that goes away
// is reported in the user's words (raw detail in the diagnostics log) without naming the chat
// after the error, choosing Local with no server says so and its retry checks at once, and a
// data folder that cannot be written keeps the typed message on the composer.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Driver, freshHome, homeEnv } from "./lib/webdriver.mjs";
import { readTranscripts, generating, typeAndSend } from "./lib/chat.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";
import { saveScreen } from "./lib/screen.mjs";

const PORT = 11434;
const MODEL = "llama3.2:3b";
let driver;
let home;
let ollama = null;

const startOllama = () => startFakeModelServer({ flavor: "ollama", port: PORT });

before(async () => {
  ollama = await startOllama();
  home = freshHome("first-run");
  driver = await Driver.start({ binary: process.env.VELMORA_BIN, env: homeEnv(home, { no_proxy: "*" }) });
  await driver.waitFor(async () => await driver.execute(`return !!document.querySelector('[data-testid="main-layout"]');`), 20000);
});

after(async () => {
  if (driver) await driver.quit();
  if (ollama) await ollama.close();
  if (home) {
    writable(path.join(home, "Velmora", "chats"));
    fs.rmSync(home, { recursive: true, force: true });
  }
});

const squeeze = (t) => t.replace(/\s+/g, "");
const pageText = () => driver.execute(`return document.body.innerText;`);
const notices = () => driver.execute(`return [...document.querySelectorAll(".composer-notices > *")].map((n) => n.innerText);`);
const discoverySheet = () => driver.execute(`return document.querySelector('[data-testid="local-discovery-sheet"]')?.innerText ?? "";`);
const draft = () => driver.execute(`return document.querySelector('textarea[placeholder^="Send a message"]').value;`);
// Streamed chat requests; the help sheet's own answer (asked with the manual's excerpts) is not one.
const isHelpAnswer = (r) => String(r.body?.messages?.[0]?.content ?? "").startsWith("You are Velmora's in-app help assistant.");
const chatRequests = () => (ollama ? ollama.requests.filter((r) => r.path === "/api/chat" && r.body?.stream !== false && !isHelpAnswer(r)).length : 0);
const clickButton = async (label) => driver.clickOn(`//button[normalize-space()="${label}"]`, { using: "xpath" });
const listedTitles = () => driver.execute(`return [...document.querySelectorAll(".chat-list .chat-title")].map((e) => e.textContent);`);
const modelChosen = () => driver.execute(`return document.querySelector('select[aria-label="Main chat model"]')?.value ?? "";`);
const route = () => driver.execute(`return document.querySelector('select[aria-label="Inference"]')?.value ?? "";`);

const chatFolders = () => readTranscripts(home).map((t) => ({ folder: t.folder, text: t.md }));

// Nothing may be created in `dir` (root ignores the mode bits, so the folder is made immutable too).
function readOnly(dir) {
  fs.chmodSync(dir, 0o555);
  if (process.getuid?.() === 0) execFileSync("chattr", ["+i", dir]);
}

function writable(dir) {
  if (!fs.existsSync(dir)) return;
  if (process.getuid?.() === 0) execFileSync("chattr", ["-i", dir]);
  fs.chmodSync(dir, 0o755);
}

test("the found local server is announced and taken; the first reply streams in whole", async () => {
  await driver.waitFor(async () => (await discoverySheet()).includes("Local AI found on this device"), 20000);
  await clickButton("Use on-device AI");
  await driver.waitFor(async () => (await route()) === "local" && (await modelChosen()) === MODEL, 20000);
  assert.equal(await discoverySheet(), "");

  ollama.setScript(MODEL, [{ content: "1" }, { pauseMs: 100 }, { content: "1" }, { pauseMs: 100 }, { content: " items." }, { finish: "stop" }]);
  await typeAndSend(driver, "How many items are in the box?");
  await driver.waitFor(async () => {
    const texts = await driver.execute(`return [...document.querySelectorAll('[data-role="assistant"] .msg-bubble')].map((e) => e.textContent);`);
    return squeeze(texts.at(-1) ?? "") === "11items." && !(await generating(driver));
  }, 20000);
  await driver.waitFor(async () => chatFolders().some((c) => /\n11 items\.\n/.test(c.text)), 10000);
});

test("the help chip leaves a typed draft alone and sends nothing", async () => {
  await driver.clickOn("button.new-chat");
  const box = await driver.find('textarea[placeholder^="Send a message"]');
  await driver.sendKeys(box, "my unsent draft");
  const before = chatRequests();
  const files = chatFolders().length;
  await driver.clickOn(`//button[normalize-space()="/help what can Velmora do?"]`, { using: "xpath" });
  await new Promise((r) => setTimeout(r, 800));
  assert.equal(await draft(), "my unsent draft");
  assert.equal(chatRequests(), before, "a help command reached the model");
  assert.equal(chatFolders().length, files, "a help command was stored");
  assert.equal(await driver.execute(`return document.querySelectorAll('[data-role="user"]').length;`), 0);
  // The help sheet answers instead of the model; closing it returns to the chat.
  await driver.waitFor(() => driver.execute(`return !!document.querySelector('[data-testid="help-sheet"]');`), 5000);
  await driver.clickOn('[data-testid="help-sheet"] .ui-sheet-close');
  await driver.waitFor(async () => !(await driver.execute(`return !!document.querySelector('[data-testid="help-sheet"]');`)), 5000);
});

test("a server that goes away is reported in the user's words, and the error does not name the chat", async () => {
  await ollama.close();
  ollama = null;
  // Replace the draft with the question.
  await driver.execute(`
    const box = document.querySelector('textarea[placeholder^="Send a message"]');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, "");
    box.dispatchEvent(new Event("input", { bubbles: true }));`);
  await typeAndSend(driver, "Are you still there?");
  const said = "Can't reach the model server at 127.0.0.1:11434 — is it running?";
  await driver.waitFor(async () => (await notices()).some((n) => n.includes(said)) && !(await generating(driver)), 20000);
  const page = await pageText();
  assert.ok(!/gateway=|bearerToken=|confidential=no/.test(page), "request particulars shown to the user");
  // Stored as the reply, but the chat keeps its default title and folder name.
  await driver.waitFor(async () => chatFolders().some((c) => c.text.includes(`**Error** — ${said}`)), 10000);
  await new Promise((r) => setTimeout(r, 1000));
  const failed = chatFolders().find((c) => c.text.includes("Are you still there?"));
  assert.match(failed.text, /^title: New chat$/m);
  assert.ok(!/reach|running|error/i.test(failed.folder), failed.folder);
  assert.ok((await listedTitles()).includes("New chat"), JSON.stringify(await listedTitles()));
  // The particulars are in the diagnostics log.
  const log = fs.readFileSync(path.join(home, "config", "app.velmora.desktop", "velmora-diagnostics.log"), "utf8");
  assert.match(log, /Chat request failed.*gateway=127\.0\.0\.1:11434 confidential=no/);
});

test("choosing Local with no server running says so; its retry checks at once and takes Local", async () => {
  // The refresh button looks again at once: nothing answers now.
  await driver.clickOn('button[aria-label="Refresh model list"]');
  await driver.waitFor(async () => (await modelChosen()) === "", 15000);
  await driver.clickOn('select[aria-label="Inference"] option[value="confidential"]');
  await driver.waitFor(async () => (await route()) === "confidential");
  await driver.clickOn('select[aria-label="Inference"] option[value="local"]');
  // Said where it was chosen, once the check made at that moment found nothing.
  const missing = () => driver.execute(`return document.querySelector('.chat-column > [data-testid="local-missing-notice"]')?.innerText ?? "";`);
  await driver.waitFor(async () => (await missing()).includes("Nothing answered."), 10000);
  assert.equal(await route(), "confidential");
  saveScreen("local-missing-en.png");
  ollama = await startOllama();
  await clickButton("Check now");
  await driver.waitFor(async () => (await route()) === "local" && (await modelChosen()) === MODEL, 15000);
  assert.equal(await missing(), "");
  // A server started after the last check is found the moment Local is chosen, not at the next poll.
  await driver.clickOn('select[aria-label="Inference"] option[value="confidential"]');
  await driver.waitFor(async () => (await route()) === "confidential");
  await ollama.close();
  await driver.clickOn('button[aria-label="Refresh model list"]');
  await new Promise((r) => setTimeout(r, 2000));
  ollama = await startOllama();
  await driver.clickOn('select[aria-label="Inference"] option[value="local"]');
  await driver.waitFor(async () => (await route()) === "local", 5000);
});

test("a data folder that cannot be written keeps the typed message and names the folder", async () => {
  await driver.clickOn("button.new-chat");
  const chats = path.join(home, "Velmora", "chats");
  readOnly(chats);
  try {
    const before = chatRequests();
    await typeAndSend(driver, "this message must not be lost");
    await driver.waitFor(async () => (await notices()).some((n) => n.includes("Data folder not available")), 15000);
    const notice = (await notices()).find((n) => n.includes("Data folder not available"));
    assert.ok(notice.includes(path.join(home, "Velmora")), notice);
    assert.equal(await draft(), "this message must not be lost");
    assert.equal(chatRequests(), before);
  } finally {
    writable(chats);
  }
  // Writable again: switching chats leaves the notice; the next write that succeeds (a rename)
  // clears it.
  const folderNotice = async () => (await notices()).some((n) => n.includes("Data folder not available"));
  await driver.clickOn("[data-chat-id] .chat-open");
  await new Promise((r) => setTimeout(r, 500));
  assert.ok(await folderNotice(), "the notice went without a write");
  await driver.clickOn('[data-chat-id][aria-current="true"] .chat-row-menu');
  await driver.waitFor(() => driver.execute(`const b = [...document.querySelectorAll('[role="menuitem"]')].find((x) => x.textContent.trim().startsWith("Rename")); if (!b) return false; b.click(); return true;`), 5000);
  await driver.waitFor(() => driver.execute(`return !!document.querySelector('[role="dialog"] input');`), 5000);
  const title = await driver.find('[role="dialog"] input');
  await driver.execute(`document.querySelector('[role="dialog"] input').select(); return true;`);
  await driver.sendKeys(title, "Renamed after the folder came back");
  await driver.sendKeys(title, "\uE007");
  await driver.waitFor(async () => !(await folderNotice()), 10000);
});
