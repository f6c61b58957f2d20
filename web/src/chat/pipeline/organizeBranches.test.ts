// The organiser's branches: which chats are filed after a reply, what organise-all and a refine
// request do without a route, a model or an address, failures and a second run.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { makeHarness, until, type Harness } from "../../test/chatEngineHarness";
import { seedChat, type FakeMessage } from "../../test/fakeChatCommands";
import type { RouteDecision } from "../route/routeChoice";
import type { EngineCore } from "./engineCore";
import { REFINE_DISMISSED_KEY } from "./organize";

let h: Harness;
beforeEach(() => localStorage.clear());
afterEach(() => h?.uninstall());

const fm = (role: string, content: string, at = 1): FakeMessage => ({ id: `${role}-${at}-${content.length}`, role, content, timestamp: at });
const segments = (...names: string[]) => JSON.stringify({ segments: names });
const LONG = "Which season is best for a two week trip around Kyoto and Osaka?";
const eligible = () => [fm("user", LONG, 1), fm("assistant", "Autumn.", 2)];
const noRoute: RouteDecision = { ok: false, intent: "local", transport: null, preferLocalOllama: true, reason: "local_inference_unavailable" };
const noAddress: RouteDecision = { ok: true, intent: "local", transport: "local", baseUrl: "", preferLocalOllama: true };
const core = (hh: Harness) => (hh.engine as unknown as { core: EngineCore }).core;
const organizeTasks = (hh: Harness) => hh.tasks.filter((t) => t.conversationId?.startsWith("task-organize"));

