// The recovery bar's safer wording: which message is rewritten, what the task model is asked on
// the current route, and what the user sees when there is nothing to rewrite, no task model, no
// route, a failed rewrite or a cancelled one. The transcript never changes.
import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, until, writeCommands, type Harness } from "../../test/chatEngineHarness";
import { seedChat } from "../../test/fakeChatCommands";
import type { SendExtensions } from "./types";

let h: Harness;
afterEach(() => h?.uninstall());

const Q1 = "00000000-0000-4000-8000-0000000000c1";
const NOTICE = "00000000-0000-4000-8000-0000000000c2";
const Q2 = "00000000-0000-4000-8000-0000000000c3";
const ANSWER = "00000000-0000-4000-8000-0000000000c4";

type Rewrite = NonNullable<SendExtensions["rewriteBlockedText"]>;
type RewriteRequest = Parameters<Rewrite>[0];

const notice = (guardBlock: Record<string, unknown> | null) =>
  `**Blocked** — Your input did not pass the safety policy.${guardBlock ? `\n\n<!-- velmora-meta: ${JSON.stringify({ guardBlock })} -->\n` : ""}`;

/** A chat whose second message is a blocked input's notice, with a later round after it, opened. */
async function openBlockedChat(extensions: SendExtensions, guardBlock: Record<string, unknown> | null) {
  h = makeHarness({ extensions });
  const chat = seedChat(h.data, {
    title: "T",
    messages: [
      { id: Q1, role: "user", content: "the first question", timestamp: 100 },
      { id: NOTICE, role: "assistant", content: notice(guardBlock), timestamp: 101 },
      { id: Q2, role: "user", content: "a later question", timestamp: 102 },
      { id: ANSWER, role: "assistant", content: "A later answer.", timestamp: 103 },
    ],
  });
  await h.engine.reloadSummaries();
  h.engine.selectChat(chat.id);
  await until(() => h.engine.getTranscript().activeMessages.length === 4);
  const composer: string[] = [];
  h.engine.registerComposerPrefillHandler((t) => composer.push(t));
  return { chat, composer };
}

describe("what is rewritten", () => {
  it.each([
    ["the blocked text kept with the notice, with its categories", { phase: "prompt", blockedUserText: "kept words", categories: ["violence", "hate"] }, "kept words", ["violence", "hate"]],
    // Without a kept text the user's message before the notice is the blocked one, not a later one.
    ["no kept text: the user's message before the notice", { phase: "prompt" }, "the first question", []],
    ["a notice without its record: the message before it", null, "the first question", []],
  ] as const)("%s", async (_n, guardBlock, userText, categories) => {
    const asked: RewriteRequest[] = [];
    const { chat, composer } = await openBlockedChat({ rewriteBlockedText: async (req) => (asked.push(req), "a kinder question") }, guardBlock);
    const before = chat.messages.map((m) => m.content);
    expect(await h.engine.suggestSaferWording(NOTICE)).toBe(true);
    expect(asked.map((r) => [r.userText, r.categories, r.taskModel])).toEqual([[userText, categories, "llama3.2:3b"]]);
    expect(composer).toEqual(["a kinder question"]);
    expect(h.engine.getState().sendStatus).toBeNull();
    expect(chat.messages.map((m) => m.content)).toEqual(before);
    expect(writeCommands(h.shell)).toEqual([]);
  });

  it.each([
    ["a message that is no block notice", ANSWER],
    ["a user message", Q2],
    ["an id not in the chat", "00000000-0000-4000-8000-0000000000ff"],
    // A block of the reply (not of the message) has no message to rewrite.
    ["a blocked reply", "stream"],
  ])("nothing to rewrite, %s: false, no model asked, no status", async (_n, target) => {
    let asked = 0;
    const guardBlock = target === "stream" ? { phase: "stream", categories: ["violence"] } : { phase: "prompt", blockedUserText: "kept words" };
    const { composer } = await openBlockedChat({ rewriteBlockedText: async () => (asked++, "x") }, guardBlock);
    expect(await h.engine.suggestSaferWording(target === "stream" ? NOTICE : target)).toBe(false);
    expect(asked).toBe(0);
    expect(h.engine.getState().sendStatus).toBeNull();
    expect(composer).toEqual([]);
  });

  it("without a rewrite the bar offers none and asks nothing", async () => {
    await openBlockedChat({}, { phase: "prompt", blockedUserText: "kept words" });
    expect(h.engine.offersSaferWording).toBe(false);
    expect(await h.engine.suggestSaferWording(NOTICE)).toBe(false);
    expect(h.tasks).toEqual([]);
  });
});

