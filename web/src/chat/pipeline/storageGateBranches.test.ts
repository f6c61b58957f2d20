// The data folder gate's branches: a folder already configured, the chooser closed, another folder
// with its chats copied or not, one the program refuses, and the gate outside the desktop.
import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, type Harness } from "../../test/chatEngineHarness";
import { seedChat } from "../../test/fakeChatCommands";
import { FolderChoiceError } from "../store/folderChoice";

let h: Harness;
afterEach(() => h?.uninstall());

const setRoot = (hh: Harness) => hh.shell.calls.filter((c) => c.cmd === "desktop_set_chat_root").map((c) => c.args);

describe("the data folder gate", () => {
  it("a configured folder is used as it is, without asking for the default one, and the list is read", async () => {
    h = makeHarness();
    h.data.root = "/configured";
    seedChat(h.data, { title: "Kept", messages: [] });
    await h.engine.startStorageGate();
    expect(h.engine.getState()).toMatchObject({ desktopStorageGate: "ready", desktopChatDataPath: "/configured" });
    expect(h.shell.calls.some((c) => c.cmd === "desktop_ensure_chat_root")).toBe(false);
    expect(h.engine.getState().summaries.map((s) => s.title)).toEqual(["Kept"]);
  });

  it("the chooser closed: nothing changes", async () => {
    h = makeHarness();
    h.data.root = "/data";
    await h.engine.startStorageGate();
    expect(await h.engine.chooseDesktopChatFolder()).toBe(false);
    expect(setRoot(h)).toEqual([]);
    expect(h.engine.getState().desktopChatDataPath).toBe("/data");
  });

  it.each([
    ["copying the chats is confirmed", true, "/data"],
    ["copying the chats is declined", false, null],
  ])("another folder while one is in use, %s", async (_n, yes, migrateFrom) => {
    const asked: string[] = [];
    h = makeHarness({ confirm: async (_title: string, body: string) => (asked.push(body), yes) } as never);
    h.data.root = "/data";
    const chat = seedChat(h.data, { title: "Open", messages: [] });
    await h.engine.startStorageGate();
    h.engine.selectChat(chat.id);
    h.shell.on("desktop_pick_chat_root", () => "/elsewhere");
    expect(await h.engine.chooseDesktopChatFolder()).toBe(true);
    expect(asked).toHaveLength(1);
    expect(setRoot(h)).toEqual([expect.objectContaining({ path: "/elsewhere", migrateFrom })]);
    expect(h.engine.getState()).toMatchObject({ desktopChatDataPath: "/elsewhere", desktopStorageGate: "ready", activeId: null });
  });

  it("a first folder while none was ready: no copying asked, the open chat stays", async () => {
    let asked = 0;
    h = makeHarness({ confirm: () => (asked++, true) });
    h.data.root = null;
    h.data.failures.set("desktop_ensure_chat_root", "HOME is not set");
    await h.engine.startStorageGate();
    expect(h.engine.getState().desktopStorageGate).toBe("needs_folder");
    h.shell.on("desktop_pick_chat_root", () => "/picked");
    expect(await h.engine.chooseDesktopChatFolder()).toBe(true);
    expect(asked).toBe(0);
    expect(setRoot(h)).toEqual([expect.objectContaining({ path: "/picked", migrateFrom: null })]);
    expect(h.engine.getState()).toMatchObject({ desktopStorageGate: "ready", desktopChatDataPath: "/picked" });
  });

  it("a folder the program refuses: the choice error names it, the log keeps the reason, the old folder stays", async () => {
    h = makeHarness();
    h.data.root = "/data";
    await h.engine.startStorageGate();
    h.shell.on("desktop_pick_chat_root", () => "/readonly");
    h.data.failures.set("desktop_set_chat_root", "Permission denied (os error 13)");
    const err = await h.engine.chooseDesktopChatFolder().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(FolderChoiceError);
    expect(h.logs).toContainEqual({ level: "warn", message: "choose data folder failed", detail: "/readonly: Permission denied (os error 13)" });
    expect(h.engine.getState()).toMatchObject({ desktopChatDataPath: "/data", desktopStorageGate: "ready" });
  });

  it("outside the desktop there is no gate and no choice", async () => {
    h = makeHarness({ isDesktop: false });
    await h.engine.startStorageGate();
    expect(h.engine.getState().desktopStorageGate).not.toBe("loading");
    expect(h.shell.calls.some((c) => c.cmd === "desktop_get_chat_root")).toBe(false);
    expect(await h.engine.chooseDesktopChatFolder()).toBe(false);
  });
});

describe("the gate at its edges", () => {
  it("a second try waits while the folder is read; an engine closed meanwhile reads no list", async () => {
    let answer: (p: string) => void = () => {};
    h = makeHarness();
    h.data.failures.set("desktop_get_chat_root", "not yet");
    await h.engine.startStorageGate();
    expect(h.engine.getState().desktopStorageGate).toBe("needs_folder");
    h.shell.on("desktop_get_chat_root", () => new Promise<string>((r) => (answer = r)));
    const started = h.engine.startStorageGate();
    expect(h.engine.getState().desktopStorageGate).toBe("loading");
    h.engine.dispose();
    answer("/data");
    await started;
    expect(h.engine.getState().desktopStorageGate).toBe("loading");
    expect(h.shell.calls.some((c) => c.cmd === "desktop_list_chat_summaries")).toBe(false);
  });

  it("a folder that cannot be had asks for one and logs why", async () => {
    h = makeHarness();
    h.data.failures.set("desktop_get_chat_root", "Permission denied (os error 13)");
    await h.engine.startStorageGate();
    expect(h.engine.getState()).toMatchObject({ desktopStorageGate: "needs_folder", desktopChatDataPath: null });
    expect(h.logs).toContainEqual({ level: "warn", message: "chat storage gate", detail: "Permission denied (os error 13)" });
  });

  it("the folder in use chosen again: no copying asked", async () => {
    let asked = 0;
    h = makeHarness({ confirm: () => (asked++, true) });
    h.data.root = "/data";
    await h.engine.startStorageGate();
    h.shell.on("desktop_pick_chat_root", () => "/data");
    expect(await h.engine.chooseDesktopChatFolder()).toBe(true);
    expect(asked).toBe(0);
    expect(setRoot(h)).toEqual([expect.objectContaining({ path: "/data", migrateFrom: null })]);
  });

  it.each([
    ["kept open, listed in the folder: stays", false, true, true],
    ["closed on request", true, true, false],
    ["kept open but not in the folder: closed", false, false, false],
  ])("a folder given by the settings, the open chat %s", async (_n, closeOpenChat, listed, stays) => {
    h = makeHarness();
    h.data.root = "/data";
    const chat = seedChat(h.data, { title: "Open", messages: [] });
    await h.engine.startStorageGate();
    h.engine.selectChat(chat.id);
    if (!listed) h.data.chats.delete(chat.id);
    await h.engine.activateChatFolder("/other", { closeOpenChat });
    expect(setRoot(h)).toEqual([expect.objectContaining({ path: "/other", migrateFrom: null })]);
    expect(h.engine.getState()).toMatchObject({ desktopChatDataPath: "/other", desktopStorageGate: "ready", activeId: stays ? chat.id : null });
    expect(h.engine.getState().summaries.map((s) => s.title)).toEqual(listed ? ["Open"] : []);
  });
});
