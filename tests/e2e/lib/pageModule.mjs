// The program as installed, and the page extension it carries, as the end-to-end tests look at
// them: the installed layout, another build's module made from the program's own, and which
// module files a running program's web processes have loaded.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { tree } from "./procs.mjs";

// Installs the build of `program` (VELMORA_BIN: <build>/src/velmora) under `prefix` as
// `cmake --install` lays it out; answers the installed program.
export function installBuild(program, prefix) {
  const build = path.dirname(path.dirname(program));
  assert.ok(fs.existsSync(path.join(build, "CMakeCache.txt")), `${build} is the program's build`);
  execFileSync("cmake", ["--install", build, "--prefix", prefix], { stdio: "pipe" });
  return path.join(prefix, "bin", "velmora");
}

// Another build's module: the program's own with a byte of its compiler note changed.
export function anotherBuild(module) {
  const other = Buffer.from(module);
  const at = other.indexOf("GCC: (");
  assert.ok(at > 0, "the module carries its compiler note");
  other[at + 5] = "[".charCodeAt(0);
  return other;
}

// The program running from `file` (WebKitWebDriver started it).
function programPid(file) {
  for (const n of fs.readdirSync("/proc").filter((x) => /^\d+$/.test(x))) {
    try {
      if (fs.readlinkSync(`/proc/${n}/exe`) === file) return Number(n);
    } catch {
      /* not ours to read */
    }
  }
  return null;
}

// The extension files the program's web processes have loaded.
export function loadedModules(program) {
  const pid = programPid(program);
  assert.ok(pid, "the program runs");
  const files = new Set();
  // The processes below the program: its web processes and theirs.
  for (const p of tree(pid).slice(1)) {
    try {
      for (const line of fs.readFileSync(`/proc/${p}/maps`, "utf8").split("\n"))
        if (line.includes("libvelmora-page.so")) files.add(line.slice(line.indexOf("/")));
    } catch {
      /* gone */
    }
  }
  return [...files];
}

