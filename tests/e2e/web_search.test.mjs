// Web search through the real program on the local route. One program start serves every check:
// first against an Ollama-style server (no tools: the search runs before the model is called,
// the results block and the linked-documents block go in front of the message), then, after
// switching the local server, against an OpenAI-compatible server that asks for `web_search`
// in scripted rounds. Search hits and written links point at pages of the fake world's
// public-looking website, fetched through the native guarded GET with the test profile's route.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { freshHome } from "./lib/webdriver.mjs";
import { readTranscripts, generating, startLocalChat, typeAndSend } from "./lib/chat.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";
import { startFakeSearchService } from "../fakes/search-service.mjs";
import { startGatewayWorld } from "../fakes/gateway/index.mjs";

const OLLAMA_MODEL = "llama3.2:3b";
const VLLM_MODEL = "Qwen/Qwen3-8B";
let driver;
let home;
let world;
let search;
let ollama;
let vllm;

const RULE = "\n\n---\n\n";

function searchSettings() {
  return JSON.stringify({
    version: 2,
    local: { version: 1, mode: "client", clientSearchUrl: `${search.url}/search`, clientSearchHttpMethod: "POST", searchRawPromptConsent: "allow_redacted" },
    remote: { version: 1, mode: "server" },
  });
}

/** Points the program at another local server (and search settings) and waits for its model. */
async function switchLocalServer(baseUrl, model) {
  await driver.execute(
    `localStorage.setItem("velmora.chatApi.baseUrl", arguments[0]);
     localStorage.setItem("velmora.search.settings.v2", arguments[1]);
     window.__beforeReload = true;
     setTimeout(() => location.reload(), 0);
     return true;`,
    [baseUrl, searchSettings()],
  );
  const modelSelect = `document.querySelector('select[aria-label="Main chat model"]')`;
  await driver.waitFor(
    async () =>
      await driver.execute(
        `return !window.__beforeReload && !!document.querySelector('[data-testid="main-layout"]') &&
                [...(${modelSelect}?.options ?? [])].some((o) => o.value === arguments[0]);`,
        [model],
      ),
    20000,
  );
  if ((await driver.execute(`return ${modelSelect}.value;`)) !== model) {
    await driver.clickOn(`//select[@aria-label='Main chat model']/option[@value='${model}']`, { using: "xpath" });
  }
  await driver.waitFor(async () => (await driver.execute(`return ${modelSelect}.value;`)) === model, 10000);
}

before(async () => {
  world = await startGatewayWorld({ modules: ["search"] });
  search = await startFakeSearchService({ pageBase: world.facts.search.pageBase });
  ollama = await startFakeModelServer({ flavor: "ollama" });
  // On vLLM's own port, where the program knows it for an OpenAI-compatible server.
  vllm = await startFakeModelServer({ flavor: "vllm", port: 8000 });
  home = freshHome("search");
  const profile = path.join(home, "profile.json");
  fs.writeFileSync(profile, JSON.stringify(world.profile));
  driver = await startLocalChat(home, {
    baseUrl: ollama.url,
    model: OLLAMA_MODEL,
    env: { VELMORA_TEST_QUORVEL_PROFILE: profile },
  });
  await switchLocalServer(ollama.url, OLLAMA_MODEL);
});

