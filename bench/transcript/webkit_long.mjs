// Long replies and long chats in the real program (WebKit web view under Xvfb), each build in a
// fresh program with its own data folder; with BEFORE=<another build> that build runs the same
// after this one, in the same run.
//
// 1. A reply of REPLY_MB megabytes (default 10) of markdown (headings, prose, tables, lists,
//    code, inline and display math), written by a fake Ollama on loopback in 16 KiB pieces,
//    streamed into the open chat, against the same reply streamed while another chat is open
//    (so nothing draws it: the baseline, what storing alone costs). Timed from the server's first
//    byte until the page is idle and the transcript file holds the whole final reply (open: and
//    the chat shows its end). Meanwhile the page's longest main-thread task (the longest gap
//    between two runs of a 0 ms timer) and the web process's private memory (sampled every 100 ms; peak against its value before the
//    send). Checks that the stored reply is the server's reply byte for byte, and, open, that the
//    bubble shows all of it.
// 2. A chat of 600 messages (about 33 MB on disk) open while a 2,000-token reply streams into it
//    (a token every 4 ms, so the store rewrites the transcript again and again): meanwhile the
//    page sends one command after another (`desktop_get_chat_search_enabled` of another chat)
//    and times each round trip. Checks the stored final reply.
// Targets: open within 2x of closed; longest task under 50 ms; web process peak under 3x the
// reply's size over its memory before; round trip p99 under 50 ms. The longest task from the
// server's last byte on (the reply's end: its final writes and drawing) is shown beside it, and
// the longest of those that began before it (the frames of the reply while it streams).
// With REPLY_KIND=thinking the long reply comes after the model's thinking (about 20 KB, sent as
// thinking pieces first), as a reasoning model writes it; stored with the marker between them.
// With REPLY_KIND=longthinking the long text is the model's thinking instead (in pieces of 16 KiB,
// its code blocks fenced with tildes), followed by a short answer.
// With GUARD=1 the long reply streams with the content guard on: the program's gateway is the fake
// gateway world on loopback (tests/fakes/gateway), whose configuration switches the guard on and
// whose guard takes GUARD_DELAY_MS (default 200) to answer each check of the reply so far; the
// figures then add the checks made and the text sent to the guard.
// With REPLY_ROUTE=confidential (parts closed and open only, without GUARD) the long reply comes on
// the confidential route instead: the program signed in to the fake gateway world on loopback,
// the engine's trust checked, and the fake engine streaming the same pieces as encrypted frames
// of its signed transcript, each checked and decrypted in the page; timed from the engine's first
// line of the reply.
// Usage: [BEFORE=<build>] [REPLY_MB=10] [REPLY_KIND=plain|thinking|longthinking] [REPLY_ROUTE=local|confidential] [GUARD=1] [GUARD_DELAY_MS=200] [BEFORE_LIMIT_S=900] [TASKS=1] [TASK_MS=50] [DRIVER_LOG=<prefix>] bench/transcript/run_long.sh <velmora>
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startLocalChat, typeAndSend, generating } from "../../tests/e2e/lib/chat.mjs";
import { startFakeModelServer } from "../../tests/fakes/local-model-server.mjs";
import { chatsFolder, writeChat } from "../../tests/e2e/lib/chatFiles.mjs";
import { messageText } from "./seed.mjs";
import { tree, privateKiBOf } from "../../tests/e2e/lib/procs.mjs";
import { replyTokens } from "./reply.mjs";
import { startGatewayWorldProcess } from "../../tests/e2e/lib/gatewayWorld.mjs";
import { Driver, homeEnv } from "../../tests/e2e/lib/webdriver.mjs";

const MODEL = "llama3.2:3b";
const REPLY_MB = Number(process.env.REPLY_MB ?? 10);
const BEFORE_LIMIT_S = Number(process.env.BEFORE_LIMIT_S ?? 900);
const PIECE = 16 * 1024;
// PARTS (default closed,open,chat) names the parts to run; BEFORE_PARTS those of the other build.
const PARTS = (process.env.PARTS ?? "closed,open,chat").split(",");
const BEFORE_PARTS = (process.env.BEFORE_PARTS ?? PARTS.join(",")).split(",");
const GUARD = process.env.GUARD === "1";
const GUARD_DELAY_MS = Number(process.env.GUARD_DELAY_MS ?? 200);
const ROUTE = process.env.REPLY_ROUTE ?? "local";
if (ROUTE !== "local" && ROUTE !== "confidential") throw new Error(`REPLY_ROUTE: local or confidential, not ${ROUTE}`);
if (ROUTE === "confidential" && (GUARD || [...PARTS, ...BEFORE_PARTS].includes("chat"))) throw new Error("REPLY_ROUTE=confidential: the parts closed and open only, without GUARD");
const ENGINE = "velmora-engine-a";
const HOSTED_MODEL = "velmora/chat-large";
// Every other request (the title, the follow-up questions) gets a short answer.
const SHORT = [{ content: "Fine." }, { finish: "stop" }];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const base = process.env.BENCH_HOME_BASE ?? path.join(os.homedir(), ".cache");
fs.mkdirSync(base, { recursive: true });

