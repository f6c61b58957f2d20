// The background task model over the confidential route, with the route itself stood in: when a
// request applies, the options it hands the route, the streaming form, and the hook that fills
// and clears the slot as the chosen engine, its trust and the crypto port come and go.
import { afterEach, describe, expect, test, vi } from "vitest";
import { renderHook, waitFor } from "@testing-library/react";
import { configureTransportPorts } from "../transport/runtimePorts";
import { configureTrustPorts, resetTrustPorts } from "../trust/ports";
import type { ConfidentialCryptoPort } from "./cryptoPort";

const seen = vi.hoisted(() => ({ complete: [] as unknown[][], stream: [] as unknown[][], hosted: [] as unknown[] }));
vi.mock("./loadClient", () => ({
  loadConfidentialClient: async () => ({
    toVrimChatMessages: (messages: unknown[]) => messages.map((m) => ({ converted: m })),
    completeConfidentialChat: async (...args: unknown[]) => (seen.complete.push(args), "an answer"),
    streamConfidentialChat: async (...args: unknown[]) => (seen.stream.push(args), { text: "", toolCalls: [], transcript: "verified" }),
  }),
}));
vi.mock("../transport/local/chatStream", async (orig) => ({
  ...(await orig<typeof import("../transport/local/chatStream")>()),
  setHostedTaskModel: (fn: unknown) => void seen.hosted.push(fn),
}));

const { completeHostedTaskModelViaVrim, hostedTaskModelReady, setTaskModelConfidentialDeps, setUsesHostedApiForTests, streamHostedTaskModelViaVrim } = await import("./taskModel");
const { useHostedTaskModel } = await import("./useHostedTaskModel");
const { resetConfidentialCryptoPortForTests } = await import("./cryptoPort");

const crypto = { kind: "test" } as unknown as ConfidentialCryptoPort;
const slot = { apiBase: "http://127.0.0.1:9", engineId: "engine-a", tlsClientCertSha256: "ab", kid: "k-1", crypto, engineModels: ["small", "chat@edge"] };
const routeDeps = { wait: async () => {} };

afterEach(() => {
  setTaskModelConfidentialDeps(null);
  setUsesHostedApiForTests(null);
  configureTransportPorts({ invoke: null });
  resetConfidentialCryptoPortForTests();
  resetTrustPorts();
  seen.complete.length = 0;
  seen.stream.length = 0;
  seen.hosted.length = 0;
});

describe("when a background request applies", () => {
  test.each([
    ["the slot filled and the hosted API in use", slot, true, {}, true],
    ["a local model preferred", slot, true, { preferLocalOllama: true }, false],
    ["the hosted API not in use", slot, false, {}, false],
    ["an empty slot", null, true, {}, false],
    ["a blank engine", { ...slot, engineId: "  " }, true, {}, false],
  ] as const)("%s: %s", async (_name, deps, hosted, over, applies) => {
    setTaskModelConfidentialDeps(deps);
    setUsesHostedApiForTests(() => hosted);
    const req = { model: "chat", messages: [], ...over };
    expect(await completeHostedTaskModelViaVrim(req)).toBe(applies ? "an answer" : null);
    expect(await streamHostedTaskModelViaVrim(req)).toBe(applies);
    expect([seen.complete.length, seen.stream.length]).toEqual(applies ? [1, 1] : [0, 0]);
    if (!("preferLocalOllama" in over)) expect(hostedTaskModelReady()).toBe(applies);
  });
});

