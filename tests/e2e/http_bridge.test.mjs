// The native HTTP bridge through the real program: a streamed POST whose body is cut inside a
// character, a long stream and a large reply read from the shell's scheme (and refused there
// without the bridge's secret), a cancel while the stream runs, and the guarded GET following a
// redirect and refusing a loopback address, all against a loopback server of this test.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { Driver, freshHome } from "./lib/webdriver.mjs";

let driver;
let home;
let server;
let base;
let stallClosed;
let requestsSeen = 0;
let commandLog;
const WIDE_PIECE = "é€ a 字 — ".repeat(37);

before(async () => {
  let onStallClosed;
  stallClosed = new Promise((r) => (onStallClosed = r));
  server = http.createServer((req, res) => {
    requestsSeen += 1;
    if (req.url === "/stream") {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write(Buffer.from([0x61, 0xc3])); // "a" and the first byte of "é"
      setTimeout(() => res.end(Buffer.from([0xa9, 0x21])), 50); // its second byte and "!"
    } else if (req.url === "/wide") {
      // Many writes of two- and three-byte characters: the page reads them in pieces that cut
      // characters anywhere.
      res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
      let n = 0;
      const more = () => {
        while (n < 400) {
          n += 1;
          if (!res.write(WIDE_PIECE)) return res.once("drain", more);
        }
        res.end();
      };
      more();
    } else if (req.url === "/large") {
      res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
      res.end(WIDE_PIECE.repeat(300));
    } else if (req.url === "/stall") {
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.write("first");
      res.on("close", () => onStallClosed(true));
    } else if (req.url === "/later") {
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.write("first ");
      setTimeout(() => res.end("last"), 1500);
    } else if (req.url === "/redirect") {
      res.writeHead(302, { Location: "/final" });
      res.end();
    } else if (req.url === "/final") {
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      res.end(Buffer.from([0, 1, 2, 255]));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;

  home = freshHome("http");
  commandLog = path.join(home, "commands.log");
  driver = await Driver.startIn(home, { env: { no_proxy: "*", VELMORA_TEST_COMMAND_LOG: commandLog } });
});

after(async () => {
  if (driver) await driver.quit();
  if (server) server.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// Starts a streamed POST in the page with a channel that records its messages in order.
const START_STREAM = `
  const [url, requestId, done] = arguments;
  const internals = window.__VELMORA_INTERNALS__;
  const record = { messages: [], ended: false, reply: null };
  window.__httpStreams = window.__httpStreams || {};
  window.__httpStreams[requestId] = record;
  const pending = new Map();
  let next = 0;
  const id = internals.transformCallback((p) => {
    if (p.end) { record.ended = true; return; }
    pending.set(p.index, p.message);
    while (pending.has(next)) { record.messages.push(pending.get(next)); pending.delete(next); next++; }
  });
  internals.invoke("vrim_client_http_post_stream", {
    req: { url, headers: { "Content-Type": "application/json" }, body: "{}" },
    requestId,
    onEvent: "__CHANNEL__:" + id,
  }).then((v) => { record.reply = { ok: v }; }, (e) => { record.reply = { err: e }; });
  done(true);`;

async function streamState(requestId) {
  return driver.execute(`return window.__httpStreams[arguments[0]];`, [requestId]);
}

test("a streamed POST keeps a character cut between two reads whole", async () => {
  await driver.executeAsync(START_STREAM, [`${base}/stream`, "e2e-1"]);
  const state = await driver.waitFor(async () => {
    const s = await streamState("e2e-1");
    return s && s.reply ? s : null;
  });
  assert.deepEqual(state.reply, { ok: null });
  assert.deepEqual(state.messages[0], { type: "started", data: { status: 200, contentType: "text/event-stream" } });
  assert.equal(state.messages.at(-1).type, "done");
  const text = state.messages.filter((m) => m.type === "chunk").map((m) => m.data).join("");
  assert.equal(text, "aé!");
});

// The bodies the program has written on the page channel so far, by kind.
function bodyReads() {
  const lines = fs.existsSync(commandLog) ? fs.readFileSync(commandLog, "utf8").split("\n") : [];
  return { channel: lines.filter((l) => l === "(body) channel").length, reply: lines.filter((l) => l === "(body) reply").length };
}

test("a long stream and a large reply reach the page as bodies on its channel, whole", async () => {
  const readsBefore = bodyReads();
  await driver.executeAsync(START_STREAM, [`${base}/wide`, "e2e-wide"]);
  const state = await driver.waitFor(async () => {
    const s = await streamState("e2e-wide");
    return s && s.reply ? s : null;
  });
  assert.deepEqual(state.reply, { ok: null });
  assert.equal(state.ended, true);
  const types = state.messages.map((m) => m.type);
  assert.deepEqual([types[0], types.at(-1)], ["started", "done"]);
  assert.ok(types.slice(1, -1).every((t) => t === "chunk"), types.join());
  const text = state.messages.filter((m) => m.type === "chunk").map((m) => m.data).join("");
  assert.equal(text.length, WIDE_PIECE.length * 400);
  assert.equal(text, WIDE_PIECE.repeat(400));

  const large = await driver.invoke("vrim_client_http_post", { req: { url: `${base}/large`, headers: {}, body: "" } });
  assert.ok("ok" in large, large.err);
  assert.equal(large.ok.body, WIDE_PIECE.repeat(300));
  const reads = bodyReads();
  assert.deepEqual({ channel: reads.channel - readsBefore.channel, reply: reads.reply - readsBefore.reply }, { channel: 1, reply: 1 });
});

test("the page channel is given only to the main frame's bridge: page scripts and sub-frames get nothing", async () => {
  const outcome = await driver.executeAsync(`
    const done = arguments[arguments.length - 1];
    // A same-origin sub-frame (about:blank) whose window the page can reach.
    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    setTimeout(() => {
      const inner = frame.contentWindow;
      const seen = {
        main: typeof window.__velmoraPageChannel,
        mainNames: Object.getOwnPropertyNames(window).filter((n) => /pagechannel/i.test(n)),
        frame: typeof inner.__velmoraPageChannel,
        frameBridge: typeof inner.__VELMORA_INTERNALS__,
      };
      frame.remove();
      done(seen);
    }, 50);`);
  assert.deepEqual(outcome, { main: "undefined", mainNames: [], frame: "undefined", frameBridge: "undefined" });
});

test("a cancel stops a running stream with aborted and closes its connection", async () => {
  await driver.executeAsync(START_STREAM, [`${base}/stall`, "e2e-2"]);
  await driver.waitFor(async () => (await streamState("e2e-2")).messages.length >= 2);
  const cancel = await driver.invoke("vrim_client_http_post_stream_cancel", { requestId: "e2e-2" });
  assert.deepEqual(cancel, { ok: null });
  const state = await driver.waitFor(async () => {
    const s = await streamState("e2e-2");
    return s.reply ? s : null;
  });
  assert.deepEqual(state.reply, { err: "aborted" });
  assert.deepEqual(
    state.messages.map((m) => m.type),
    ["started", "chunk"],
  );
  assert.equal(await stallClosed, true);
});

test("a cancel sent before its stream makes the stream end with aborted without any request", async () => {
  const before = requestsSeen;
  assert.deepEqual(await driver.invoke("vrim_client_http_post_stream_cancel", { requestId: " e2e-early " }), { ok: null });
  await driver.executeAsync(START_STREAM, [`${base}/stream`, "e2e-early"]);
  const state = await driver.waitFor(async () => {
    const s = await streamState("e2e-early");
    return s && s.reply ? s : null;
  });
  assert.deepEqual(state.reply, { err: "aborted" });
  assert.deepEqual(state.messages, []);
  assert.equal(requestsSeen, before);
});

test("the guarded GET follows a redirect on an allowed private host and refuses it otherwise", async () => {
  const got = await driver.invoke("vrim_client_http_get", { req: { url: `${base}/redirect`, allowPrivate: true } });
  assert.ok("ok" in got, got.err);
  assert.deepEqual(got.ok, { status: 200, contentType: "application/octet-stream", bodyBase64: "AAEC/w==" });
  const refused = await driver.invoke("vrim_client_http_get", { req: { url: `${base}/final` } });
  assert.deepEqual(refused, { err: "url_not_allowed" });
  const post = await driver.invoke("vrim_client_http_post", { req: { url: `${base}/missing`, headers: {}, body: "" } });
  assert.deepEqual(post, { ok: { status: 404, contentType: null, body: "" } });
});

// A call over the channel's 256 MiB bound fails alone with a clear text: a stream in flight
// goes on to its end, and later calls still use the channel.
test("a call over the channel's bound fails alone; the channel and a stream in flight go on", async () => {
  await driver.executeAsync(START_STREAM, [`${base}/later`, "e2e-later"]);
  await driver.waitFor(async () => ((await streamState("e2e-later"))?.messages.length ?? 0) >= 2);
  const oversized = await driver.executeAsync(`
    const done = arguments[arguments.length - 1];
    const body = "x".repeat(256 * 1024 * 1024 + 1);
    window.__VELMORA_INTERNALS__.invoke("vrim_client_http_post", { req: { url: arguments[0], headers: {}, body } })
      .then((v) => done({ ok: typeof v }), (e) => done({ err: e }));`, [`${base}/final`]);
  assert.deepEqual(oversized, { err: "the request is too large to hand to the program (more than 256 MiB)" });
  const state = await driver.waitFor(async () => {
    const s = await streamState("e2e-later");
    return s && s.reply ? s : null;
  });
  assert.deepEqual(state.reply, { ok: null });
  assert.equal(state.messages.filter((m) => m.type === "chunk").map((m) => m.data).join(""), "first last");
  assert.equal(state.messages.at(-1).type, "done");

  const readsBefore = bodyReads();
  await driver.executeAsync(START_STREAM, [`${base}/wide`, "e2e-after"]);
  const after = await driver.waitFor(async () => {
    const s = await streamState("e2e-after");
    return s && s.reply ? s : null;
  });
  assert.deepEqual(after.reply, { ok: null });
  assert.equal(bodyReads().channel - readsBefore.channel, 1, "the later stream came on the channel");
});
