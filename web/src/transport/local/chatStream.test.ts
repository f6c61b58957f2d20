import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { startFakeModelServer, type FakeModelServer, type ScriptStep } from "../../../../tests/fakes/local-model-server.mjs";
import { fetchPost, fetchPostStream } from "../../test/localModelBridge";
import { THINKING_MARKER_BLOCK, type ReplyGrowth } from "../../models/thinking";
import { readCapabilityCache } from "../../models/capabilities";
import { ChatStreamTimeoutError, StreamIdleWatchdog } from "../guards/idleWatchdog";
import { limitNotice, repetitionNotice } from "../guards/notices";
import type { NativePostStream } from "../runtimePorts";
import {
  completeLocalTaskModel,
  composeReplyText,
  isLocalModelServerError,
  mergeStreamDelta,
  STREAM_SLICE_MS,
  streamLocalChat,
  type LocalChatOptions,
} from "./chatStream";

let ollama: FakeModelServer;
let vllm: FakeModelServer;
let lmstudio: FakeModelServer;
let llamacpp: FakeModelServer;

const MSGS = [{ role: "user", content: "Say hello" }];
/** A stream whose whole body comes as one read. */
const wholeBody = (body: string): NativePostStream => async () => ({
  status: 200,
  contentType: null,
  textChunks: (async function* () {
    yield body;
  })(),
});
const THINK_SCRIPT: ScriptStep[] = [
  { thinking: "Let me think. " },
  { thinking: "Done thinking." },
  { content: "Grüße" },
  { content: " — 你好 👋" },
  { content: "\n" },
  { content: "\n" },
  { content: "Paragraph 2: 1" },
  { content: "0" },
  { content: "0%." },
];
const THINK_TEXT = `Let me think. Done thinking.${THINKING_MARKER_BLOCK}Grüße — 你好 👋\n\nParagraph 2: 100%.`;

beforeAll(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama", scripts: { "qwen3:8b": THINK_SCRIPT } });
  vllm = await startFakeModelServer({ flavor: "vllm", models: [{ name: "m" }], scripts: { m: THINK_SCRIPT } });
  lmstudio = await startFakeModelServer({ flavor: "lmstudio" });
  llamacpp = await startFakeModelServer({ flavor: "llamacpp" });
});

afterAll(async () => {
  for (const s of [ollama, vllm, lmstudio, llamacpp]) await s.close();
});

afterEach(() => {
  localStorage.clear();
  for (const s of [ollama, vllm, lmstudio, llamacpp]) s.state.chunkSize = 0;
});

function chat(over: Partial<LocalChatOptions> & { baseUrl: string; model: string }) {
  const deliveries: string[] = [];
  const added: Array<ReplyGrowth | undefined> = [];
  const run = streamLocalChat({
    messages: MSGS,
    preferLocalOllama: true,
    locale: "en",
    postStream: fetchPostStream,
    onDelta: (t, a) => {
      deliveries.push(t);
      added.push(a);
    },
    ...over,
  });
  return { run, deliveries, added };
}

/** Each delivery that says what it added is the delivery before it followed by that. */
/** Each delivery that says what it added is the one before with that added (at its end, or to its thinking). */
function expectAddedTrue(deliveries: string[], added: Array<ReplyGrowth | undefined>): void {
  deliveries.forEach((t, i) => {
    const a = added[i];
    if (a === undefined) return;
    const before = deliveries[i - 1] ?? "";
    if (typeof a === "string") expect(t, `delivery ${i}`).toBe(before + a);
    else {
      expect(before.endsWith(THINKING_MARKER_BLOCK), `delivery ${i - 1}`).toBe(true);
      expect(t, `delivery ${i}`).toBe(before.slice(0, -THINKING_MARKER_BLOCK.length) + a.thinking + THINKING_MARKER_BLOCK);
    }
  });
}

