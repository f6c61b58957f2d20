// The folder operations' branches: refused moves and renames with their alerts, empty folders
// kept, moved, renamed and forgotten, a chat filed without being placed by hand, the pending
// suggestion of a moved chat, and a folder's scheduled-tasks chat that cannot be made.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { makeHarness, seedFolderWorld, writeCommands, type Harness } from "../../test/chatEngineHarness";
import { seedChat } from "../../test/fakeChatCommands";
import { EMPTY_FOLDERS_KEY } from "../store/folderTree";
import type { EngineCore } from "./engineCore";

let h: Harness;
beforeEach(() => localStorage.clear());
afterEach(() => h?.uninstall());

const pathOf = (id: string) => h.data.chats.get(id)!.categoryPath ?? [];
const stored = () => JSON.parse(localStorage.getItem(EMPTY_FOLDERS_KEY) ?? "null") as unknown;
const core = (hh: Harness) => (hh.engine as unknown as { core: EngineCore }).core;

function world() {
  h = makeHarness();
  return seedFolderWorld(h);
}

describe("refused folder moves and renames store nothing and say why", () => {
  it.each<[string, string[], string[], string]>([
    ["the chats without a folder", [], ["Work"], "Could not move\n\nCannot move uncategorized bucket"],
    ["a folder into itself", ["Work"], ["Work"], "Could not move\n\nCannot move a folder into itself or a subfolder"],
    ["a top-level folder under another", ["Personal"], ["Work"], "Could not move\n\nTop-level folders stay top-level; move among root only (cannot nest under another folder)"],
    ["a folder that does not exist", ["Trips"], [], "Could not move\n\nSource folder not found"],
  ])("moving %s", async (_n, source, target, alert) => {
    await world();
    const r = await h.engine.moveFolderToFolder(source, target);
    expect(r).toEqual({ count: 0, errors: [alert.split("\n\n")[1]] });
    expect(h.alerts).toEqual([alert]);
    expect(writeCommands(h.shell)).toEqual([]);
  });

  it.each<[string, string[], string, string]>([
    ["to a name of slashes only", ["Work"], " // ", "Could not rename folder\n\nEnter a valid folder name (no slashes)"],
    ["a folder that does not exist", ["Trips"], "Travel", "Could not rename folder\n\nSource folder not found"],
    ["the chats without a folder", [], "Travel", "Could not rename folder\n\nCannot rename uncategorized bucket"],
  ])("renaming %s", async (_n, source, name, alert) => {
    await world();
    const r = await h.engine.renameFolder(source, name);
    expect(r).toEqual({ count: 0, errors: [alert.split("\n\n")[1]] });
    expect(h.alerts).toEqual([alert]);
    expect(writeCommands(h.shell)).toEqual([]);
  });
});