// The long reply: sections of the transcript benchmark's reply, renumbered so that every
// section is distinct, until REPLY_MB megabytes.
function longReply() {
  const section = replyTokens(400).join("");
  const parts = [];
  let size = 0;
  for (let n = 0; size < REPLY_MB * 1_000_000; n++) {
    const s = section.replaceAll("## Section", `## Part ${n} section`);
    parts.push(s);
    size += s.length;
  }
  return { text: parts.join("").trimEnd() + "\n\nThe end of the long reply.", lastPart: parts.length - 1 };
}
const { text: LONG, lastPart: LAST_PART } = longReply();
const REPLY_KIND = process.env.REPLY_KIND ?? "plain";
if (!["plain", "thinking", "longthinking"].includes(REPLY_KIND)) throw new Error(`REPLY_KIND: plain, thinking or longthinking, not ${REPLY_KIND}`);
const LONG_THINKING = REPLY_KIND === "longthinking";
const REPLY = LONG_THINKING ? "The answer after the long thinking.\n\nThe end of the long reply." : LONG;
const cut = (text) => {
  const out = [];
  for (let i = 0; i < text.length; i += PIECE) out.push(text.slice(i, i + PIECE));
  return out;
};
const pieces = cut(REPLY);
// The thinking, in pieces of about 1 KB (a step a piece, five steps a line); or the long text.
const THOUGHTS =
  REPLY_KIND === "thinking" ? Array.from({ length: 400 }, (_, i) => `${i === 0 ? "" : i % 5 === 0 ? "\n" : " "}Step ${i + 1}: weigh what the reply must hold once more.`) : [];
const thoughtPieces = [];
for (let i = 0; i < THOUGHTS.length; i += 20) thoughtPieces.push(THOUGHTS.slice(i, i + 20).join(""));
// A thinking that leaves a code block fenced with backticks open is no thinking until it closes
// (the marker after it is in the code): the long thinking's blocks are fenced with tildes.
if (LONG_THINKING) thoughtPieces.push(...cut(LONG.replaceAll("```", "~~~")));
const THOUGHT = thoughtPieces.join("");
/** The reply as it is stored: the thinking, the marker and the answer. */
const STORED = (THOUGHT ? THOUGHT + "\n\n<!-- velmora:thinking-end -->\n\n" + REPLY : REPLY).trim();

/** Private memory (clean + dirty, KiB) of the program's web process(es). */
function webProcessKiB(programPid) {
  let sum = 0;
  for (const pid of tree(programPid)) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("WebKitWebProcess")) continue;
      sum += privateKiBOf(pid);
    } catch {
      /* gone */
    }
  }
  return sum;
}

/** The transcript file that holds `marker`. */
function transcriptWith(home, marker) {
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) {
        const found = walk(p);
        if (found) return found;
      } else if (e.name === "conversation.md" && fs.readFileSync(p, "utf8").includes(marker)) return p;
    }
    return null;
  };
  return walk(chatsFolder(home));
}

/** The stored text of the assistant message right after the user message `marker`. */
function storedReply(file, marker) {
  const text = fs.readFileSync(file, "utf8");
  const at = text.indexOf(marker);
  if (at < 0) return null;
  const heading = text.indexOf("\n## assistant \u00b7 ", at);
  if (heading < 0) return null;
  const fenceStart = text.indexOf("\n", text.indexOf("\n", heading + 1) + 1) + 1;
  const fence = text.slice(fenceStart, text.indexOf("\n", fenceStart));
  const end = text.indexOf(`\n${fence}\n`, fenceStart + fence.length);
  // Without the trailer the finished reply gets (its follow-up questions).
  return text.slice(fenceStart + fence.length + 1, end).replace(/\s*<!-- velmora-meta: \{[^\n]*\} -->\s*$/, "").trim();
}