after(async () => {
  if (driver) await driver.quit();
  for (const s of [ollama, vllm, search, world]) if (s) await s.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

/** Sends a message and waits until its reply is complete; answers the model server's chat requests made for it. */
async function send(server, text, chatPath) {
  const before = server.requests.length;
  await typeAndSend(driver, text);
  await driver.waitFor(async () => server.requests.slice(before).some((r) => r.path === chatPath) && !(await generating(driver)), 30000);
  return server.requests.slice(before).filter((r) => r.path === chatPath && r.body?.stream !== false);
}

const pageRequests = () => world.requests("website", "^/pages/").map((r) => r.path);

/** A listener on a refused address: the paths asked of it (none may be the links' "/a"). */
async function listenOn(host, port) {
  const paths = [];
  const server = http.createServer((req, res) => {
    paths.push(req.url);
    res.end("private");
  });
  try {
    await new Promise((resolve, reject) => {
      server.once("error", reject);
      server.listen(port, host, resolve);
    });
  } catch {
    return { paths, close: async () => {} };
  }
  return { paths, close: () => new Promise((r) => server.close(() => r())) };
}

test("client search puts the results block before the message; a written link is fetched into its block", async () => {
  ollama.setScript(OLLAMA_MODEL, [{ content: "Release 7 is out." }, { finish: "stop" }]);
  const question = "What is the latest Velmora release and what changed in 2026?";
  const [chat] = await send(ollama, question, "/api/chat");
  assert.equal(search.requests.length, 1);
  assert.equal(search.requests[0].q, question);
  const parts = chat.body.messages.at(-1).content.split(RULE);
  assert.equal(parts.length, 3, chat.body.messages.at(-1).content);
  assert.match(parts[0], /^Today's date \(client local\): /);
  const block = parts[1].split("\n");
  assert.equal(block[0], "### Web search results");
  const slug = question.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "").slice(0, 40);
  assert.deepEqual(
    block.filter((l) => /^\d+\. /.test(l)),
    [1, 2].map((n) => `${n}. **${question} — source ${n}** — https://www.velmora.test/pages/${slug}-${n}   Snippet ${n} about ${question}.`),
  );
  assert.equal(parts[2], question);

  // A scheme-less link: fetched through the bridge and sent as the linked-documents block.
  const [linked] = await send(ollama, "Please summarise www.velmora.test/pages/guide for me", "/api/chat");
  assert.deepEqual(pageRequests(), ["/pages/guide"]);
  const linkParts = linked.body.messages.at(-1).content.split(RULE);
  assert.equal(
    linkParts[1],
    [
      "# Linked documents (client fetch)",
      "",
      "## https://www.velmora.test/pages/guide",
      "",
      "### Extracted text",
      "",
      "guide Page guide Text of the page guide.",
      "",
      "_Content above was fetched and preprocessed on your device (or via the gateway proxy). Cite the URL when relying on it._",
    ].join("\n"),
  );
  assert.equal(search.requests.length, 1, "a short message without cues is not searched");
  // The link's status is kept with the user's message.
  await driver.waitFor(
    () => readTranscripts(home).some((t) => t.md.includes('"urlFetches":[{"url":"https://www.velmora.test/pages/guide","displayUrl":"www.velmora.test/pages/guide","status":"ok","charCount":40}]')),
    10000,
  ).catch(() => assert.fail(readTranscripts(home).map((t) => t.md).join("\n=====\n")));
});

// On the local route private addresses may be fetched (a user's own network), but only on ports
// 80 and 443 and never with credentials in the link; the rest of the table (private hosts,
// ".internal") is refused where private fetches are off, checked in the unit tests.
test("links on other ports or with credentials are refused without a request", async () => {
  const listeners = [await listenOn("127.0.0.1", 8080), await listenOn("::1", 8080)];
  const sent = [];
  for (const text of ["Check http://localhost:8080/a and http://127.0.0.1:8080/a please", "Check http://[::1]:8080/a https://user:pw@www.velmora.test/pages/secret"]) {
    const [chat] = await send(ollama, text, "/api/chat");
    sent.push(chat.body.messages.at(-1).content);
  }
  for (const l of listeners) {
    await l.close();
    assert.ok(!l.paths.includes("/a"), JSON.stringify(l.paths));
  }
  assert.deepEqual(pageRequests(), ["/pages/guide"]);
  const failures = sent.join("\n").match(/_Fetch\/preprocess failed: url_not_allowed_/g) ?? [];
  assert.equal(failures.length, 4, sent.join("\n\n"));
  const alert = await driver.execute(`return document.body.innerText;`);
  assert.match(alert, /Could not fetch linked documents/);
});

const toolCall = (id, name, args) => ({ toolCall: { index: 0, id, type: "function", function: { name, arguments: JSON.stringify(args) } } });

test("the model's searches: continuous numbering, Web sources, and the cap on the seventh call", async () => {
  await switchLocalServer(vllm.url, VLLM_MODEL);
  const searchesBefore = search.requests.length;
  vllm.queueScripts(VLLM_MODEL, [
    [toolCall("call_a", "web_search", { query: "velmora alpha" }), { finish: "tool_calls" }],
    [toolCall("call_b", "web_search", { query: "velmora beta" }), { finish: "tool_calls" }],
    [{ content: "Alpha changed [1]; beta too [3]." }, { finish: "stop" }],
  ]);
  const chats = await send(vllm, "What is new in the latest Velmora alpha and beta builds?", "/v1/chat/completions");
  assert.equal(chats.length, 3);
  assert.equal(chats[0].body.tool_choice, "required");
  assert.deepEqual(chats[0].body.tools.map((t) => t.function.name), ["web_search"]);
  assert.match(chats[0].body.messages.at(-1).content, /Velmora web tools \(this turn\):/);
  const tools = chats[2].body.messages.filter((m) => m.role === "tool");
  assert.deepEqual(tools.map((m) => m.tool_call_id), ["call_a", "call_b"]);
  assert.match(tools[1].content, /^3\. \*\*velmora beta — source 1\*\* — https:\/\/www\.velmora\.test\/pages\/velmora-beta-1/m);
  assert.equal(search.requests.length - searchesBefore, 2);
  // The reply ended with the "### Web sources" list of the cited hits; stored, the list is the
  // reply's source catalog and the citations stay.
  const stored = () => readTranscripts(home).map((t) => t.md).find((m) => m.includes("Alpha changed [1]; beta too [3]."));
  await driver.waitFor(() => /velmora-meta: .*sourceCatalog/.test(stored() ?? ""), 10000).catch(() => assert.fail(stored() ?? "no reply stored"));
  const meta = JSON.parse(/<!-- velmora-meta: (.*) -->/.exec(stored())[1]);
  assert.deepEqual(meta.sourceCatalog, [
    { index: 1, title: "velmora alpha — source 1", url: "https://www.velmora.test/pages/velmora-alpha-1" },
    { index: 3, title: "velmora beta — source 1", url: "https://www.velmora.test/pages/velmora-beta-1" },
  ]);

  // Seven searches asked at once: six run, the seventh gets the cap error.
  const seven = Array.from({ length: 7 }, (_v, i) => ({ toolCall: { index: i, id: `s${i}`, type: "function", function: { name: "web_search", arguments: JSON.stringify({ query: `topic ${i}` }) } } }));
  vllm.queueScripts(VLLM_MODEL, [[...seven, { finish: "tool_calls" }], [{ content: "Done." }, { finish: "stop" }]]);
  const before = search.requests.length;
  const rounds = await send(vllm, "Compare the latest news on seven topics for me today", "/v1/chat/completions");
  assert.equal(search.requests.length - before, 6);
  const results = rounds[1].body.messages.filter((m) => m.role === "tool");
  assert.equal(results.length, 7);
  assert.deepEqual(JSON.parse(results[6].content), { error: "web_search_cap_exceeded", max: 6 });
});

test("the web view's storage, which holds the search keys, is private to the user", () => {
  const found = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      if (!e.isDirectory()) continue;
      const p = path.join(dir, e.name);
      if (e.name === "webview") found.push(p);
      else if (found.length < 4 && p.split(path.sep).length < home.split(path.sep).length + 4) walk(p);
    }
  };
  walk(path.join(home, "data"));
  walk(path.join(home, "cache"));
  assert.equal(found.length, 2, JSON.stringify(found));
  for (const dir of found) assert.equal(fs.statSync(dir).mode & 0o777, 0o700, dir);
});
