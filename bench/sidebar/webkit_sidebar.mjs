// The chat sidebar's first frame in the real program (WebKit web view under Xvfb): fresh starts of
// the program with an empty data folder, with 30 chats (one screen) and with 10,000 chats (a
// tenth of them in category folders on disk), alternating. The program's bench mode watches
// the page from document start: the time to the first animation frame after the sidebar shows its
// first chat row (the empty state for the empty folder) and the one after it (that frame
// painted), from spawning the process (outside), from the program's start (inside) and from the
// page's navigation start; with the page's milestones and when the first listing reached the
// program and was answered. Each run checks its work (the newest chat's title on the first row
// and every chat listed; the empty state and nothing listed for the empty folder), or the bench
// ends without figures. With BEFORE naming another build of the program, both run in the same
// loop (each subject with one build, then with the other) and each gets its own table.
// Usage: bench/sidebar/run_webkit.sh <path-to-velmora> [repetitions, default 7]
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { homeEnv } from "../../tests/e2e/lib/webdriver.mjs";
import { chatsFolder } from "../../tests/e2e/lib/chatFiles.mjs";
import { seedManyChats } from "../transcript/seed.mjs";

const REPS = Number(process.argv[2] ?? 7);
const builds = process.env.BEFORE
  ? [
      { label: "before", bin: fs.realpathSync(process.env.BEFORE) },
      { label: "after", bin: process.env.VELMORA_BIN },
    ]
  : [{ label: "", bin: process.env.VELMORA_BIN }];
const TIMEOUT_MS = 120_000;

const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "velmora-bench-sidebar-")));

function subject(name, chats) {
  const home = path.join(root, name);
  fs.mkdirSync(chatsFolder(home), { recursive: true });
  if (chats > 0) seedManyChats(home, chats);
  // The newest chat (the seed dates them by number) stands first in the list.
  return { name, home, chats, firstTitle: chats > 0 ? `Chat number ${chats}` : null };
}

/** One fresh start: the program's bench result with the time from spawn to its report. */
function runOnce(bin, s) {
  return new Promise((resolve, reject) => {
    const env = {
      ...process.env,
      ...homeEnv(s.home, { no_proxy: "*" }),
      VELMORA_BENCH: s.chats > 0 ? "sidebar-rows" : "sidebar-empty",
    };
    const t0 = performance.now();
    const proc = spawn(bin, [], { env, stdio: ["ignore", "pipe", "ignore"] });
    let out = "";
    let result = null;
    const timer = setTimeout(() => proc.kill("SIGKILL"), TIMEOUT_MS);
    proc.stdout.on("data", (d) => {
      if (result) return;
      out += d;
      const line = out.split("\n").find((l) => l.startsWith("bench-result "));
      if (!line) return;
      const outside = performance.now() - t0;
      const body = line.slice("bench-result ".length);
      const at = body.lastIndexOf(" since_start_ms=");
      result = { ...JSON.parse(body.slice(0, at)), outside_ms: outside, inside_ms: Number(body.slice(at + 16)) };
    });
    proc.on("error", reject);
    proc.on("exit", () => {
      clearTimeout(timer);
      if (result) resolve(result);
      else reject(new Error(`${s.name}: the program gave no result`));
    });
  });
}

/** Throws unless the run did the work of its subject. */
function check(s, r) {
  const fail = (why) => {
    throw new Error(`${s.name}: ${why}; no figures (${JSON.stringify(r)})`);
  };
  if (r.error) fail(r.error);
  if (r.listed !== s.chats) fail(`the listing gave ${r.listed} chats, not ${s.chats}`);
  if (s.chats > 0) {
    if (r.first_title !== s.firstTitle) fail(`the first row shows "${r.first_title}", not "${s.firstTitle}"`);
  } else if (!r.empty_text || r.rows_drawn !== 0) {
    fail("the empty state is not shown");
  }
}

