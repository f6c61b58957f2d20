// The engine's own small operations over its parts: the blocking alert's text, the idle status
// and the composer's staged skill, a draft stored into a given folder, the reply-quality
// dismissals of deleted chats, and the message order it hands to callers.
import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, until, type Harness } from "../../test/chatEngineHarness";
import { seedChat } from "../../test/fakeChatCommands";
import { ChatEngine } from "./chatEngine";
import type { ChatMessage } from "../store/chatStore";

let h: Harness;
afterEach(() => h?.uninstall());

describe("what the engine shows and stages", () => {
  it.each([
    ["with a text: the title, an empty line, the text", "Could not export", "disk is read-only", "Could not export\n\ndisk is read-only"],
    ["without one: the title alone", "Could not export", undefined, "Could not export"],
    ["with an empty text: the title alone", "Could not export", "", "Could not export"],
  ])("a blocking alert %s; the log has both", (_n, title, text, shown) => {
    h = makeHarness();
    h.engine.reportAlert(title, text);
    expect(h.alerts).toEqual([shown]);
    expect(h.logs).toEqual([{ level: "error", message: title, ...(text !== undefined ? { detail: text } : {}) }]);
  });

  it("the idle status and the staged skill are set and removed", () => {
    h = makeHarness();
    const skill = { title: "S", description: "d", steps: [] };
    h.engine.setIdleStatus("Reading notes.pdf…");
    h.engine.setPendingSkill(skill);
    expect(h.engine.getState()).toMatchObject({ sendStatus: "Reading notes.pdf…", pendingSkill: skill });
    h.engine.setIdleStatus(null);
    h.engine.setPendingSkill(null);
    expect(h.engine.getState()).toMatchObject({ sendStatus: null, pendingSkill: null });
  });
});

describe("a draft stored by the attachment feature", () => {
  it.each([
    ["into the folder it names, placed by hand", ["Work"], [["Work"], true]],
    ["no folder named: the folder the new chat was opened in", undefined, [["Home"], true]],
    ["named no folder at all: left unfiled", null, [undefined, undefined]],
  ] as const)("%s", async (_n, target, filed) => {
    h = makeHarness();
    h.engine.startNewChatInFolder(["Home"]);
    const draft = h.engine.getState().activeId!;
    const stored = await h.engine.persistDraftChat(draft, target === undefined ? undefined : target === null ? null : [...target]);
    expect(stored).toBe(draft);
    const chat = h.data.chats.get(draft)!;
    expect([chat.categoryPath, chat.categoryPathManual]).toEqual(filed);
    expect(h.engine.isDraft(draft)).toBe(false);
  });
});

describe("the reply-quality dismissals of deleted chats", () => {
  it("go with the chats deleted, alone or in a batch; a chat that could not be deleted keeps its own", async () => {
    h = makeHarness();
    const [a, b, c, d] = ["A", "B", "C", "D"].map((title) => seedChat(h.data, { title, messages: [] }));
    await h.engine.reloadSummaries();
    for (const chat of [a, b, c, d]) h.engine.dismissThreadQualityBanner(chat!.id);
    h.engine.dismissThreadQualityBanner(a!.id);
    expect(h.engine.getState().threadQualityDismissed).toEqual([a!.id, b!.id, c!.id, d!.id]);
    expect(await h.engine.removeChat(a!.id)).toBe(true);
    expect(h.engine.getState().threadQualityDismissed).toEqual([b!.id, c!.id, d!.id]);
    h.data.failures.set("desktop_delete_chat", (args) => (args.chatId === c!.id ? "file is busy" : null));
    expect(await h.engine.removeChats([b!.id, c!.id])).toEqual({ deleted: 1, failed: 1 });
    expect(h.engine.getState().threadQualityDismissed).toEqual([c!.id, d!.id]);
    expect(await h.engine.removeChat(c!.id)).toBe(false);
    expect(h.engine.getState().threadQualityDismissed).toEqual([c!.id, d!.id]);
  });
});

describe("the order of messages handed to callers", () => {
  it("by time, ties by id, without changing the list given", () => {
    const m = (id: string, timestamp: number): ChatMessage => ({ id, role: "user", content: id, timestamp });
    const given = [m("b", 20), m("c", 10), m("a", 20)];
    expect(ChatEngine.order(given).map((x) => x.id)).toEqual(["c", "a", "b"]);
    expect(given.map((x) => x.id)).toEqual(["b", "c", "a"]);
    expect(Math.sign(ChatEngine.compare(m("a", 5), m("b", 6)))).toBe(-1);
  });
});

describe("the folder suggestion", () => {
  it("applying a suggestion with none waiting does nothing", async () => {
    h = makeHarness();
    const chat = seedChat(h.data, { title: "T", messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(chat.id);
    await until(() => h.engine.getState().activeId === chat.id);
    await h.engine.applyCategoryRefinementSuggestion();
    expect(h.shell.calls.some((c) => c.cmd === "desktop_set_chat_category_path")).toBe(false);
  });
});
