// A message on the confidential route, through the send pipeline, to the fake engine and back
// into the stored chat: a verified reply is stored whole; a reply whose transcript ended early
// keeps its text marked cut short; a tampered frame ends the reply with its error; no response
// session outlives the send.
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { parseAssistantMeta } from "../store/messageMeta";
import type { Harness } from "../../test/chatEngineHarness";
import { startConfidentialSend } from "../../test/confidentialSend";
import { ENGINE, fetchPostStream, startConfidentialHarness, type ConfidentialHarness } from "../../test/confidentialWorld";
import { THINKING_MARKER_BLOCK } from "../../models/thinking";
import { confidentialSendExtension } from "./confidentialSeam";
import { fakeSearchCarrier } from "../../test/fakeSearchCarrier";
import { setGatewayFacts, setSearchHttp } from "../../search/http";

let world: ConfidentialHarness;
let h: Harness;

beforeAll(async () => {
  world = await startConfidentialHarness();
  await world.verifyEngine();
}, 60_000);
afterAll(async () => world.close());
beforeEach(async () => {
  await world.world.command("engine-chat.reset");
  h?.uninstall();
  h = await startConfidentialSend(world);
});

const storedReply = () => {
  const chat = [...h.data.chats.values()][0]!;
  return chat.messages.filter((m) => m.role === "assistant").at(-1)!.content;
};
const sessions = async () => (await world.native.invoke("vrim_client_active_session_count")) as number;

