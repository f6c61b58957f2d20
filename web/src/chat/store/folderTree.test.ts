import { beforeEach, describe, expect, it } from "vitest";
import { categoryPathKey, normalizeCategoryPath } from "./categoryPath";
import type { ChatSummary } from "./chatStore";
import {
  buildCategoryTree,
  chatsUnder,
  findFolder,
  isFolderOpen,
  pickerFolders,
  planFolderMove,
  planFolderRename,
  pruneEmptyFolders,
  readEmptyFolders,
  readOpenState,
  remapEmptyFolders,
  validateFolderMove,
  validateFolderRename,
  writeEmptyFolders,
  EMPTY_FOLDERS_KEY,
  FOLDER_OPEN_KEY,
  type CategoryFolderNode,
} from "./folderTree";

let n = 0;
const chat = (path: string[] | undefined, updatedAt = ++n, title = `c${n}`): ChatSummary => ({
  id: `id-${title}`,
  title,
  updatedAt,
  preview: "",
  expiresAt: null,
  ...(path ? { categoryPath: path } : {}),
});

/** The tree as lines: indentation per level, folder names, chats' titles in brackets. */
function outline(node: CategoryFolderNode, depth = 0): string[] {
  const out: string[] = [];
  for (const c of node.children) {
    out.push(`${"  ".repeat(depth)}${c.segment}${c.chats.length ? ` [${c.chats.map((x) => x.title).join(",")}]` : ""}`);
    out.push(...outline(c, depth + 1));
  }
  return out;
}

beforeEach(() => localStorage.clear());

describe("category paths", () => {
  it.each([
    [["  Work ", "Q3/planning", "x"], ["Work", "Q3 planning"]],
    [["a\\\\b//c", "  many   spaces\there "], ["a b c", "many spaces here"]],
    [["", "   ", "/", "Only"], ["Only"]],
    [[7, null, "Kept"], ["Kept"]],
    [["x".repeat(60) + "  "], ["x".repeat(48)]],
    [[" ".repeat(3) + "y".repeat(47) + " z"], ["y".repeat(47)]],
    [null, []],
  ])("%j normalises to %j", (input, want) => {
    expect(normalizeCategoryPath(input as unknown[] | null)).toEqual(want);
  });

  it("keys: same folder, same key; the empty path the empty key", () => {
    expect(categoryPathKey([" Work", "Q3/x "])).toBe(categoryPathKey(["Work", "Q3 x"]));
    expect(categoryPathKey(["Work", "Q3"])).toBe("Work\u0001Q3");
    expect(categoryPathKey([])).toBe("");
    expect(categoryPathKey(["a b"])).not.toBe(categoryPathKey(["a", "b"]));
  });
});

describe("the tree", () => {
  it("sorts folders by name ignoring case and accents, the bucket last, chats newest first", () => {
    const tree = buildCategoryTree(
      [
        chat(["beta"], 1, "b1"),
        chat(["Alpha"], 5, "a-old"),
        chat(["alpha2"], 2, "a2"),
        chat(["Alpha"], 9, "a-new"),
        chat(undefined, 3, "none"),
        chat([], 4, "empty"),
        chat(["  Work ", "Q3/planning", "x"], 6, "deep"),
        chat(["Éclair"], 7, "e"),
      ],
      [["Zeta", "Inner"], ["Alpha"]],
    );
    expect(outline(tree)).toEqual([
      "Alpha [a-new,a-old]",
      "alpha2 [a2]",
      "beta [b1]",
      "Éclair [e]",
      "Work",
      "  Q3 planning [deep]",
      "Zeta",
      "  Inner",
      "__uncategorized__ [empty,none]",
    ]);
    expect(chatsUnder(tree).map((c) => c.title)).toEqual(["a-new", "a-old", "a2", "b1", "e", "deep", "empty", "none"]);
    expect(findFolder(tree, ["Work", "Q3 planning"])?.chats[0]?.title).toBe("deep");
    expect(findFolder(tree, ["Work", "nope"])).toBeNull();
  });

  it("a remembered folder that now holds a chat is forgotten, and comes back to the tree only through its chats", () => {
    const remembered = [["Trips"], ["Trips", "Japan"], ["Books"]];
    expect(pruneEmptyFolders(remembered, [chat(["Trips", "Japan"])])).toEqual([["Books"]]);
    // Remembered twice (a sub-folder made with an existing name) shows once.
    const tree = buildCategoryTree([chat(["Books"], 1, "novel")], [["Books"], [" Books "], ["Books"]]);
    expect(outline(tree)).toEqual(["Books [novel]", "__uncategorized__"]);
  });

  it("reads remembered folders leniently and stores them clean", () => {
    localStorage.setItem(EMPTY_FOLDERS_KEY, JSON.stringify([["A", 3, "B"], "x", [], ["  A", "B/"], [" "], ["C"]]));
    expect(readEmptyFolders()).toEqual([["A", "B"], ["C"]]);
    localStorage.setItem(EMPTY_FOLDERS_KEY, "{not json");
    expect(readEmptyFolders()).toEqual([]);
    expect(writeEmptyFolders([["D"], ["D "], ["E", "F", "G"]])).toEqual([["D"], ["E", "F"]]);
    expect(JSON.parse(localStorage.getItem(EMPTY_FOLDERS_KEY)!)).toEqual([["D"], ["E", "F"]]);
  });

  it("open state: stored booleans win; otherwise sub-folders open and top-level folders closed", () => {
    localStorage.setItem(FOLDER_OPEN_KEY, JSON.stringify({ Work: true, "Work/Q3": false, Home: "yes" }));
    const s = readOpenState();
    expect([isFolderOpen(s, ["Work"]), isFolderOpen(s, ["Work", "Q3"]), isFolderOpen(s, ["Home"]), isFolderOpen(s, ["Home", "Sub"])]).toEqual([
      true,
      false,
      false,
      true,
    ]);
  });
});

