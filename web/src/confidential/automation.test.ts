// The end-to-end run's confidential call, here against the fake engine behind the fake gateway:
// what it sends, what it answers on success, on Stop after the first text and on a transcript
// failure, and that it counts the response sessions left open.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { startConfidentialHarness, fetchPostStream, MODEL, type ConfidentialHarness } from "../test/confidentialWorld";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { resetAuthTokenMemoryForTests } from "../bridge/authTokenStorage";
import { configureTransportPorts } from "../transport/runtimePorts";
import { confidentialAutomation } from "./automation";
import { ENGINE } from "../test/confidentialWorld";
import { resetConfidentialCryptoPortForTests } from "./cryptoPort";

let h: ConfidentialHarness;
let shell: FakeShell;
beforeAll(async () => {
  h = await startConfidentialHarness();
  await h.verifyEngine();
}, 60_000);
afterAll(async () => h.close());
beforeEach(async () => {
  await h.world.command("engine-chat.reset");
  shell = installFakeShell();
  shell.on("auth_get_access_token", () => "token-1");
  shell.on("auth_get_refresh_token", () => "");
  configureTransportPorts({ invoke: h.native.invoke, postStream: fetchPostStream });
});
afterEach(() => {
  configureTransportPorts({ invoke: null, postStream: null });
  resetConfidentialCryptoPortForTests();
  resetAuthTokenMemoryForTests();
  shell.uninstall();
});

const chat = (over: Partial<Parameters<typeof confidentialAutomation.chat>[0]> = {}) =>
  confidentialAutomation.chat({ engineId: ENGINE, model: `${MODEL}@velmora`, text: "Why is the sky blue?", ...over });

describe("the end-to-end run's confidential call", () => {
  test.each([
    ["without thinking", {}, false],
    ["with thinking", { enableThinking: true }, true],
  ])("answers the verified reply (%s) and sends the chosen engine, model and text", async (_name, over, thinking) => {
    await h.world.command("engine-chat.script", { steps: [{ delta: "Light " }, { delta: "scatters." }, { finish: "stop" }] });
    const r = await chat(over);
    expect(r).toEqual({
      ok: true,
      text: "Light scatters.",
      transcript: "verified",
      finishReason: "stop",
      deltas: expect.any(Number),
      firstDeltaMs: expect.any(Number),
      phases: ["encrypting", "sending"],
      sessions: 0,
    });
    expect(r.deltas).toBeGreaterThanOrEqual(2);
    const [got] = (await h.world.command("engine-chat.requests")) as { meta: { conversation_id: string; model: string }; payload: Record<string, unknown> }[];
    expect(got!.meta.model).toBe(`${MODEL}@velmora`);
    expect(got!.meta.conversation_id).toMatch(/^e2e-\d+$/);
    expect(got!.payload).toMatchObject({ messages: [{ role: "user", content: "Why is the sky blue?" }], enable_thinking: thinking });
    const posted = h.world.requests("gateway", "/vrim/chat/completions$").at(-1)!;
    expect(posted.headers.authorization).toBe("Bearer token-1");
  });

  test("Stop after the first text answers the abort with that text", async () => {
    await h.world.command("engine-chat.script", { steps: [{ delta: "first " }, { pause: 2_000 }, { delta: "never" }, { finish: "stop" }] });
    const r = await chat({ stopAfterFirstDelta: true });
    expect(r).toEqual({ ok: false, name: expect.any(String), code: null, message: expect.stringMatching(/Abort/), lastText: "first ", phases: ["encrypting", "sending"], sessions: 0 });
  });

  test("a failure thrown as a plain text answers the name Error and the text", async () => {
    configureTransportPorts({
      invoke: (cmd: string, args?: Record<string, unknown>) => (cmd === "vrim_client_encrypt_request" ? Promise.reject("native encrypt refused") : h.native.invoke(cmd, args)),
    });
    resetConfidentialCryptoPortForTests();
    expect(await chat()).toMatchObject({ ok: false, name: "Error", code: null, message: "native encrypt refused", lastText: "" });
  });

  test("a transcript failure answers its code", async () => {
    await h.world.command("engine-chat.script", { steps: [{ delta: "a" }, { delta: "b" }, { finish: "stop" }], tamper: "bad_chain" });
    const r = await chat();
    expect(r).toMatchObject({ ok: false, name: "TranscriptError", code: "chain_mismatch", message: "frame 1 chain mismatch", lastText: "a", sessions: 0 });
  });

  test("outside the desktop program it answers the failure and no session count", async () => {
    configureTransportPorts({ invoke: null });
    resetConfidentialCryptoPortForTests();
    shell.uninstall();
    const r = await chat();
    expect(r).toEqual({
      ok: false,
      name: "Error",
      code: null,
      message: "The confidential crypto module is not available outside the desktop program.",
      lastText: "",
      phases: [],
      sessions: null,
    });
    shell = installFakeShell();
  });

  // The bench's clock stands in for the page's: each read is 12.5 ms after the one before, so the
  // first text comes one read after the call, whatever follows it.
  test.each<[string, (() => number) | undefined, (ms: unknown) => void]>([
    ["the page's own clock", undefined, (ms) => expect(Number.isFinite(ms) && (ms as number) >= 0).toBe(true)],
    [
      "the bench's clock",
      (() => {
        let t = 1_000;
        return () => (t += 12.5);
      })(),
      (ms) => expect(ms).toBe(12.5),
    ],
  ])("the time to the first text is read on %s, once", async (_name, clock, check) => {
    const g = globalThis as { __velmoraClock?: () => number };
    if (clock) g.__velmoraClock = clock;
    try {
      await h.world.command("engine-chat.script", { steps: [{ delta: "Light " }, { delta: "scatters " }, { delta: "blue." }, { finish: "stop" }] });
      const r = await chat();
      expect(r).toMatchObject({ ok: true, text: "Light scatters blue." });
      expect(r.deltas).toBeGreaterThanOrEqual(3);
      check(r.firstDeltaMs);
    } finally {
      delete g.__velmoraClock;
    }
  });
});
