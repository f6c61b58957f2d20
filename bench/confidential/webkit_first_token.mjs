// Time to the first token of a confidential reply in the real program (test build, WebKit web
// view under Xvfb), against a local reply without encryption in the same window, alternating.
// Confidential: the interface's confidential route (native envelope sealing, the streamed POST to
// the loopback gateway world and its fake engine, the transcript header and first frame checked
// and decrypted in the page) until its first text. Local: the same words as OpenAI-style
// server-sent events from a fake local model server, through the program's streamed POST into
// the page, until the first chunk that carries text. Both timed in the page; the engine trust
// check, needed once per session, timed apart. Every reply is checked whole.
// Usage: bench/confidential/run_webkit.sh [path-to-velmora] (RUNS, default 15); with
// BEFORE=<another build> that build runs in the same loop (one message of each kind in each
// program in turn), against the same gateway world.
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { Driver, freshHome, homeEnv } from "../../tests/e2e/lib/webdriver.mjs";
import { startGatewayWorldProcess } from "../../tests/e2e/lib/gatewayWorld.mjs";
import { startFakeModelServer } from "../../tests/fakes/local-model-server.mjs";

const RUNS = Number(process.env.RUNS ?? 15);
const binary = process.env.VELMORA_BIN;
const signer = path.resolve(path.dirname(binary), "../tests/snp-fake-signer");
const ENGINE = "velmora-engine-a";
const MODEL = "velmora/chat-large@velmora";
const QUESTION = "Why is the sky blue?";
const REPLY = `You said: ${QUESTION}`;

const home = freshHome("bench-confidential");
const profile = path.join(home, "profile.json");
const world = await startGatewayWorldProcess(profile, signer);
const local = await startFakeModelServer({
  flavor: "vllm",
  models: [{ name: "m" }],
  scripts: { m: [{ content: "You said: " }, { content: QUESTION }, { finish: "stop" }] },
});
const seed = `${randomBytes(32).toString("hex")}\n`;

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const fmt = (xs) => `${Math.min(...xs).toFixed(1)} / ${median(xs).toFixed(1)} / ${Math.max(...xs).toFixed(1)}`;
const span = (xs) => `${Math.min(...xs).toFixed(2)} / ${median(xs).toFixed(2)} / ${Math.max(...xs).toFixed(2)}`;

// One program in its own home (the installed layout, so that it finds its envelope-signing seed),
// signed in, the engine's trust checked once.
async function openProgram(name, bin) {
  const dir = path.join(home, name.replace(/\W+/g, "-"));
  fs.mkdirSync(path.join(dir, "prefix/bin"), { recursive: true });
  fs.mkdirSync(path.join(dir, "prefix/share/velmora"), { recursive: true });
  const installed = path.join(dir, "prefix/bin/velmora");
  fs.copyFileSync(bin, installed);
  fs.chmodSync(installed, 0o755);
  fs.writeFileSync(path.join(dir, "prefix/share/velmora/vrim-envelope-signing-seed.hex"), seed);
  // VELMORA_BENCH gives the page the system's clock to the microsecond (its own counts whole
  // milliseconds); a build that reads it times the confidential reply with it too.
  const driver = await Driver.start({
    binary: installed,
    env: homeEnv(dir, { VELMORA_TEST_QUORVEL_PROFILE: profile, QUORVEL_KDS_CACHE_DIR: path.join(dir, "kds"), no_proxy: "*", VELMORA_BENCH: "clock" }),
  });
  const program = { name, driver, conf: [], loc: [], engineOwn: [] };
  programs.push(program);
  await driver.waitForInterface();
  // A signed-in user's token in the token store: the chat API refuses requests without one.
  const { accessToken } = await world.send("account.issue", { username: "ada" });
  await driver.ok("auth_set_access_token", { token: accessToken });
  program.automation = (area, fn, ...args) =>
    driver.executeAsync(
      `const [area, fn, args, done] = [arguments[0], arguments[1], arguments[2], arguments[arguments.length - 1]];
       const t0 = performance.now();
       window.__VELMORA_AUTOMATION__[area][fn](...args).then((v) => done({ v: v === undefined ? null : JSON.parse(JSON.stringify(v)), ms: performance.now() - t0 }), (e) => done({ v: { thrown: String(e) } }));`,
      [area, fn, args],
    );
  program.gate = await program.automation("trust", "ensure", ENGINE);
  if (!program.gate.v || program.gate.v.ok !== true) throw new Error(`${name}: trust check failed: ${JSON.stringify(program.gate.v)}`);
  program.localReply = () =>
    driver.executeAsync(
      `const [url, done] = arguments;
       const I = window.__VELMORA_INTERNALS__;
       const clock = window.__velmoraClock ?? (() => performance.now());
       let first = -1, text = "", next = 0;
       const pending = new Map();
       const t0 = clock();
       const take = (m) => {
         if (m.type !== "chunk") return;
         for (const line of m.data.split("\\n")) {
           if (!line.startsWith("data: {")) continue;
           const piece = JSON.parse(line.slice(6)).choices?.[0]?.delta?.content ?? "";
           if (piece && first < 0) first = clock() - t0;
           text += piece;
         }
       };
       const id = I.transformCallback((p) => {
         if (p.end) return;
         pending.set(p.index, p.message);
         while (pending.has(next)) { take(pending.get(next)); pending.delete(next); next++; }
       });
       I.invoke("vrim_client_http_post_stream", {
         req: { url, headers: { "Content-Type": "application/json" }, body: JSON.stringify({ model: "m", stream: true, messages: [{ role: "user", content: "${QUESTION}" }] }) },
         requestId: "local-" + Math.random(),
         onEvent: "__CHANNEL__:" + id,
       }).then(() => done({ first, text }), (e) => done({ error: String(e) }));`,
      [`${local.url}/v1/chat/completions`],
    );
  // The session's first message (its client loaded on this first use, the trust just checked),
  // timed apart; one local reply first, untimed.
  await world.send("engine-chat.reset");
  program.firstOfSession = await program.automation("confidential", "chat", { engineId: ENGINE, model: MODEL, text: QUESTION });
  check(name, program.firstOfSession);
  [program.firstEngineMs] = await world.send("engine-chat.timings");
  await program.localReply();
}

