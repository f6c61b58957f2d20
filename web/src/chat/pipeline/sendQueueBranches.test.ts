// The send queue's branches around its edges: the message kept while no local server answers
// (dismissed, kept for the confidential route, dropped or resumed when servers answer), moves
// past either end, a message typed after Stop while the stopped reply still ends, and a second
// send while the first is still being stored.
import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, until, writeCommands, type Harness } from "../../test/chatEngineHarness";
import { parseAssistantMeta } from "../store/messageMeta";
import { seedChat } from "../../test/fakeChatCommands";

let h: Harness;
afterEach(() => h?.uninstall());

const onlyChat = (hh: Harness) => [...hh.data.chats.values()][0]!;
const transcript = (hh: Harness) => onlyChat(hh).messages.map((m) => `${m.role}:${parseAssistantMeta(m.content).body}`);
const NO_ROUTE = { ok: false, intent: "local", transport: null, preferLocalOllama: true, reason: "local_inference_unavailable" } as const;
const LOCAL = { ok: true, intent: "local", transport: "local", baseUrl: "http://127.0.0.1:11434", preferLocalOllama: true } as const;

describe("the message kept while no local server answers", () => {
  it("is sent once the route is usable again, and only once; the alert closes", async () => {
    h = makeHarness();
    h.route.decision = NO_ROUTE;
    h.engine.createChat();
    expect(await h.engine.sendUserMessage("kept for later")).toBe(false);
    expect(h.engine.getState().localInferenceUnavailableAlert).toBe(true);
    // Still no server: resuming asks again and keeps it.
    expect(await h.engine.resumeInterruptedSendWithLocalInference()).toBe(false);
    expect(h.engine.getState().localInferenceUnavailableAlert).toBe(true);
    h.route.decision = LOCAL;
    expect(await h.engine.resumeInterruptedSendWithLocalInference()).toBe(true);
    expect(h.engine.getState().localInferenceUnavailableAlert).toBe(false);
    expect(transcript(h)).toEqual(["user:kept for later", "assistant:Hello."]);
    expect(await h.engine.resumeInterruptedSendWithLocalInference()).toBe(false);
    expect(h.streams).toHaveLength(1);
  });

  it.each([
    ["dismissed: gone", (hh: Harness) => hh.engine.dismissLocalInferenceUnavailableAlert(), false],
    ["servers answer again: gone", (hh: Harness) => hh.engine.localAvailabilityChanged(), false],
    ["kept for the confidential route, then servers answer: kept", (hh: Harness) => {
      hh.engine.keepLocalUnavailableStashForConfidential();
      hh.engine.localAvailabilityChanged();
    }, true],
  ])("%s", async (_n, act, kept) => {
    h = makeHarness();
    h.route.decision = NO_ROUTE;
    h.engine.createChat();
    await h.engine.sendUserMessage("the kept message");
    act(h);
    expect(h.engine.getState().localInferenceUnavailableAlert).toBe(false);
    h.route.decision = LOCAL;
    expect(await h.engine.resumeInterruptedSendWithLocalInference()).toBe(kept);
    expect(h.streams).toHaveLength(kept ? 1 : 0);
  });

  it("a message sent once the route is usable clears the alert and the kept message", async () => {
    h = makeHarness();
    h.route.decision = NO_ROUTE;
    h.engine.createChat();
    await h.engine.sendUserMessage("first, kept");
    h.route.decision = LOCAL;
    expect(await h.engine.sendUserMessage("second, sent")).toBe(true);
    expect(h.engine.getState().localInferenceUnavailableAlert).toBe(false);
    expect(await h.engine.resumeInterruptedSendWithLocalInference()).toBe(false);
    expect(transcript(h)).toEqual(["user:second, sent", "assistant:Hello."]);
  });
});

