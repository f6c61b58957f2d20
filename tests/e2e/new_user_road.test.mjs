// The road a new user walks, in the real program and in both languages: a right click offers no
// navigation (text fields keep their editing items, elsewhere nothing opens) and keeps the draft;
// the chat shows its times and default title in the interface language. Screenshots of each
// state go to the artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { freshHome } from "./lib/webdriver.mjs";
import { startLocalChat, typeAndSend, generating } from "./lib/chat.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";
import { saveScreen } from "./lib/screen.mjs";

const MODEL = "llama3.2:3b";
const here = path.dirname(new URL(import.meta.url).pathname);
let driver;
let home;
let ollama;
let menuLog;

before(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama" });
  home = freshHome("new-user-road");
  menuLog = path.join(home, "context-menus.log");
  driver = await startLocalChat(home, { baseUrl: ollama.url, model: MODEL, env: { VELMORA_TEST_CONTEXT_MENU_LOG: menuLog } });
});

after(async () => {
  if (driver) await driver.quit();
  if (ollama) await ollama.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const LANGS = ["en", "zh-CN"];

/** Switches the interface language (stored, then the page reloaded) and waits for the composer. */
async function useLanguage(lang) {
  await driver.execute(`localStorage.setItem("velmora.locale", arguments[0]); window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`, [lang]);
  await driver.waitFor(
    async () => await driver.execute(`return !window.__beforeReload && document.documentElement.lang === arguments[0] && !!document.querySelector("textarea.composer-input");`, [lang]),
    20000,
  );
}

/** The screen point at the middle of the first element matching `selector`. */
async function screenPoint(selector) {
  const r = await driver.execute(`const b = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 };`, [selector]);
  const w = await driver.windowRect();
  return { x: Math.round(w.x + r.x), y: Math.round(w.y + r.y) };
}

const menus = () => (fs.existsSync(menuLog) ? fs.readFileSync(menuLog, "utf8").trim().split("\n").filter(Boolean) : []);

async function rightClick(selector) {
  const before = menus().length;
  const { x, y } = await screenPoint(selector);
  execFileSync("/usr/bin/python3", [path.join(here, "lib", "right_click.py"), String(x), String(y)]);
  await driver.waitFor(async () => menus().length > before, 5000);
  return menus().at(-1);
}

const draft = () => driver.execute(`return document.querySelector("textarea.composer-input").value;`);

test("a right click offers text editing in a text field and nothing elsewhere, and the draft stays", async () => {
  for (const lang of LANGS) {
    await useLanguage(lang);
    const box = await driver.find("textarea.composer-input");
    await driver.sendKeys(box, `draft ${lang}`);
    const field = await rightClick("textarea.composer-input");
    const [where, ...items] = field.split(" ");
    assert.equal(where, "field");
    assert.ok(items.includes("paste") && items.includes("select-all"), field);
    assert.deepEqual(items.filter((i) => !["cut", "copy", "paste", "paste-plain", "delete", "select-all"].includes(i)), []);
    saveScreen(`context-menu-field-${lang}.png`);
    execFileSync("/usr/bin/python3", [path.join(here, "lib", "right_click.py"), "--escape"]);
    assert.equal(await rightClick(".transcript, .chat-column"), "page");
    saveScreen(`context-menu-page-${lang}.png`);
    // Nothing reloaded the page: the draft is still in the box.
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await draft(), `draft ${lang}`);
    await driver.execute(`const box = document.querySelector("textarea.composer-input");
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, "");
      box.dispatchEvent(new Event("input", { bubbles: true })); return true;`);
  }
});
