// The window closed as a window manager closes it (its close button): the program ends with
// status 0, and nothing on its way out touches the window the close destroyed (with GLib's
// criticals fatal, such a touch ends the program on a signal).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { homeEnv } from "./lib/webdriver.mjs";

const binary = process.env.VELMORA_BIN;
const here = path.dirname(fileURLToPath(import.meta.url));

test("closed from the window manager, the program ends with status 0 without touching the closed window", async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-close-"));
  const child = spawn(binary, [], { env: { ...process.env, ...homeEnv(home), G_DEBUG: "fatal-criticals" }, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(signal ?? code)));
  try {
    execFileSync("/usr/bin/python3", [path.join(here, "lib", "close_window.py")]);
    const status = await Promise.race([exited, new Promise((resolve) => setTimeout(() => resolve("running"), 15_000))]);
    assert.equal(status, 0, stderr);
    assert.doesNotMatch(stderr, /GLib-GObject-WARNING|Gtk-CRITICAL/);
  } finally {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      await exited;
    }
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
  }
});