const clickChat = (driver, id) =>
  driver.execute(`const b = document.querySelector('[data-chat-id="' + arguments[0] + '"] button'); if (b) b.click(); return !!b;`, [id]);

async function startWatch(driver) {
  await driver.execute(`
    const w = (window.__longBench = { longest: 0, running: true, long: [], frames: [] });
    performance.clearMeasures();
    // With TASKS=1 the animation frames' starts (a frame is asked for every frame then).
    const frame = (at) => {
      w.frames.push(performance.timeOrigin + at);
      if (w.running) requestAnimationFrame(frame);
    };
    if (arguments[0]) requestAnimationFrame(frame);
    let last = performance.now();
    const tick = () => {
      const now = performance.now();
      w.longest = Math.max(w.longest, now - last);
      // Every task over 10 ms, as [its start, its length] (epoch milliseconds): the longest of
      // the reply's end, and the list of TASKS=1.
      if (now - last > 10) w.long.push([performance.timeOrigin + last, now - last]);
      last = now;
      if (w.running) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    return true;`, [TASKS]);
}
const stopWatch = (driver) => driver.execute(`window.__longBench.running = false; return window.__longBench.longest;`);
const longTasks = (driver) => driver.execute(`return window.__longBench.long;`);
// The page's own measures (performance.measure: name, start in epoch milliseconds, length, detail)
// and the animation frames' starts.
const pageMeasures = (driver) =>
  driver.execute(
    `return { measures: performance.getEntriesByType("measure").map((m) => [m.name, performance.timeOrigin + m.startTime, m.duration, JSON.stringify(m.detail ?? null)]), frames: window.__longBench.frames };`,
  );

// With TASKS=1: each task over TASK_MS (default 50) ms with the commands that arrived from the
// page or were answered from 30 ms before it began until it ended (VELMORA_TEST_COMMAND_TIMES),
// the animation frames that began in it and the page's own measures (`performance.measure`, as a
// build with marks makes them) that began in it, and the memory samples, so that the figures say
// where the time and the memory went.
const TASKS = process.env.TASKS === "1";
const TASK_MS = Number(process.env.TASK_MS ?? 50);
function commandsAround(timesFile, from, to) {
  if (!fs.existsSync(timesFile)) return [];
  const out = [];
  for (const line of fs.readFileSync(timesFile, "utf8").split("\n")) {
    const [what, at, name] = line.split(" ");
    const t = Number(at);
    if (t >= from - 30 && t <= to) out.push(`${what} ${name} @${(t - from).toFixed(0)}`);
  }
  return out;
}

/** Whether the open chat's last reply shows the long reply's end. */
const showsWholeReply = (driver) =>
  driver.execute(
    `const b = [...document.querySelectorAll('[data-role="assistant"] .msg-bubble')].at(-1);
     const t = b ? b.textContent : "";
     return t.includes("The end of the long reply.") && t.includes("Part " + arguments[0] + " section");`,
    [LAST_PART],
  );

