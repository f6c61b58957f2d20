// Off the happy road, one outside party at a time, through the real program: the page bridge
// given a wrong secret, a model server whose reply is cut inside its characters, answers late,
// answers twice or sends bytes that are no text, and window actions taken while a reply is still
// on its way. One program run for all of them; each case waits only as long as it must.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { freshHome } from "./lib/webdriver.mjs";
import { readTranscripts, generating, startLocalChat, typeAndSend } from "./lib/chat.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";

const MODEL = "llama3.2:3b";
const REFUSED = "commands are only accepted from the application's window";
let driver;
let home;
let ollama;

before(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama" });
  home = freshHome("off-road");
  driver = await startLocalChat(home, { baseUrl: ollama.url, model: MODEL });
});

after(async () => {
  if (driver) await driver.quit();
  if (ollama) await ollama.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const assistantTexts = () =>
  driver.execute(`return [...document.querySelectorAll('[data-role="assistant"] .msg-bubble')].map((e) => e.textContent);`);
const userTexts = () =>
  driver.execute(`return [...document.querySelectorAll('[data-role="user"] .msg-bubble')].map((e) => e.textContent);`);
// The chat view shows the newest messages of a long chat: counts are taken in a fresh chat.
const userCount = async () => (await userTexts()).length;
const squeeze = (t) => t.replace(/\s+/g, "");
const idle = async () => !(await generating(driver));
const allTranscripts = () => readTranscripts(home).map((t) => t.md);

/** Sends `text` and waits until a reply to it is complete; answers the last reply's text. */
async function sendAndWait(text, until = () => true, timeout = 15000) {
  const before = (await assistantTexts()).length;
  await typeAndSend(driver, text);
  let last = "";
  await driver.waitFor(async () => {
    const texts = await assistantTexts();
    last = texts.at(-1) ?? "";
    return texts.length > before && (await idle()) && until(last);
  }, timeout);
  return last;
}

test("a script message with a wrong secret is refused as one without any; the page's own calls go on", async () => {
  // The secret is 48 hex digits made for each run: the rows are the wrong values nearest to it
  // (one of the same form, one digit short or long, the text the program replaces, other types).
  const secrets = {
    none: null,
    empty: "",
    sameForm: "0".repeat(48),
    short: "a".repeat(47),
    long: "a".repeat(49),
    placeholder: "__VELMORA_BRIDGE_SECRET__",
    number: 0,
    list: ["x"],
    object: { toString: "x" },
  };
  const answers = await driver.executeAsync(
    `const done = arguments[arguments.length - 1];
     const rows = arguments[0];
     const post = window.webkit.messageHandlers.velmora.postMessage.bind(window.webkit.messageHandlers.velmora);
     const out = {};
     Promise.all(Object.entries(rows).map(([name, secret]) => {
       const message = { cmd: "plugin:app|version", args: "{}" };
       if (name !== "none") message.secret = secret;
       return post(message).then((r) => { out[name] = typeof r === "string" ? JSON.parse(r) : r; }, (e) => { out[name] = { rejected: String(e) }; });
     })).then(() => done(out));`,
    [secrets],
  );
  for (const name of Object.keys(secrets)) assert.deepEqual(answers[name], { ok: false, error: REFUSED }, name);
  assert.deepEqual(await driver.invoke("plugin:app|version", {}), { ok: "0.28.1" });
});

test("a reply cut inside every character arrives whole, on screen and on disk", async () => {
  // One byte per read: every two-, three- and four-byte character is cut between reads.
  ollama.state.chunkSize = 1;
  try {
    const reply = "Café — 漢字 and 😀, ünïcödé ✓.";
    ollama.setScript(MODEL, [{ content: "Café — 漢字 " }, { content: "and 😀, ünïcödé ✓." }, { finish: "stop" }]);
    const shown = await sendAndWait("Reply with some accented text.", (t) => t.includes("✓"));
    assert.equal(squeeze(shown), squeeze(reply));
    await driver.waitFor(async () => allTranscripts().some((md) => md.includes(reply)), 10000);
  } finally {
    ollama.state.chunkSize = 0;
  }
});

test("bytes that are no text after a cut character stop the reply with the user's text, keeping what came before", async () => {
  // A line cut after the first byte of "é", then two bytes that are not UTF-8 (the fake writes a
  // Buffer as it is), one byte per read.
  ollama.state.chunkSize = 1;
  try {
    ollama.setScript(MODEL, [
      { content: "Kept before the fault. " },
      { raw: Buffer.concat([Buffer.from('{"model":"m","message":{"content":"caf'), Buffer.from([0xc3])]) },
      { raw: Buffer.from([0xff, 0xfe]) },
      { finish: "stop" },
    ]);
    await sendAndWait("Reply with broken bytes.", () => true);
    await driver.waitFor(
      async () => await driver.execute(`return document.body.innerText.includes("The server's reply was not readable text, so it was stopped.");`),
      10000,
    );
    assert.equal((await assistantTexts()).at(-1), "Kept before the fault.");
    await driver.waitFor(async () => allTranscripts().some((md) => md.includes("Reply with broken bytes.") && md.includes("Kept before the fault.")), 10000);
  } finally {
    ollama.state.chunkSize = 0;
  }
});

test("a server that sends its end line twice: the reply is shown and stored once", async () => {
  const doneLine = JSON.stringify({ model: MODEL, created_at: "2025-10-09T08:52:19Z", message: { role: "assistant", content: "" }, done: true, done_reason: "stop" }) + "\n";
  // The script's end line, then the fake's own.
  ollama.setScript(MODEL, [{ content: "The first answer." }, { raw: doneLine }, { finish: "stop" }]);
  const shown = await sendAndWait("Answer once.");
  assert.equal(squeeze(shown), squeeze("The first answer."));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(squeeze((await assistantTexts()).at(-1)), squeeze("The first answer."));
  await driver.waitFor(async () => allTranscripts().some((md) => md.includes("The first answer.")), 10000);
  const md = allTranscripts().find((t) => t.includes("The first answer."));
  assert.equal(md.match(/^The first answer\.$/gm)?.length, 1, md);
});

test("a server that answers late: Stop before its first byte ends the reply, and the late bytes never show", async () => {
  ollama.setScript(MODEL, [{ pauseMs: 1500 }, { content: "TOO LATE" }, { finish: "stop" }]);
  const before = (await assistantTexts()).length;
  await typeAndSend(driver, "Answer late.");
  await driver.waitFor(() => generating(driver), 10000);
  await driver.clickOn('button[aria-label="Stop generation"]');
  await driver.waitFor(idle, 10000);
  await new Promise((r) => setTimeout(r, 2000));
  const texts = await assistantTexts();
  assert.ok(texts.length <= before + 1, JSON.stringify(texts));
  assert.ok(!texts.some((t) => t.includes("TOO LATE")), JSON.stringify(texts));
  assert.ok(!allTranscripts().some((md) => md.includes("TOO LATE")));
});

test("Enter pressed twice on one message sends it once", async () => {
  ollama.setScript(MODEL, [{ pauseMs: 300 }, { content: "Only once." }, { finish: "stop" }]);
  const chatRequests = () => ollama.requests.filter((r) => r.path === "/api/chat" && r.body?.stream !== false).length;
  const before = chatRequests();
  const box = await driver.find('textarea[placeholder^="Send a message"]');
  await driver.sendKeys(box, "Send me once.");
  await driver.sendKeys(box, "\uE007\uE007");
  await driver.waitFor(async () => (await assistantTexts()).some((t) => t.includes("Only once.")) && (await idle()), 15000);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await userTexts()).filter((t) => t === "Send me once.").length, 1, JSON.stringify(await userTexts()));
  assert.equal(chatRequests(), before + 1);
  await driver.waitFor(async () => allTranscripts().some((md) => md.includes("Only once.")), 10000);
  const md = allTranscripts().find((t) => t.includes("Only once."));
  assert.equal(md.match(/^Send me once\.$/gm)?.length, 1, md);
});

test("a new chat opened while a reply streams: the reply lands in its own chat, the new chat stays empty", async () => {
  const pieces = ["Streaming ", "into the ", "first chat ", "only."];
  ollama.setScript(MODEL, pieces.flatMap((p) => [{ content: p }, { pauseMs: 400 }]).concat([{ finish: "stop" }]));
  await typeAndSend(driver, "Stream into this chat.");
  await driver.waitFor(async () => ((await assistantTexts()).at(-1) ?? "").includes("Streaming"), 15000);
  await driver.clickOn("button.new-chat");
  await driver.waitFor(async () => (await userCount()) === 0, 10000);
  // The first chat's file gets the whole reply; no file holds it twice or beside another chat's start.
  await driver.waitFor(async () => allTranscripts().some((md) => md.includes("Streaming into the first chat only.")), 15000);
  const holding = allTranscripts().filter((md) => md.includes("Streaming into"));
  assert.equal(holding.length, 1);
  assert.ok(holding[0].includes("Stream into this chat."), holding[0]);
  assert.equal(await userCount(), 0);
  assert.ok(!(await assistantTexts()).some((t) => t.includes("Streaming")));
});