describe("moving and renaming folders", () => {
  it.each([
    [[], ["Personal"], "Cannot move uncategorized bucket"],
    [["Work"], ["Work"], "Cannot move a folder into itself or a subfolder"],
    [["Work"], ["Work", "Q3"], "Cannot move a folder into itself or a subfolder"],
    [["Work"], ["Personal"], "Top-level folders stay top-level; move among root only (cannot nest under another folder)"],
    [["Work", "Q3"], [], "Subfolders stay subfolders; move under another top-level folder only (cannot promote to root)"],
    [["Work", "Q3"], ["Personal", "Later"], "Subfolders stay subfolders; move under another top-level folder only (cannot promote to root)"],
    [["Work"], [], null],
    [["Work", "Q3"], ["Personal"], null],
  ])("moving %j under %j: %s", (s, t, want) => {
    expect(validateFolderMove(s, t)).toBe(want);
  });

  const world = () =>
    buildCategoryTree([chat(["Work", "Q3"], 1, "plan"), chat(["Work"], 2, "memo"), chat(["Personal"], 3, "gym"), chat(undefined, 4, "loose")]);

  it("a sub-folder moved under another top-level folder takes its chats along", () => {
    const plan = planFolderMove(world(), ["Work", "Q3"], ["Personal"]);
    expect(plan).not.toBeTypeOf("string");
    expect((plan as Exclude<typeof plan, string>).map((p) => [p.chat.title, p.to])).toEqual([["plan", ["Personal", "Q3"]]]);
    expect(planFolderMove(world(), ["Gone"], [])).toBe("Source folder not found");
    // A top-level folder "moved" to the root changes no chat's path.
    const still = planFolderMove(world(), ["Work"], []) as Exclude<ReturnType<typeof planFolderMove>, string>;
    expect(still.every((p) => categoryPathKey(p.from) === categoryPathKey(p.to))).toBe(true);
  });

  it.each([
    [[], "Job", "Cannot rename uncategorized bucket"],
    [["Work"], " / ", "Enter a valid folder name (no slashes)"],
    [["Nowhere"], "Job", "Source folder not found"],
    [["Work"], "Personal", "A folder with that name already exists"],
    [["Work"], "Work", null],
    [["Work"], "Job", null],
    [["Work", "Q3"], "Personal", null],
  ])("renaming %j to %j: %s", (s, name, want) => {
    expect(validateFolderRename(world(), s, name)).toBe(want);
  });

  it("a rename rewrites the paths of every chat below, and the remembered folders with them", () => {
    const plan = planFolderRename(world(), ["Work"], "Job") as Exclude<ReturnType<typeof planFolderRename>, string>;
    expect(plan.map((p) => [p.chat.title, p.to])).toEqual([
      ["plan", ["Job", "Q3"]],
      ["memo", ["Job"]],
    ]);
    expect(remapEmptyFolders([["Work", "Ideas"], ["Other"]], ["Work"], (rest) => ["Job", ...rest])).toEqual([["Job", "Ideas"], ["Other"]]);
    // A remembered path that would grow past two names stays where it was.
    expect(remapEmptyFolders([["Work", "Ideas"]], ["Work"], (rest) => ["Personal", "Work", ...rest])).toEqual([["Work", "Ideas"]]);
  });

  it("the picker lists every folder but the bucket, leaving out the ones the caller excludes", () => {
    const list = pickerFolders(world(), (p) => validateFolderMove(["Work", "Q3"], p) !== null);
    expect(list).toEqual([
      { path: ["Personal"], label: "Personal", depth: 0 },
      { path: ["Work"], label: "Work", depth: 0 },
    ]);
    expect(pickerFolders(world()).map((f) => f.label)).toEqual(["Personal", "Work", "Work → Q3"]);
  });
});