const check = (name, c) => {
  if (!c.v || c.v.ok !== true || c.v.text !== REPLY || c.v.transcript !== "verified") throw new Error(`${name}: confidential reply: ${JSON.stringify(c.v)}`);
};

const programs = [];
try {
  await world.send("account.add-user", { username: "ada", password: "correct horse battery" });
  await openProgram("this build", binary);
  if (process.env.BEFORE) await openProgram("before", process.env.BEFORE);
  // Then the steady state: later messages, the trust already verified, the programs in turn.
  for (let i = 0; i < RUNS; i++) {
    for (const p of programs) {
      await world.send("engine-chat.reset");
      const c = await p.automation("confidential", "chat", { engineId: ENGINE, model: MODEL, text: QUESTION });
      check(p.name, c);
      p.conf.push(c.v.firstDeltaMs);
      const [own] = await world.send("engine-chat.timings");
      p.engineOwn.push(own);
      const l = await p.localReply();
      if (l.error || l.text !== REPLY) throw new Error(`${p.name}: local reply: ${JSON.stringify(l)}`);
      p.loc.push(l.first);
    }
  }
  for (const p of programs) {
    const { conf, loc, engineOwn } = p;
    const ratios = conf.map((c, i) => c / loc[i]);
    const rest = conf.map((c, i) => c - engineOwn[i]);
    const first = p.firstOfSession.v.firstDeltaMs;
    console.log(`${p.name}:`);
    console.log(`  the session's first message: trust check ${p.gate.ms.toFixed(0)} ms, then its first token ${first.toFixed(1)} ms (the fake engine's own ${p.firstEngineMs.toFixed(1)} ms); ` +
      `trust check's share of the two ${((100 * p.gate.ms) / (p.gate.ms + first)).toFixed(0)} %`);
    console.log(`  steady state (trust verified), first token, confidential: ${fmt(conf)} ms; local without encryption: ${fmt(loc)} ms (min / median / max)`);
    console.log(`  confidential/local: ${ratios.length ? span(ratios) : "-"}x (ratio of medians ${(median(conf) / median(loc)).toFixed(2)}x)`);
    // The fake engine opens the request and seals its reply (ML-KEM-768 in JavaScript, the rest on
    // Node's crypto): its time from the request's arrival to its first frame is no part of the program's work.
    console.log(`  the fake engine's own time to its first frame: ${fmt(engineOwn)} ms; confidential without it: ${fmt(rest)} ms, ` +
      `${(median(rest) / median(loc)).toFixed(2)}x local (ratio of medians)`);
  }
} finally {
  for (const p of programs) await p.driver.quit();
  world.proc.stdin.end();
  await local.close();
  fs.rmSync(home, { recursive: true, force: true });
}