describe("filing a chat after a reply", () => {
  type Setup = (hh: Harness, chatId: string) => void;
  it.each<[string, Partial<Parameters<typeof seedChat>[1]>, Setup, string[], number]>([
    ["an eligible chat without a folder is filed", {}, () => {}, ["Travel", "Japan"], 1],
    ["a chat placed by hand in this session stays", {}, (hh, id) => hh.engine.manuallyPlaced.add(id), [], 0],
    ["a chat stored as placed by hand stays", { categoryPathManual: true }, () => {}, [], 0],
    ["a chat with a folder keeps it", { categoryPath: ["Kept"] }, () => {}, ["Kept"], 0],
    ["a chat too short to file stays", { messages: [fm("user", "hi"), fm("assistant", "Hello.", 2)] }, () => {}, [], 0],
    ["without a background model nothing is asked", {}, (hh) => (hh.route.model = null), [], 0],
    ["without a server address nothing is asked", {}, (hh) => (hh.route.decision = noAddress), [], 0],
    ["an answer without folders stores nothing", {}, (hh) => (hh.taskAnswer = () => "I cannot tell"), [], 1],
  ])("%s", async (_n, chat, setup, want, asked) => {
    h = makeHarness();
    h.taskAnswer = () => segments("Travel", "Japan");
    const c = seedChat(h.data, { title: "Trip", messages: eligible(), ...chat });
    // Listed first: the chat filed is found by its id, not by its place.
    seedChat(h.data, { title: "Other", messages: eligible(), categoryPath: ["Kept"], updatedAt: 9 });
    await h.engine.startStorageGate();
    setup(h, c.id);
    await core(h).ext.autoCategorizeAfterSend!(c.id, c.messages, new AbortController().signal);
    expect(h.data.chats.get(c.id)!.categoryPath ?? []).toEqual(want);
    expect(organizeTasks(h)).toHaveLength(asked);
    expect(h.engine.getState().localInferenceUnavailableAlert).toBe(false);
  });

  it("the request: the background model at the route's address, with the chat's title and its own conversation", async () => {
    h = makeHarness();
    h.taskAnswer = () => segments("Travel", "Japan");
    const c = seedChat(h.data, { title: "Trip", messages: eligible() });
    await h.engine.startStorageGate();
    await core(h).ext.autoCategorizeAfterSend!(c.id, c.messages, new AbortController().signal);
    expect(organizeTasks(h)).toMatchObject([
      { baseUrl: "http://127.0.0.1:11434", model: "llama3.2:3b", preferLocalOllama: true, conversationId: `task-organize:${c.id}`, modelProvider: "ollama" },
    ]);
    expect(organizeTasks(h)[0]!.messages[0]!.content).toContain(`Chat id: ${c.id}\ntitle: Trip\n`);
    expect(h.data.chats.get(c.id)!.categoryAutoAtUserTurns).toBe(1);
    expect(h.engine.getState().summaries.find((s) => s.id === c.id)!.categoryPath).toEqual(["Travel", "Japan"]);
  });

  it("without a usable route the local-server alert opens and nothing is asked", async () => {
    h = makeHarness();
    const c = seedChat(h.data, { title: "Trip", messages: eligible() });
    await h.engine.startStorageGate();
    h.route.decision = noRoute;
    await core(h).ext.autoCategorizeAfterSend!(c.id, c.messages, new AbortController().signal);
    expect(h.engine.getState().localInferenceUnavailableAlert).toBe(true);
    expect(organizeTasks(h)).toEqual([]);
  });

  it.each([
    ["a failure is logged with its kind", false, [{ level: "warn", message: "auto-categorize after send", detail: "TypeError: model went away" }]],
    ["a failure after the send was stopped is not", true, []],
  ])("%s and stores nothing", async (_n, stopped, logs) => {
    h = makeHarness();
    const c = seedChat(h.data, { title: "Trip", messages: eligible() });
    await h.engine.startStorageGate();
    const run = new AbortController();
    h.taskAnswer = () => {
      if (stopped) run.abort();
      throw new TypeError("model went away");
    };
    await core(h).ext.autoCategorizeAfterSend!(c.id, c.messages, run.signal);
    expect(h.logs.filter((l) => l.message === "auto-categorize after send")).toEqual(logs);
    expect(h.data.chats.get(c.id)!.categoryPath).toBeUndefined();
  });

  it("an answer that arrives after the send was stopped is not stored", async () => {
    h = makeHarness();
    const c = seedChat(h.data, { title: "Trip", messages: eligible() });
    await h.engine.startStorageGate();
    const run = new AbortController();
    h.taskAnswer = () => {
      run.abort();
      return segments("Travel");
    };
    await core(h).ext.autoCategorizeAfterSend!(c.id, c.messages, run.signal);
    expect(h.data.chats.get(c.id)!.categoryPath).toBeUndefined();
  });
});

describe("organise all without what it needs", () => {
  it.each<[string, (hh: Harness) => void, { applied: number; errors: string[] }, string[], boolean]>([
    ["no usable route: the local-server alert", (hh) => (hh.route.decision = noRoute), { applied: 0, errors: ["local_inference_unavailable"] }, [], true],
    [
      "no server address: the setup alert",
      (hh) => (hh.route.decision = noAddress),
      { applied: 0, errors: ["No chat API base"] },
      ["Chat API not configured\n\nSet a chat API base URL before running auto-organize."],
      false,
    ],
    ["no chats: nothing to do and no progress shown", (hh) => hh.data.chats.clear(), { applied: 0, errors: [] }, [], false],
  ])("%s", async (_n, setup, result, alerts, routeAlert) => {
    h = makeHarness();
    seedChat(h.data, { title: "Trip", messages: eligible() });
    await h.engine.startStorageGate();
    setup(h);
    const progress: unknown[] = [];
    h.engine.subscribe(() => progress.push(h.engine.getState().autoOrganizeProgress));
    expect(await h.engine.runAutoOrganizeChats()).toEqual(result);
    expect(h.alerts).toEqual(alerts);
    expect(h.engine.getState().localInferenceUnavailableAlert).toBe(routeAlert);
    expect(progress.filter((p) => p !== null)).toEqual([]);
    expect(organizeTasks(h)).toEqual([]);
  });
});