// One long reply into chat `target`; with `open` false another chat is shown while it streams.
async function longReplyRun(s, { target, other, open, limitMs }) {
  const { driver, home } = s;
  const marker = `Write the long reply ${open ? "open" : "closed"} ${Date.now()}.`;
  await clickChat(driver, target.id);
  await driver.waitFor(async () => await driver.execute(`return !!document.querySelector('[data-message-id="' + arguments[0] + '"]');`, [target.lastMessageId]), 20000);
  await sleep(1000);
  const startedBefore = await s.server.startedAt(target);
  await s.server.queueLong(target);
  const idleKiB = webProcessKiB(s.driver.proc.pid);
  let peakKiB = idleKiB;
  const samples = [];
  const sampler = setInterval(() => {
    const kib = webProcessKiB(s.driver.proc.pid);
    peakKiB = Math.max(peakKiB, kib);
    if (TASKS) samples.push([Date.now(), kib]);
  }, 100);
  await startWatch(driver);
  if (s.world) await s.world.send("content-guard.reset").then(() => s.world.send("content-guard.set", { streamDelayMs: GUARD_DELAY_MS }));
  await typeAndSend(driver, marker);
  await s.waitUntil(async () => (await s.server.startedAt(target)) > startedBefore, 20000);
  if (!open) await clickChat(driver, other.id);
  const t0 = await s.server.startedAt(target);
  let file = null;
  let done = false;
  let endedAt = -Infinity;
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    await sleep(50);
    endedAt = await s.server.endedAt(target);
    if (endedAt < t0) continue;
    if (await generating(driver).catch(() => true)) continue;
    file ??= transcriptWith(home, marker);
    // The open chat draws a long reply over several frames: it is done once it shows all of it.
    if (file && storedReply(file, marker) === STORED && (!open || (await showsWholeReply(driver).catch(() => false)))) {
      done = true;
      break;
    }
  }
  const totalMs = Date.now() - t0;
  clearInterval(sampler);
  // The reply's checks by the guard (its sizes only: the bodies are up to the whole reply each).
  const checks = s.world ? (await s.world.send("content-guard.sizes")).filter((r) => r.path === "/api/guard/check-stream").map((r) => r.chars) : null;
  const guard = checks && { checks: checks.length, sentChars: checks.reduce((a, b) => a + b, 0), lastChars: checks.at(-1) ?? 0 };
  // A page still busy past the limit is not asked (its answer would wait for the work).
  if (!done) return { open, limitHit: true, totalMs, longest: NaN, idleKiB, peakKiB, streamMs: endedAt - t0, guard };
  const longest = await stopWatch(driver).catch(() => NaN);
  const allTasks = await longTasks(driver).catch(() => []);
  // The reply's end: the tasks that ended after the server's last byte (10 ms when none was longer).
  const endLongest = allTasks.filter(([at, ms]) => at + ms >= endedAt).reduce((m, [, ms]) => Math.max(m, ms), 10);
  // While it streams: the tasks that began before the server's last byte (10 ms when none was longer).
  const streamLongest = allTasks.filter(([at]) => at < endedAt).reduce((m, [, ms]) => Math.max(m, ms), 10);
  if (TASKS) {
    const tasks = allTasks.filter(([, ms]) => ms > TASK_MS);
    console.error(`${s.name} ${open ? "open" : "closed"}: ${tasks.length} tasks over ${TASK_MS} ms (times from the server's first byte)`);
    const { measures, frames } = await pageMeasures(driver).catch(() => ({ measures: [], frames: [] }));
    for (const [at, ms] of tasks) {
      console.error(`  +${((at - t0) / 1000).toFixed(2)} s ${ms.toFixed(0)} ms: ${commandsAround(s.timesFile, at, at + ms).join(", ")}`);
      const inside = (t) => t >= at - 1 && t <= at + ms + 1;
      const shown = frames.filter(inside).map((t) => `@${(t - at).toFixed(0)}`);
      if (shown.length > 0) console.error(`    frames ${shown.join(" ")}`);
      for (const [name, start, length, detail] of measures.filter(([, start]) => inside(start)).sort((a, b) => a[1] - b[1]))
        console.error(`    @${(start - at).toFixed(1)} ${name} ${length.toFixed(1)} ms${detail !== "null" ? ` ${detail}` : ""}`);
    }
    const step = Math.max(1, Math.floor(samples.length / 40));
    console.error(`  memory (MiB over before): ${samples.filter((_, i) => i % step === 0).map(([at, kib]) => `+${((at - t0) / 1000).toFixed(1)}s ${((kib - idleKiB) / 1024).toFixed(0)}`).join(" ")}`);
  }
  const shown = !open || (await showsWholeReply(driver));
  if (!shown) throw new Error(`${s.name}: the open chat did not show the whole reply: no figures`);
  return { open, totalMs, streamMs: endedAt - t0, longest, endLongest, streamLongest, idleKiB, peakKiB, guard };
}

// The server of the long reply, on each route: `queueLong` scripts it for chat `target`;
// `startedAt` and `endedAt` are when the last reply into it began and ended (epoch ms, -Infinity
// for none).
function localServer(ollama) {
  return {
    async queueLong() {
      ollama.setScript(MODEL, SHORT);
      const thinking = thoughtPieces.flatMap((p) => [{ thinking: p }, { pauseMs: 2 }]);
      ollama.queueScripts(MODEL, [thinking.concat(pieces.flatMap((p) => [{ content: p }, { pauseMs: 2 }])).concat([{ finish: "stop" }])]);
    },
    startedAt: async () => ollama.state.lastStreamStartedAt,
    endedAt: async () => ollama.state.lastStreamEndedAt,
    warmUp: async (steps) => ollama.setScript(MODEL, steps.map((st) => ("delta" in st ? { content: st.delta } : st))),
    close: () => ollama.close(),
  };
}

