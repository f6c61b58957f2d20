// The chat list's branches: deleting a draft, the open chat, a chat the program refuses, a batch
// with blanks, doubles and drafts in it; and the folder a new chat is filed in.
import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, until, type Harness } from "../../test/chatEngineHarness";
import { seedChat } from "../../test/fakeChatCommands";
import type { EngineCore } from "./engineCore";

let h: Harness;
afterEach(() => h?.uninstall());

const core = (hh: Harness) => (hh.engine as unknown as { core: EngineCore }).core;
const deletes = (hh: Harness) => hh.shell.calls.filter((c) => c.cmd === "desktop_delete_chat").map((c) => c.args.chatId);

describe("deleting chats", () => {
  it("a draft is dropped without asking the program; the open one leaves the view", async () => {
    h = makeHarness();
    const id = h.engine.createChat();
    expect(await h.engine.removeChat(id)).toBe(true);
    expect(deletes(h)).toEqual([]);
    expect(h.engine.getState().activeId).toBeNull();
  });

  it("a draft in a batch is dropped without asking the program", async () => {
    h = makeHarness();
    const draft = h.engine.createChat();
    expect(await h.engine.removeChats([draft])).toEqual({ deleted: 1, failed: 0 });
    expect(deletes(h)).toEqual([]);
    expect(h.engine.getState().activeId).toBeNull();
  });

  it("the open stored chat leaves the view once deleted; another chat's deletion leaves it open", async () => {
    h = makeHarness();
    const open = seedChat(h.data, { title: "Open", messages: [] });
    const other = seedChat(h.data, { title: "Other", messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(open.id);
    await until(() => h.engine.getState().activeId === open.id);
    expect(await h.engine.removeChat(other.id)).toBe(true);
    expect(h.engine.getState().activeId).toBe(open.id);
    expect(h.engine.getState().summaries.map((s) => s.title)).toEqual(["Open"]);
    expect(await h.engine.removeChat(open.id)).toBe(true);
    expect(h.engine.getState().activeId).toBeNull();
    expect(h.engine.getState().summaries).toEqual([]);
  });

  it("a chat the program refuses to delete: the alert with its reason, the chat stays open and listed", async () => {
    h = makeHarness();
    const chat = seedChat(h.data, { title: "Busy", messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(chat.id);
    await until(() => h.engine.getState().activeId === chat.id);
    h.data.failures.set("desktop_delete_chat", "file is busy");
    expect(await h.engine.removeChat(chat.id)).toBe(false);
    expect(h.alerts).toEqual(["Could not delete chat\n\nfile is busy"]);
    expect(h.logs).toContainEqual({ level: "error", message: "deleteChat failed", detail: "file is busy" });
    expect(h.engine.getState().activeId).toBe(chat.id);
  });

  it("a batch: blanks and doubles dropped, ids trimmed, the open chat closed when in it; all refused gives the reason itself", async () => {
    h = makeHarness();
    const a = seedChat(h.data, { title: "A", messages: [] });
    const b = seedChat(h.data, { title: "B", messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(b.id);
    await until(() => h.engine.getState().activeId === b.id);
    expect(await h.engine.removeChats([a.id, ` ${a.id} `, "", b.id])).toEqual({ deleted: 2, failed: 0 });
    expect(deletes(h)).toEqual([a.id, b.id]);
    expect(h.engine.getState().activeId).toBeNull();
    expect(h.alerts).toEqual([]);

    const c = seedChat(h.data, { title: "C", messages: [] });
    const d = seedChat(h.data, { title: "D", messages: [] });
    h.data.failures.set("desktop_delete_chat", "read-only file system");
    expect(await h.engine.removeChats([c.id, d.id])).toEqual({ deleted: 0, failed: 2 });
    expect(h.alerts).toEqual(["Could not delete chat\n\nread-only file system"]);
    expect(h.logs.filter((l) => l.message === "deleteChat failed (batch)").map((l) => l.detail)).toEqual([`${c.id}: read-only file system`, `${d.id}: read-only file system`]);
  });

  it.each([
    ["one chat", (hh: Harness, id: string) => hh.engine.removeChat(id)],
    ["a batch", (hh: Harness, id: string) => hh.engine.removeChats([id])],
  ])("deleting the open chat as %s when the list cannot be read again: it still leaves the view", async (_n, remove) => {
    h = makeHarness();
    const chat = seedChat(h.data, { title: "Open", messages: [{ id: "00000000-0000-4000-8000-0000000000e1", role: "user", content: "gone", timestamp: 1 }] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(chat.id);
    await until(() => h.engine.getTranscript().activeMessages.length === 1);
    h.data.failures.set("desktop_list_chat_summaries", "busy");
    await remove(h, chat.id);
    expect(h.engine.getState().activeId).toBeNull();
    expect(h.engine.getTranscript().activeMessages).toEqual([]);
  });

  it("a batch of nothing asks nothing", async () => {
    h = makeHarness();
    expect(await h.engine.removeChats(["", "  "])).toEqual({ deleted: 0, failed: 0 });
    expect(deletes(h)).toEqual([]);
  });
});

describe("the folder a new chat is filed in", () => {
  it("toggling a folder sets it, toggling the same folder (however written) clears it, another replaces it", () => {
    h = makeHarness();
    h.engine.toggleNewChatTargetCategoryPath(["Work", "Notes"]);
    expect(h.engine.getState().newChatTargetCategoryPath).toEqual(["Work", "Notes"]);
    h.engine.toggleNewChatTargetCategoryPath([" Work ", "Notes "]);
    expect(h.engine.getState().newChatTargetCategoryPath).toBeNull();
    h.engine.toggleNewChatTargetCategoryPath(["Work"]);
    h.engine.toggleNewChatTargetCategoryPath(["Home"]);
    expect(h.engine.getState().newChatTargetCategoryPath).toEqual(["Home"]);
    // The top level: an empty path, cleared by an empty path again.
    h.engine.toggleNewChatTargetCategoryPath([]);
    expect(h.engine.getState().newChatTargetCategoryPath).toEqual([]);
    h.engine.toggleNewChatTargetCategoryPath([]);
    expect(h.engine.getState().newChatTargetCategoryPath).toBeNull();
  });

  it("a new chat in a folder of blanks is not started; opening another chat forgets the folder", async () => {
    h = makeHarness();
    h.engine.startNewChatInFolder(["  "]);
    expect(h.engine.getState().activeId).toBeNull();
    expect(h.engine.getState().newChatTargetCategoryPath).toBeNull();
    h.engine.startNewChatInFolder(["Work"]);
    expect(h.engine.getState().newChatTargetCategoryPath).toEqual(["Work"]);
    const chat = seedChat(h.data, { title: "X", messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(chat.id);
    expect(h.engine.getState().newChatTargetCategoryPath).toBeNull();
  });
});

describe("storing a draft", () => {
  const searchWrites = (hh: Harness) => hh.shell.calls.filter((c) => /^desktop_set_chat_search/.test(c.cmd)).map((c) => `${c.cmd}:${String(c.args.value ?? c.args.enabled)}`);

  it.each<[string, Partial<{ threadSearchExperience: "research" | "expert"; threadSearchEnabled: boolean }>, string[]]>([
    ["a draft opened at research depth keeps it", { threadSearchExperience: "research" }, ["desktop_set_chat_search_experience:research"]],
    ["a draft opened with search off keeps it off", { threadSearchEnabled: false }, ["desktop_set_chat_search_enabled:false"]],
    ["a draft opened at Standard with search on stores neither", {}, []],
  ])("%s", async (_n, choice, writes) => {
    h = makeHarness();
    await h.engine.startStorageGate();
    core(h).set(choice);
    const id = h.engine.createChat();
    expect(await h.engine.persistDraftChat(id)).toBe(id);
    expect(searchWrites(h)).toEqual(writes);
    expect(h.engine.getState().draftIds).toEqual([]);
    expect(h.engine.getState().summaries.map((s) => s.id)).toEqual([id]);
    // Stored under its own id: no research prompt is copied onto it.
    expect(localStorage.getItem(`velmora.researchPrompt.v1:${id}`)).toBeNull();
  });

  it("a stored draft is listed first even when the list cannot be read again, and opens like any chat afterwards", async () => {
    h = makeHarness();
    const older = seedChat(h.data, { title: "Older", messages: [{ id: "00000000-0000-4000-8000-0000000000e1", role: "user", content: "old", timestamp: 1 }] });
    await h.engine.startStorageGate();
    const id = h.engine.createChat();
    h.data.failures.set("desktop_list_chat_summaries", "busy");
    expect(await h.engine.persistDraftChat(id)).toBe(id);
    expect(h.engine.getState().summaries.map((s) => s.id)).toEqual([id, older.id]);
    expect(h.logs.map((l) => l.message)).toContain("reloadSummaries after persistDraftChat");
    h.data.failures.clear();
    h.data.chats.get(id)!.messages.push({ id: "00000000-0000-4000-8000-0000000000e2", role: "user", content: "mine", timestamp: 2 });
    h.engine.selectChat(older.id);
    await until(() => h.engine.getTranscript().activeMessages[0]?.content === "old");
    h.engine.selectChat(id);
    await until(() => h.engine.getTranscript().activeMessages[0]?.content === "mine");
  });

  it.each<[string, string[] | null, string[] | undefined, boolean | undefined]>([
    ["filed in the folder chosen for it, by hand", ["Work"], ["Work"], true],
    ["at the top level when that was chosen, by hand", [], undefined, true],
    ["not placed when no folder was chosen", null, undefined, undefined],
  ])("a draft is %s", async (_n, target, path, manual) => {
    h = makeHarness();
    await h.engine.startStorageGate();
    const id = h.engine.createChat();
    expect(await h.engine.persistDraftChat(id, target)).toBe(id);
    expect(h.data.chats.get(id)!.categoryPath).toEqual(path);
    expect(h.data.chats.get(id)!.categoryPathManual).toBe(manual);
    expect(h.engine.manuallyPlaced.has(id)).toBe(manual === true);
  });

  it("an id that is blank is refused; a stored chat's id is answered as it is, nothing created", async () => {
    h = makeHarness();
    const chat = seedChat(h.data, { messages: [] });
    await h.engine.startStorageGate();
    expect(await h.engine.persistDraftChat("  ")).toBeNull();
    expect(await h.engine.persistDraftChat(chat.id)).toBe(chat.id);
    expect(h.shell.calls.filter((c) => c.cmd === "desktop_create_chat")).toEqual([]);
  });

  it("stored under another id: the open chat and its research prompt follow the new id", async () => {
    h = makeHarness();
    await h.engine.startStorageGate();
    const draft = h.engine.createChat();
    h.engine.setResearchPromptId("law");
    const create = h.shell.handlers.get("desktop_create_chat")!;
    h.shell.on("desktop_create_chat", () => create({ preferredChatId: "00000000-0000-4000-8000-00000000beef" }));
    expect(await h.engine.persistDraftChat(draft)).toBe("00000000-0000-4000-8000-00000000beef");
    expect(h.engine.getState().activeId).toBe("00000000-0000-4000-8000-00000000beef");
    expect(localStorage.getItem("velmora.researchPrompt.v1:00000000-0000-4000-8000-00000000beef")).toBe("law");
    localStorage.clear();
  });

  it("a draft that cannot be stored stays the open draft, with the alert and the store's reason", async () => {
    h = makeHarness();
    await h.engine.startStorageGate();
    const draft = h.engine.createChat();
    h.data.failures.set("desktop_create_chat", "read-only file system");
    expect(await h.engine.persistDraftChat(draft)).toBeNull();
    expect(h.alerts).toEqual(["New chat did not save\n\nThis is usually the conversations folder or filesystem permission.\n\nread-only file system"]);
    expect(h.logs).toContainEqual({ level: "error", message: "persistDraftChat failed", detail: "read-only file system" });
    expect(h.engine.getState().draftIds).toEqual([draft]);
    expect(h.engine.getState().activeId).toBe(draft);
    expect(h.data.chats.size).toBe(0);
  });
});

describe("renaming, drafts' messages and reading a chat", () => {
  it("a rename the store refuses: the alert with its reason and the log; the title stays", async () => {
    h = makeHarness();
    const chat = seedChat(h.data, { title: "Old", messages: [] });
    await h.engine.startStorageGate();
    h.data.failures.set("desktop_touch_chat_meta", "disk full");
    expect(await h.engine.renameChat(chat.id, "  New  ")).toBe(false);
    expect(h.alerts).toEqual(["Could not rename chat\n\ndisk full"]);
    expect(h.logs).toContainEqual({ level: "error", message: "renameChat failed", detail: "disk full" });
    h.data.failures.clear();
    expect(await h.engine.renameChat(chat.id, "  New  ")).toBe(true);
    expect(h.engine.getState().summaries[0]!.title).toBe("New");
  });

  it("a draft's messages: the open draft's as shown, another draft has none", async () => {
    h = makeHarness();
    const other = h.engine.createChat();
    h.engine.selectChat(seedChat(h.data, { messages: [] }).id);
    const open = h.engine.createChat();
    expect(open).not.toBe(other);
    expect(await h.engine.getChatMessages(open)).toBe(h.engine.getTranscript().activeMessages);
    expect(await h.engine.getChatMessages(other)).toEqual([]);
  });

  it("a deleted draft that is not open leaves the open chat as it is", async () => {
    h = makeHarness();
    const chat = seedChat(h.data, { messages: [{ id: "00000000-0000-4000-8000-0000000000e1", role: "user", content: "kept", timestamp: 1 }] });
    await h.engine.startStorageGate();
    const draft = h.engine.createChat();
    h.engine.selectChat(chat.id);
    await until(() => h.engine.getTranscript().activeMessages.length === 1);
    core(h).drafts.add(draft);
    expect(await h.engine.removeChat(draft)).toBe(true);
    expect(h.engine.getState().activeId).toBe(chat.id);
    expect(h.engine.getTranscript().activeMessages.map((m) => m.content)).toEqual(["kept"]);
  });

  it("reloading without an open chat shows none; a chat that cannot be read is logged", async () => {
    h = makeHarness();
    const chat = seedChat(h.data, { messages: [{ id: "00000000-0000-4000-8000-0000000000e1", role: "user", content: "kept", timestamp: 1 }] });
    await h.engine.startStorageGate();
    core(h).showMessages([{ id: "x", role: "user", content: "stale", timestamp: 1 }]);
    await h.engine.reloadActiveTranscript();
    expect(h.engine.getTranscript().activeMessages).toEqual([]);
    h.data.failures.set("desktop_get_chat_messages", "permission denied");
    h.engine.selectChat(chat.id);
    await until(() => h.logs.some((l) => l.message === "load chat messages failed"));
    expect(h.logs).toContainEqual({ level: "warn", message: "load chat messages failed", detail: "permission denied" });
    expect(h.engine.getTranscript().activeMessages).toEqual([]);
  });

  it("a piece shorter than asked for: the chat is read whole", async () => {
    h = makeHarness();
    const messages = Array.from({ length: 100 }, (_, i) => ({ id: `00000000-0000-4000-8000-${i.toString(16).padStart(12, "0")}`, role: i % 2 ? "assistant" : "user", content: `m${i}`, timestamp: 10 + i }));
    const chat = seedChat(h.data, { messages });
    await h.engine.startStorageGate();
    const read = h.shell.handlers.get("desktop_get_chat_messages")!;
    h.shell.on("desktop_get_chat_messages", async (a) => {
      const r = (await read(a)) as { messages?: unknown[] };
      if (typeof a.start === "number") return { ...r, messages: r.messages!.slice(1) };
      return r;
    });
    h.engine.selectChat(chat.id);
    await until(() => h.engine.getTranscript().activeMessages.length === 100 && !h.engine.getTranscript().partial);
    expect(h.engine.getTranscript().activeMessages.map((m) => m.content)).toEqual(messages.map((m) => m.content));
  });
});

describe("a chat opened again while its reply streams", () => {
  it("shows the reply as streamed so far", async () => {
    h = makeHarness();
    const a = seedChat(h.data, { messages: [{ id: "00000000-0000-4000-8000-0000000000f1", role: "user", content: "Q", timestamp: 1 }] });
    const b = seedChat(h.data, { messages: [] });
    await h.engine.startStorageGate();
    h.engine.selectChat(a.id);
    await until(() => h.engine.getTranscript().activeMessages.length === 1);
    h.replies.push({ pieces: ["Hel", "lo"], hang: true });
    const running = h.engine.sendUserMessage("more");
    await until(() => h.engine.getTranscript().activeMessages.some((m) => m.content === "Hello"));
    h.engine.selectChat(b.id);
    await until(() => h.engine.getTranscript().activeMessages.length === 0);
    h.engine.selectChat(a.id);
    await until(() => h.engine.getTranscript().activeMessages.length === 3);
    expect(h.engine.getTranscript().activeMessages.map((m) => m.content)).toEqual(["Q", "more", "Hello"]);
    h.engine.stopGeneration();
    await running;
  });
});

describe("a list that cannot be read again after a change", () => {
  it.each<[string, (hh: Harness, id: string) => Promise<unknown>, string]>([
    ["deleting a chat", (hh, id) => hh.engine.removeChat(id), "reloadSummaries after deleteChat"],
    ["deleting a batch", (hh, id) => hh.engine.removeChats([id]), "reloadSummaries after removeChats"],
    ["renaming a chat", (hh, id) => hh.engine.renameChat(id, "Renamed"), "reloadSummaries after renameChat"],
    ["removing a reply", (hh, id) => hh.engine.removeAssistantMessage(id, "00000000-0000-4000-8000-0000000000e2"), "reloadSummaries after delete range"],
  ])("is logged under the change's name: %s", async (_n, change, label) => {
    h = makeHarness();
    const chat = seedChat(h.data, {
      messages: [
        { id: "00000000-0000-4000-8000-0000000000e1", role: "user", content: "Q", timestamp: 1 },
        { id: "00000000-0000-4000-8000-0000000000e2", role: "assistant", content: "A", timestamp: 2 },
      ],
    });
    await h.engine.reloadSummaries();
    h.data.failures.set("desktop_list_chat_summaries", "busy");
    await change(h, chat.id);
    await until(() => h.logs.some((l) => l.level === "warn"));
    expect(h.logs.filter((l) => l.level === "warn").map((l) => l.message)).toEqual([label]);
  });
});