describe("organise all's failures and a second run", () => {
  it("a chat whose request fails is named (its id when it has no title) and the others go on", async () => {
    h = makeHarness();
    const named = seedChat(h.data, { title: "Trip", messages: eligible(), updatedAt: 3 });
    const untitled = seedChat(h.data, { title: "", messages: eligible(), updatedAt: 2 });
    const fine = seedChat(h.data, { title: "Fine", messages: eligible(), updatedAt: 1 });
    await h.engine.startStorageGate();
    h.taskAnswer = (o) => {
      if (o.conversationId === `task-organize:${fine.id}`) return segments("Travel");
      throw new Error("server busy");
    };
    expect(await h.engine.runAutoOrganizeChats()).toEqual({ applied: 1, errors: ["Trip: server busy", `${untitled.id}: server busy`] });
    expect(h.data.chats.get(fine.id)!.categoryPath).toEqual(["Travel"]);
    expect(h.data.chats.get(named.id)!.categoryPath).toBeUndefined();
    expect(h.engine.getState().autoOrganizeProgress).toBeNull();
  });

  it("a list that cannot be read again afterwards is logged under the run's name", async () => {
    h = makeHarness();
    seedChat(h.data, { title: "Trip", messages: eligible() });
    await h.engine.startStorageGate();
    h.taskAnswer = () => {
      h.data.failures.set("desktop_list_chat_summaries", "busy");
      return segments("Travel");
    };
    expect(await h.engine.runAutoOrganizeChats()).toEqual({ applied: 1, errors: [] });
    expect(h.logs.filter((l) => l.level === "warn").map((l) => l.message)).toEqual(["reloadSummaries after auto-organize"]);
  });

  it("Stop while a request is on its way: its failure is not counted and no later chat is asked", async () => {
    h = makeHarness();
    for (let i = 0; i < 3; i++) seedChat(h.data, { title: `c${i}`, messages: eligible() });
    await h.engine.startStorageGate();
    h.taskAnswer = () => {
      h.engine.stopAutoOrganize();
      throw new Error("aborted");
    };
    expect(await h.engine.runAutoOrganizeChats()).toEqual({ applied: 0, errors: [] });
    expect(organizeTasks(h)).toHaveLength(1);
  });

  it("Stop after a stopped run ended still stops the run that replaced it", async () => {
    h = makeHarness();
    for (let i = 0; i < 3; i++) seedChat(h.data, { title: `c${i}`, messages: eligible() });
    await h.engine.startStorageGate();
    h.engine.stopAutoOrganize();
    const releases: Array<() => void> = [];
    const complete = core(h).deps.completeTaskModel;
    core(h).deps.completeTaskModel = async (o) => {
      if (releases.length < 2) await new Promise<void>((r) => releases.push(r));
      return complete(o);
    };
    h.taskAnswer = () => segments("General");
    const first = h.engine.runAutoOrganizeChats();
    await until(() => releases.length === 1);
    const second = h.engine.runAutoOrganizeChats();
    await until(() => releases.length === 2);
    releases[0]!();
    expect(await first).toEqual({ applied: 0, errors: [] });
    h.engine.stopAutoOrganize();
    releases[1]!();
    expect(await second).toEqual({ applied: 0, errors: [] });
  });

  it("a second run stops the first, whose late answer is not stored", async () => {
    h = makeHarness();
    for (let i = 0; i < 3; i++) seedChat(h.data, { title: `c${i}`, messages: eligible() });
    await h.engine.startStorageGate();
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    let calls = 0;
    const complete = core(h).deps.completeTaskModel;
    core(h).deps.completeTaskModel = async (o) => {
      calls++;
      if (calls === 1) await held;
      return complete(o);
    };
    h.taskAnswer = () => segments("General");
    const first = h.engine.runAutoOrganizeChats();
    await until(() => calls === 1);
    const second = await h.engine.runAutoOrganizeChats();
    release();
    const firstResult = await first;
    expect(second).toEqual({ applied: 3, errors: [] });
    expect(firstResult).toEqual({ applied: 0, errors: [] });
    expect(calls).toBe(4);
  });
});