const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  return v.length % 2 ? v[v.length >> 1] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

function table(build, runs, subjects) {
  const m = (name, key) => median(runs.get(name).map((x) => x[key]));
  const base = "empty";
  const rows = [
    ["first frame painted, from spawn (outside)", "outside_frame_ms"],
    ["the same, from the program's start", "frame_since_start_ms"],
    ["the same, from the page's navigation start", "painted_ms"],
    ["frame drawing the first row, from navigation start", "frame_ms"],
    ["first row (empty state) in the page", "seen_ms"],
    ["the page's first render", "first_render_ms"],
  ];
  const pad = (s, n) => String(s).padStart(n);
  const lines = [
    `${(build.label ? `${build.label} (${build.bin})` : build.bin)}: medians (ms)`,
    `${"".padEnd(52)}${pad("empty", 9)}${pad("30", 9)}${pad("10,000", 9)}${pad("30/e", 7)}${pad("10k/e", 7)}`,
  ];
  for (const [label, key] of rows) {
    const e = m(base, key);
    const a = m("30 chats", key);
    const b = m("10,000 chats", key);
    lines.push(`${label.padEnd(52)}${pad(e.toFixed(0), 9)}${pad(a.toFixed(0), 9)}${pad(b.toFixed(0), 9)}${pad((a / e).toFixed(2), 7)}${pad((b / e).toFixed(2), 7)}`);
  }
  const since = (key) => subjects.map((s) => pad(m(s.name, key).toFixed(1), 9)).join("");
  lines.push(`${"page navigation start (since the program's start)".padEnd(52)}${since("navigation_since_start_ms")}`);
  lines.push(`${"first listing reached the program (since its start)".padEnd(52)}${since("list_request_since_start_ms")}`);
  lines.push(`${"  answered: the listing and its reply text".padEnd(52)}${since("list_ms")}`);
  lines.push(`${"  reply sent to the frame painted (the page's part)".padEnd(52)}${since("reply_to_frame_ms")}`);
  lines.push(`${"the whole list again, round trip from the page".padEnd(52)}${since("relist_ms")}`);
  lines.push(`${"the empty state shown before the rows (page ms)".padEnd(52)}${since("empty_seen_ms")}`);
  return lines.join("\n");
}

try {
  const subjects = [subject("empty", 0), subject("30 chats", 30), subject("10,000 chats", 10_000)];
  // One unmeasured start each: caches, fonts and the data folders are warm for every measured run.
  for (const b of builds) for (const s of subjects) check(s, await runOnce(b.bin, s));
  const runs = new Map(builds.map((b) => [b, new Map(subjects.map((s) => [s.name, []]))]));
  for (let r = 0; r < REPS; r++) {
    for (const s of subjects) {
      for (const b of builds) {
        const result = await runOnce(b.bin, s);
        check(s, result);
        runs.get(b).get(s.name).push(result);
      }
    }
  }
  // The frame on the program's clock (its page told it at once; the checks came after), and
  // outside: the time from spawn to the report less the program's own time between the two.
  for (const perBuild of runs.values()) {
    for (const list of perBuild.values()) {
      for (const r of list) {
        r.outside_frame_ms = r.outside_ms - (r.inside_ms - r.frame_since_start_ms);
        r.navigation_since_start_ms = r.time_origin_epoch_ms - r.started_epoch_ms;
        r.list_ms = r.list_reply_since_start_ms - r.list_request_since_start_ms;
        r.reply_to_frame_ms = r.frame_since_start_ms - r.list_reply_since_start_ms;
      }
    }
  }
  console.log(
    `environment: the real program's WebKit web view under Xvfb; ${REPS} fresh starts per subject${builds.length > 1 ? " and build" : ""}, alternating; medians (ms)`,
  );
  for (const b of builds) console.log(table(b, runs.get(b), subjects));
  console.log("target: 10,000 chats' first frame within 1.5x of the empty folder's (from spawn)");
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
