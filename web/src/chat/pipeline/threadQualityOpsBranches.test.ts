// The thread-quality operations' branches: which replies count, the banner's dismissals, and what
// summarise & continue and regenerate refuse, or do when the new chat cannot be stored.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { makeHarness, until, type Harness } from "../../test/chatEngineHarness";
import { seedChat, type FakeMessage } from "../../test/fakeChatCommands";
import { translate } from "../../i18n/translate";
import type { RouteDecision } from "../route/routeChoice";
import type { EngineCore } from "./engineCore";
import { setThreadCollapseCount, threadCollapseCount } from "./threadQuality";

const GEMMA = "gemma4:31b";
const LOOP = `Here is the plan.\n\n*${translate("en", "chat.output.repetitionNotice")}*`;
const id = (n: number) => `00000000-0000-4000-8000-${n.toString(16).padStart(12, "0")}`;
const msg = (n: number, role: string, content: string): FakeMessage => ({ id: id(n), role, content, timestamp: 100 + n });
const core = (hh: Harness) => (hh.engine as unknown as { core: EngineCore }).core;
const summaryTasks = (hh: Harness) => hh.tasks.filter((t) => t.conversationId?.startsWith("thread-summary:"));

let h: Harness;
beforeEach(() => localStorage.clear());
afterEach(() => {
  h?.uninstall();
  localStorage.clear();
});

async function openChat(messages: FakeMessage[], title = "Kyoto trip") {
  h = makeHarness();
  h.route.model = GEMMA;
  const chat = seedChat(h.data, { title, messages });
  await h.engine.startStorageGate();
  h.engine.selectChat(chat.id);
  await until(() => h.engine.getTranscript().activeMessages.length === messages.length);
  return chat;
}

describe("which replies count", () => {
  it("a stop of the affected family counts and brings back that chat's banner only; a plain reply counts nothing", async () => {
    h = makeHarness();
    h.route.model = GEMMA;
    await h.engine.startStorageGate();
    h.engine.dismissThreadQualityBanner("other");
    h.replies.push({ pieces: ["All fine."] });
    await h.engine.sendUserMessage("Plan my week");
    const chatId = h.engine.getState().activeId!;
    expect(threadCollapseCount(chatId)).toBe(0);
    h.engine.dismissThreadQualityBanner(chatId);
    const tick = h.engine.getState().threadCollapseTick;
    h.replies.push({ pieces: [LOOP] });
    await h.engine.sendUserMessage("Again");
    expect(threadCollapseCount(chatId)).toBe(1);
    expect(h.engine.getState().threadQualityDismissed).toEqual(["other"]);
    expect(h.engine.getState().threadCollapseTick).toBe(tick + 1);
  });
});

describe("the banner", () => {
  it("a dismissal is kept once; a deleted chat's dismissal goes, others stay; deleting an undismissed chat leaves the list as it is", async () => {
    h = makeHarness();
    const a = seedChat(h.data, { messages: [] });
    const b = seedChat(h.data, { messages: [] });
    const c = seedChat(h.data, { messages: [] });
    await h.engine.startStorageGate();
    h.engine.dismissThreadQualityBanner(a.id);
    h.engine.dismissThreadQualityBanner(a.id);
    h.engine.dismissThreadQualityBanner(b.id);
    expect(h.engine.getState().threadQualityDismissed).toEqual([a.id, b.id]);
    await h.engine.removeChat(a.id);
    expect(h.engine.getState().threadQualityDismissed).toEqual([b.id]);
    const before = h.engine.getState().threadQualityDismissed;
    await h.engine.removeChat(c.id);
    expect(h.engine.getState().threadQualityDismissed).toBe(before);
  });

  it.each<[string, string | null, string[], number]>([
    ["the selected model is affected", GEMMA, [], 3],
    ["no model selected: the first listed is affected", null, [GEMMA], 3],
    ["no model selected: the first listed is not", null, ["llama3.2:3b", GEMMA], 0],
    ["no model at all", null, [], 0],
  ])("the open chat's count when %s", async (_n, selected, listed, want) => {
    const chat = await openChat([]);
    setThreadCollapseCount(chat.id, 3);
    core(h).deps.route.chatModel = () => selected;
    core(h).deps.route.chatModels = () => listed;
    expect(h.engine.activeThreadCollapseCount()).toBe(want);
  });

  it("no open chat has no count", async () => {
    h = makeHarness();
    h.route.model = GEMMA;
    expect(h.engine.activeThreadCollapseCount()).toBe(0);
  });
});

