// Start-up with the envelope-signing seed: the program reads it from its resource folder. A bad
// seed stops start-up only after the main window has appeared (watched on the X display).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const binary = process.env.VELMORA_BIN;

// Watches the X display for windows being mapped; `stop()` answers how many were.
async function watchMaps() {
  const xev = spawn("xev", ["-root", "-event", "substructure"], { stdio: ["ignore", "pipe", "ignore"] });
  let out = "";
  xev.stdout.on("data", (d) => (out += d));
  await new Promise((resolve) => setTimeout(resolve, 300));
  return {
    async stop() {
      await new Promise((resolve) => setTimeout(resolve, 300));
      const ended = new Promise((resolve) => xev.on("exit", resolve));
      xev.kill("SIGTERM");
      await ended;
      return (out.match(/^MapNotify event/gm) ?? []).length;
    },
  };
}

// Runs a copy of the program whose resource folder holds `seed` (or none); returns the exit
// status, standard error and the number of windows mapped meanwhile, or status "running" when it
// was still up after `waitMs`.
async function startWithSeed(seed, waitMs = 4000) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-seed-"));
  const bin = path.join(dir, "velmora");
  fs.copyFileSync(binary, bin);
  fs.chmodSync(bin, 0o755);
  if (seed !== null) fs.writeFileSync(path.join(dir, "vrim-envelope-signing-seed.hex"), seed);
  const maps = await watchMaps();
  const child = spawn(bin, [], {
    env: {
      ...process.env,
      HOME: dir,
      XDG_CONFIG_HOME: path.join(dir, "config"),
      XDG_DATA_HOME: path.join(dir, "data"),
      XDG_CACHE_HOME: path.join(dir, "cache"),
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const status = await Promise.race([exited, new Promise((resolve) => setTimeout(() => resolve("running"), waitMs))]);
  if (status === "running") {
    // Let the program finish before its folder goes: it may still be writing there.
    child.kill("SIGTERM");
    await exited;
  }
  const mapped = await maps.stop();
  fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  return { status, stderr, mapped };
}

const good = "0f".repeat(32);
const cases = [
  { name: "no seed file", seed: null, running: true },
  { name: "empty seed file", seed: "", running: true },
  { name: "64 hex digits with spaces and a newline", seed: `  ${good.toUpperCase()} \n`, running: true },
  { name: "63 hex digits", seed: good.slice(1), running: false },
  { name: "65 hex digits", seed: good + "a", running: false },
  { name: "a non-hex character", seed: good.slice(1) + "g", running: false },
];

for (const c of cases) {
  test(`seed: ${c.name}`, async () => {
    const { status, stderr, mapped } = await startWithSeed(c.seed);
    assert.ok(mapped >= 1, "the main window never appeared");
    if (c.running) {
      assert.equal(status, "running", stderr);
    } else {
      assert.equal(status, 101);
      assert.equal(
        stderr.split("\n").filter((l) => l.startsWith("Failed to setup app")).join("\n"),
        "Failed to setup app: error encountered during setup hook: VRIM envelope signing seed must be 64 hex characters",
      );
    }
  });
}