describe("folder moves and renames", () => {
  it("a sub-folder renamed: its chats follow, the parent's other chats stay, and a chat without a title is named by its id", async () => {
    const { q3, memo } = await world();
    const untitled = seedChat(h.data, { title: "", messages: [], categoryPath: ["Work", "Q3"] });
    await h.engine.reloadSummaries();
    h.data.failures.set("desktop_set_chat_category_path", (a) => (a.chatId === untitled.id ? "disk full" : null));
    expect(await h.engine.renameFolder(["Work", "Q3"], " Q4 ")).toEqual({ count: 1, errors: [`${untitled.id}: disk full`] });
    expect(pathOf(q3.id)).toEqual(["Work", "Q4"]);
    expect(h.data.chats.get(q3.id)!.categoryPathManual).toBe(true);
    expect(pathOf(memo.id)).toEqual(["Work"]);
    expect(h.engine.getState().summaries.find((s) => s.id === q3.id)!.categoryPath).toEqual(["Work", "Q4"]);
  });

  it("renaming a folder to its own name stores each chat again, placed by hand", async () => {
    const { q3, memo } = await world();
    expect(await h.engine.renameFolder(["Work"], "Work")).toEqual({ count: 2, errors: [] });
    expect([pathOf(q3.id), pathOf(memo.id)]).toEqual([["Work", "Q3"], ["Work"]]);
    expect(h.data.chats.get(memo.id)!.categoryPathManual).toBe(true);
    expect(h.engine.manuallyPlaced.has(memo.id)).toBe(true);
  });

  it("remembered empty folders move with their folder; one that would sit three deep keeps its place", async () => {
    await world();
    h.engine.addEmptyFolder(["Work", "Drafts"]);
    h.engine.addEmptyFolder(["Trips"]);
    expect(await h.engine.moveFolderToFolder(["Work", "Drafts"], ["Personal"])).toEqual({ count: 1, errors: [] });
    expect(h.engine.getState().emptyCategoryFolders).toEqual([["Personal", "Drafts"], ["Trips"]]);
    expect(writeCommands(h.shell)).toEqual([]);
    expect(await h.engine.renameFolder(["Personal", "Drafts"], "Ideas")).toEqual({ count: 1, errors: [] });
    expect(h.engine.getState().emptyCategoryFolders).toEqual([["Personal", "Ideas"], ["Trips"]]);
    expect(stored()).toEqual([["Personal", "Ideas"], ["Trips"]]);
  });
});

describe("remembered empty folders", () => {
  it("a new folder is cleaned, kept once and stored; forgetting one drops those under it; a new engine reads them back", async () => {
    await world();
    h.engine.addEmptyFolder([" Ideas/Draft ", "Later"]);
    h.engine.addEmptyFolder(["Ideas Draft", "Later"]);
    h.engine.addEmptyFolder(["Trips"]);
    expect(h.engine.getState().emptyCategoryFolders).toEqual([["Ideas Draft", "Later"], ["Trips"]]);
    h.engine.addEmptyFolder(["Ideas Draft"]);
    h.engine.forgetFolder(["Ideas Draft"]);
    expect(h.engine.getState().emptyCategoryFolders).toEqual([["Trips"]]);
    expect(stored()).toEqual([["Trips"]]);
    h.uninstall();
    h = makeHarness();
    expect(h.engine.getState().emptyCategoryFolders).toEqual([["Trips"]]);
  });

  it("a chat filed into one (not by hand) makes it a folder of chats: it is forgotten, and the chat may still be filed again", async () => {
    const { gym } = await world();
    h.engine.addEmptyFolder(["Trips", "Japan"]);
    h.engine.addEmptyFolder(["Books"]);
    await h.engine.setChatCategoryPath(gym.id, ["Trips", "Japan"]);
    expect(pathOf(gym.id)).toEqual(["Trips", "Japan"]);
    expect(h.data.chats.get(gym.id)!.categoryPathManual).toBeUndefined();
    expect(h.engine.manuallyPlaced.has(gym.id)).toBe(false);
    expect(h.engine.getState().emptyCategoryFolders).toEqual([["Books"]]);
    expect(stored()).toEqual([["Books"]]);
  });

  it("a list change that fills no remembered folder leaves them as they are", async () => {
    const { gym } = await world();
    h.engine.addEmptyFolder(["Books"]);
    const before = h.engine.getState().emptyCategoryFolders;
    await h.engine.setChatCategoryPath(gym.id, ["Health"]);
    expect(h.engine.getState().emptyCategoryFolders).toBe(before);
  });
});

