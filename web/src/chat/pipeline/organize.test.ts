import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, type Harness } from "../../test/chatEngineHarness";
import { seedChat } from "../../test/fakeChatCommands";
import {
  eligibleForFiling,
  folderSuggestionMessages,
  forgetRefineDismissal,
  parseFolderSuggestion,
  promptExcerpts,
  readRefineDismissals,
  refineReminderVisible,
  reorderByTitle,
  ORGANIZE_PROMPT,
  REFINE_DISMISSED_KEY,
} from "./organize";
import type { ChatSummary } from "../store/chatStore";
import { cleanModelTitle } from "./titles";

const m = (role: string, content: string) => ({ id: `${role}-${content.length}-${Math.random()}`, role, content, timestamp: 0 });

describe("which chats are filed", () => {
  it.each([
    ["a single message of 47 characters", [m("user", "x".repeat(47)), m("assistant", "ok")], false],
    ["a single message of 48 characters", [m("user", "x".repeat(48)), m("assistant", "ok")], true],
    ["48 characters counted after trimming", [m("user", `  ${"x".repeat(47)}  `), m("assistant", "ok")], false],
    ["two short user messages and a reply", [m("user", "hi"), m("assistant", "ok"), m("user", "more")], true],
    ["no reply yet", [m("user", "x".repeat(80))], false],
    ["blank user messages only", [m("user", "  "), m("assistant", "ok")], false],
    ["a blank second message does not make two", [m("user", "hi"), m("assistant", "ok"), m("user", "  ")], false],
  ])("%s: %s", (_n, messages, want) => {
    expect(eligibleForFiling(messages)).toBe(want);
  });

  it("excerpts: the last five user messages within a shared budget, each cut with an ellipsis", () => {
    const users = ["first", "a".repeat(300), "b".repeat(300), "c".repeat(300), "d".repeat(300), "e".repeat(300)].map((t) => m("user", t));
    const ex = promptExcerpts([...users, m("assistant", "reply")]);
    expect(ex.map((e) => e.length)).toEqual([220, 220, 220, 220, 20]);
    expect(ex[0]).toBe(`${"a".repeat(219)}…`);
    expect(ex[4]).toBe(`${"e".repeat(19)}…`);
  });

  it.each([
    ["a message of exactly 220 characters is kept whole", ["x".repeat(220)], ["x".repeat(220)]],
    ["one of 221 is cut to 220 with the ellipsis", ["x".repeat(221)], [`${"x".repeat(219)}…`]],
    ["blank messages do not take one of the five places", ["one", "two", "three", "four", "five", "  ", "six", ""], ["two", "three", "four", "five", "six"]],
    ["a message's text is read without its attachment record", ['plan\n\n<!-- velmora-user-meta: {"attachments":[{"fileId":"f","fileName":"a.pdf"}]} -->\n'], ["plan"]],
  ])("excerpts: %s", (_n, texts, want) => {
    expect(promptExcerpts([...texts.map((t) => m("user", t)), m("assistant", "reply")])).toEqual(want);
  });

  it("the request: fixed prompt, chat id, then title, preview and numbered excerpts", () => {
    const [msg] = folderSuggestionMessages({ chatId: "c1", title: "T".repeat(250), preview: "p", excerpts: ["one", "two"] });
    expect(msg!.role).toBe("user");
    expect(msg!.content).toBe(`${ORGANIZE_PROMPT}\nChat id: c1\ntitle: ${"T".repeat(200)}\npreview: p\nuser_prompt_1: one\nuser_prompt_2: two`);
    expect(ORGANIZE_PROMPT.endsWith("Weight later prompts when the topic becomes clearer.\n")).toBe(true);
    const [cut] = folderSuggestionMessages({ chatId: "c2", title: "t", preview: "P".repeat(300), excerpts: [] });
    expect(cut!.content).toBe(`${ORGANIZE_PROMPT}\nChat id: c2\ntitle: t\npreview: ${"P".repeat(280)}`);
  });
});

