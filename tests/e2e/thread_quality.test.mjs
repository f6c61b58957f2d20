// Reply quality in the real program: with a model of the family known for repetition loops, a
// reply cut by the repetition guard brings the quality notice above the composer; a second one
// offers "Summarize & continue", which asks the model once for a summary and continues in a new
// "(continued)" chat stored in the data folder. Screenshots of the notice in both languages.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { freshHome } from "./lib/webdriver.mjs";
import { chatTranscripts, generating, startLocalChat, typeAndSend } from "./lib/chat.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";
import { saveScreen } from "./lib/screen.mjs";

const MODEL = "gemma4:31b";
const LOOP = [{ content: "Monday: gym. " }, { content: "a", repeat: 4000 }];
let driver;
let home;
let ollama;

before(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama", models: [{ name: MODEL, families: ["gemma3"], capabilities: ["completion"] }] });
  home = freshHome("quality");
  driver = await startLocalChat(home, { baseUrl: ollama.url, model: MODEL });
});

after(async () => {
  if (driver) await driver.quit();
  if (ollama) await ollama.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const banner = () =>
  driver.execute(`const b = document.querySelector('[data-testid="thread-quality-banner"]');
    return b ? [...b.querySelectorAll("button")].map((x) => x.textContent || x.getAttribute("aria-label")) : null;`);
const clickBanner = async (label) =>
  driver.clickOn(`//*[@data-testid='thread-quality-banner']//button[normalize-space()='${label}' or @aria-label='${label}']`, { using: "xpath" });

async function loopingReply(text) {
  ollama.setScript(MODEL, LOOP);
  await typeAndSend(driver, text);
  await driver.waitFor(
    async () => !(await generating(driver)) && (await driver.execute(`return document.querySelector('[data-role="assistant"]:last-of-type')?.textContent.includes("repetitive loop") ?? false;`)),
    20000,
  );
}

test("repetition stops bring the quality notice; Summarize & continue carries the chat into a fresh one", async () => {
  await loopingReply("Plan my week.");
  await driver.waitFor(async () => JSON.stringify(await banner()) === JSON.stringify(["Regenerate", "New thread", "Dismiss quality notice"]), 10000);
  await clickBanner("Dismiss quality notice");
  assert.equal(await banner(), null);

  // The second stop shows the notice again, now with Summarize & continue.
  await loopingReply("Plan it again, please.");
  await driver.waitFor(async () => (await banner())?.includes("Summarize & continue") ?? false, 10000);
  saveScreen("thread-quality-en.png");
  const oldChat = chatTranscripts(home);
  assert.equal(oldChat.length, 1);

  ollama.setScript(MODEL, [{ content: "- Goal: a balanced week with gym on Monday" }, { finish: "stop" }]);
  const before = ollama.requests.length;
  await clickBanner("Summarize & continue");
  await driver.waitFor(async () => chatTranscripts(home).length === 2 && !(await generating(driver)), 20000);

  // One summary request, not streamed, with its output limit and the transcript.
  const asked = ollama.requests.slice(before).filter((r) => r.path === "/api/chat" && r.body?.messages?.[0]?.content?.startsWith("Summarize this conversation"));
  assert.equal(asked.length, 1);
  assert.equal(asked[0].body.stream, false);
  assert.equal(asked[0].body.options.num_predict, 1024);
  assert.match(asked[0].body.messages[0].content, /\n\nTranscript:\n\n### User\nPlan my week\.\n\n### Assistant\nMonday: gym\./);

  // The new chat: "(continued)" title, the continuation as its first message, the reply marked.
  // (Chat folders are renamed as titles arrive, so the file is looked up each time.)
  const continued = () =>
    chatTranscripts(home)
      .map((t) => {
        try {
          return fs.readFileSync(t.path, "utf8");
        } catch {
          return "";
        }
      })
      .find((text) => /^title: '?.+ \(continued\)'?$/m.test(text) && text.includes("continuedFromChatId"));
  await driver.waitFor(async () => !!continued(), 10000);
  const md = continued();
  assert.match(md, /^title: '?.+ \(continued\)'?$/m);
  assert.ok(md.includes("Here is a summary of what we covered:\n\n- Goal: a balanced week with gym on Monday\n\nPlease pick up from here"), md);
  // The continuation chat starts clean: no notice there.
  assert.equal(await banner(), null);

  // The old chat's notice, in Chinese.
  await driver.execute(`localStorage.setItem("velmora.locale", "zh-CN"); window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`);
  await driver.waitFor(async () => await driver.execute(`return !window.__beforeReload && document.documentElement.lang === "zh-CN" && !!document.querySelector(".chat-list");`), 20000);
  // The list's rows come in once the chats are read again after the reload.
  const titles = await driver.waitFor(async () => {
    const shown = await driver.execute(`return [...document.querySelectorAll(".chat-list .chat-title")].map((e) => e.textContent);`);
    return shown.length >= 2 ? shown : null;
  }, 15000);
  const original = titles.find((t) => !t.endsWith("(continued)"));
  await driver.clickOn(`//*[contains(@class,'chat-list')]//*[contains(@class,'chat-title') and normalize-space()='${original}']`, { using: "xpath" });
  await driver.waitFor(async () => (await banner())?.includes("总结并继续") ?? false, 10000);
  saveScreen("thread-quality-zh-CN.png");
});