describe("the task model's request", () => {
  it("goes to the route's server with the model, messages and timeout the rewrite asks for, named after the notice", async () => {
    let signal: AbortSignal | null = null;
    const statuses: Array<string | null> = [];
    const { composer } = await openBlockedChat(
      {
        rewriteBlockedText: async (req) => {
          statuses.push(h.engine.getState().sendStatus);
          const inner = new AbortController();
          const text = await req.complete({ model: "guard-rewriter", messages: [{ role: "user", content: req.userText }], signal: inner.signal, timeoutMs: 5_000 });
          signal = h.tasks[0]!.signal ?? null;
          return `${text}!`;
        },
      },
      { phase: "prompt", blockedUserText: "kept words" },
    );
    h.route.decision = { ok: true, intent: "local", transport: "local", baseUrl: "http://127.0.0.1:8080", preferLocalOllama: true };
    h.taskAnswer = () => "softer words";
    expect(await h.engine.suggestSaferWording(NOTICE)).toBe(true);
    expect(statuses).toEqual(["Suggesting safer wording…"]);
    expect(h.tasks).toHaveLength(1);
    expect(h.tasks[0]).toMatchObject({
      baseUrl: "http://127.0.0.1:8080",
      model: "guard-rewriter",
      messages: [{ role: "user", content: "kept words" }],
      preferLocalOllama: true,
      conversationId: `task-rewrite:${NOTICE}`,
      modelProvider: "ollama",
    });
    expect(signal).toBeInstanceOf(AbortSignal);
    expect(signal!.aborted).toBe(false);
    expect(composer).toEqual(["softer words!"]);
  });

  it.each([
    ["the rewrite cancelled before it asks", "before", 60_000, true],
    ["the rewrite cancelled while it waits", "after", 60_000, true],
    ["its time limit passed", "never", 1, true],
    ["neither", "never", 60_000, false],
  ] as const)("the request's signal ends with %s", async (_n, cancel, timeoutMs, aborted) => {
    let reason: unknown = null;
    await openBlockedChat(
      {
        rewriteBlockedText: async (req) => {
          const own = new AbortController();
          if (cancel === "before") own.abort(new Error("own cancel"));
          await req.complete({ model: "m", messages: [], signal: own.signal, timeoutMs });
          if (cancel === "after") own.abort(new Error("own cancel"));
          await new Promise((r) => setTimeout(r, 20));
          const signal = h.tasks[0]!.signal!;
          reason = signal.aborted ? signal.reason : null;
          return "x";
        },
      },
      { phase: "prompt", blockedUserText: "kept words" },
    );
    await h.engine.suggestSaferWording(NOTICE);
    expect(reason !== null).toBe(aborted);
    if (cancel !== "never") expect(reason).toEqual(new Error("own cancel"));
  });
});

describe("when no suggestion can be had", () => {
  it("no task model: the status says to pick a model, the log says so, nothing is asked", async () => {
    let asked = 0;
    const { composer } = await openBlockedChat({ rewriteBlockedText: async () => (asked++, "x") }, { phase: "prompt", blockedUserText: "kept words" });
    h.route.model = null;
    expect(await h.engine.suggestSaferWording(NOTICE)).toBe(false);
    const text = "Cannot suggest wording — select a chat model in the top bar.";
    expect(h.engine.getState().sendStatus).toBe(text);
    expect(h.logs).toContainEqual({ level: "warn", message: text });
    expect(asked).toBe(0);
    expect(composer).toEqual([]);
  });

  it("no usable route: the local-inference alert opens, nothing is asked", async () => {
    let asked = 0;
    await openBlockedChat({ rewriteBlockedText: async () => (asked++, "x") }, { phase: "prompt", blockedUserText: "kept words" });
    h.route.decision = { ok: false, intent: "local", transport: null, preferLocalOllama: true, reason: "local_inference_unavailable" };
    expect(await h.engine.suggestSaferWording(NOTICE)).toBe(false);
    expect(h.engine.getState().localInferenceUnavailableAlert).toBe(true);
    expect(h.engine.getState().sendStatus).toBeNull();
    expect(asked).toBe(0);
  });

  it.each([
    ["a failure with the rewrite's own text", new Error("model busy"), (err: unknown) => `no rewrite: ${(err as Error).message}`, "no rewrite: model busy"],
    ["a failure without one: the error's message", new Error("model busy"), undefined, "model busy"],
    ["a failure that is a bare string", "gone away", undefined, "gone away"],
  ] as const)("%s is the status and the log's warning; the composer is left alone", async (_n, error, failureText, shown) => {
    const { composer } = await openBlockedChat(
      {
        rewriteBlockedText: async () => {
          throw error;
        },
        ...(failureText ? { rewriteFailureText: failureText } : {}),
      },
      { phase: "prompt", blockedUserText: "kept words" },
    );
    expect(await h.engine.suggestSaferWording(NOTICE)).toBe(false);
    expect(h.engine.getState().sendStatus).toBe(shown);
    expect(h.logs).toContainEqual({ level: "warn", message: shown });
    expect(composer).toEqual([]);
  });

  it("a cancelled rewrite clears the status without a warning", async () => {
    const { composer } = await openBlockedChat(
      {
        rewriteBlockedText: async () => {
          throw new DOMException("Aborted", "AbortError");
        },
        rewriteFailureText: () => "should not show",
      },
      { phase: "prompt", blockedUserText: "kept words" },
    );
    expect(await h.engine.suggestSaferWording(NOTICE)).toBe(false);
    expect(h.engine.getState().sendStatus).toBeNull();
    expect(h.logs.filter((l) => l.level === "warn")).toEqual([]);
    expect(composer).toEqual([]);
  });
});
