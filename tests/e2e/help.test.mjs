// Help in the real program: "/help" with a question opens the answer sheet, the background model
// on the local server (a fake Ollama) is asked with the built-in manual's excerpts, its answer
// streams into the sheet, and nothing reaches a chat or the data folder; the same in Chinese,
// with the Chinese manual. Screenshots of both sheets go to the artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { freshHome } from "./lib/webdriver.mjs";
import { chatTranscripts, startLocalChat } from "./lib/chat.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";
import { saveScreen } from "./lib/screen.mjs";

const MODEL = "llama3.2:3b";
const ENTER = "\uE007";
let driver;
let home;
let ollama;

before(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama" });
  home = freshHome("help");
  driver = await startLocalChat(home, { baseUrl: ollama.url, model: MODEL });
});

after(async () => {
  if (driver) await driver.quit();
  if (ollama) await ollama.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const slowReply = (pieces) => pieces.flatMap((p) => [{ content: p }, { pauseMs: 500 }]).concat([{ finish: "stop" }]);

async function ask(text) {
  // Every text the answer shows is recorded in the page, however fast the pieces come.
  await driver.execute(`window.__helpSeen = [];
    new MutationObserver(() => {
      const t = document.querySelector('[data-testid="help-answer"]')?.textContent;
      if (t && window.__helpSeen.at(-1) !== t) window.__helpSeen.push(t);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
    return true;`);
  const box = await driver.find("textarea.composer-input");
  await driver.sendKeys(box, text);
  await driver.sendKeys(box, ENTER);
}

const answerText = () => driver.execute(`return document.querySelector('[data-testid="help-answer"]')?.textContent ?? "";`);
const sheetHeading = () => driver.execute(`return document.querySelector('[data-testid="help-sheet"] h2')?.textContent ?? "";`);

/** Waits for the streamed answer, checking that it grew in the sheet; answers the help request. */
async function streamedAnswer(pieces, asked) {
  const final = pieces.join("").replace(/\*\*/g, "");
  await driver.waitFor(async () => (await answerText()) === final, 20000);
  const seen = await driver.execute(`return window.__helpSeen;`);
  assert.ok(seen.some((t) => t !== final && final.startsWith(t)), `the answer did not stream: ${JSON.stringify(seen)}`);
  const requests = ollama.requests.filter((r) => r.path === "/api/chat" && r.body?.messages?.at(-1)?.content === asked);
  assert.equal(requests.length, 1, "one help request per question");
  return requests[0].body;
}

async function closeSheet(label) {
  await driver.clickOn(`[data-testid="help-sheet"] button[aria-label="${label}"]`);
  await driver.waitFor(async () => await driver.execute(`return !document.querySelector('[data-testid="help-sheet"]');`), 5000);
}

test("/help with a question streams an answer from the manual's excerpts, in English and in Chinese", async () => {
  const en = ["To pick another folder, ", "open **Settings → Folders**", " and press **Change folder…**."];
  ollama.setScript(MODEL, slowReply(en));
  await ask("/help how do I pick a folder");
  const body = await streamedAnswer(en, "how do I pick a folder");
  assert.equal(await sheetHeading(), "Help answer");
  assert.equal(body.model, MODEL);
  assert.equal(body.messages.length, 2);
  const system = body.messages[0].content;
  assert.equal(body.messages[0].role, "system");
  assert.match(system, /^You are Velmora's in-app help assistant\./);
  assert.match(system, /\n---\nManual excerpts:\n\n### Excerpt 1: Storage by platform \(chats-and-folders\)\n## Storage by platform\n/);
  assert.equal((system.match(/^### Excerpt \d: /gm) ?? []).length, 6);
  assert.ok(system.includes("press **Change folder…**"), "the excerpt's text went with the request");
  saveScreen("help-answer-en.png");
  await closeSheet("Close");

  // The quick reference in Chinese, then a question answered from the Chinese manual.
  await driver.execute(`localStorage.setItem("velmora.locale", "zh-CN"); window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`);
  await driver.waitFor(
    async () => await driver.execute(`return !window.__beforeReload && document.documentElement.lang === "zh-CN" && !!document.querySelector("textarea.composer-input");`),
    20000,
  );
  await ask("/help");
  await driver.waitFor(async () => (await sheetHeading()) === "Velmora 帮助", 10000);
  saveScreen("help-quick-zh-CN.png");
  await closeSheet("关闭");
  const zh = ["打开 **设置 → 文件夹**，", "点击 **更改文件夹…**", "。"];
  ollama.setScript(MODEL, slowReply(zh));
  await ask("/help 如何 更改 文件夹");
  const zhBody = await streamedAnswer(zh, "如何 更改 文件夹");
  assert.equal(await sheetHeading(), "帮助解答");
  assert.match(zhBody.messages[0].content, /^你是 Velmora 的应用内帮助助手。[\s\S]*Manual excerpts:\n\n### Excerpt 1: 各平台的存储方式 \(chats-and-folders\)\n/);
  saveScreen("help-answer-zh-CN.png");
  await closeSheet("关闭");

  // Help never reaches a chat: no chat in the list, no transcript in the data folder.
  assert.deepEqual(chatTranscripts(home), []);
  assert.equal(await driver.execute(`return document.querySelectorAll(".chat-list .chat-title").length;`), 0);
});
