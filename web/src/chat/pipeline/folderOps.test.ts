import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { makeHarness, seedFolderWorld, writeCommands, type Harness } from "../../test/chatEngineHarness";
import { seedChat } from "../../test/fakeChatCommands";
import { EMPTY_FOLDERS_KEY } from "../store/folderTree";
import { REFINE_DISMISSED_KEY } from "./organize";

let h: Harness;
beforeEach(() => localStorage.clear());
afterEach(() => h?.uninstall());

const pathOf = (id: string) => h.data.chats.get(id)!.categoryPath ?? [];

function world() {
  h = makeHarness();
  return seedFolderWorld(h);
}

describe("folder operations", () => {
  it("moving a sub-folder under another top-level folder moves its chats and marks them placed by hand", async () => {
    const { q3, memo } = await world();
    const r = await h.engine.moveFolderToFolder(["Work", "Q3"], ["Personal"]);
    expect(r).toEqual({ count: 1, errors: [] });
    expect(pathOf(q3.id)).toEqual(["Personal", "Q3"]);
    expect(h.data.chats.get(q3.id)!.categoryPathManual).toBe(true);
    expect(pathOf(memo.id)).toEqual(["Work"]);
    expect(h.engine.getState().summaries.find((s) => s.id === q3.id)!.categoryPath).toEqual(["Personal", "Q3"]);
  });

  it("a move that changes no chat still counts one, and a refused move stores nothing", async () => {
    await world();
    expect(await h.engine.moveFolderToFolder(["Work"], [])).toEqual({ count: 1, errors: [] });
    expect(writeCommands(h.shell)).toEqual([]);
    const refused = await h.engine.moveFolderToFolder(["Work", "Q3"], []);
    expect(refused.count).toBe(0);
    expect(refused.errors[0]).toMatch(/^Subfolders stay subfolders/);
    expect(h.alerts[0]).toMatch(/^Could not move\n\nSubfolders stay subfolders/);
    expect(writeCommands(h.shell)).toEqual([]);
  });

  it("renaming gives every chat below the new name; a failed chat is named and the others still move", async () => {
    const { q3, memo } = await world();
    h.data.failures.set("desktop_set_chat_category_path", (a) => (a.chatId === memo.id ? "permission denied" : null));
    const r = await h.engine.renameFolder(["Work"], "Job");
    expect(r).toEqual({ count: 1, errors: ["Memo: permission denied"] });
    expect(pathOf(q3.id)).toEqual(["Job", "Q3"]);
    expect(pathOf(memo.id)).toEqual(["Work"]);
    const taken = await h.engine.renameFolder(["Job"], "Personal");
    expect(taken).toEqual({ count: 0, errors: ["A folder with that name already exists"] });
  });

  it("remembered empty folders follow renames and are forgotten once a chat lives in them", async () => {
    const { gym } = await world();
    h.engine.addEmptyFolder(["Work", "Ideas"]);
    h.engine.addEmptyFolder(["Trips"]);
    await h.engine.renameFolder(["Work"], "Job");
    expect(h.engine.getState().emptyCategoryFolders).toEqual([["Job", "Ideas"], ["Trips"]]);
    await h.engine.moveChatToFolder(gym.id, ["Trips"]);
    expect(h.engine.getState().emptyCategoryFolders).toEqual([["Job", "Ideas"]]);
    expect(JSON.parse(localStorage.getItem(EMPTY_FOLDERS_KEY)!)).toEqual([["Job", "Ideas"]]);
  });

  it("a chat moved by hand is stored as manual, leaves the refine dismissals and is not filed after its next reply", async () => {
    const { gym } = await world();
    localStorage.setItem(REFINE_DISMISSED_KEY, JSON.stringify({ [gym.id]: 1, other: 1 }));
    await h.engine.moveChatToFolder(gym.id, [" Health ", "Gym/Weights"]);
    expect(pathOf(gym.id)).toEqual(["Health", "Gym Weights"]);
    expect(h.data.chats.get(gym.id)!.categoryPathManual).toBe(true);
    expect(JSON.parse(localStorage.getItem(REFINE_DISMISSED_KEY)!)).toEqual({ other: 1 });
    expect(h.engine.manuallyPlaced.has(gym.id)).toBe(true);
  });

  it("a folder's scheduled-tasks chat is created once, then found again", async () => {
    await world();
    const id = await h.engine.ensureScheduleHubChat(["Work"], "  ");
    expect(id).not.toBeNull();
    const hub = h.data.chats.get(id!)!;
    expect([hub.title, hub.categoryPath, hub.scheduleHub]).toEqual(["Scheduled tasks", ["Work"], true]);
    expect(await h.engine.ensureScheduleHubChat(["Work"], "Other")).toBe(id);
    expect(h.data.chats.size).toBe(4);
    expect(h.engine.getState().activeId).toBe(id);
  });
});

describe("reloading the list", () => {
  it("an unchanged list publishes nothing, and a changed one keeps the objects of unchanged chats", async () => {
    const { q3, memo } = await world();
    const before = h.engine.getState().summaries;
    let published = 0;
    h.engine.subscribe(() => published++);
    await h.engine.reloadSummaries();
    expect(published).toBe(0);
    expect(h.engine.getState().summaries).toBe(before);
    h.data.chats.get(q3.id)!.title = "Plan v2";
    await h.engine.reloadSummaries();
    const after = h.engine.getState().summaries;
    expect(after.find((s) => s.id === q3.id)!.title).toBe("Plan v2");
    expect(after.find((s) => s.id === memo.id)).toBe(before.find((s) => s.id === memo.id));
  });
});

describe("choosing the data folder", () => {
  it("choosing the active folder again asks nothing about copying and closes the open chat", async () => {
    const { gym } = await world();
    let asked = 0;
    h.uninstall();
    h = makeHarness({ confirm: () => (asked++, true) });
    const again = seedChat(h.data, { title: "Gym", messages: [], id: gym.id });
    await h.engine.startStorageGate();
    h.engine.selectChat(again.id);
    h.shell.on("desktop_pick_chat_root", () => "/data");
    expect(await h.engine.chooseDesktopChatFolder()).toBe(true);
    expect(asked).toBe(0);
    expect(h.engine.getState().activeId).toBeNull();
    expect(h.shell.calls.find((c) => c.cmd === "desktop_set_chat_root")?.args).toMatchObject({ path: "/data", migrateFrom: null });
  });
});

describe("shared context after folder operations", () => {
  it("a move and a rename hand the change on; a failed remap is logged and the folder operation stands", async () => {
    const changes: unknown[] = [];
    h = makeHarness({
      extensions: {
        remapSharedContext: async (change) => {
          changes.push(change);
          if (change.kind === "rename") throw new Error("shared context already exists at job");
          return 1;
        },
      },
    });
    const q3 = seedChat(h.data, { title: "Plan", messages: [], categoryPath: ["Work", "Q3"] });
    seedChat(h.data, { title: "Gym", messages: [], categoryPath: ["Personal"] });
    await h.engine.startStorageGate();
    await h.engine.moveFolderToFolder(["Work", "Q3"], ["Personal"]);
    expect(await h.engine.renameFolder(["Personal"], "Job")).toEqual({ count: 2, errors: [] });
    expect(changes).toEqual([
      { kind: "move", source: ["Work", "Q3"], target: ["Personal"] },
      { kind: "rename", source: ["Personal"], newName: "Job" },
    ]);
    expect(pathOf(q3.id)).toEqual(["Job", "Q3"]);
    expect(h.logs).toContainEqual({ level: "warn", message: "shared context remap after folder rename failed", detail: "shared context already exists at job" });
  });
});
