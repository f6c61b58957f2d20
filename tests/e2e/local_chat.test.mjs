// The local chat road through the real program: the interface is pointed at a fake Ollama
// server through the configured local server setting; a message typed in the composer is sent,
// its reply streams into the transcript and lands in conversation.md with the chat's title;
// a reply is stopped mid-stream, another is regenerated, a message typed while a reply
// streams is queued and sent afterwards, and a looping reply is cut by the repetition guard
// with the server's stream closed.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { freshHome } from "./lib/webdriver.mjs";
import { readTranscripts, userTextSent, generating, startLocalChat, typeAndSend as sendText } from "./lib/chat.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";
import { saveScreen } from "./lib/screen.mjs";

const MODEL = "llama3.2:3b";
let driver;
let home;
let commandLog;
let ollama;

/** A reply in pieces with a pause after each, so that the stream can be watched and stopped. */
function slowReply(pieces, pauseMs) {
  return pieces.flatMap((p) => [{ content: p }, { pauseMs }]).concat([{ finish: "stop" }]);
}

before(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama" });
  home = freshHome("chat");
  commandLog = path.join(home, "commands.log");
  driver = await startLocalChat(home, { baseUrl: ollama.url, model: MODEL, env: { VELMORA_TEST_COMMAND_LOG: commandLog } });
});