function engineServer(world) {
  const streamOf = async (target) => (await world.send("engine-chat.streams")).filter((t) => t.conversation === target.id).at(-1);
  return {
    async queueLong(target) {
      await world.send("engine-chat.reset");
      const thinking = thoughtPieces.flatMap((p) => [{ thinking: p }, { pause: 2 }]);
      const steps = [{ status: "streaming" }, ...thinking, ...pieces.flatMap((p) => [{ delta: p }, { pause: 2 }]), { finish: "stop" }];
      await world.send("engine-chat.script", { steps, conversation: target.id });
      // Every other request (the title, the follow-up questions) gets a short answer.
      await world.send("engine-chat.script", { steps: [{ delta: "Fine." }, { finish: "stop" }], times: 1000 });
    },
    startedAt: async (target) => (await streamOf(target))?.startedAt ?? -Infinity,
    endedAt: async (target) => (await streamOf(target))?.endedAt ?? -Infinity,
    warmUp: (steps) => world.send("engine-chat.script", { steps }),
    close: async () => world.proc.stdin.end(),
  };
}

// The program signed in to the fake gateway world, on the confidential route with the engine's
// trust checked: installed with an envelope-signing seed, as confidential chat needs.
async function startConfidentialChat(home, bin, env) {
  const profile = path.join(home, "profile.json");
  const world = await startGatewayWorldProcess(profile, path.resolve(path.dirname(bin), "../tests/snp-fake-signer"));
  fs.mkdirSync(path.join(home, "prefix/bin"), { recursive: true });
  fs.mkdirSync(path.join(home, "prefix/share/velmora"), { recursive: true });
  const installed = path.join(home, "prefix/bin/velmora");
  fs.copyFileSync(bin, installed);
  fs.chmodSync(installed, 0o755);
  fs.writeFileSync(path.join(home, "prefix/share/velmora/vrim-envelope-signing-seed.hex"), `${randomBytes(32).toString("hex")}\n`);
  const driver = await Driver.start({
    binary: installed,
    env: homeEnv(home, { VELMORA_TEST_QUORVEL_PROFILE: profile, QUORVEL_KDS_CACHE_DIR: path.join(home, "kds"), no_proxy: "*", ...env }),
  });
  await driver.waitForInterface();
  await world.send("account.add-user", { username: "ada", password: "correct horse battery" });
  const { accessToken } = await world.send("account.issue", { username: "ada" });
  // The keyring is the whole run's (scripts/with-keyring.sh), and the token set here goes past
  // the page's own token store: a page that started with the token the program before it left
  // there has that token refused by this gateway world and then clears the stored tokens, which
  // can come after the token is set here. So the token held after the reload is checked, and set
  // again (and the page reloaded) while it was cleared.
  for (let attempt = 1; ; attempt++) {
    await driver.ok("auth_set_access_token", { token: accessToken });
    await driver.execute(
      `localStorage.setItem("velmora.confidentialMode", "1");
       localStorage.setItem("velmora.localInference.discoverySeen", "1");
       window.__beforeReload = true;
       setTimeout(() => location.reload(), 0);
       return true;`,
    );
    await driver.waitFor(async () => await driver.execute(`return !window.__beforeReload && !!document.querySelector('[data-testid="main-layout"]');`), 60000);
    if ((await driver.ok("auth_get_access_token")) === accessToken) break;
    if (attempt === 3) throw new Error("the access token set for the bench was cleared by the page three times");
  }
  await driver.waitFor(
    async () => await driver.execute(`return document.querySelector('select[aria-label="Main chat model"]')?.value === arguments[0];`, [HOSTED_MODEL]),
    60000,
  );
  const gate = await driver.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.__VELMORA_AUTOMATION__.trust.ensure(arguments[0]).then((v) => done(v ?? null), (e) => done({ thrown: String(e) }));`,
    [ENGINE],
  );
  if (!gate || gate.ok !== true) throw new Error(`the engine's trust check failed: ${JSON.stringify(gate)}`);
  return { driver, world };
}

