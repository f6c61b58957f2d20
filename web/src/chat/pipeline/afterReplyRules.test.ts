// What follows a reply, input by input: the model the follow-up questions are asked of, a
// background request that never answers or is stopped, an error reply, the chat's own entry among
// others in the list (or missing from it), and which chats are filed after the reply.
import { afterEach, describe, expect, it, vi } from "vitest";
import { makeHarness, until, type Harness } from "../../test/chatEngineHarness";
import { seedChat, type FakeChat } from "../../test/fakeChatCommands";
import { parseAssistantMeta } from "../store/messageMeta";
import { FOLLOW_UP_TIMEOUT_MS } from "./followUps";
import { TITLE_TIMEOUT_MS } from "./titles";
import type { TaskModelOptions } from "../../transport/local/chatStream";
import type { EngineCore } from "./engineCore";

let h: Harness;
afterEach(() => {
  h?.uninstall();
  vi.restoreAllMocks();
});

const QUESTION = "why do tides happen twice a day?";
const FROM_MESSAGES = "why do tides happen twice a day? · Tides follow the moon.";
const GENERAL = ["What else should I know about why do tides happen twice a day?", "Can you summarize the key takeaways in simpler terms?", "What are the limitations or caveats of this answer?"];
const core = (hh: Harness) => (hh.engine as unknown as { core: EngineCore }).core;
const isKind = (o: TaskModelOptions, kind: "followups" | "title") => o.conversationId?.startsWith(`task-${kind}:`) === true;
const asked = (hh: Harness, kind: "followups" | "title") => hh.tasks.filter((t) => isKind(t, kind));
const replyOf = (chat: FakeChat) => chat.messages.find((m) => m.role === "assistant")!.content;
const warned = (hh: Harness) => hh.logs.filter((l) => l.level === "warn").map((l) => l.message);

/** A task model that answers the other kind at once and never answers `kind` (until its signal aborts). */
function hangingOn(hh: Harness, kind: "followups" | "title"): { signal: () => AbortSignal | undefined } {
  let signal: AbortSignal | undefined;
  hh.taskAnswer = ((o: TaskModelOptions) => {
    if (!isKind(o, kind)) return kind === "title" ? '{"questions": ["How high do spring tides get?"]}' : "Tides and the moon";
    signal = o.signal;
    return new Promise<string>((_r, reject) => o.signal!.addEventListener("abort", () => reject(new DOMException("Aborted", "AbortError"))));
  }) as never;
  return { signal: () => signal };
}

/** Background requests give up after a few milliseconds instead of their 45 s. */
function shortTimeouts() {
  const real = globalThis.setTimeout;
  vi.spyOn(globalThis, "setTimeout").mockImplementation(((fn: () => void, ms?: number, ...rest: unknown[]) =>
    real(fn, ms === FOLLOW_UP_TIMEOUT_MS || ms === TITLE_TIMEOUT_MS ? 20 : ms, ...rest)) as typeof setTimeout);
}

describe("the follow-up questions' model", () => {
  it.each([
    ["a task model of its own: still the send's model", "tiny-task"],
    ["no task model: still the send's model", ""],
  ])("%s", async (_n, taskModel) => {
    h = makeHarness();
    core(h).deps.route.effectiveTaskModel = () => taskModel;
    h.replies.push({ pieces: ["Tides follow the moon."] });
    h.engine.createChat();
    await h.engine.sendUserMessage(QUESTION);
    expect(asked(h, "followups").map((t) => t.model)).toEqual(["llama3.2:3b"]);
    expect(parseAssistantMeta(replyOf([...h.data.chats.values()][0]!)).meta.followUpQuestions).toEqual(["What about the next step here?"]);
  });
});