describe("the options handed to the route", () => {
  const options = async (req: Record<string, unknown>, deps: Record<string, unknown> = {}) => {
    setTaskModelConfidentialDeps({ ...slot, routeDeps, ...deps });
    setUsesHostedApiForTests(() => true);
    await completeHostedTaskModelViaVrim({ model: "chat", messages: [{ role: "user", content: "q" }], ...req });
    const [opts, passedDeps] = seen.complete.at(-1)!;
    expect(passedDeps).toBe(routeDeps);
    return opts as Record<string, unknown>;
  };

  test("the slot's engine, the matched model, converted messages, 512 tokens and no thinking", async () => {
    const o = await options({});
    expect(o).toEqual({
      apiBase: "http://127.0.0.1:9",
      engineId: "engine-a",
      tlsClientCertSha256: "ab",
      kid: "k-1",
      crypto,
      model: "chat@edge",
      conversationId: expect.stringMatching(/^task:[0-9a-f-]{36}$/),
      messages: [{ converted: { role: "user", content: "q" } }],
      maxTokens: 512,
      enableThinking: false,
    });
  });

  test.each([
    ["a conversation id, trimmed", { conversationId: "  conv-1 " }, { conversationId: "conv-1" }],
    ["a blank conversation id gets a fresh one", { conversationId: "   " }, { conversationId: expect.stringMatching(/^task:/) }],
    ["a token budget", { maxTokens: 64 }, { maxTokens: 64 }],
    ["sampling", { sampling: { temperature: 0.2 } }, { sampling: { temperature: 0.2 } }],
  ])("the request's own: %s", async (_name, req, want) => {
    expect(await options(req)).toMatchObject(want);
  });

  test("a signal is passed on; without one there is none", async () => {
    const stop = new AbortController();
    expect((await options({ signal: stop.signal })).signal).toBe(stop.signal);
    expect("signal" in (await options({}))).toBe(false);
    expect("sampling" in (await options({ sampling: null }))).toBe(false);
  });

  test("without the engine's model list the model is only put in hosted form", async () => {
    expect((await options({}, { engineModels: undefined })).model).toBe("chat@velmora");
  });

  test("the streaming form passes the caller's text handler", async () => {
    setTaskModelConfidentialDeps({ ...slot, routeDeps });
    setUsesHostedApiForTests(() => true);
    const onDelta = () => {};
    await streamHostedTaskModelViaVrim({ model: "chat", messages: [], onDelta });
    await streamHostedTaskModelViaVrim({ model: "chat", messages: [] });
    expect((seen.stream[0]![0] as Record<string, unknown>).onDelta).toBe(onDelta);
    expect("onDelta" in (seen.stream[1]![0] as Record<string, unknown>)).toBe(false);
    expect(seen.stream[0]![1]).toBe(routeDeps);
  });
});

describe("the hook that fills the slot", () => {
  const ready = () => {
    setUsesHostedApiForTests(() => true);
    return hostedTaskModelReady();
  };
  const desktop = () => {
    configureTransportPorts({ invoke: async () => null });
    configureTrustPorts({ deployment: { gatewayBase: () => "http://127.0.0.1:7" } });
  };

  test("a verified, chosen engine with the crypto port fills it; unmounting clears it", async () => {
    desktop();
    const models = ["small", "chat@edge"];
    const { unmount } = renderHook(() => useHostedTaskModel("engine-a", true, models));
    await waitFor(() => expect(ready()).toBe(true));
    await completeHostedTaskModelViaVrim({ model: "chat", messages: [] });
    expect(seen.complete[0]![0]).toMatchObject({ apiBase: "http://127.0.0.1:7", engineId: "engine-a", tlsClientCertSha256: "", kid: "ekpk-rksadpaph", model: "chat@edge" });
    expect((seen.complete[0]![0] as { crypto: ConfidentialCryptoPort }).crypto.kind).toBe("desktop-native");
    // The background model is offered to the local chat code, and answers through this route.
    expect(seen.hosted).toHaveLength(1);
    const hosted = seen.hosted[0] as (o: unknown) => Promise<string | null>;
    expect(await hosted({ model: "chat", messages: [] })).toBe("an answer");
    unmount();
    expect(ready()).toBe(false);
  });

  test.each([
    ["no engine", null, true, true],
    ["a blank engine", "", true, true],
    ["trust not verified", "engine-a", false, true],
    ["no crypto port", "engine-a", true, false],
  ])("%s leaves it empty", async (_name, engineId, verified, port) => {
    setTaskModelConfidentialDeps(slot);
    if (port) desktop();
    renderHook(() => useHostedTaskModel(engineId, verified, []));
    expect(ready()).toBe(false);
    expect(seen.hosted).toEqual([]);
  });

  test("losing the trust empties the slot; an unmount before the port loads leaves it empty", async () => {
    desktop();
    const models: string[] = [];
    const { rerender, unmount } = renderHook(({ verified }) => useHostedTaskModel("engine-a", verified, models), { initialProps: { verified: true } });
    await waitFor(() => expect(ready()).toBe(true));
    rerender({ verified: false });
    expect(ready()).toBe(false);
    rerender({ verified: true });
    unmount();
    await new Promise((r) => setTimeout(r, 10));
    expect(ready()).toBe(false);
  });
});