describe("the confidential route in the send pipeline", () => {
  test("a verified reply with thinking is stored whole, and nothing reached the local route", async () => {
    await world.world.command("engine-chat.script", { steps: [{ thinking: "Considering." }, { delta: "Rayleigh scattering." }, { finish: "stop" }] });
    expect(await h.engine.sendUserMessage("Why is the sky blue?")).toBe(true);
    expect(storedReply().startsWith(`Considering.${THINKING_MARKER_BLOCK}Rayleigh scattering.`)).toBe(true);
    expect(parseAssistantMeta(storedReply()).meta.outputTruncated).toBeFalsy();
    expect(h.streams).toHaveLength(0);
    expect(await sessions()).toBe(0);
  });

  test("a reply whose transcript ends without its final frame keeps its text, marked cut short, and says why", async () => {
    await world.world.command("engine-chat.script", { steps: [{ delta: "The first half of the answer is here and" }, { finish: "stop" }], tamper: "no_final" });
    await h.engine.sendUserMessage("Tell me a long story please");
    const stored = storedReply();
    expect(stored).toContain("The first half of the answer is here and");
    expect(parseAssistantMeta(stored).meta.outputTruncated).toBe(true);
    expect(stored).toContain(
      "*Cut short: the engine's signed transcript ended before its final frame, so this reply may be incomplete and is not verified as a whole.*",
    );
    expect(h.engine.getState().sendAlert?.title).toBe("Confidential reply cut short");
    expect(h.engine.getState().sendAlert?.body).toMatch(/cut short: the engine's signed transcript ended before its final frame/);
    expect(await sessions()).toBe(0);
  });

  test("the model's web search runs on the device and its result goes back to the engine", async () => {
    const carrier = fakeSearchCarrier(() => ({ body: JSON.stringify({ results: [{ url: "https://kernel.example/7", title: "Kernel 7", snippet: "Released." }] }) }));
    setSearchHttp(carrier);
    setGatewayFacts({ apiBase: () => "https://gw.velmora.test", accessToken: () => "tok", hostedActive: () => false, csrfToken: () => null });
    try {
      await world.world.command("engine-chat.script", { steps: [{ toolCall: { id: "call_1", name: "web_search", arguments: '{"query":"kernel 7"}' } }, { finish: "tool_calls" }] });
      await world.world.command("engine-chat.script", { steps: [{ delta: "Kernel 7 is out [1]." }, { finish: "stop" }] });
      expect(await h.engine.sendUserMessage("What is the latest kernel release?")).toBe(true);
      const received = (await world.world.command("engine-chat.requests")) as Array<{ payload: { tools?: Array<{ function: { name: string } }>; tool_choice?: string; messages: Array<{ role: string; content: string; tool_call_id?: string }> } }>;
      expect(received).toHaveLength(2);
      expect(received[0]!.payload.tools?.map((t) => t.function.name)).toEqual(["web_search"]);
      expect(received[0]!.payload.tool_choice).toBe("required");
      const tool = received[1]!.payload.messages.find((m) => m.role === "tool")!;
      expect(tool.tool_call_id).toBe("call_1");
      expect(tool.content).toContain("1. **Kernel 7** — https://kernel.example/7");
      expect(carrier.seen.map((r) => [r.url, r.headers.Authorization])).toEqual([["https://gw.velmora.test/api/search", "Bearer tok"]]);
      expect(parseAssistantMeta(storedReply()).meta.sourceCatalog).toEqual([{ index: 1, title: "Kernel 7", url: "https://kernel.example/7" }]);
      expect(await sessions()).toBe(0);
    } finally {
      setSearchHttp(null);
      setGatewayFacts(null);
    }
  });

  test("a tampered frame ends the reply with its transcript error text", async () => {
    await world.world.command("engine-chat.script", { steps: [{ delta: "one " }, { delta: "two" }, { finish: "stop" }], tamper: "bad_chain" });
    await h.engine.sendUserMessage("Count for me please");
    expect(h.engine.getState().sendAlert?.body).toContain("frame 1 chain mismatch");
    expect(parseAssistantMeta(storedReply()).meta.outputTruncated).toBe(true);
    expect(await sessions()).toBe(0);
  });
});

/** The extension against the fake gateway world, its engine's trust already checked. */
const trustedExtension = () =>
  confidentialSendExtension({
    engineId: () => ENGINE,
    apiBase: () => world.world.urls.gateway,
    ensureTrust: async () => ({ ok: true }),
    translate: (k) => k,
    crypto: async () => world.crypto,
    routeDeps: { postStream: fetchPostStream, wait: async () => {} },
  });

test("with thinking on auto, a research send asks the engine to think", async () => {
  localStorage.setItem("velmora.chat.enableThinking", "auto");
  const ext = trustedExtension();
  await world.world.command("engine-chat.script", { steps: [{ delta: "Found it." }, { finish: "stop" }] });
  const req = { chatId: "c1", model: "velmora/chat-large", history: [{ role: "user" as const, content: "Compare the new rules in depth" }], signal: new AbortController().signal, onDelta: () => {}, onStatus: () => {} };
  await ext.stream({} as never, { ...req, researchActive: true, agentTeamsActive: false });
  const [received] = (await world.world.command("engine-chat.requests")) as { payload: Record<string, unknown> }[];
  expect(received!.payload.enable_thinking).toBe(true);
  localStorage.removeItem("velmora.chat.enableThinking");
});

test("the reply's lines are read at the pace the send asks for, each after its wait", async () => {
  const ext = trustedExtension();
  const pieces = ["One, ", "two, ", "three, ", "four."];
  await world.world.command("engine-chat.script", { steps: [...pieces.map((delta) => ({ delta })), { finish: "stop" }] });
  // Each line waits for a task of its own; the text shown so far is noted at each wait.
  const shown: string[] = [];
  let last = "";
  const pace = () => {
    shown.push(last);
    return new Promise<void>((resolve) => setTimeout(resolve, 0));
  };
  const req = { chatId: "c1", model: "velmora/chat-large", history: [{ role: "user" as const, content: "Count to four" }], signal: new AbortController().signal, onStatus: () => {} };
  const reply = await ext.stream({} as never, { ...req, onDelta: (t: string) => void (last = t), pace });
  expect(reply.text).toBe(pieces.join(""));
  // One wait before each line: the header, the share and the status lines, then a frame for each piece.
  expect(shown.length).toBeGreaterThan(pieces.length);
  expect(new Set(shown)).toEqual(new Set(["", ...pieces.map((_, i) => pieces.slice(0, i + 1).join(""))]));
});

describe("the trust gate before a confidential send", () => {
  const gateWith = (fresh: boolean, result: { ok: true } | { ok: false; message: string }) => {
    const statuses: (string | null)[] = [];
    const ext = confidentialSendExtension({
      engineId: () => ENGINE,
      apiBase: () => "",
      isTrustFresh: () => fresh,
      ensureTrust: async (_id, onRetryStatus) => {
        onRetryStatus("Engine keys are rotating");
        return result;
      },
      translate: (k) => k,
    });
    const ctx = { setStatus: (s: string | null) => void statuses.push(s) } as Parameters<typeof ext.trustGate>[0];
    return { run: () => ext.trustGate(ctx), statuses };
  };

  test.each<[string, boolean, { ok: true } | { ok: false; message: string }, (string | null)[]]>([
    ["trust not fresh: verifying, the gate's progress, then cleared", false, { ok: true }, ["confidential.verifying", "Engine keys are rotating", null]],
    ["fresh trust: only the gate's own progress", true, { ok: true }, ["Engine keys are rotating"]],
    ["a failure leaves the line to the pipeline", false, { ok: false, message: "no" }, ["confidential.verifying", "Engine keys are rotating"]],
  ])("%s", async (_name, fresh, result, shown) => {
    const g = gateWith(fresh, result);
    expect(await g.run()).toEqual(result);
    expect(g.statuses).toEqual(shown);
  });
});
