// The program as `cmake --install` lays it out: it reads the envelope-signing seed from its
// resource folder, <prefix>/share/velmora, and not from beside the program (a malformed seed
// there stops start-up after the main window with the setup message; one beside it is not read).
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { freshHome, homeEnv } from "./lib/webdriver.mjs";
import { installBuild } from "./lib/pageModule.mjs";

const homes = [];
after(() => homes.forEach((h) => fs.rmSync(h, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 })));

// Starts the installed program; its exit status, or "running" after `waitMs`, and standard error.
async function run(program, home, waitMs = 5000) {
  const child = spawn(program, [], { env: { ...process.env, ...homeEnv(home) }, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const status = await Promise.race([exited, new Promise((resolve) => setTimeout(() => resolve("running"), waitMs))]);
  if (status === "running") {
    child.kill("SIGTERM");
    await exited;
  }
  return { status, stderr };
}

const SETUP_FAILED =
  "Failed to setup app: error encountered during setup hook: VRIM envelope signing seed must be 64 hex characters";
const good = "0f".repeat(32);

for (const c of [
  { name: "a malformed seed in <prefix>/share/velmora stops start-up", share: good.slice(1), beside: good, stops: true },
  { name: "a malformed seed beside the installed program is not read", share: null, beside: good.slice(1), stops: false },
  { name: "a good seed in <prefix>/share/velmora starts", share: ` ${good}\n`, beside: null, stops: false },
]) {
  test(`installed: ${c.name}`, async () => {
    const home = freshHome("installed");
    homes.push(home);
    const prefix = path.join(home, "prefix");
    const program = installBuild(process.env.VELMORA_BIN, prefix);
    assert.ok(fs.statSync(path.join(prefix, "share", "velmora")).isDirectory(), "the resource folder is installed");
    if (c.share !== null) fs.writeFileSync(path.join(prefix, "share", "velmora", "vrim-envelope-signing-seed.hex"), c.share);
    if (c.beside !== null) fs.writeFileSync(path.join(prefix, "bin", "vrim-envelope-signing-seed.hex"), c.beside);
    const { status, stderr } = await run(program, home, 4000);
    if (c.stops) {
      assert.equal(status, 101, stderr);
      assert.ok(stderr.split("\n").includes(SETUP_FAILED), stderr);
    } else {
      assert.equal(status, "running", stderr);
    }
  });
}
