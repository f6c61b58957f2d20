// The HTTP bridge into the real page: the real program (test build) in its WebKit web view under
// Xvfb, driven through WebDriver; every figure is timed inside the page, with the test build's
// fine clock (`__velmoraClock`, the monotonic clock to the microsecond; the engine's
// performance.now() counts whole milliseconds), or performance.now() in a build without it.
//
// - A 10 MB streamed POST (SSE lines of mixed ASCII and multi-byte text, 64 KiB writes) and a
//   20,000-event token stream (one small SSE event per write) through `vrim_client_http_post_stream`,
//   from the call until its reply, every chunk having reached the channel's callback in the page;
//   and the time of the first chunk. Baseline: the curl program on the same URL, its own
//   time_total (and time_starttransfer for the first byte), alternating with the page run.
// - The message list of a 10,000-message chat (`desktop_get_chat_messages`, about 16 MB) from
//   the page, against a raw read of its transcript file in this process, alternating; meanwhile
//   the program's main loop is watched for its longest task (VELMORA_BENCH=main-watch).
// Every run checks what arrived (the text of every chunk, every message) or the bench fails.
// Usage: bench/http/run.sh [path-to-velmora] (RUNS, default 7)
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Driver } from "../../tests/e2e/lib/webdriver.mjs";
import { chatsFolder, writeChat } from "../../tests/e2e/lib/chatFiles.mjs";
import { messageText } from "../transcript/seed.mjs";

const RUNS = Number(process.env.RUNS ?? 7);
// ONLY=/big or ONLY=/tokens runs that stream alone, ONLY=/messages the message list alone (for
// profiling).
const ONLY = process.env.ONLY;
const ROUTES = ONLY ? [ONLY].filter((r) => r !== "/messages") : ["/big", "/tokens"];
const BIG = 10_000_000;
const TOKENS = 20_000;

let block = "";
while (Buffer.byteLength(block) < 64 * 1024) block += 'data: {"delta":"héllo wörld €"}\n\n';
const blockBytes = Buffer.from(block);
const bigBody = Buffer.alloc(BIG);
for (let at = 0; at < BIG; at += blockBytes.length)
  blockBytes.copy(bigBody, at, 0, Math.min(blockBytes.length, BIG - at));
const tokenEvent = (i) => `data: {"choices":[{"delta":{"content":"tok${i % 10} "}}]}\n\n`;
const tokenBody = Array.from({ length: TOKENS }, (_, i) => tokenEvent(i)).join("");
// What the page must end up with: the bodies as text (the last character of the big body may be
// cut; the bridge replaces it as the page's decoder would).
const expected = { "/big": new TextDecoder().decode(bigBody), "/tokens": tokenBody };

// The server runs in a process of its own: curl is run synchronously from here.
if (process.argv[2] === "serve") {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      if (req.url === "/big") {
        res.writeHead(200, { "Content-Type": "text/event-stream", "Content-Length": String(BIG) });
        let at = 0;
        const more = () => {
          while (at < BIG) {
            const piece = bigBody.subarray(at, Math.min(at + 64 * 1024, BIG));
            at += piece.length;
            if (!res.write(piece)) return res.once("drain", more);
          }
          res.end();
        };
        more();
      } else if (req.url === "/tokens") {
        res.writeHead(200, { "Content-Type": "text/event-stream" });
        let i = 0;
        const more = () => {
          while (i < TOKENS) if (!res.write(tokenEvent(i++))) return res.once("drain", more);
          res.end();
        };
        more();
      } else {
        res.writeHead(404);
        res.end();
      }
    });
  });
  server.listen(0, "127.0.0.1", () => process.stdout.write(`${server.address().port}\n`));
} else {
  await main();
}