// Command round trips from the page while a reply streams into the open 33 MB chat.
async function longChatRun(s, { big, other }) {
  const { driver, ollama, home } = s;
  await clickChat(driver, big.id);
  await driver.waitFor(async () => await driver.execute(`return !!document.querySelector('[data-message-id="' + arguments[0] + '"]');`, [big.lastMessageId]), 120000);
  await sleep(3000);
  const tokens = replyTokens(2000);
  ollama.setScript(MODEL, SHORT);
  ollama.queueScripts(MODEL, [tokens.flatMap((t) => [{ content: t }, { pauseMs: 4 }]).concat([{ finish: "stop" }])]);
  await driver.execute(
    `const w = (window.__rtt = { times: [], running: true });
     const other = arguments[0];
     (async () => {
       while (w.running) {
         const t0 = performance.now();
         await window.__VELMORA_INTERNALS__.invoke("desktop_get_chat_search_enabled", { chatId: other });
         w.times.push([Date.now(), performance.now() - t0]);
         await new Promise((r) => setTimeout(r, 5));
       }
     })();
     return true;`,
    [other.id],
  );
  const marker = `Question into the long chat ${Date.now()}.`;
  const startedBefore = ollama.state.lastStreamStartedAt;
  await typeAndSend(driver, marker);
  await s.waitUntil(() => ollama.state.lastStreamStartedAt > startedBefore, 20000);
  const t0 = ollama.state.lastStreamStartedAt;
  await s.waitUntil(() => ollama.state.lastStreamEndedAt >= t0, 300000);
  await s.waitUntil(async () => !(await generating(driver)), 300000);
  const times = await driver.execute(`window.__rtt.running = false; return window.__rtt.times;`);
  const file = transcriptWith(home, marker);
  const stored = file && storedReply(file, marker);
  if (stored !== tokens.join("").trim()) throw new Error(`${s.name}: the long chat's reply was not stored whole: no figures`);
  const stats = (xs) => {
    const sorted = [...xs].sort((a, b) => a - b);
    const q = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
    return { count: xs.length, p50: q(0.5), p99: q(0.99), max: sorted.at(-1) };
  };
  // While the reply streams (a round trip that ended between the server's first and last byte),
  // and over the whole send (storing the message and the placeholder, reading the chat back,
  // the finished reply's writes and reads included).
  const during = stats(times.filter(([at]) => at >= t0 && at <= ollama.state.lastStreamEndedAt).map(([, ms]) => ms));
  const whole = stats(times.map(([, ms]) => ms));
  return { during, whole, streamMs: ollama.state.lastStreamEndedAt - t0, chatBytes: big.bytes };
}