describe("mergeStreamDelta and composition", () => {
  it.each([
    [["Hel", "Hello"], "Hello"],
    [["Hello", "lo", "lo"], "Hellolo" + "lo"],
    [["1", "0", "0"], "100"],
    [["Title\n", "\n", "Body"], "Title\n\nBody"],
    [['{"q":"', '"', "}"], '{"q":""}'],
    [["1", "1", " items."], "11 items."],
    [["Ha", "Ha", "Ha"], "HaHaHa"],
    [["a", "", "b"], "ab"],
  ])("%j gives %j", (pieces, expected) => {
    expect(pieces.reduce(mergeStreamDelta, "")).toBe(expected);
  });

  it("frames thinking with the marker", () => {
    expect(composeReplyText({ thinking: "t", answer: "a" })).toBe(`t${THINKING_MARKER_BLOCK}a`);
    expect(composeReplyText({ thinking: "t", answer: "" })).toBe(`t${THINKING_MARKER_BLOCK}`);
    expect(composeReplyText({ thinking: "", answer: "a" })).toBe("a");
  });
});

describe("Ollama /api/chat", () => {
  it("streams thinking and answer, sending the request the server expects", async () => {
    const before = ollama.requests.length;
    const { run, deliveries } = chat({ baseUrl: ollama.url + "/", model: "qwen3:8b", modelProvider: "ollama" });
    const result = await run;
    expect(result).toEqual({ text: THINK_TEXT, finishReason: "stop", toolCalls: [] });
    expect(deliveries[0]).toBe(`Let me think. ${THINKING_MARKER_BLOCK}`);
    expect(deliveries.at(-1)).toBe(THINK_TEXT);
    expect(new Set(deliveries).size).toBe(deliveries.length);
    const req = ollama.requests[before]!;
    expect(req.path).toBe("/api/chat");
    expect(req.headers["content-type"]).toBe("application/json");
    expect(req.raw).toBe(JSON.stringify({ model: "qwen3:8b", messages: MSGS, stream: true, options: { num_predict: 16384 } }));
  });

  it("gives the same stored text however the bytes are cut on the wire", async () => {
    const results = new Set<string>();
    for (const size of [1, 2, 3, 5, 7, 13]) {
      ollama.state.chunkSize = size;
      vllm.state.chunkSize = size;
      results.add((await chat({ baseUrl: ollama.url, model: "qwen3:8b", modelProvider: "ollama" }).run).text);
      results.add((await chat({ baseUrl: vllm.url, model: "m", modelProvider: "vllm" }).run).text);
    }
    expect([...results]).toEqual([THINK_TEXT]);
  });

  const sse = (delta: object, finish: string | null = null) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\r\n\r\n`;
  it.each([
    [
      "ollama",
      JSON.stringify({ message: { role: "assistant", content: "", thinking: "Pl" } }) + "\r\n" +
        JSON.stringify({ message: { role: "assistant", content: "", thinking: "an" } }) + "\n" +
        JSON.stringify({ message: { role: "assistant", content: [{ type: "text", text: "Ä" }, "b", { type: "image" }] } }) + "\n\n" +
        "not json\n" +
        JSON.stringify({ message: { content: "c" }, done: true, done_reason: "stop" }),
      { text: `Plan${THINKING_MARKER_BLOCK}Äbc`, finishReason: "stop", toolCalls: [] },
    ],
    [
      "vllm",
      sse({ reasoning_content: "Pl" }) + sse({ reasoning_content: "an" }) + sse({ content: "Ä" }) + sse({ content: "b" }) +
        sse({ tool_calls: [{ index: 0, id: "t1", function: { name: "f", arguments: '{"a":' } }] }) +
        sse({ tool_calls: [{ index: 0, function: { name: "f", arguments: '"x"}' } }] }) + sse({}, "tool_calls") + "data: [DONE]\n\n",
      { text: `Plan${THINKING_MARKER_BLOCK}Äb`, finishReason: "tool_calls", toolCalls: [{ id: "t1", type: "function", function: { name: "f", arguments: '{"a":"x"}' } }] },
    ],
    [
      "ollama",
      ["1", "1", " items."].map((c) => JSON.stringify({ message: { role: "assistant", content: c } }) + "\n").join("") + JSON.stringify({ done: true, done_reason: "stop" }) + "\n",
      { text: "11 items.", finishReason: "stop", toolCalls: [] },
    ],
    [
      "vllm",
      sse({ content: "1" }) + sse({ content: "1" }) + sse({ content: " items." }) + sse({}, "stop") + "data: [DONE]\n\n",
      { text: "11 items.", finishReason: "stop", toolCalls: [] },
    ],
  ])("gives the same %s result when the bridge hands over the body in random pieces", async (provider, body, expected) => {
    let seed = 7;
    const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    for (let round = 0; round < 25; round++) {
      const cuts = new Set<number>();
      while (cuts.size < 6) cuts.add(1 + Math.floor(rand() * (body.length - 1)));
      const points = [0, ...[...cuts].sort((a, b) => a - b), body.length];
      const pieces = points.slice(1).map((p, i) => body.slice(points[i], p));
      const post: NativePostStream = async () => ({
        status: 200,
        contentType: null,
        textChunks: (async function* () {
          yield* pieces;
        })(),
      });
      const deliveries: string[] = [];
      const added: Array<ReplyGrowth | undefined> = [];
      const onDelta = (t: string, a?: ReplyGrowth) => void (deliveries.push(t), added.push(a));
      const r = await streamLocalChat({ baseUrl: "http://127.0.0.1:11434", model: "m", modelProvider: provider, messages: MSGS, preferLocalOllama: true, postStream: post, onDelta });
      expect(r).toEqual(expected);
      expectAddedTrue(deliveries, added);
      // Each delivery says what it added, but the first (of thinking alone, with the marker after
      // it): what the thinking grew by while the reply is its thinking alone, then its answer's.
      const thinks = expected.text.includes(THINKING_MARKER_BLOCK);
      expect(added.map((a) => (a === undefined ? "none" : typeof a === "string" ? "end" : "thinking"))).toEqual(
        deliveries.map((t, i) => (thinks && i === 0 ? "none" : thinks && t.endsWith(THINKING_MARKER_BLOCK) ? "thinking" : "end")),
      );
    }
  });

  it.each([
    ["ollama", (i: number) => JSON.stringify({ message: { content: `piece ${i}. ` }, done: false }) + "\n"],
    ["vllm", (i: number) => `data: ${JSON.stringify({ choices: [{ delta: { content: `piece ${i}. ` } }] })}\n\n`],
  ] as const)("a %s stream that came all at once is read in slices that let the page run", async (provider, line) => {
    // Each delivery takes a millisecond of the page's time: the whole stream four slices.
    const count = 4 * STREAM_SLICE_MS;
    const body = Array.from({ length: count }, (_, i) => line(i)).join("");
    const post = wholeBody(body);
    const busy = () => {
      const until = performance.now() + 1;
      while (performance.now() < until);
    };
    let ticks = 0;
    const timer = setInterval(() => ticks++, 0);
    try {
      const r = await streamLocalChat({ baseUrl: "http://127.0.0.1:11434", model: "m", modelProvider: provider, messages: MSGS, preferLocalOllama: true, postStream: post, onDelta: busy });
      expect(r.text.startsWith(Array.from({ length: count }, (_, i) => `piece ${i}.`).join(" "))).toBe(true);
    } finally {
      clearInterval(timer);
    }
    // Read in one go, no timer would run before the stream's end.
    expect(ticks).toBeGreaterThanOrEqual(2);
  });

  it.each([
    ["ollama", (i: number) => JSON.stringify({ message: { content: `piece ${i}. ` }, done: false }) + "\n"],
    ["vllm", (i: number) => `data: ${JSON.stringify({ choices: [{ delta: { content: `piece ${i}. ` } }] })}\n\n`],
  ] as const)("a %s burst is read at most a fifth of a 50 ms task at a time (the rest of the task is the frame's)", async (provider, line) => {
    // The page's channel hands a burst on in an animation frame, whose drawing and paint take
    // most of a 50 ms task: the reading in that task (and in each after it) stays within 10 ms.
    const SHARE_MS = 10;
    const count = 200;
    const body = Array.from({ length: count }, (_, i) => line(i)).join("");
    const post = wholeBody(body);
    // Each delivery takes a millisecond of the page's clock; the clock stands still otherwise.
    let now = 1000;
    vi.spyOn(performance, "now").mockImplementation(() => now);
    const slices: number[] = [0];
    const timer = setInterval(() => slices.at(-1) !== 0 && slices.push(0), 0);
    try {
      const onDelta = () => {
        now += 1;
        slices[slices.length - 1]! += 1;
      };
      const r = await streamLocalChat({ baseUrl: "http://127.0.0.1:11434", model: "m", modelProvider: provider, messages: MSGS, preferLocalOllama: true, postStream: post, onDelta });
      expect(r.text.startsWith(Array.from({ length: count }, (_, i) => `piece ${i}.`).join(" "))).toBe(true);
    } finally {
      clearInterval(timer);
      vi.restoreAllMocks();
    }
    expect(Math.max(...slices)).toBeLessThanOrEqual(SHARE_MS);
    expect(slices.reduce((a, b) => a + b, 0)).toBeGreaterThanOrEqual(count);
  });

  it("counts a final line without a line break", async () => {
    const srv = await startFakeModelServer({ flavor: "ollama", noFinalNewline: true, scripts: { "llama3.2:3b": [{ content: "Hi" }, { finish: "length" }] } });
    try {
      const r = await chat({ baseUrl: srv.url, model: "llama3.2:3b" }).run;
      expect(r.finishReason).toBe("length");
      expect(r.text).toBe("Hi" + limitNotice("en"));
    } finally {
      await srv.close();
    }
  });

  it("raises a model error line and the guard's verdict", async () => {
    ollama.setScript("llama3.2:3b", [{ content: "Part" }, { error: "model runner crashed" }]);
    const { run, deliveries } = chat({ baseUrl: ollama.url, model: "llama3.2:3b" });
    await expect(run).rejects.toThrow("model runner crashed");
    expect(deliveries).toEqual(["Part"]);
    ollama.setScript("llama3.2:3b", [{ content: "Part" }, { error: "guard_blocked" }]);
    await expect(chat({ baseUrl: ollama.url, model: "llama3.2:3b" }).run).rejects.toMatchObject({
      name: "GuardBlockedError",
      phase: "stream",
      result: { allowed: false, skipped: false },
    });
  });

  it("reports an empty reply, but not one with thinking only", async () => {
    ollama.setScript("llama3.2:3b", [{ content: "" }]);
    await expect(chat({ baseUrl: ollama.url, model: "llama3.2:3b" }).run).rejects.toThrow(
      `Empty assistant stream from ${ollama.url}/api/chat (model "llama3.2:3b"). Rebuild the app`,
    );
    ollama.setScript("llama3.2:3b", [{ thinking: "Only thoughts" }]);
    const r = await chat({ baseUrl: ollama.url, model: "llama3.2:3b" }).run;
    expect(r.text).toBe("Only thoughts\n\n<!-- velmora:thinking-end -->");
  });

  it("cuts a looping reply, delivers it once more and stops the server's stream", async () => {
    ollama.setScript("llama3.2:3b", [{ content: "Intro text here. " }, { content: "a", repeat: 5000 }]);
    const { run, deliveries, added } = chat({ baseUrl: ollama.url, model: "llama3.2:3b" });
    const r = await run;
    expect(r).toEqual({ text: "Intro text here." + repetitionNotice("en"), finishReason: "stop", toolCalls: [] });
    expect(deliveries.at(-1)).toBe(r.text);
    // The cut text is not an addition to the one before it.
    expect(added.at(-1)).toBeUndefined();
    expectAddedTrue(deliveries, added);
    await expect.poll(() => ollama.state.lastStreamClosedEarly).toBe(true);
  });
});

describe("OpenAI-compatible /v1/chat/completions", () => {
  it("sends the request body in the documented order to the right URL", async () => {
    const before = vllm.requests.length;
    await chat({
      baseUrl: vllm.url + "/v1",
      model: "m",
      modelProvider: "vllm",
      tools: [{ type: "function", function: { name: "search" } }],
      sampling: { frequencyPenalty: 3, presencePenalty: Number.NaN },
      enableThinking: true,
    }).run;
    const req = vllm.requests[before]!;
    expect(req.path).toBe("/v1/chat/completions");
    expect(Object.keys(req.body)).toEqual(["model", "messages", "stream", "max_tokens", "tools", "tool_choice", "frequency_penalty", "presence_penalty", "extra_body"]);
    expect(req.body).toMatchObject({ stream: true, max_tokens: 16384, tool_choice: "auto", frequency_penalty: 2, presence_penalty: 0 });
    // Tools active: thinking is off whatever the preference.
    expect(req.body.extra_body).toEqual({ chat_template_kwargs: { enable_thinking: false } });
  });

  it("reads events after [DONE], prefers reasoning over reasoning_content, and assembles tool calls", async () => {
    const ev = (delta: object, finish: string | null = null) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
    vllm.setScript("m", [
      { raw: ev({ reasoning: "a", reasoning_content: "b" }) },
      { raw: ev({ tool_calls: [{ index: 1, function: { name: "lookup", arguments: '{"q":"' } }] }) },
      { raw: ev({ tool_calls: [{ index: 1, function: { arguments: '"' } }] }) },
      { raw: ev({ tool_calls: [{ index: 1, function: { arguments: "}" } }] }) },
      { raw: ev({ tool_calls: [{ function: { name: "first" } }] }) },
      { raw: ev({ tool_calls: [{ index: 2, id: "call_keep" }] }) },
      { raw: ev({ tool_calls: [{ index: 3, id: "x", function: { name: "named" } }] }) },
      { raw: "data: [DONE]\n\n" },
      { raw: ev({ content: "late" }) },
      { finish: "tool_calls" },
      { raw: ": keep-alive comment\n\n" },
      { raw: `data: ${JSON.stringify({ error: { message: "ignored" } })}\n\n` },
    ]);
    const r = await chat({ baseUrl: vllm.url, model: "m", modelProvider: "vllm" }).run;
    expect(r.text).toBe(`a${THINKING_MARKER_BLOCK}late`);
    expect(r.finishReason).toBe("tool_calls");
    expect(r.toolCalls).toEqual([
      { id: "call_0_0", type: "function", function: { name: "first", arguments: "{}" } },
      { id: "call_1_1", type: "function", function: { name: "lookup", arguments: '{"q":""}' } },
      { id: "x", type: "function", function: { name: "named", arguments: "{}" } },
    ]);
  });

  it("appends the limit notice once, and leaves a reply that already ends with it", async () => {
    vllm.setScript("m", [{ content: "Partial" }, { finish: "length" }]);
    const { run, deliveries } = chat({ baseUrl: vllm.url, model: "m", modelProvider: "vllm" });
    const r = await run;
    expect(r.text).toBe("Partial" + limitNotice("en"));
    expect(deliveries).toEqual(["Partial", "Partial" + limitNotice("en")]);
    vllm.setScript("m", [{ content: "Partial" + limitNotice("en") }, { finish: "length" }]);
    expect((await chat({ baseUrl: vllm.url, model: "m", modelProvider: "vllm" }).run).text).toBe("Partial" + limitNotice("en"));
  });

  it("answers with tool calls alone, and reports a reply with nothing at all", async () => {
    vllm.setScript("m", [{ toolCall: { index: 0, id: "c1", function: { name: "f", arguments: "{}" } } }]);
    expect(await chat({ baseUrl: vllm.url, model: "m", modelProvider: "vllm" }).run).toMatchObject({ text: "", toolCalls: [{ id: "c1" }] });
    vllm.setScript("m", [{ content: "" }]);
    await expect(chat({ baseUrl: vllm.url, model: "m", modelProvider: "vllm" }).run).rejects.toThrow(
      `Empty assistant stream from ${vllm.url}/v1/chat/completions (model "m").`,
    );
  });

  it("speaks the OpenAI-compatible API to LM Studio and llama.cpp servers", async () => {
    const lm = await chat({ baseUrl: lmstudio.url, model: "qwen2.5-7b-instruct", modelProvider: "local" }).run;
    expect(lm.text).toBe(`The user greets me. I should answer briefly.${THINKING_MARKER_BLOCK}Hello from the fake lmstudio server.`);
    expect(lmstudio.requests.at(-1)!.path).toBe("/v1/chat/completions");
    const lc = await chat({ baseUrl: llamacpp.url, model: "gemma-3-4b-it-Q4_K_M.gguf", modelProvider: "local" }).run;
    expect(lc.text.endsWith("Hello from the fake llamacpp server.")).toBe(true);
  });
});

describe("errors and cancellation", () => {
  it.each([
    [401, "Unauthorized"],
    [500, "boom"],
  ])("a %d from the server is the server's error, with its URL", async (status, body) => {
    ollama.setResponse("POST /api/chat llama3.2:3b", { status, body });
    try {
      const err = await chat({ baseUrl: ollama.url, model: "llama3.2:3b" }).run.catch((e: unknown) => e);
      expect(err).toMatchObject({ name: "LocalModelServerError", status, message: `POST ${ollama.url}/api/chat: ${status} ${body}` });
      expect(isLocalModelServerError(err)).toBe(true);
    } finally {
      ollama.setResponse("POST /api/chat llama3.2:3b", undefined as never);
    }
  });

  it("surfaces a 404 for a server spoken to on the wrong API", async () => {
    await expect(chat({ baseUrl: llamacpp.url, model: "gemma-3-4b-it-Q4_K_M.gguf", modelProvider: "ollama" }).run).rejects.toThrow(
      `POST ${llamacpp.url}/api/chat: 404 {"error":{"code":404,"message":"File Not Found","type":"not_found_error"}}`,
    );
  });

  it("learns that a model refuses images, and raises the guard's refusal", async () => {
    vllm.setResponse("POST /v1/chat/completions m", { status: 400, body: { object: "error", message: "m is not a multimodal model" } });
    try {
      await expect(chat({ baseUrl: vllm.url, model: "m", modelProvider: "vllm", visionLearnEndpointId: "local:vllm-8000" }).run).rejects.toThrow(/: 400 /);
      expect(readCapabilityCache("local:vllm-8000", "m")).toEqual({ support: "no", source: "learned" });
      vllm.setResponse("POST /v1/chat/completions m", { status: 403, body: { error: "guard_blocked" } });
      await expect(chat({ baseUrl: vllm.url, model: "m", modelProvider: "vllm" }).run).rejects.toMatchObject({ name: "GuardBlockedError", phase: "prompt" });
    } finally {
      vllm.setResponse("POST /v1/chat/completions m", undefined as never);
    }
  });

  it("refuses a base that is not local, and the hosted route", async () => {
    await expect(chat({ baseUrl: "https://api.example.com", model: "m" }).run).rejects.toThrow("Local inference was requested with a non-local endpoint.");
    await expect(chat({ baseUrl: ollama.url, model: "m", preferLocalOllama: false }).run).rejects.toThrow("Hosted chat uses VRIM only.");
  });

  it("stops on the caller's abort and keeps what was delivered", async () => {
    ollama.setScript("llama3.2:3b", [{ content: "First part" }, { pauseMs: 5000 }, { content: " never" }]);
    const controller = new AbortController();
    const { run, deliveries } = chat({
      baseUrl: ollama.url,
      model: "llama3.2:3b",
      signal: controller.signal,
      onDelta: (t) => {
        deliveries.push(t);
        controller.abort();
      },
    });
    await expect(run).rejects.toMatchObject({ name: "AbortError" });
    expect(deliveries).toEqual(["First part"]);
  });

  it("gives up through the idle watchdog when the server goes silent", async () => {
    ollama.setScript("llama3.2:3b", [{ content: "Some text" }, { pauseMs: 4000 }, { content: " more" }]);
    const controller = new AbortController();
    const delivered: string[] = [];
    const outcome = StreamIdleWatchdog(
      (h) =>
        streamLocalChat({
          baseUrl: ollama.url,
          model: "llama3.2:3b",
          messages: MSGS,
          preferLocalOllama: true,
          postStream: fetchPostStream,
          signal: controller.signal,
          onDelta: (t) => {
            delivered.push(t);
            h.bump();
          },
        }),
      300,
      controller,
    );
    await expect(outcome).rejects.toBeInstanceOf(ChatStreamTimeoutError);
    expect(controller.signal.aborted).toBe(true);
    expect(delivered).toEqual(["Some text"]);
  });
});

describe("completeLocalTaskModel", () => {
  it("asks Ollama without streaming and returns the trimmed answer", async () => {
    ollama.setScript("llama3.2:3b", [{ content: "  A short title \n" }]);
    const before = ollama.requests.length;
    const text = await completeLocalTaskModel({ baseUrl: ollama.url, model: "llama3.2:3b", messages: MSGS, preferLocalOllama: true, post: fetchPost });
    expect(text).toBe("A short title");
    expect(ollama.requests[before]!.raw).toBe(JSON.stringify({ model: "llama3.2:3b", messages: MSGS, stream: false, options: { num_predict: 8192 } }));
  });

  it("uses the OpenAI-compatible API for a generic server, with thinking off", async () => {
    const text = await completeLocalTaskModel({ baseUrl: lmstudio.url, model: "qwen2.5-7b-instruct", messages: MSGS, preferLocalOllama: true, modelProvider: "local", post: fetchPost });
    expect(text).toBe("Hello from the fake lmstudio server.");
    const req = lmstudio.requests.at(-1)!;
    expect(req.path).toBe("/v1/chat/completions");
    expect(req.body).toMatchObject({ stream: false, max_tokens: 8192, extra_body: { chat_template_kwargs: { enable_thinking: false } } });
  });

  it("takes the caller's output limit, and its penalties on the OpenAI-compatible API", async () => {
    const before = ollama.requests.length;
    await completeLocalTaskModel({ baseUrl: ollama.url, model: "llama3.2:3b", messages: MSGS, preferLocalOllama: true, maxTokens: 1024, post: fetchPost });
    expect(ollama.requests[before]!.body).toMatchObject({ options: { num_predict: 1024 } });
    const sampling = { frequencyPenalty: 0.85, presencePenalty: 0.15 };
    await completeLocalTaskModel({ baseUrl: lmstudio.url, model: "qwen2.5-7b-instruct", messages: MSGS, preferLocalOllama: true, modelProvider: "local", maxTokens: 1024, sampling, post: fetchPost });
    expect(lmstudio.requests.at(-1)!.body).toMatchObject({ max_tokens: 1024, frequency_penalty: 0.85, presence_penalty: 0.15 });
  });

  it("reports HTTP and model errors", async () => {
    ollama.setResponse("POST /api/chat llama3.2:3b", { status: 500, body: "overloaded" });
    try {
      await expect(completeLocalTaskModel({ baseUrl: ollama.url, model: "llama3.2:3b", messages: MSGS, post: fetchPost })).rejects.toThrow("POST /api/chat: 500 overloaded");
      ollama.setResponse("POST /api/chat llama3.2:3b", { status: 200, body: { error: "out of memory" } });
      await expect(completeLocalTaskModel({ baseUrl: ollama.url, model: "llama3.2:3b", messages: MSGS, post: fetchPost })).rejects.toThrow("out of memory");
      ollama.setResponse("POST /api/chat llama3.2:3b", { status: 200, body: { message: { content: ["a", { x: 1 }, "b"] } } });
      expect(await completeLocalTaskModel({ baseUrl: ollama.url, model: "llama3.2:3b", messages: MSGS, post: fetchPost })).toBe("ab");
      ollama.setResponse("POST /api/chat llama3.2:3b", { status: 200, body: { done: true } });
      expect(await completeLocalTaskModel({ baseUrl: ollama.url, model: "llama3.2:3b", messages: MSGS, post: fetchPost })).toBe("");
    } finally {
      ollama.setResponse("POST /api/chat llama3.2:3b", undefined as never);
    }
  });

  it("sends a base that is not local to the hosted background model", async () => {
    const hosted = await completeLocalTaskModel({ baseUrl: "https://gw.example", model: "m", messages: MSGS, hostedTaskModel: async () => "  from hosted " });
    expect(hosted).toBe("from hosted");
    await expect(completeLocalTaskModel({ baseUrl: "https://gw.example", model: "m", messages: MSGS, hostedTaskModel: async () => null })).rejects.toThrow(
      "Hosted task model uses VRIM only.",
    );
    await expect(completeLocalTaskModel({ baseUrl: "https://gw.example", model: "m", messages: MSGS, preferLocalOllama: true })).rejects.toThrow(
      "non-local endpoint",
    );
  });
});