async function main() {
  const serverProcess = spawn(process.execPath, [fileURLToPath(import.meta.url), "serve"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((resolve) =>
    serverProcess.stdout.once("data", (d) => resolve(Number(String(d).trim()))),
  );
  const base = `http://127.0.0.1:${port}`;

  const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "velmora-bench-http-")));
  const long = writeChat(chatsFolder(home), { n: 1, title: "Long chat", count: 10_000, text: messageText });
  const transcript = fs
    .readdirSync(chatsFolder(home), { recursive: true })
    .map((f) => path.join(chatsFolder(home), f))
    .find((f) => f.endsWith("conversation.md"));

  function curl(url) {
    const r = spawnSync(
      "curl",
      [
        "-s",
        "-o",
        "/dev/null",
        "--noproxy",
        "*",
        "-X",
        "POST",
        "--data",
        "{}",
        "-w",
        "%{time_total} %{time_starttransfer} %{size_download} %{http_code}",
        url,
      ],
      { encoding: "utf8" },
    );
    const [total, first, size, code] = r.stdout.trim().split(" ");
    if (r.status !== 0 || code !== "200") throw new Error(`curl failed on ${url}: ${r.stderr}`);
    return { ms: Number(total) * 1000, firstMs: Number(first) * 1000, bytes: Number(size) };
  }

  // One stream in the page: its channel numbers messages as the interface's Channel does.
  const PAGE_STREAM = `
  const [url, requestId, done] = arguments;
  const I = window.__VELMORA_INTERNALS__;
  const now = window.__velmoraClock || (() => performance.now());
  const parts = [];
  let startedAt = -1, next = 0, first = -1, deliveries = 0, started = null, doneSeen = false;
  const pending = new Map();
  const t0 = now();
  const take = (m) => {
    if (m.type === "chunk") { if (first < 0) first = now() - t0; deliveries++; parts.push(m.data); }
    else if (m.type === "started") { started = m.data; startedAt = now() - t0; }
    else if (m.type === "done") doneSeen = true;
  };
  const id = I.transformCallback((p) => {
    if (p.end) return;
    pending.set(p.index, p.message);
    while (pending.has(next)) { take(pending.get(next)); pending.delete(next); next++; }
  });
  I.invoke("vrim_client_http_post_stream", { req: { url, headers: {}, body: "{}" }, requestId, onEvent: "__CHANNEL__:" + id }).then(
    () => {
      const ms = now() - t0;
      const text = parts.join("");
      let hash = 0;
      for (let i = 0; i < text.length; i += 997) hash = (hash * 31 + text.charCodeAt(i)) | 0;
      done({ ms, first, startedAt, deliveries, started, doneSeen, length: text.length, hash });
    },
    (e) => done({ error: String(e) }));`;

  function hashOf(text) {
    let h = 0;
    for (let i = 0; i < text.length; i += 997) h = (h * 31 + text.charCodeAt(i)) | 0;
    return h;
  }

  const PAGE_MESSAGES = `
  const [chatId, done] = arguments;
  const I = window.__VELMORA_INTERNALS__;
  const now = window.__velmoraClock || (() => performance.now());
  // A build without the watch (an older one) gives no main-thread figure.
  const watch = window.__velmoraMainWatch || (() => Promise.resolve({ max_gap_ms: NaN, gaps_over_16ms: NaN }));
  watch("start").then(() => {
    const t0 = now();
    return I.invoke("desktop_get_chat_messages", { chatId }).then((list) => {
      const ms = now() - t0;
      return watch("stop").then((w) => done({ ms, count: list.length, last: list.at(-1)?.content ?? null, watch: w }));
    });
  }).catch((e) => done({ error: String(e) }));`;

  // The floor under any copy of a text into the page: the page holds it as strings (UTF-16 for
  // accented text), in memory the system gives fresh (zeroed on first touch) unless the engine
  // reuses its own; curl writes nothing. Timed in a process of its own (so that its memory is
  // fresh and this one's stays as it was): one block written, then written again.
  function touchFresh(bytes) {
    const r = spawnSync(
      process.execPath,
      [
        "-e",
        // A moment's spin first: a process just started runs slowly until its processor is awake.
        `const s = performance.now(); while (performance.now() - s < 30);
         const t0 = performance.now(); const b = Buffer.allocUnsafeSlow(${bytes}); b.fill(1);
         const t1 = performance.now(); b.fill(2);
         process.stdout.write(JSON.stringify({ fresh: t1 - t0, warm: performance.now() - t1 }));`,
      ],
      { encoding: "utf8" },
    );
    if (r.status !== 0) throw new Error(`the memory floor could not be timed: ${r.stderr}`);
    return JSON.parse(r.stdout);
  }

  // The message list's texts as the page holds them (each has a dash and curly quotes: UTF-16).
  let listTextBytes = 0;
  for (let i = 0; i < 10_000; i++) listTextBytes += 2 * messageText(i).length;

  const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
  const fmt = (all, d = 1) => {
    const xs = all.filter((x) => typeof x === "number" && Number.isFinite(x));
    return xs.length ? `${Math.min(...xs).toFixed(d)} / ${median(xs).toFixed(d)} / ${Math.max(...xs).toFixed(d)}` : "n/a";
  };

  let driver;
  let failed = false;
  try {
    driver = await Driver.startIn(home, { env: { no_proxy: "*", VELMORA_BENCH: "main-watch" } });
    await new Promise((r) => setTimeout(r, 3000));
    const results = {
      "/big": { page: [], curl: [], first: [], curlFirst: [], deliveries: [], fresh: [], warm: [] },
      "/tokens": { page: [], curl: [], first: [], curlFirst: [], deliveries: [] },
      messages: { page: [], raw: [], gap: [], over: [], fresh: [], warm: [] },
    };
    const check = (cond, what) => {
      if (!cond) {
        console.error(`check failed: ${what}`);
        failed = true;
      }
    };
    // One warm-up of each, untimed.
    for (const route of ["/big", "/tokens"])
      await driver.executeAsync(PAGE_STREAM, [`${base}${route}`, `warm${route}`]);
    for (let run = 0; run < RUNS; run++) {
      for (const route of ROUTES) {
        const c = curl(`${base}${route}`);
        check(c.bytes === Buffer.byteLength(route === "/big" ? bigBody : tokenBody), `curl got all of ${route}`);
        const p = await driver.executeAsync(PAGE_STREAM, [`${base}${route}`, `run${run}${route}`]);
        check(!p.error, `${route}: ${p.error}`);
        check(p.started && p.started.status === 200 && p.doneSeen, `${route}: started and done`);
        check(
          p.length === expected[route].length && p.hash === hashOf(expected[route]),
          `${route}: the whole text reached the page`,
        );
        const r = results[route];
        r.page.push(p.ms);
        r.curl.push(c.ms);
        r.first.push(p.first);
        r.curlFirst.push(c.firstMs);
        r.deliveries.push(p.deliveries);
      }
      if (ONLY && ONLY !== "/messages") continue;
      const t0 = performance.now();
      const raw = fs.readFileSync(transcript);
      results.messages.raw.push(performance.now() - t0);
      const m = await driver.executeAsync(PAGE_MESSAGES, [long.id]);
      check(!m.error, `messages: ${m.error}`);
      check(m.count === 10_000 && m.last === messageText(9_999), "messages: every message of the chat");
      results.messages.page.push(m.ms);
      results.messages.gap.push(m.watch.max_gap_ms);
      results.messages.over.push(m.watch.gaps_over_16ms);
      check(raw.length > 0, "raw read");
    }
    // The floors, after the runs.
    for (let run = 0; run < RUNS; run++)
      for (const [r, bytes] of [
        [results["/big"], 2 * expected["/big"].length],
        [results.messages, listTextBytes],
      ]) {
        const m = touchFresh(bytes);
        r.fresh.push(m.fresh);
        r.warm.push(m.warm);
      }
    if (failed) process.exitCode = 1;
    else {
      for (const [route, what] of [
        ["/big", "10 MB stream"],
        ["/tokens", "20,000-event token stream"],
      ].filter(([r]) => ROUTES.includes(r))) {
        const r = results[route];
        const ratios = r.page.map((p, i) => p / r.curl[i]);
        console.log(
          `${what}: page ${fmt(r.page)} ms, curl ${fmt(r.curl)} ms (min / median / max); page/curl ${fmt(ratios, 2)}x (ratio of medians ${(median(r.page) / median(r.curl)).toFixed(2)}x)`,
        );
        const lag = r.first.map((f, i) => f - r.curlFirst[i]);
        console.log(
          `  first chunk in the page ${fmt(r.first, 2)} ms from the call, curl's first byte ${fmt(r.curlFirst, 2)} ms; page minus curl ${fmt(lag, 2)} ms`,
        );
        console.log(`  chunk deliveries in the page per stream ${fmt(r.deliveries, 0)}`);
        if (route === "/big")
          console.log(
            `  writing the text's size as UTF-16 (${(2 * expected[route].length / 1e6).toFixed(1)} MB, what the page's strings hold) into fresh memory in a process of its own ${fmt(r.fresh, 2)} ms, into the same memory again ${fmt(r.warm, 2)} ms`,
          );
      }
      const m = results.messages;
      if (ONLY && ONLY !== "/messages") return;
      const ratios = m.page.map((p, i) => p / m.raw[i]);
      console.log(
        `10,000-message chat: message list in the page ${fmt(m.page)} ms, raw read of the transcript ${fmt(m.raw, 2)} ms; ${fmt(ratios, 1)}x (ratio of medians ${(median(m.page) / median(m.raw)).toFixed(1)}x)`,
      );
      console.log(
        `  the program's main thread meanwhile: longest task ${fmt(m.gap)} ms, tasks over 16 ms per reply ${fmt(m.over, 0)}`,
      );
      console.log(
        `  writing the messages' texts as UTF-16 (${(listTextBytes / 1e6).toFixed(1)} MB, what the page's strings hold) into fresh memory in a process of its own ${fmt(m.fresh, 2)} ms, into the same memory again ${fmt(m.warm, 2)} ms`,
      );
    }
  } finally {
    if (driver) await driver.quit();
    serverProcess.kill();
    fs.rmSync(home, { recursive: true, force: true });
  }
}