describe("a background request that never answers", () => {
  /**
   * A reply sent in a new chat, background requests giving up after a few milliseconds and
   * `kind` never answered: that request was ended.
   */
  async function sentWithHanging(kind: "followups" | "title") {
    shortTimeouts();
    h = makeHarness();
    const hang = hangingOn(h, kind);
    h.replies.push({ pieces: ["Tides follow the moon."] });
    h.engine.createChat();
    await h.engine.sendUserMessage(QUESTION);
    expect(hang.signal()!.aborted).toBe(true);
  }

  it("the follow-up questions give up, say so in the log, and the general questions come instead", async () => {
    await sentWithHanging("followups");
    expect(h.logs).toContainEqual({ level: "warn", message: "suggestFollowUpQuestionsWithTaskModel failed", detail: "AbortError: Aborted" });
    expect(parseAssistantMeta(replyOf([...h.data.chats.values()][0]!)).meta.followUpQuestions).toEqual(GENERAL);
  });

  it("the title gives up quietly, and the messages name the chat", async () => {
    await sentWithHanging("title");
    expect(warned(h)).toEqual([]);
    expect([...h.data.chats.values()][0]!.title).toBe(FROM_MESSAGES);
  });

  it("Stop while the title is asked ends its request and logs nothing", async () => {
    h = makeHarness();
    const hang = hangingOn(h, "title");
    h.replies.push({ pieces: ["Tides follow the moon."] });
    h.engine.createChat();
    const sent = h.engine.sendUserMessage(QUESTION);
    await until(() => hang.signal() !== undefined);
    expect(hang.signal()!.aborted).toBe(false);
    h.engine.stopGeneration();
    await sent;
    expect(hang.signal()!.aborted).toBe(true);
    expect(warned(h)).toEqual([]);
  });
});

describe("an error reply", () => {
  it("gets no follow-up questions, and leaves the chat's default title alone", async () => {
    h = makeHarness();
    h.replies.push({ pieces: ["**Error** — the model refused this request."] });
    h.engine.createChat();
    await h.engine.sendUserMessage(QUESTION);
    const chat = [...h.data.chats.values()][0]!;
    expect(parseAssistantMeta(replyOf(chat))).toEqual({ body: "**Error** — the model refused this request.", meta: {} });
    expect(h.tasks).toEqual([]);
    expect(chat.title).toBe("New chat");
    expect(h.shell.calls.some((c) => c.cmd === "desktop_touch_chat_meta")).toBe(false);
    expect(h.engine.getState().sendStatus).toBeNull();
  });
});

describe("the chat's own entry in the list", () => {
  it("another chat listed before it, named by hand, does not stop the model's title", async () => {
    h = makeHarness();
    await h.engine.startStorageGate();
    seedChat(h.data, { title: "My own name", messages: [], updatedAt: Date.now() + 1e9 });
    const mine = seedChat(h.data, { title: "New chat", messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(mine.id);
    h.taskAnswer = (o) => (isKind(o, "title") ? "Tides and the moon" : "[]");
    h.replies.push({ pieces: ["Tides follow the moon."] });
    await h.engine.sendUserMessage(QUESTION);
    expect(h.engine.getState().summaries[0]!.title).toBe("My own name");
    expect(mine.title).toBe("Tides and the moon");
  });

  it("a chat the list does not hold (the list cannot be read) is named like a new one", async () => {
    h = makeHarness();
    await h.engine.startStorageGate();
    const mine = seedChat(h.data, { title: "New chat", messages: [] });
    h.data.failures.set("desktop_list_chat_summaries", "busy");
    h.engine.selectChat(mine.id);
    h.taskAnswer = (o) => (isKind(o, "title") ? "Tides and the moon" : "[]");
    h.replies.push({ pieces: ["Tides follow the moon."] });
    expect(await h.engine.sendUserMessage(QUESTION)).toBe(true);
    expect(mine.title).toBe("Tides and the moon");
    expect(h.engine.getState().sendAlert).toBeNull();
    expect(warned(h)).toContain("reloadSummaries after send");
  });
});

describe("filing the chat after the reply", () => {
  it.each([
    ["without a filing extension: nothing fails", "none", 0],
    ["a chat filed by hand is not filed again", "byHand", 0],
    ["a chat not filed by hand is filed once", "free", 1],
  ] as const)("%s", async (_n, kind, filed) => {
    const calls: string[] = [];
    h = makeHarness(kind === "none" ? {} : { extensions: { autoCategorizeAfterSend: async (id) => void calls.push(id) } });
    await h.engine.startStorageGate();
    const draft = h.engine.createChat();
    if (kind === "byHand") h.engine.toggleNewChatTargetCategoryPath(["Work"]);
    h.replies.push({ pieces: ["Tides follow the moon."] });
    expect(await h.engine.sendUserMessage(QUESTION)).toBe(true);
    expect(calls).toEqual(filed ? [draft] : []);
    expect(h.engine.getState().sendAlert).toBeNull();
    expect(h.logs.filter((l) => l.level === "error")).toEqual([]);
  });
});
