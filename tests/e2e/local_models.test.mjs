// Local model servers found the way a user's machine offers them: a fake Ollama on its usual port
// 127.0.0.1:11434 and fake OpenAI-compatible servers on the usual ports of LM Studio (1234) and
// vLLM (8000). The real program, started with a fresh home and nothing configured, finds them on
// its own; once the user switches the top bar to local inference the model picker lists every
// server's models, and a message to a thinking model on each server streams its thinking and its
// answer into the transcript and into conversation.md.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { Driver, freshHome, homeEnv } from "./lib/webdriver.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";
import { readTranscripts, userTextSent } from "./lib/chat.mjs";

const binary = process.env.VELMORA_BIN;
const ENTER = "\uE007";
const MARKER = "<!-- velmora:thinking-end -->";

// The well-known servers this check stands in for, on their own ports.
const SERVERS = [
  { flavor: "ollama", port: 11434, label: "Ollama" },
  { flavor: "lmstudio", port: 1234, label: "LM Studio" },
  { flavor: "vllm", port: 8000, label: "vLLM" },
];

/** A request for a model list: Ollama's or the OpenAI-compatible one (the discovery tries both). */
const asksForModels = (r) => r.method === "GET" && (r.path === "/api/tags" || r.path === "/v1/models");

const fakes = {};
let busy = null;
for (const s of SERVERS) {
  try {
    fakes[s.flavor] = await startFakeModelServer({ flavor: s.flavor, port: s.port });
  } catch (err) {
    if (err?.code !== "EADDRINUSE") throw err;
    busy = `port ${s.port} (${s.label}) is taken on this machine, so the discovery of the well-known servers cannot be checked`;
    break;
  }
}
if (busy) {
  console.log(`# skipping local model server discovery: ${busy}`);
  await Promise.all(Object.values(fakes).map((f) => f.close()));
}
const skip = busy ?? false;

let driver;
let home;
// When the reload was asked for: the times of the servers' requests are told from here.
let reloadedAt = 0;

before(async () => {
  if (busy) return;
  home = freshHome("local-models");
  driver = await Driver.start({ binary, env: homeEnv(home, { no_proxy: "*" }) });
  await driver.waitFor(
    async () => await driver.execute(`return location.protocol === "velmora:" && !!document.querySelector('[data-testid="main-layout"]');`),
    20000,
  );
  // Local is chosen by hand below: the one-time "Local AI found" sheet would cover the picker.
  reloadedAt = Date.now();
  await driver.execute(`localStorage.setItem("velmora.localInference.discoverySeen", "1"); window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`);
  await driver.waitFor(
    async () => await driver.execute(`return !window.__beforeReload && !!document.querySelector('[data-testid="main-layout"]');`),
    20000,
  );
});