after(async () => {
  if (driver) await driver.quit();
  if (ollama) await ollama.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// Rendered message texts with all white space taken out (paragraphs render without separators).
const bubbleTexts = (role) =>
  driver.execute(
    `return [...document.querySelectorAll('[data-role="' + arguments[0] + '"] .msg-bubble')].map((e) => e.textContent.replace(/\\s+/g, ""));`,
    [role],
  );
const assistantTexts = () => bubbleTexts("assistant");
const userTexts = () => bubbleTexts("user");
const squeeze = (t) => t.replace(/\s+/g, "");
const sending = () => generating(driver);
const typeAndSend = (text) => sendText(driver, text);
/** How many stream cancels the interface has sent to the native side so far. */
const cancels = () =>
  fs.readFileSync(commandLog, "utf8").split("\n").filter((c) => c === "vrim_client_http_post_stream_cancel").length;

/** Every conversation.md under the data folder, with its text. */
const transcripts = () => readTranscripts(home);

function onlyTranscript() {
  const files = transcripts();
  assert.equal(files.length, 1, JSON.stringify(files.map((t) => t.path)));
  return files[0].md;
}

test("a typed message is sent, its reply streams in and is stored with the chat's title", async () => {
  const pieces = ["Tides follow the moon.", "\n\nThe moon's ", "gravity pulls ", "the oceans ", "into two bulges."];
  ollama.setScript(MODEL, slowReply(pieces, 250));
  await typeAndSend("Why do tides happen?");

  // Watch the reply grow in the transcript.
  const seen = new Set();
  const final = squeeze(pieces.join(""));
  await driver.waitFor(async () => {
    const texts = await assistantTexts();
    const last = texts[texts.length - 1] ?? "";
    if (last) seen.add(last);
    return last === final && !(await sending());
  }, 20000);
  const partials = [...seen].filter((t) => t !== final && final.startsWith(t));
  assert.ok(partials.length >= 2, `saw only ${JSON.stringify([...seen])}`);
  assert.deepEqual(await userTexts(), [squeeze("Why do tides happen?")]);

  // The transcript on disk: the user message, the reply and the title the model gave.
  await driver.waitFor(async () => /^title: Tides follow the moon$/m.test(transcripts().map((t) => t.md).join("\n")), 10000);
  const md = onlyTranscript();
  assert.match(md, /Why do tides happen\?/);
  assert.ok(md.includes("The moon's gravity pulls the oceans into two bulges."), md);
  const listed = await driver.execute(`return [...document.querySelectorAll(".chat-list .chat-title")].map((e) => e.textContent);`);
  assert.deepEqual(listed, ["Tides follow the moon"]);

  // What the server was asked: the chat with the user's message on the configured server.
  const chat = ollama.requests.find((r) => r.path === "/api/chat" && r.body?.stream !== false);
  assert.equal(chat.body.model, MODEL);
  assert.equal(userTextSent(chat.body.messages.at(-1)), "Why do tides happen?");
});

test("stop mid-stream keeps the partial reply; regenerate replaces it in place", async () => {
  ollama.setScript(MODEL, slowReply(["Counting: one", ", two", ", three", ", four", ", five", ", six."], 400));
  await typeAndSend("Count to six slowly, please.");
  await driver.waitFor(async () => ((await assistantTexts())[1] ?? "").includes("two"), 15000);
  const cancelsBefore = cancels();
  await driver.clickOn('button[aria-label="Stop generation"]');
  await driver.waitFor(async () => !(await sending()), 10000);
  const stopped = (await assistantTexts())[1];
  assert.match(stopped, /^Counting:one,two/);
  assert.ok(!stopped.includes("six"), stopped);
  await new Promise((r) => setTimeout(r, 900));
  assert.equal((await assistantTexts())[1], stopped, "the reply went on after Stop");
  assert.equal(cancels() - cancelsBefore, 1, "one Stop sends exactly one cancel to the native stream");
  await driver.waitFor(async () => transcripts().some((t) => squeeze(t.md).includes(stopped)), 5000);

  // Regenerate the stopped reply: the new one takes its place after the same user message.
  ollama.setScript(MODEL, slowReply(["One, two, three, four, five, six."], 50));
  const regenerate = await driver.find("(//div[@data-role='assistant'])[2]//button[normalize-space()='Regenerate']", "xpath");
  await driver.click(regenerate);
  await driver.waitFor(async () => (await assistantTexts())[1] === squeeze("One, two, three, four, five, six.") && !(await sending()), 15000);
  assert.deepEqual(await userTexts(), ["Why do tides happen?", "Count to six slowly, please."].map(squeeze));
  assert.equal((await assistantTexts()).length, 2);
  const md = onlyTranscript();
  assert.ok(md.includes("One, two, three, four, five, six."), md);
  assert.ok(!md.includes("Counting: one"), md);
  assert.ok(md.indexOf("Count to six slowly") < md.indexOf("One, two, three"), md);
});

test("a message typed while a reply streams is queued and sent afterwards", async () => {
  // Slow enough that the follow-up is typed while the reply still streams, on a busy machine too.
  ollama.setScript(MODEL, slowReply(["First reply", " arrives", " slowly."], 1500));
  await typeAndSend("Tell me something slowly.");
  await driver.waitFor(async () => ((await assistantTexts())[2] ?? "").startsWith("Firstreply"), 15000);
  await typeAndSend("And then a follow-up.");
  await driver.waitFor(async () => (await driver.execute(`return document.body.textContent.includes("1 message(s) queued");`)), 5000);
  ollama.setScript(MODEL, slowReply(["First reply", " arrives", " slowly."], 400));
  await driver.waitFor(
    async () => (await userTexts()).length === 4 && (await assistantTexts()).length === 4 && !(await sending()),
    20000,
  );
  assert.deepEqual((await userTexts()).slice(2), ["Tell me something slowly.", "And then a follow-up."].map(squeeze));
  const md = onlyTranscript();
  assert.ok(md.indexOf("Tell me something slowly.") < md.indexOf("And then a follow-up."), md);
  const last = ollama.requests.filter((r) => r.path === "/api/chat" && r.body?.stream !== false).at(-1);
  assert.equal(userTextSent(last.body.messages.at(-1)), "And then a follow-up.");
});

test("a reply with a table, math and code renders as such, and a picture of it is kept", async () => {
  const reply = [
    "Here is a summary.\n\n",
    "| Planet | Moons |\n|---|---|\n| Earth | 1 |\n| Mars | 2 |\n\n",
    "The tidal force falls off as $$F \\propto \\frac{1}{r^3}$$\n\n",
    "```python\nprint(\"high tide\")\n```\n",
  ];
  ollama.setScript(MODEL, slowReply(reply, 30));
  await typeAndSend("Show me a table, a formula and some code.");
  await driver.waitFor(
    async () =>
      await driver.execute(`
        const last = [...document.querySelectorAll('[data-role="assistant"] .msg-bubble')].at(-1);
        return !!last && !!last.querySelector("table") && !!last.querySelector(".katex") && !!last.querySelector("pre code") &&
          !document.querySelector('button[aria-label="Stop generation"]');`),
    20000,
  );
  const cells = await driver.execute(`
    const last = [...document.querySelectorAll('[data-role="assistant"] .msg-bubble')].at(-1);
    return [...last.querySelectorAll("td")].map((td) => td.textContent);`);
  assert.deepEqual(cells, ["Earth", "1", "Mars", "2"]);
  const code = await driver.execute(`return [...document.querySelectorAll('[data-role="assistant"] pre code')].at(-1).textContent;`);
  assert.equal(code.trim(), 'print("high tide")');
  // Let the fonts settle, then keep a picture of the chat view.
  await new Promise((r) => setTimeout(r, 500));
  const file = saveScreen("local-chat-rendered-reply.png");
  const png = fs.readFileSync(file);
  assert.equal(png.subarray(1, 4).toString("ascii"), "PNG");
  assert.ok(png.length > 10_000, `picture of ${png.length} bytes`);
});

test("a looping reply is cut by the repetition guard, and the server's stream is closed", async () => {
  ollama.setScript(MODEL, [{ content: "Intro text here. " }, { content: "a", repeat: 5_000_000 }]);
  const cancelsBefore = cancels();
  await typeAndSend("Say a forever.");
  const notice = squeeze("Generation stopped: the model entered a repetitive loop.");
  await driver.waitFor(async () => ((await assistantTexts()).at(-1) ?? "").includes(notice) && !(await sending()), 20000);
  assert.ok((await assistantTexts()).at(-1).startsWith(squeeze("Intro text here.")));
  // The native request is stopped, so the server stops writing into a connection nobody reads.
  await driver.waitFor(async () => ollama.state.lastStreamClosedEarly, 10000);
  assert.equal(cancels() - cancelsBefore, 1, "the guard's stop sends exactly one cancel to the native stream");
});