describe("a better folder for the open chat", () => {
  const MODEL_ALERT = "Chat model required\n\nSelect a model in the top bar so Velmora can suggest a folder path for each conversation.";
  it.each<[string, boolean, (hh: Harness) => void, string[], boolean]>([
    ["no open chat: nothing, whatever else is missing", false, (hh) => (hh.route.model = null), [], false],
    ["no usable route: the local-server alert", true, (hh) => (hh.route.decision = noRoute), [], true],
    ["no background model: the model alert", true, (hh) => (hh.route.model = null), [MODEL_ALERT], false],
    ["no server address: the model alert", true, (hh) => (hh.route.decision = noAddress), [MODEL_ALERT], false],
    ["an open draft, not listed: nothing", true, (hh) => void hh.engine.createChat(), [], false],
  ])("%s", async (_n, open, setup, alerts, routeAlert) => {
    h = makeHarness();
    const c = seedChat(h.data, { title: "Oil", messages: eligible(), categoryPath: ["General"] });
    await h.engine.startStorageGate();
    if (open) h.engine.selectChat(c.id);
    setup(h);
    const busy: boolean[] = [];
    h.engine.subscribe(() => busy.push(h.engine.getState().categoryRefineBusy));
    await h.engine.suggestCategoryRefinementForActiveChat();
    expect(organizeTasks(h)).toEqual([]);
    expect(h.alerts).toEqual(alerts);
    expect(h.engine.getState().localInferenceUnavailableAlert).toBe(routeAlert);
    expect(busy).not.toContain(true);
    expect(h.engine.getState().categoryRefineSuggestion).toBeNull();
  });

  it("busy while asked; a failure is the alert with its reason, and busy ends", async () => {
    h = makeHarness();
    const c = seedChat(h.data, { title: "Oil", messages: eligible(), categoryPath: ["General"] });
    seedChat(h.data, { title: "Listed first", messages: eligible(), updatedAt: 9 });
    await h.engine.startStorageGate();
    h.engine.selectChat(c.id);
    const busy: boolean[] = [];
    let last = false;
    h.engine.subscribe(() => {
      const b = h.engine.getState().categoryRefineBusy;
      if (b !== last) busy.push((last = b));
    });
    h.taskAnswer = () => {
      throw new Error("server busy");
    };
    await h.engine.suggestCategoryRefinementForActiveChat();
    expect(busy).toEqual([true, false]);
    expect(h.engine.getState().categoryRefineBusy).toBe(false);
    expect(h.alerts).toEqual(["Could not suggest a folder\n\nserver busy"]);
    expect(organizeTasks(h).map((t) => t.conversationId)).toEqual([`task-organize-refine:${c.id}`]);
    expect(organizeTasks(h)[0]!.messages[0]!.content).toContain(`Chat id: ${c.id}\ntitle: Oil\n`);
  });

  it("dismissing the reminder keeps it dismissed for the open chat and drops the suggestion", async () => {
    h = makeHarness();
    const c = seedChat(h.data, { title: "Oil", messages: eligible(), categoryPath: ["General"] });
    await h.engine.startStorageGate();
    h.engine.selectChat(c.id);
    h.taskAnswer = () => segments("Finance");
    await h.engine.suggestCategoryRefinementForActiveChat();
    expect(h.engine.getState().categoryRefineSuggestion).toEqual({ chatId: c.id, path: ["Finance"] });
    h.engine.dismissCategoryRefineReminder();
    expect(h.engine.getState().categoryRefineSuggestion).toBeNull();
    expect(h.engine.getState().refineDismissals).toEqual({ [c.id]: 1 });
    expect(JSON.parse(localStorage.getItem(REFINE_DISMISSED_KEY)!)).toEqual({ [c.id]: 1 });
    expect(h.data.chats.get(c.id)!.categoryPath).toEqual(["General"]);
  });
});
