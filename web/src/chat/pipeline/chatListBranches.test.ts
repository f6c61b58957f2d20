// The chat list's branches: deleting a draft, the open chat, a chat the program refuses, a batch
// with blanks, doubles and drafts in it; and the folder a new chat is filed in.
import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, until, type Harness } from "../../test/chatEngineHarness";
import { seedChat } from "../../test/fakeChatCommands";

let h: Harness;
afterEach(() => h?.uninstall());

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