describe("the queue at its edges", () => {
  it("moves past either end and of an unknown message change nothing; removing one keeps the others in order", async () => {
    h = makeHarness();
    h.replies.push({ pieces: ["x"], hang: true });
    h.engine.createChat();
    const running = h.engine.sendUserMessage("running one");
    await until(() => h.engine.getState().streamingAssistantMessageId !== null);
    for (const t of ["a", "b", "c"]) expect(await h.engine.sendUserMessage(t)).toBe(true);
    const texts = () => h.engine.getState().queuedUserMessages.map((q) => q.text);
    const idOf = (t: string) => h.engine.getState().queuedUserMessages.find((q) => q.text === t)!.id;
    h.engine.moveQueuedUserMessage(idOf("c"), "down");
    h.engine.moveQueuedUserMessage("nope", "up");
    h.engine.updateQueuedUserMessage("nope", "z");
    expect(texts()).toEqual(["a", "b", "c"]);
    h.engine.moveQueuedUserMessage(idOf("c"), "up");
    expect(texts()).toEqual(["a", "c", "b"]);
    h.engine.removeQueuedUserMessage(idOf("c"));
    h.engine.removeQueuedUserMessage("nope");
    expect(texts()).toEqual(["a", "b"]);
    h.engine.stopGeneration();
    await running;
  });

  it("a message typed after Stop, while the stopped reply still ends, goes out next; the queue before Stop does not", async () => {
    h = makeHarness();
    h.replies.push({ pieces: ["partial"], hang: true }, { pieces: ["After stop."] });
    h.engine.createChat();
    const running = h.engine.sendUserMessage("first");
    // Its reply is streaming (a Stop before the model is asked leaves the hanging reply to the next send).
    await until(() => h.streams.length === 1);
    await h.engine.sendUserMessage("queued before stop");
    h.engine.stopGeneration();
    expect(h.engine.getState().queuedUserMessages).toEqual([]);
    await h.engine.sendUserMessage("typed after stop");
    await running;
    await until(() => !h.engine.getState().isSending);
    expect(transcript(h)).toEqual(["user:first", "assistant:partial", "user:typed after stop", "assistant:After stop."]);
    expect(h.streams).toHaveLength(2);
  });

  it("a send while the first is still being stored waits in the queue and goes to the same chat", async () => {
    h = makeHarness();
    h.replies.push({ pieces: ["One."], gapMs: 15 }, { pieces: ["Two."] });
    h.engine.createChat();
    const first = h.engine.sendUserMessage("first message");
    const second = h.engine.sendUserMessage("second message");
    expect(await second).toBe(true);
    expect(await first).toBe(true);
    await until(() => !h.engine.getState().isSending && h.streams.length === 2);
    expect(h.data.chats.size).toBe(1);
    expect(transcript(h)).toEqual(["user:first message", "assistant:One.", "user:second message", "assistant:Two."]);
    expect(writeCommands(h.shell).filter((c) => c === "desktop_create_chat")).toHaveLength(1);
  });
});

describe("the open chat's search choice", () => {
  it("a slow read of the chat opened first does not overwrite the choice of the chat opened after it", async () => {
    h = makeHarness();
    const slow = seedChat(h.data, { messages: [], searchEnabled: false, searchExperience: "fast" });
    const quick = seedChat(h.data, { messages: [], searchEnabled: true, searchExperience: "expert" });
    await h.engine.reloadSummaries();
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const handlers = (h.shell as unknown as { handlers: Map<string, (a: Record<string, unknown>) => unknown> }).handlers;
    const readEnabled = handlers.get("desktop_get_chat_search_enabled")!;
    h.shell.on("desktop_get_chat_search_enabled", async (a) => {
      if (a.chatId === slow.id) await gate;
      return readEnabled(a);
    });
    h.engine.selectChat(slow.id);
    h.engine.selectChat(quick.id);
    await until(() => h.engine.getState().activeId === quick.id);
    await new Promise((r) => setTimeout(r, 20));
    expect(h.engine.getState()).toMatchObject({ threadSearchEnabled: true, threadSearchExperience: "expert" });
    release();
    await new Promise((r) => setTimeout(r, 20));
    expect(h.engine.getState()).toMatchObject({ activeId: quick.id, threadSearchEnabled: true, threadSearchExperience: "expert" });
  });

  it("on a draft the choice is held for the draft and stored with its first message", async () => {
    h = makeHarness();
    h.engine.createChat();
    await h.engine.setThreadSearchEnabled(false);
    expect(h.engine.getState().threadSearchEnabled).toBe(false);
    await h.engine.setThreadSearchEnabled(true);
    await h.engine.setThreadSearchEnabled(false);
    expect(writeCommands(h.shell).filter((c) => c.startsWith("desktop_set_chat_search"))).toEqual([]);
    await h.engine.sendUserMessage("a first message");
    expect(onlyChat(h).searchEnabled).toBe(false);
  });

  it("a stored chat's choice is written at once", async () => {
    h = makeHarness();
    const chat = seedChat(h.data, { messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(chat.id);
    await until(() => h.engine.getState().activeId === chat.id);
    await h.engine.setThreadSearchEnabled(false);
    expect(chat.searchEnabled).toBe(false);
    await h.engine.setThreadSearchExperience("expert");
    expect(chat.searchExperience).toBe("expert");
    expect(h.engine.getState()).toMatchObject({ threadSearchEnabled: false, threadSearchExperience: "expert" });
  });
});