describe("reading the model's answer", () => {
  it.each([
    ['```json\n{"segments": ["Commodities", "Finance"]}\n```  ', "Commodities prices today", ["Finance", "Commodities"]],
    ['{"segments": ["Finance", "Commodities"]}', "Commodities prices today", ["Finance", "Commodities"]],
    ['{"segments": ["Technical", "Rust"]}', "", ["Technical", "Rust"]],
    ['{"segments": [" Work/Plans ", 3, "", "Q3", "extra"]}', "unrelated", ["Work Plans", "Q3"]],
    ['```\n{"segments": ["Work"]}\n```', "x", ["Work"]],
    ['```{"segments": ["Work"]}```', "x", ["Work"]],
    ['{"segments": ["A", "B", "C"]}', "x", ["A", "B"]],
    ["null", "x", []],
    ['{"folders": ["Work"]}', "x", []],
    ["not json at all", "x", []],
    ['{"segments": "Finance"}', "x", []],
    ["**Error** — Can't reach the model server at 127.0.0.1:11434 — is it running?", "x", []],
  ])("%j for title %j gives %j", (answer, title, want) => {
    expect(parseFolderSuggestion(answer, title)).toEqual(want);
  });

  // The name that repeats the title goes below; a word counts when it has two letters or digits
  // (its edge punctuation dropped), a whole name inside the title counts its length (from four
  // characters); ties go by fewer words, then shorter names, then the model's order.
  it.each<[string, string[], string, string[]]>([
    ["a two-letter word counts", ["AI", "Technology"], "ai news", ["Technology", "AI"]],
    ["a one-letter name does not", ["C", "Programming"], "c tips", ["C", "Programming"]],
    ["edge punctuation is dropped from a word", ["(Rust)", "Programming"], "rust tips", ["Programming", "(Rust)"]],
    ["a word's inner punctuation is kept", ["E-mail Help", "Work"], "e-mail tips", ["Work", "E-mail Help"]],
    ["a whole name inside the title outweighs its words", ["Rust Async", "Programmer"], "rust async programmer", ["Programmer", "Rust Async"]],
    ["a whole name of four characters counts", ["Go C", "Tip"], "go c tips", ["Tip", "Go C"]],
    ["more overlap goes lower", ["Kyoto Trip", "Kyoto"], "kyoto trip in may", ["Kyoto", "Kyoto Trip"]],
    ["ties by fewer words", ["Kyoto", "Travel Plans", "Asia"], "kyoto", ["Asia", "Travel Plans", "Kyoto"]],
    ["then by the shorter name", ["Kyoto", "Travel", "Asia"], "kyoto", ["Asia", "Travel", "Kyoto"]],
    ["then by the model's order", ["Kyoto", "Food", "Asia"], "kyoto", ["Food", "Asia", "Kyoto"]],
    ["a blank title changes nothing", ["Kyoto", "Travel"], "  ", ["Kyoto", "Travel"]],
    ["one name is kept", ["Kyoto"], "kyoto", ["Kyoto"]],
  ])("reordering: %s", (_n, names, title, want) => {
    expect(reorderByTitle(names, title)).toEqual(want);
  });

  it("reordering keeps the model's order when no name overlaps the title, and ranks ties by words then length", () => {
    expect(reorderByTitle(["Home", "Garden"], "weekend plans")).toEqual(["Home", "Garden"]);
    expect(reorderByTitle(["Rust Async Traits", "Programming"], "rust async traits explained")).toEqual(["Programming", "Rust Async Traits"]);
  });

  it("a failure written as a reply never becomes a title", () => {
    expect(cleanModelTitle("**Error** — Request failed: 500")).toBe("");
  });
});

let h: Harness;
afterEach(() => h?.uninstall());

const fm = (role: string, content: string) => ({ id: `${role}-${content}`, role, content, timestamp: 1 });
const segments = (...names: string[]) => JSON.stringify({ segments: names });

