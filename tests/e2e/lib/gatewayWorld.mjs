// The fake gateway world (tests/fakes/gateway) as a child process of an end-to-end test: its
// facts from the "ready" line, and commands that change what it serves.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

/** `options.firstRunIntro`: the program shows its first-run introduction (otherwise it starts past it). */
export async function startGatewayWorldProcess(profilePath, signer, options = {}) {
  const args = [path.join(here, "../../fakes/gateway/index.mjs"), "--profile", profilePath, "--snp-signer", signer];
  if (options.firstRunIntro) args.push("--first-run-intro");
  const proc = spawn(process.execPath, args, {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = readline.createInterface({ input: proc.stdout })[Symbol.asyncIterator]();
  const first = (await lines.next()).value;
  assert.match(first, /^ready /);
  return {
    proc,
    facts: JSON.parse(first.slice("ready ".length)),
    async send(name, args = {}) {
      proc.stdin.write(`${name} ${JSON.stringify(args)}\n`);
      const line = (await lines.next()).value;
      assert.match(line, /^ok /, line);
      return JSON.parse(line.slice(3));
    },
  };
}
