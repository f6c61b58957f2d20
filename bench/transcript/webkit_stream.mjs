// A 2,000-token reply streamed through the real program into its transcript, in the real WebKit
// web view under Xvfb: a fake Ollama on loopback sends the tokens on a fixed pace; the page is
// watched from inside (a MutationObserver on the transcript, an animation-frame clock) while the
// reply streams. Baseline in the same run: the stream's own duration at the server.
// With CHATS=10000 the data folder holds that many chats before the program starts.
// Usage: bench/transcript/run_webkit.sh <path-to-velmora>
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startLocalChat, typeAndSend } from "../../tests/e2e/lib/chat.mjs";
import { startFakeModelServer } from "../../tests/fakes/local-model-server.mjs";
import { replyTokens } from "./reply.mjs";
import { seedManyChats } from "./seed.mjs";

const MODEL = "llama3.2:3b";
const PAUSE_MS = Number(process.env.TOKEN_MS ?? 4);
const CHATS = Number(process.env.CHATS ?? 0);

const tokens = replyTokens();
const ollama = await startFakeModelServer({ flavor: "ollama" });
const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "velmora-bench-transcript-")));
let driver;
if (CHATS > 0) seedManyChats(home, CHATS);
try {
  driver = await startLocalChat(home, { baseUrl: ollama.url, model: MODEL });
  // The sheet that offers the local server found on this device is answered first.
  await driver.execute(
    `const use = [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.trim() === arguments[0]);
     if (use) use.click();
     return true;`,
    ["Use on-device AI"],
  );
  await driver.waitFor(async () => await driver.execute(`return !document.querySelector('[role="dialog"]');`), 10000);

  // A short warm-up reply, so that the first chat, fonts and KaTeX are loaded before measuring.
  const send = (text) => typeAndSend(driver, text);
  const idle = () => driver.execute(`return !document.querySelector('button[aria-label="Stop generation"]');`);
  ollama.setScript(MODEL, [{ content: "Warm-up with $x^2$ and a table:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```js\nx\n```\n" }, { finish: "stop" }]);
  await send("Warm up.");
  await driver.waitFor(async () => (await driver.execute(`return !!document.querySelector('[data-role="assistant"] .katex');`)) && (await idle()), 20000);
  await new Promise((r) => setTimeout(r, 1500));

  // The measured reply.
  ollama.setScript(MODEL, tokens.flatMap((t) => [{ content: t }, { pauseMs: PAUSE_MS }]).concat([{ finish: "stop" }]));
  await driver.execute(`
    const bench = (window.__bench = { updates: [], frames: [] });
    const scroller = document.querySelector('[data-testid="transcript"]');
    let lastLen = -1;
    const bubble = () => [...document.querySelectorAll('[data-role="assistant"] .msg-bubble')].at(-1);
    bench.observer = new MutationObserver(() => {
      const b = bubble();
      const len = b ? b.textContent.length : 0;
      if (len !== lastLen) {
        lastLen = len;
        bench.updates.push([Date.now(), performance.now(), len]);
      }
    });
    bench.observer.observe(scroller, { subtree: true, childList: true, characterData: true });
    bench.running = true;
    const loop = (t) => {
      bench.frames.push(t);
      if (bench.running) requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
    return true;`);
  await send("Compare the models, with code and maths.");
  await driver.waitFor(async () => ollama.state.lastStreamEndedAt > ollama.state.lastStreamStartedAt && ollama.state.lastStreamStartedAt > 0, 120000);
  await driver.waitFor(idle, 120000);
  await new Promise((r) => setTimeout(r, 500));
  const page = await driver.execute(`
    const bench = window.__bench;
    bench.running = false;
    bench.observer.disconnect();
    const b = [...document.querySelectorAll('[data-role="assistant"] .msg-bubble')].at(-1);
    return { updates: bench.updates, frames: bench.frames, text: b.textContent,
             tables: b.querySelectorAll("table").length, katex: b.querySelectorAll(".katex").length, code: b.querySelectorAll("pre code").length };`);

  const start = ollama.state.lastStreamStartedAt;
  const end = ollama.state.lastStreamEndedAt;
  const finalLen = page.text.length;
  const firstShown = page.updates.find((u) => u[0] >= start && u[2] > 0);
  const finalShown = page.updates.find((u) => u[2] === finalLen && u[0] >= start);
  // No figures unless the whole reply was shown: every numbered word once and in order.
  const words = [...page.text.matchAll(/t(\d{4})/g)].map((m) => Number(m[1]));
  const inOrder = words.length === tokens.words && words.every((n, i) => n === i + 1);
  if (!inOrder || !firstShown || !finalShown) {
    throw new Error(`the transcript did not show the whole reply (${words.length} of ${tokens.words} numbered words, in order: ${inOrder}): no figures`);
  }
  const during = page.frames.filter((t) => t >= firstShown[1] && t <= finalShown[1]);
  const gaps = during.slice(1).map((t, i) => t - during[i]).sort((a, b) => a - b);
  const q = (p) => gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * p))] ?? 0;
  const over = gaps.reduce((s, g) => s + Math.max(0, g - 1000 / 60), 0);
  const shownUpdates = page.updates.filter((u) => u[0] >= start && u[0] <= finalShown[0]);
  const updates = shownUpdates.length;
  // Each update is committed inside an animation frame: from the frame's start to the commit is
  // script time (the update and React's render), from the commit to the next frame is the
  // browser's style, layout and paint.
  const split = shownUpdates
    .map((u) => {
      const i = page.frames.findLastIndex((f) => f <= u[1]);
      if (i < 0 || i + 1 >= page.frames.length) return null;
      return { script: u[1] - page.frames[i], rest: page.frames[i + 1] - u[1] };
    })
    .filter((x) => x !== null);
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);
  const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.95)] ?? 0;
  const scripts = split.map((x) => x.script);
  const rests = split.map((x) => x.rest);
  const streamMs = end - start;
  const totalMs = finalShown[0] - start;
  const lines = [
    `environment: the real program's WebKit web view under Xvfb, local route, fake Ollama on loopback; ${CHATS} other chats in the data folder`,
    `reply: ${tokens.length} tokens (${tokens.words} numbered words, ${page.tables} tables, ${page.katex} formulas, ${page.code} code blocks), one every ${PAUSE_MS} ms`,
    `stream at the server: ${(streamMs / 1000).toFixed(2)} s`,
    `shown in the transcript: first text after ${firstShown[0] - start} ms, final text after ${(totalMs / 1000).toFixed(2)} s = ${(totalMs / streamMs).toFixed(3)}x the stream (${finalShown[0] - end} ms after its end)`,
    `transcript updates: ${updates} (${(updates / (streamMs / 1000)).toFixed(1)} per second)`,
    `animation frames while streaming: ${gaps.length}, interval p50 ${q(0.5).toFixed(1)} ms, p95 ${q(0.95).toFixed(1)} ms, max ${gaps.at(-1)?.toFixed(1)} ms; time over the 16.7 ms frame budget ${over.toFixed(0)} ms = ${(over / Math.max(1, updates)).toFixed(2)} ms per update`,
    `per update: frame start to committed transcript mean ${mean(scripts).toFixed(1)} ms (p95 ${p95(scripts).toFixed(1)}), commit to next frame (style, layout, paint) mean ${mean(rests).toFixed(1)} ms (p95 ${p95(rests).toFixed(1)})`,
    `no dropped text: checked, all ${tokens.words} numbered words shown once and in order`,
    `target (within 1.2x of the stream): ${totalMs / streamMs <= 1.2 ? "met" : "MISSED"}`,
  ];
  console.log(lines.join("\n"));
} finally {
  if (driver) await driver.quit().catch(() => undefined);
  await ollama.close();
  fs.rmSync(home, { recursive: true, force: true });
}
