// From the Enter key to the chat request at a local model server, and from the reply's first
// token at that server to the frame that shows it, in the real program (WebKit web view under
// Xvfb), on a chat with history: a fake Ollama on loopback answers at once. The program writes
// down when each command reached it and when its reply went back (test build,
// VELMORA_TEST_COMMAND_TIMES), so the run also says where the time before the request went.
// Every measured send checks that its request reached the server with the history and the new
// text, and that its first token and then its whole reply were shown.
// Usage: bench/send/run.sh <path-to-velmora> [sends, default 7]; with BEFORE=<another build> both
// builds run side by side, one send each in turn.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { startLocalChat, typeAndSend } from "../../tests/e2e/lib/chat.mjs";
import { startFakeModelServer } from "../../tests/fakes/local-model-server.mjs";

const MODEL = "llama3.2:3b";
const SENDS = Number(process.argv[2] ?? 7);
const HISTORY_ROUNDS = Number(process.env.HISTORY ?? 12);

// The data folder is on the machine's own disk (not a memory file system), as a user's is.
const base = process.env.BENCH_HOME_BASE ?? path.join(os.homedir(), ".cache");
fs.mkdirSync(base, { recursive: true });
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const subjects = [{ name: "this build", bin: process.env.VELMORA_BIN }];
if (process.env.BEFORE) subjects.push({ name: "before", bin: process.env.BEFORE });

// One program with its own home, fake server and chat of HISTORY_ROUNDS rounds.
async function openSession(subject, i) {
  const home = fs.realpathSync(fs.mkdtempSync(path.join(base, "velmora-bench-send-")));
  const timesFile = path.join(home, "command-times.log");
  const ollama = await startFakeModelServer({ flavor: "ollama" });
  const session = { ...subject, home, timesFile, ollama, runs: [], driver: null };
  sessions[i] = session;
  const driver = await startLocalChat(home, { baseUrl: ollama.url, model: MODEL, env: { VELMORA_TEST_COMMAND_TIMES: timesFile }, binary: subject.bin });
  session.driver = driver;
  await driver.execute(
    `const use = [...document.querySelectorAll('[role="dialog"] button')].find((b) => b.textContent.trim() === arguments[0]);
     if (use) use.click();
     return true;`,
    ["Use on-device AI"],
  );
  await driver.waitFor(async () => await driver.execute(`return !document.querySelector('[role="dialog"]');`), 10000);
  // The chat's history: rounds of a question and a reply of about 1.5 KB of markdown.
  const para = "The measured figures hold for **this machine**; see `bench/` for the scripts, and the list:\n\n- one\n- two\n\n";
  for (let r = 0; r < HISTORY_ROUNDS; r++) {
    ollama.setScript(MODEL, [{ content: `Reply ${r}.\n\n` + para.repeat(14) }, { finish: "stop" }]);
    await typeAndSend(driver, `History question ${r}?`);
    await driver.waitFor(async () => ollama.requests.some((q) => q.body?.messages?.at(-1)?.content?.includes(`History question ${r}?`)), 20000);
    await driver.waitFor(() => idle(driver), 20000);
  }
}

const idle = (driver) => driver.execute(`return !document.querySelector('button[aria-label="Stop generation"]');`);

// The command times written since `from` (epoch ms), each with its arrival and reply.
function commandsSince(timesFile, from, to) {
  const rows = fs.readFileSync(timesFile, "utf8").split("\n").filter(Boolean).map((l) => {
    const [what, at, ...name] = l.split(" ");
    return { what, at: Number(at), name: name.join(" ") };
  });
  const open = new Map();
  const out = [];
  for (const r of rows) {
    if (r.at < from - 1) continue;
    if (r.what === "arrive") {
      const c = { name: r.name, arrive: r.at, reply: NaN };
      out.push(c);
      if (!open.has(r.name)) open.set(r.name, []);
      open.get(r.name).push(c);
    } else {
      const c = open.get(r.name)?.shift();
      if (c) c.reply = r.at;
    }
  }
  return out.filter((c) => c.arrive <= to);
}

