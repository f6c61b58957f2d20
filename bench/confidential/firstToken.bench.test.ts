// Time to the first token of a reply, confidential against local, in one run. Subject: the
// confidential route (envelope built and sealed for the engine, posted to the fake gateway, the
// engine's signed transcript header checked, the first frame's chain checked and decrypted)
// against the same reply streamed as OpenAI-style server-sent events from a local fake server
// without encryption, both through the interface's own transports. The engine's trust is
// verified once beforehand (timed apart: once per session). The native crypto commands are
// played by the noble client half here, so the confidential figure is an upper bound.
import { afterAll, beforeAll, expect, test } from "vitest";
import { startFakeModelServer, type FakeModelServer } from "../../tests/fakes/local-model-server.mjs";
import { startConfidentialHarness, fetchPostStream, type ConfidentialHarness } from "../../web/src/test/confidentialWorld";
import { streamConfidentialChatViaNativeHttp } from "../../web/src/confidential/route";
import { streamLocalChat } from "../../web/src/transport/local/chatStream";

const RUNS = Number(process.env.RUNS ?? 30);
const PIECES = ["Light ", "from ", "the ", "sun ", "is ", "scattered ", "by ", "air."];
const EXPECTED = PIECES.join("");

let world: ConfidentialHarness;
let local: FakeModelServer;
let trustMs = 0;

beforeAll(async () => {
  world = await startConfidentialHarness();
  const t0 = performance.now();
  await world.verifyEngine();
  trustMs = performance.now() - t0;
  local = await startFakeModelServer({ flavor: "vllm", models: [{ name: "m" }], scripts: { m: [...PIECES.map((content) => ({ content })), { finish: "stop" }] } });
});
afterAll(async () => {
  await local?.close();
  await world?.close();
});

async function timeFirst(run: (onDelta: (t: string) => void) => Promise<{ text: string }>): Promise<{ first: number; total: number; text: string }> {
  const t0 = performance.now();
  let first = -1;
  let last = "";
  const r = await run((t) => {
    if (first < 0) first = performance.now() - t0;
    last = t;
  });
  return { first, total: performance.now() - t0, text: last || r.text };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

test("time to first token: confidential against local", async () => {
  const conf: number[] = [];
  const loc: number[] = [];
  const confTotal: number[] = [];
  const locTotal: number[] = [];
  for (let i = 0; i < RUNS + 3; i++) {
    await world.world.command("engine-chat.script", { steps: [...PIECES.map((delta) => ({ delta })), { finish: "stop" }] });
    const c = await timeFirst((onDelta) =>
      streamConfidentialChatViaNativeHttp(world.options({ onDelta, enableThinking: false }), { postStream: fetchPostStream }),
    );
    const l = await timeFirst((onDelta) =>
      streamLocalChat({ baseUrl: local.url, model: "m", modelProvider: "vllm", messages: [{ role: "user", content: "Why is the sky blue?" }], preferLocalOllama: true, postStream: fetchPostStream, onDelta }),
    );
    // The work was done: both replies arrived whole and alike.
    expect(c.text).toBe(EXPECTED);
    expect(l.text).toBe(EXPECTED);
    if (i < 3) continue; // warm-up
    conf.push(c.first);
    loc.push(l.first);
    confTotal.push(c.total);
    locTotal.push(l.total);
  }
  expect(await world.native.invoke("vrim_client_active_session_count")).toBe(0);
  const mc = median(conf);
  const ml = median(loc);
  console.log(
    [
      `runs: ${RUNS} of each, alternating`,
      `engine trust check (once per session): ${trustMs.toFixed(1)} ms`,
      `first token, confidential: median ${mc.toFixed(2)} ms (whole reply ${median(confTotal).toFixed(2)} ms)`,
      `first token, local without encryption: median ${ml.toFixed(2)} ms (whole reply ${median(locTotal).toFixed(2)} ms)`,
      `ratio: ${(mc / ml).toFixed(2)}x (target: within 1.5x, plus the trust check once per session)`,
    ].join("\n"),
  );
});