async function runBuild(name, bin, limitMs, parts) {
  const home = fs.realpathSync(fs.mkdtempSync(path.join(base, "velmora-bench-long-")));
  const chats = chatsFolder(home);
  const small = (n, title) => writeChat(chats, { n, title, count: 2, text: messageText, start: Date.UTC(2025, 0, 1) + n * 60_000 });
  const seeded = {
    other: small(1, "Other chat"),
    closed: small(2, "Closed target"),
    open: small(3, "Open target"),
    big: writeChat(chats, { n: 4, title: "Long chat", count: 600, text: (i) => Array.from({ length: 35 }, (_, k) => messageText(i * 35 + k)).join("\n\n"), start: Date.UTC(2025, 0, 1) + 4 * 60_000 }),
  };
  const ollama = ROUTE === "local" ? await startFakeModelServer({ flavor: "ollama" }) : null;
  // With the guard on, the gateway world answers the configuration (the guard on) and the checks.
  const profile = path.join(home, "gateway-profile.json");
  const world = GUARD ? await startGatewayWorldProcess(profile, path.resolve(path.dirname(bin), "../tests/snp-fake-signer")) : null;
  if (world) await world.send("config.set", { deploymentRegion: "cn" });
  const s = { name, home, ollama, world, server: ollama ? localServer(ollama) : null, driver: null, timesFile: path.join(home, "command-times.log") };
  s.waitUntil = async (f, ms) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (await f()) return;
      await sleep(25);
    }
    throw new Error(`${name}: timed out waiting`);
  };
  try {
    const env = { ...(TASKS ? { VELMORA_TEST_COMMAND_TIMES: s.timesFile } : {}), ...(world ? { VELMORA_TEST_QUORVEL_PROFILE: profile } : {}) };
    if (ollama) s.driver = await startLocalChat(home, { baseUrl: ollama.url, model: MODEL, binary: bin, env });
    else {
      const started = await startConfidentialChat(home, bin, env);
      s.driver = started.driver;
      s.server = engineServer(started.world);
    }
    // The sheet that offers the local server found on this device is answered first.
    await s.driver.execute(
      `const use = [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.trim() === arguments[0]);
       if (use) use.click();
       return true;`,
      ["Use on-device AI"],
    );
    await s.driver.waitFor(async () => await s.driver.execute(`return !document.querySelector('[role="dialog"]');`), 10000);
    await s.driver.waitFor(async () => await s.driver.execute(`return !!document.querySelector('[data-chat-id="' + arguments[0] + '"] button');`, [seeded.big.id]), 60000);
    const log = (what) => console.error(`[${new Date().toISOString()}] ${name}: ${what}`);
    // A short reply first, so that the markdown pipeline, KaTeX and fonts are loaded before measuring.
    await clickChat(s.driver, seeded.other.id);
    await s.server.warmUp([{ delta: "Warm-up with $x^2$ and a table:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n```js\nx\n```\n" }, { finish: "stop" }]);
    await typeAndSend(s.driver, "Warm up.");
    await s.driver.waitFor(async () => (await s.driver.execute(`return !!document.querySelector('[data-role="assistant"] .katex');`)) && !(await generating(s.driver)), 30000);
    await sleep(1500);
    let closed = null;
    let open = null;
    let chat = null;
    if (parts.includes("closed")) {
      log("the long reply, chat closed");
      closed = await longReplyRun(s, { target: seeded.closed, other: seeded.other, open: false, limitMs: limitMs });
      log(`done in ${closed.totalMs} ms`);
    }
    if (parts.includes("open")) {
      log("the long reply, chat open");
      open = await longReplyRun(s, { target: seeded.open, other: seeded.other, open: true, limitMs: limitMs });
      log(`done in ${open.totalMs} ms`);
    }
    if (parts.includes("chat")) {
      log("the long chat");
      chat = await longChatRun(s, { big: seeded.big, other: seeded.other });
      log("done");
    }
    return { name, closed, open, chat };
  } finally {
    // With DRIVER_LOG=<prefix>: what the program and its web process wrote (for instance the
    // engine's collections with JSC_logGC=1), one file per part.
    if (s.driver && process.env.DRIVER_LOG) fs.writeFileSync(`${process.env.DRIVER_LOG}-${name.replace(/\W+/g, "-")}-${parts.join("")}.txt`, s.driver.log());
    // The next program of the run starts with the run's keyring: it finds no token of this one.
    if (s.driver && ROUTE === "confidential") await s.driver.ok("auth_set_access_token", { token: "" }).catch(() => undefined);
    if (s.driver) await s.driver.quit().catch(() => undefined);
    await s.server?.close();
    world?.proc.stdin.end();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const builds = [{ name: "this build", bin: process.env.VELMORA_BIN, limitMs: 600_000, parts: PARTS }];
if (process.env.BEFORE) builds.push({ name: "before", bin: process.env.BEFORE, limitMs: BEFORE_LIMIT_S * 1000, parts: BEFORE_PARTS });
// Each part in a program of its own (a build that is still drawing a reply past the limit would
// otherwise hold up the next part).
const results = [];
for (const b of builds) {
  const r = { name: b.name, closed: null, open: null, chat: null };
  for (const part of b.parts) Object.assign(r, Object.fromEntries(Object.entries(await runBuild(b.name, b.bin, b.limitMs, [part])).filter(([, v]) => v !== null)));
  results.push(r);
}

const mib = (kib) => (kib / 1024).toFixed(0);
const replyMiB = (REPLY.length + THOUGHT.length) / 1024 / 1024;
const lines = [
  `environment: the real program's WebKit web view under Xvfb, ${ROUTE === "local" ? "local route, fake Ollama on loopback" : "confidential route, the fake gateway world and its fake engine on loopback"}; reply ${LONG_THINKING ? `of ${(THOUGHT.length / 1e6).toFixed(1)} MB of thinking in ${thoughtPieces.length} pieces of 16 KiB, then ${REPLY.length} characters of answer` : `${(REPLY.length / 1e6).toFixed(1)} MB in ${pieces.length} pieces of 16 KiB${THOUGHT ? `, after ${(THOUGHT.length / 1e3).toFixed(0)} KB of thinking in ${thoughtPieces.length} pieces` : ""}`}; long chat of 600 messages${GUARD ? `; content guard on (fake gateway on loopback, ${GUARD_DELAY_MS} ms a check)` : ""}`,
];
const guardLine = (what, g) =>
  g && `  content guard, chat ${what}: ${g.checks} checks of the reply, the last of ${(g.lastChars / 1e6).toFixed(2)} MB; ${(g.sentChars / 1e6).toFixed(1)} MB of reply text checked in all`;
for (const r of results) {
  lines.push(`${r.name}:`);
  if (r.chat)
    lines.push(
      `  command round trip from the page, a reply streaming into the open ${(r.chat.chatBytes / 1e6).toFixed(0)} MB chat (${r.chat.during.count} round trips over ${(r.chat.streamMs / 1000).toFixed(1)} s): p50 ${r.chat.during.p50.toFixed(1)} ms, p99 ${r.chat.during.p99.toFixed(1)} ms, max ${r.chat.during.max.toFixed(0)} ms (target p99 50 ms: ${r.chat.during.p99 <= 50 ? "met" : "MISSED"}); over the whole send (${r.chat.whole.count}): p50 ${r.chat.whole.p50.toFixed(1)} ms, p99 ${r.chat.whole.p99.toFixed(1)} ms, max ${r.chat.whole.max.toFixed(0)} ms`,
    );
  const c = r.closed;
  const o = r.open;
  if (c && !o) {
    lines.push(
      `  ${REPLY_MB} MB reply, chat closed: server's first byte to stored whole and idle ${(c.totalMs / 1000).toFixed(2)} s (stream ${(c.streamMs / 1000).toFixed(2)} s); longest task ${c.longest.toFixed(0)} ms; web process +${((c.peakKiB - c.idleKiB) / 1024).toFixed(0)} MiB`,
    );
    if (c.guard) lines.push(guardLine("closed", c.guard));
    continue;
  }
  if (o && !c) {
    lines.push(
      `  ${REPLY_MB} MB reply, chat open: server's first byte to stored whole and idle ${(o.totalMs / 1000).toFixed(2)} s (stream ${(o.streamMs / 1000).toFixed(2)} s); longest main-thread task of the page ${o.longest.toFixed(0)} ms (target 50 ms: ${o.longest <= 50 ? "met" : "MISSED"}), while it streamed ${(o.streamLongest ?? NaN).toFixed(0)} ms, from the server's last byte on ${(o.endLongest ?? NaN).toFixed(0)} ms; web process +${((o.peakKiB - o.idleKiB) / 1024).toFixed(0)} MiB`,
    );
    if (o.guard) lines.push(guardLine("open", o.guard));
    continue;
  }
  if (!o || !c) continue;
  const fmt = (x) => (x.limitHit ? `over ${(x.totalMs / 1000).toFixed(0)} s (stopped waiting)` : `${(x.totalMs / 1000).toFixed(2)} s`);
  const ms = (v) => (Number.isNaN(v) ? "not measured (the page was still busy)" : `${v.toFixed(0)} ms`);
  const ratio = !o.limitHit && !c.limitHit ? o.totalMs / c.totalMs : NaN;
  const added = (o.peakKiB - o.idleKiB) / 1024;
  lines.push(
    `  ${REPLY_MB} MB reply, server's first byte to stored whole and idle: chat closed ${fmt(c)} (stream at the server ${(c.streamMs / 1000).toFixed(2)} s), chat open ${fmt(o)} (stream ${(o.streamMs / 1000).toFixed(2)} s) = ${ratio.toFixed(2)}x (target 2x: ${ratio <= 2 ? "met" : "MISSED"})`,
    `  longest main-thread task of the page: chat open ${ms(o.longest)} (target 50 ms: ${o.longest <= 50 ? "met" : "MISSED"}), while it streamed ${ms(o.streamLongest ?? NaN)}, from the server's last byte on ${ms(o.endLongest ?? NaN)}; chat closed ${ms(c.longest)}`,
    `  web process private memory, chat open: ${mib(o.idleKiB)} MiB before, peak ${mib(o.peakKiB)} MiB, +${added.toFixed(0)} MiB = ${(added / replyMiB).toFixed(2)}x the reply (target 3x: ${added / replyMiB <= 3 ? "met" : "MISSED"}); chat closed +${((c.peakKiB - c.idleKiB) / 1024).toFixed(0)} MiB`,
  );
  for (const [what, x] of [["closed", c], ["open", o]]) if (x.guard) lines.push(guardLine(what, x.guard));
}
lines.push(`checked: every stored reply is the server's reply byte for byte; the open chat showed the whole long reply`);
console.log(lines.join("\n"));