describe("regenerating the last stopped reply", () => {
  it.each<[string, FakeMessage[]]>([
    ["no reply was stopped", [msg(1, "user", "Q"), msg(2, "assistant", "Fine.")]],
    ["only a user message carries the notice", [msg(1, "user", LOOP), msg(2, "assistant", "Fine.")]],
  ])("does nothing when %s", async (_n, messages) => {
    const chat = await openChat(messages);
    await h.engine.regenerateLastRepetitionAssistant();
    expect(h.streams).toEqual([]);
    expect(chat.messages).toHaveLength(2);
  });

  it("does nothing while a message is being sent", async () => {
    const chat = await openChat([msg(1, "user", "Q"), msg(2, "assistant", LOOP)]);
    h.replies.push({ pieces: ["x"], hang: true });
    const running = h.engine.sendUserMessage("another");
    await until(() => h.streams.length === 1);
    await h.engine.regenerateLastRepetitionAssistant();
    expect(h.streams).toHaveLength(1);
    h.engine.stopGeneration();
    await running;
    expect(chat.messages.map((m) => m.id).slice(0, 2)).toEqual([id(1), id(2)]);
  });
});

describe("summarise & continue refuses", () => {
  const noRoute: RouteDecision = { ok: false, intent: "local", transport: null, preferLocalOllama: true, reason: "local_inference_unavailable" };
  it.each<[string, number, (hh: Harness) => void, boolean]>([
    ["below two stops", 1, () => {}, false],
    ["a model not of the family", 2, (hh) => (hh.route.model = "llama3.2:3b"), false],
    ["without a usable route (the local-server alert)", 2, (hh) => (hh.route.decision = noRoute), true],
  ])("%s", async (_n, stops, setup, routeAlert) => {
    const chat = await openChat([msg(1, "user", "Q"), msg(2, "assistant", LOOP)]);
    setThreadCollapseCount(chat.id, stops);
    setup(h);
    await h.engine.summarizeAndContinueThread();
    expect(summaryTasks(h)).toEqual([]);
    expect(h.engine.getState().localInferenceUnavailableAlert).toBe(routeAlert);
    expect(h.engine.getState().sendStatus).toBeNull();
    expect(h.data.chats.size).toBe(1);
  });

  it("while a message is being sent", async () => {
    const chat = await openChat([msg(1, "user", "Q"), msg(2, "assistant", LOOP)]);
    setThreadCollapseCount(chat.id, 2);
    h.replies.push({ pieces: ["x"], hang: true });
    const running = h.engine.sendUserMessage("another");
    await until(() => h.streams.length === 1);
    await h.engine.summarizeAndContinueThread();
    expect(summaryTasks(h)).toEqual([]);
    h.engine.stopGeneration();
    await running;
  });
});

describe("summarise & continue", () => {
  it("asks the first listed model when none is selected, at the route's address, and names an untitled chat's continuation", async () => {
    const chat = await openChat([msg(1, "user", "Plan a trip"), msg(2, "assistant", LOOP)], "");
    setThreadCollapseCount(chat.id, 2);
    core(h).deps.route.chatModel = () => null;
    core(h).deps.route.chatModels = () => [GEMMA];
    h.taskAnswer = (o) => (o.conversationId?.startsWith("thread-summary:") ? "- Goal: Kyoto" : "[]");
    h.replies.push({ pieces: ["Sure."] });
    await h.engine.summarizeAndContinueThread();
    await until(() => !h.engine.getState().isSending && h.engine.getState().activeId !== chat.id);
    expect(summaryTasks(h)).toMatchObject([{ model: GEMMA, baseUrl: "http://127.0.0.1:11434", preferLocalOllama: true, modelProvider: "ollama" }]);
    expect(summaryTasks(h)[0]!.messages[0]!.content).not.toContain("Original chat title");
    const newId = h.engine.getState().activeId!;
    expect(h.data.chats.get(newId)!.title).toBe("Continued conversation");
    expect(h.data.chats.get(newId)!.messages[0]!.content).toMatch(/^Continue our conversation\. Here is a summary/);
  });

  it("the status line shows while the summary is asked for", async () => {
    const chat = await openChat([msg(1, "user", "Q"), msg(2, "assistant", LOOP)]);
    setThreadCollapseCount(chat.id, 2);
    let status: string | null = null;
    h.taskAnswer = () => {
      status = h.engine.getState().sendStatus;
      return "   ";
    };
    await h.engine.summarizeAndContinueThread();
    expect(status).toBe("Summarizing conversation for a fresh thread…");
    expect(h.engine.getState().sendStatus).toBeNull();
  });

  it("a new chat that cannot be stored: its alert, no continuation sent, the status cleared", async () => {
    const chat = await openChat([msg(1, "user", "Q"), msg(2, "assistant", LOOP)]);
    setThreadCollapseCount(chat.id, 2);
    h.taskAnswer = () => "- Goal: Kyoto";
    h.data.failures.set("desktop_create_chat", "read-only file system");
    await h.engine.summarizeAndContinueThread();
    expect(h.alerts).toEqual(["New chat did not save\n\nThis is usually the conversations folder or filesystem permission.\n\nread-only file system"]);
    expect(h.streams).toEqual([]);
    expect(h.data.chats.size).toBe(1);
    expect(h.engine.getState().sendStatus).toBeNull();
    expect(h.engine.getState().sendAlert).toBeNull();
  });
});