describe("organise all", () => {
  it("files every chat not placed by hand, one request at a time, and collects the ones without an answer", async () => {
    h = makeHarness();
    const a = seedChat(h.data, { title: "Oil prices", messages: [fm("user", "oil"), fm("assistant", "up")] });
    const b = seedChat(h.data, { title: "Garden", messages: [fm("user", "roses")] });
    const hand = seedChat(h.data, { title: "Mine", messages: [], categoryPath: ["Kept"], categoryPathManual: true });
    await h.engine.startStorageGate();
    h.taskAnswer = (o) => (o.conversationId === `task-organize:${a.id}` ? segments("Finance") : "I cannot tell");
    const progress: Array<string | null> = [];
    h.engine.subscribe(() => {
      const p = h.engine.getState().autoOrganizeProgress;
      const s = p ? `${p.current}/${p.total}` : null;
      if (progress[progress.length - 1] !== s) progress.push(s);
    });
    const result = await h.engine.runAutoOrganizeChats();
    expect(result).toEqual({ applied: 1, errors: ["Garden: empty category"] });
    expect(h.tasks.map((t) => t.conversationId).sort()).toEqual([`task-organize:${a.id}`, `task-organize:${b.id}`].sort());
    expect(h.data.chats.get(a.id)!.categoryPath).toEqual(["Finance"]);
    expect(h.data.chats.get(a.id)!.categoryAutoAtUserTurns).toBe(1);
    expect(h.data.chats.get(hand.id)!.categoryPath).toEqual(["Kept"]);
    expect(progress).toEqual(["0/3", "1/3", "2/3", "3/3", null]);
  });

  it("Stop ends the run before the next chat", async () => {
    h = makeHarness();
    for (let i = 0; i < 4; i++) seedChat(h.data, { title: `c${i}`, messages: [fm("user", "q")] });
    await h.engine.startStorageGate();
    h.taskAnswer = () => {
      h.engine.stopAutoOrganize();
      return segments("General");
    };
    const result = await h.engine.runAutoOrganizeChats();
    expect(h.tasks).toHaveLength(1);
    expect(result.applied).toBe(0);
    expect(h.engine.getState().autoOrganizeProgress).toBeNull();
  });

  it("without a background model nothing runs and the user is told", async () => {
    h = makeHarness();
    seedChat(h.data, { title: "c", messages: [] });
    h.route.model = null;
    expect(await h.engine.runAutoOrganizeChats()).toEqual({ applied: 0, errors: ["No chat model selected"] });
    expect(h.alerts[0]).toMatch(/^Chat model required\n\n/);
  });
});

describe("filing after a reply", () => {
  it("files an eligible chat without a folder; a chat placed by hand, or with a short first message, stays", async () => {
    h = makeHarness();
    h.taskAnswer = (o) => (o.conversationId?.startsWith("task-organize:") ? segments("Travel", "Japan") : "[]");
    await h.engine.startStorageGate();
    h.engine.createChat();
    await h.engine.sendUserMessage("Which season is best for a two week trip around Kyoto?");
    const filed = [...h.data.chats.values()][0]!;
    expect(filed.categoryPath).toEqual(["Travel", "Japan"]);
    expect(filed.categoryPathManual).toBeFalsy();

    h.engine.createChat();
    await h.engine.sendUserMessage("x".repeat(47));
    const short = [...h.data.chats.values()].find((c) => c.id !== filed.id)!;
    expect(short.categoryPath ?? []).toEqual([]);
  });
});