async function measureSend(session, n) {
  const { driver, ollama } = session;
  const marker = `Measured question ${n}, please answer.`;
  const first = `Alpha${n}`;
  ollama.setScript(MODEL, [{ content: first }, { pauseMs: 400 }, { content: " and the rest of the reply." }, { finish: "stop" }]);
  await driver.execute(
    `const bench = (window.__sendBench = { enter: 0, shown: 0, frame: 0, painted: 0, inFrame: false, wait: 0, running: true });
     const now = () => performance.timeOrigin + performance.now();
     bench.onKey = (e) => { if (e.key === "Enter" && !bench.enter) bench.enter = now(); };
     document.addEventListener("keydown", bench.onKey, true);
     const bubble = () => [...document.querySelectorAll('[data-role="assistant"] .msg-bubble')].at(-1);
     // Every frame: this loop's callback runs first among the frame's animation callbacks, and a
     // message posted from it runs once the frame's rendering (style, layout, paint) is done. A
     // change made in a frame's callbacks is painted by that frame; one made in another task, by
     // the next frame.
     const ch = new MessageChannel();
     ch.port1.onmessage = () => {
       bench.inFrame = false;
       if (bench.wait === 1) { bench.painted = now(); bench.wait = 0; }
     };
     const loop = () => {
       if (!bench.running) return;
       bench.inFrame = true;
       if (bench.wait === 2) bench.wait = 1;
       ch.port2.postMessage(0);
       requestAnimationFrame(loop);
     };
     requestAnimationFrame(loop);
     bench.observer = new MutationObserver(() => {
       if (bench.shown || !bubble()?.textContent.includes(arguments[0])) return;
       bench.shown = now();
       bench.wait = bench.inFrame ? 1 : 2;
       // The measure used before: the next animation frame after the change.
       requestAnimationFrame(() => { bench.frame = now(); });
     });
     bench.observer.observe(document.querySelector('[data-testid="transcript"]'), { subtree: true, childList: true, characterData: true });
     return true;`,
    [first],
  );
  const before = ollama.requests.length;
  await typeAndSend(driver, marker);
  await driver.waitFor(async () => (await driver.execute(`return window.__sendBench.frame > 0 && window.__sendBench.painted > 0;`)), 20000);
  await driver.waitFor(() => idle(driver), 20000);
  const page = await driver.execute(
    `const b = window.__sendBench;
     b.observer.disconnect();
     b.running = false;
     document.removeEventListener("keydown", b.onKey, true);
     const bubble = [...document.querySelectorAll('[data-role="assistant"] .msg-bubble')].at(-1);
     return { enter: b.enter, shown: b.shown, frame: b.frame, painted: b.painted, text: bubble ? bubble.textContent : "" };`,
  );
  const request = ollama.requests.slice(before).find((r) => r.path === "/api/chat" && r.body?.messages?.at(-1)?.content?.includes(marker));
  const history = request?.body?.messages?.filter((m) => m.role === "assistant").length ?? 0;
  if (!request || !page.enter || history < HISTORY_ROUNDS + n || !page.text.includes("the rest of the reply")) {
    throw new Error(`${session.name}: send ${n} did not do the work (request ${!!request}, ${history} replies in its history, shown "${page.text.slice(0, 80)}"): no figures`);
  }
  const firstAt = ollama.state.firstContentAt;
  session.runs.push({
    request: request.at - page.enter,
    shown: page.shown - firstAt,
    frame: page.frame - firstAt,
    painted: page.painted - firstAt,
    commands: commandsSince(session.timesFile, page.enter, request.at).map((c) => ({ name: c.name, from: c.arrive - page.enter, ms: c.reply - c.arrive })),
  });
}

const sessions = [];
try {
  for (let i = 0; i < subjects.length; i++) await openSession(subjects[i], i);
  await new Promise((r) => setTimeout(r, 1500));
  // Alternating: one send in each program, then the next.
  for (let n = 0; n < SENDS; n++) {
    for (const s of sessions) {
      await measureSend(s, n);
      await new Promise((r) => setTimeout(r, 300));
    }
  }
  const list = (xs) => xs.map((x) => x.toFixed(0)).join(", ");
  const lines = [
    `environment: the real program's WebKit web view under Xvfb, local route, fake Ollama on loopback answering at once; a chat of ${HISTORY_ROUNDS} rounds (~1.5 KB replies) before the first measured send; ${SENDS} sends per build, alternating`,
  ];
  for (const s of sessions) {
    const req = s.runs.map((r) => r.request);
    const frame = s.runs.map((r) => r.frame);
    const painted = s.runs.map((r) => r.painted);
    const mid = s.runs.find((r) => r.request === [...req].sort((a, b) => a - b)[Math.floor(req.length / 2)]);
    lines.push(
      `${s.name}:`,
      `  Enter to the request at the server: median ${median(req).toFixed(1)} ms (${list(req)}); target 25 ms: ${median(req) <= 25 ? "met" : "MISSED"}`,
      `  first token written by the server to the text in the page: median ${median(s.runs.map((r) => r.shown)).toFixed(1)} ms (${list(s.runs.map((r) => r.shown))})`,
      `  first token written by the server to the end of the frame that painted it: median ${median(painted).toFixed(1)} ms (${list(painted)}); target 16.7 ms: ${median(painted) <= 16.7 ? "met" : "MISSED"}`,
      `  (the measure before: to the next animation frame after its text was in the page: median ${median(frame).toFixed(1)} ms (${list(frame)}))`,
      `  commands between Enter and the request (the median send; ms from Enter, time in the program):`,
      ...mid.commands.map((c) => `    ${c.from.toFixed(1).padStart(7)}  ${c.ms.toFixed(1).padStart(6)}  ${c.name}`),
    );
  }
  lines.push(`every send: its request held the history and the new text; its first token and the whole reply were shown`);
  console.log(lines.join("\n"));
} finally {
  for (const s of sessions) {
    if (s.driver) await s.driver.quit().catch(() => undefined);
    await s.ollama.close();
    fs.rmSync(s.home, { recursive: true, force: true });
  }
}