after(async () => {
  if (driver) await driver.quit();
  await Promise.all(Object.values(fakes).map((f) => f.close()));
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const modelOptions = () =>
  driver.execute(`return [...document.querySelectorAll('select[aria-label="Main chat model"] option')].map((o) => o.textContent);`);

/** Chooses an option of a select by its shown text, with a real click on the option. */
async function choose(selectLabel, optionText) {
  await driver.clickOn(`//select[@aria-label='${selectLabel}']/option[normalize-space()='${optionText}']`, { using: "xpath" });
}

const sending = () => driver.execute(`return !!document.querySelector('button[aria-label="Stop generation"]');`);

/** The last assistant message as shown: its thinking text and its answer text. */
const lastReply = () =>
  driver.execute(`
    const last = [...document.querySelectorAll('[data-role="assistant"] .msg-bubble')].at(-1);
    if (!last) return null;
    const thinking = last.querySelector(".msg-thinking");
    const body = last.cloneNode(true);
    body.querySelector(".msg-thinking")?.remove();
    return {
      thinking: thinking ? [...thinking.childNodes].filter((n) => n.nodeName !== "SUMMARY").map((n) => n.textContent).join("").trim() : null,
      answer: body.textContent.trim(),
    };`);

function transcriptText() {
  return readTranscripts(home)
    .map((t) => t.md)
    .join("\n");
}

const routeValue = () => driver.execute(`return document.querySelector('select[aria-label="Inference"]')?.value ?? null;`);
const missingNotice = () => driver.execute(`return document.querySelector('[data-testid="local-missing-notice"]')?.textContent ?? null;`);

/** What the servers were asked, with each request's time from the reload. */
const asked = () =>
  SERVERS.filter((s) => fakes[s.flavor])
    .map((s) => `${s.flavor} ${fakes[s.flavor].requests.map((r) => `${r.path}@${r.at - reloadedAt}`).join(",")}`)
    .join("; ");

test("the well-known servers on this machine are found and their models listed in the picker", { skip }, async () => {
  // Chosen at once, while this page's first look may still be asking the servers (the page before
  // the reload asked them too, so what they were asked says nothing about this page): the switch
  // follows as soon as a server answers.
  await choose("Inference", "Local (this device)");
  const expected = [
    "qwen2.5-7b-instruct (LM Studio)",
    "llama3.2:3b (Ollama)",
    "llava:13b (Ollama)",
    "qwen3:8b (Ollama)",
    "Qwen/Qwen3-8B (vLLM)",
  ];
  let shown = [];
  await driver.waitFor(async () => {
    shown = (await modelOptions()).filter((t) => t !== "");
    return expected.every((e) => shown.includes(e));
  }, 20000).catch(async () =>
    assert.fail(`the model picker shows ${JSON.stringify(shown)}; route ${await routeValue()}; notice ${JSON.stringify(await missingNotice())}; asked ${asked()}`),
  );
  // Grouped by server (in label order), models sorted within each; LM Studio's embedding model is
  // no chat model and stays out.
  assert.deepEqual(shown, expected);

  // Every server was asked for its list; the web view's own origin never reached them (a default
  // Ollama install refuses origins outside its allow-list).
  assert.ok(fakes.ollama.requests.some((r) => r.method === "GET" && r.path === "/api/tags"));
  for (const f of [fakes.lmstudio, fakes.vllm]) assert.ok(f.requests.some((r) => r.method === "GET" && r.path === "/v1/models"));
  for (const f of Object.values(fakes)) {
    const withOrigin = f.requests.filter((r) => r.headers.origin !== undefined).map((r) => `${r.method} ${r.path} ${r.headers.origin}`);
    assert.deepEqual(withOrigin, [], `${f.flavor} was sent the page's origin`);
  }
});

/** A reply with its thinking first, in pieces with pauses so that the stream can be watched. */
function thinkingReply(thinking, answer, pauseMs) {
  return [...thinking.map((t) => ({ thinking: t })), ...answer.map((c) => ({ content: c }))]
    .flatMap((s) => [s, { pauseMs }])
    .concat([{ finish: "stop" }]);
}

// One thinking model on each server, each spoken to on its own chat API.
const CASES = [
  {
    server: "ollama",
    option: "qwen3:8b (Ollama)",
    model: "qwen3:8b",
    chatPath: "/api/chat",
    prompt: "Which is heavier, a kilo of feathers or a kilo of iron?",
    thinking: ["Both weigh ", "one kilogram, ", "so neither is heavier."],
    answer: ["They weigh ", "the same: ", "one kilogram each."],
  },
  {
    server: "lmstudio",
    option: "qwen2.5-7b-instruct (LM Studio)",
    model: "qwen2.5-7b-instruct",
    chatPath: "/v1/chat/completions",
    prompt: "What is 12 times 12?",
    thinking: ["12 times 10 is 120, ", "plus 12 times 2 is 24, ", "so 144."],
    answer: ["1", "4", "4", " is the answer."],
  },
  {
    server: "vllm",
    option: "Qwen/Qwen3-8B (vLLM)",
    model: "Qwen/Qwen3-8B",
    chatPath: "/v1/chat/completions",
    prompt: "Name a primary colour.",
    thinking: ["Red, yellow and blue ", "are the usual answers."],
    // In four pieces, like the others: with two, a watcher slowed by a busy machine can miss the
    // only moment the answer is part-way.
    answer: ["Red ", "is ", "one ", "of them."],
  },
];

for (const c of CASES) {
  test(`a message to ${c.option} streams its thinking and its answer, and both are stored`, { skip }, async () => {
    const fake = fakes[c.server];
    fake.setScript(c.model, thinkingReply(c.thinking, c.answer, 150));
    await choose("Main chat model", c.option);
    await driver.typeInto('textarea[placeholder^="Send a message"]', c.prompt);
    await driver.typeInto('textarea[placeholder^="Send a message"]', ENTER);

    const thinking = c.thinking.join("");
    const answer = c.answer.join("");
    // Watch the reply grow: the thinking is shown while the answer is still being written.
    const seen = [];
    await driver.waitFor(async () => {
      const r = await lastReply();
      if (r && (seen.length === 0 || JSON.stringify(seen.at(-1)) !== JSON.stringify(r))) seen.push(r);
      return r?.answer === answer && !(await sending());
    }, 20000).catch(() => assert.fail(`the reply went ${JSON.stringify(seen)}`));
    assert.equal(seen.at(-1).thinking, thinking);
    assert.ok(
      seen.some((r) => r.thinking && r.thinking.length > 0 && r.answer !== answer),
      `the thinking never showed before the answer was done: ${JSON.stringify(seen)}`,
    );
    assert.ok(
      seen.some((r) => r.answer !== "" && r.answer !== answer && answer.startsWith(r.answer)),
      `the answer never showed part-way: ${JSON.stringify(seen)}`,
    );

    // The server was spoken to on its own chat API, with the model chosen and the message typed.
    const chats = fake.requests.filter((r) => r.method === "POST" && r.path === c.chatPath && r.body?.stream === true);
    assert.equal(chats.length, 1, `${c.server}: ${fake.requests.map((r) => `${r.method} ${r.path}`).join(", ")}`);
    assert.equal(chats[0].body.model, c.model);
    assert.equal(userTextSent(chats[0].body.messages.at(-1)), c.prompt);
    for (const other of Object.values(fakes).filter((f) => f !== fake)) {
      assert.ok(!other.requests.some((r) => r.body?.stream === true && r.body?.messages?.at(-1)?.content === c.prompt), `also sent to ${other.flavor}`);
    }

    // Stored as the thinking, the marker and the answer.
    await driver.waitFor(async () => transcriptText().includes(`${thinking}\n\n${MARKER}\n\n${answer}`), 10000).catch(() =>
      assert.fail(`conversation.md holds:\n${transcriptText()}`),
    );
  });
}

test("Local chosen while a look begun before the server started is still on its way: the servers are asked again and Local is taken", { skip }, async (t) => {
  await choose("Inference", "Confidential (hosted TEE)");
  await driver.waitFor(async () => (await routeValue()) === "confidential", 10000);
  // Nothing answers now but a llama.cpp server that keeps each model list waiting past the look's
  // time limit (then refuses it), so a look takes a few seconds on it, after asking the others.
  for (const s of SERVERS) {
    await fakes[s.flavor].close();
    delete fakes[s.flavor];
  }
  let slow;
  try {
    slow = await startFakeModelServer({ flavor: "llamacpp", port: 8080 });
  } catch (err) {
    if (err?.code !== "EADDRINUSE") throw err;
    t.skip("port 8080 (llama.cpp server) is taken on this machine");
    return;
  }
  t.after(() => slow.close());
  const refuseLate = (delayMs) => {
    for (const p of ["/api/tags", "/v1/models"]) slow.setResponse(`GET ${p}`, { status: 404, body: { error: "no" }, delayMs });
  };
  /** Presses ↻ and waits until that look asked the llama.cpp server (the last it asks) `n` times. */
  const look = async (n) => {
    const before = slow.requests.length;
    await driver.clickOn('button[aria-label="Refresh model list"]');
    await driver
      .waitFor(async () => slow.requests.length >= before + n, 10000)
      .catch(() => assert.fail(`the look never reached the llama.cpp server; asked ${asked()}; llamacpp ${slow.requests.map((r) => r.path).join(",")}`));
  };
  // A quick look first, so that the page knows that nothing answers.
  refuseLate(0);
  await look(2);
  // Then a slow one: Ollama is asked (nothing there) before it waits on llama.cpp; Ollama starts then.
  refuseLate(4000);
  await look(1);
  fakes.ollama = await startFakeModelServer({ flavor: "ollama", port: 11434 });
  const chosenAt = Date.now();
  await choose("Inference", "Local (this device)");
  refuseLate(0);
  let shown = [];
  await driver
    .waitFor(async () => {
      shown = (await modelOptions()).filter((o) => o !== "");
      return (await routeValue()) === "local" && shown.includes("llama3.2:3b (Ollama)");
    }, 15000)
    .catch(async () =>
      assert.fail(
        `route ${await routeValue()}; notice ${JSON.stringify(await missingNotice())}; picker ${JSON.stringify(shown)}; asked ${asked()}; llamacpp ${slow.requests.map((r) => `${r.path}@${r.at - chosenAt}`).join(",")}`,
      ),
    );
  assert.ok(fakes.ollama.requests.some((r) => r.at >= chosenAt && asksForModels(r)), `Ollama was not asked after the choice: ${asked()}`);
  assert.equal(await missingNotice(), null);
});