describe("the reminder to file a grown chat again", () => {
  const filed = (extra: Partial<ChatSummary>): ChatSummary => ({ id: "c", title: "t", updatedAt: 0, preview: "", expiresAt: null, categoryPath: ["Work"], ...extra });
  it.each([
    ["filed at 1 turn, now 4", filed({ categoryAutoAtUserTurns: 1 }), 4, false, false, true],
    ["filed at 1 turn, now 3", filed({ categoryAutoAtUserTurns: 1 }), 3, false, false, false],
    ["filed at 2 turns, now 4", filed({ categoryAutoAtUserTurns: 2 }), 4, false, false, true],
    ["filed at 3 turns, now 9", filed({ categoryAutoAtUserTurns: 3 }), 9, false, false, false],
    ["moved by hand", filed({ categoryAutoAtUserTurns: 1, categoryPathManual: true }), 6, false, false, false],
    ["dismissed", filed({ categoryAutoAtUserTurns: 1 }), 6, true, false, false],
    ["a suggestion pending", filed({ categoryAutoAtUserTurns: 1 }), 6, false, true, false],
    ["no folder", filed({ categoryAutoAtUserTurns: 1, categoryPath: [] }), 6, false, false, false],
    ["no folder recorded at all", filed({ categoryAutoAtUserTurns: 1, categoryPath: undefined }), 6, false, false, false],
    ["filed without a turn count", filed({}), 6, false, false, false],
    ["no chat", undefined, 6, false, false, false],
  ])("%s: %s", (_n, summary, turns, dismissed, pending, want) => {
    expect(refineReminderVisible(summary, turns, dismissed, pending)).toBe(want);
  });

  it("dismissals read leniently: true counts as 1, other values are ignored", () => {
    localStorage.setItem(REFINE_DISMISSED_KEY, JSON.stringify({ a: true, b: 3, c: "x", d: false }));
    expect(readRefineDismissals()).toEqual({ a: 1, b: 3 });
    localStorage.setItem(REFINE_DISMISSED_KEY, "nope");
    expect(readRefineDismissals()).toEqual({});
    localStorage.setItem(REFINE_DISMISSED_KEY, "[true, 3]");
    expect(readRefineDismissals()).toEqual({});
    localStorage.setItem(REFINE_DISMISSED_KEY, '{"a": 1e999, "b": 2}');
    expect(readRefineDismissals()).toEqual({ b: 2 });
  });

  it("forgetting a chat that was never dismissed leaves the stored text as it is", () => {
    localStorage.setItem(REFINE_DISMISSED_KEY, '{"a":true}');
    forgetRefineDismissal("b");
    expect(localStorage.getItem(REFINE_DISMISSED_KEY)).toBe('{"a":true}');
    forgetRefineDismissal("a");
    expect(JSON.parse(localStorage.getItem(REFINE_DISMISSED_KEY)!)).toEqual({});
  });

  it("a suggestion for the open chat waits for the user; applying it moves the chat by hand and ends the reminder", async () => {
    localStorage.clear();
    h = makeHarness();
    const c = seedChat(h.data, { title: "Oil", messages: [fm("user", "oil"), fm("assistant", "up")], categoryPath: ["General"] });
    await h.engine.startStorageGate();
    h.engine.selectChat(c.id);
    h.taskAnswer = (o) => (o.conversationId === `task-organize-refine:${c.id}` ? segments("Finance", "Commodities") : "");
    await h.engine.suggestCategoryRefinementForActiveChat();
    expect(h.engine.getState().categoryRefineSuggestion).toEqual({ chatId: c.id, path: ["Finance", "Commodities"] });
    expect(h.data.chats.get(c.id)!.categoryPath).toEqual(["General"]);
    await h.engine.applyCategoryRefinementSuggestion();
    expect(h.data.chats.get(c.id)!.categoryPath).toEqual(["Finance", "Commodities"]);
    expect(h.data.chats.get(c.id)!.categoryPathManual).toBe(true);
    expect(h.engine.getState().categoryRefineSuggestion).toBeNull();
    expect(h.engine.getState().refineDismissals).toEqual({ [c.id]: 1 });

    h.taskAnswer = () => "not json";
    await h.engine.suggestCategoryRefinementForActiveChat();
    expect(h.alerts.at(-1)).toBe("Could not suggest a folder\n\nThe task model did not return a category. Try again or move manually.");
  });
});