describe("moving one chat by hand", () => {
  it.each([
    ["to no folder", null, []],
    ["to a path of blanks", ["  "], []],
    ["to a folder", ["Health"], ["Health"]],
  ] as const)("%s", async (_n, path, want) => {
    const { q3 } = await world();
    await h.engine.moveChatToFolder(q3.id, path as string[] | null);
    expect(pathOf(q3.id)).toEqual(want);
    expect(h.data.chats.get(q3.id)!.categoryPathManual).toBe(true);
  });

  it("drops the pending folder suggestion of that chat only", async () => {
    const { q3, memo } = await world();
    core(h).set({ categoryRefineSuggestion: { chatId: memo.id, path: ["Finance"] } });
    await h.engine.moveChatToFolder(q3.id, ["Health"]);
    expect(h.engine.getState().categoryRefineSuggestion).toEqual({ chatId: memo.id, path: ["Finance"] });
    await h.engine.moveChatToFolder(memo.id, ["Health"]);
    expect(h.engine.getState().categoryRefineSuggestion).toBeNull();
  });
});

describe("a folder's scheduled-tasks chat", () => {
  it("only a hub of that same folder is opened again: not a plain chat there, not a hub elsewhere", async () => {
    const { memo } = await world();
    const elsewhere = seedChat(h.data, { title: "Hub", messages: [], categoryPath: ["Personal"], scheduleHub: true });
    await h.engine.reloadSummaries();
    const id = await h.engine.ensureScheduleHubChat([" Work "], " Weekly jobs ");
    expect(id).not.toBeNull();
    expect(id).not.toBe(memo.id);
    expect(id).not.toBe(elsewhere.id);
    expect(h.data.chats.get(id!)).toMatchObject({ title: "Weekly jobs", categoryPath: ["Work"], categoryPathManual: true, scheduleHub: true });
    expect(h.engine.getState().summaries.some((s) => s.id === id)).toBe(true);
  });

  it("a path of blanks makes none", async () => {
    await world();
    expect(await h.engine.ensureScheduleHubChat(["  "], "Jobs")).toBeNull();
    expect(writeCommands(h.shell)).toEqual([]);
    expect(h.engine.getState().activeId).toBeNull();
  });

  it("a store that refuses: the alert with its reason and the log, nothing opened", async () => {
    await world();
    h.data.failures.set("desktop_set_chat_schedule_hub", "read-only file system");
    expect(await h.engine.ensureScheduleHubChat(["Work"], "Jobs")).toBeNull();
    expect(h.alerts).toEqual(["Could not create schedule hub\n\nread-only file system"]);
    expect(h.logs).toContainEqual({ level: "error", message: "ensureScheduleHubChat", detail: "read-only file system" });
    expect(h.engine.getState().activeId).toBeNull();
  });
});

describe("a list that cannot be read again after a folder change", () => {
  it.each<[string, (hh: Harness) => Promise<unknown>, string]>([
    ["a move", (hh) => hh.engine.moveFolderToFolder(["Work", "Q3"], ["Personal"]), "reloadSummaries after folder move"],
    ["a rename", (hh) => hh.engine.renameFolder(["Work"], "Job"), "reloadSummaries after folder rename"],
  ])("is logged under the change's name: %s", async (_n, change, label) => {
    await world();
    h.data.failures.set("desktop_list_chat_summaries", "busy");
    await change(h);
    expect(h.logs.filter((l) => l.level === "warn").map((l) => l.message)).toEqual([label]);
  });
});

describe("shared context that cannot follow a folder move", () => {
  it("is logged under the move, and the move stands", async () => {
    h = makeHarness({
      extensions: {
        remapSharedContext: async () => {
          throw new Error("pack is locked");
        },
      },
    });
    const q3 = seedChat(h.data, { title: "Plan", messages: [], categoryPath: ["Work", "Q3"] });
    seedChat(h.data, { title: "Gym", messages: [], categoryPath: ["Personal"] });
    await h.engine.startStorageGate();
    expect(await h.engine.moveFolderToFolder(["Work", "Q3"], ["Personal"])).toEqual({ count: 1, errors: [] });
    expect(pathOf(q3.id)).toEqual(["Personal", "Q3"]);
    expect(h.logs).toContainEqual({ level: "warn", message: "shared context remap after folder move failed", detail: "pack is locked" });
  });
});
