import { describe, expect, it } from "vitest";
import { translate } from "../../i18n/translate";
import type { ChatSummary } from "../store/chatStore";
import { buildCategoryTree } from "../store/folderTree";
import { exportFileName, exportMarkdown, placeAtPointer, previewText, relativeTime, searchChats, shareText } from "./sidebarText";
import { allRows, rowHeight, searchRows, treeRows, visibleWindow, type RowSeq } from "./sidebarRows";

const s = (title: string, updatedAt: number, extra: Partial<ChatSummary> = {}): ChatSummary => ({ id: title, title, updatedAt, preview: "", expiresAt: null, ...extra });
const en = (key: string, values?: Record<string, string | number>) => translate("en", key, values);

describe("search", () => {
  const chats = [
    s("Filed", 9, { categoryPath: ["Work"] }),
    s("Mentions", 10, { preview: "  about WORK later " }),
    s("Homework", 1),
    s("Workshop", 5),
    s("Other", 11, { preview: "nothing" }),
  ];
  it.each([
    ["work", ["Workshop", "Homework", "Filed", "Mentions"]],
    ["  WORK ", ["Workshop", "Homework", "Filed", "Mentions"]],
    ["nothing", ["Other"]],
    ["   ", []],
  ])("%j finds %j (titles, then folders, then previews; newest first within each)", (q, want) => {
    expect(searchChats(chats, q, "en").map((c) => c.title)).toEqual(want);
  });
});

describe("row times", () => {
  const now = Date.UTC(2026, 11, 18, 12, 0, 0);
  it.each([
    [44_000, "Just now"],
    [45_000, "0m ago"],
    [59 * 60_000 + 59_000, "59m ago"],
    [5 * 3_600_000 + 1, "5h ago"],
    [6 * 86_400_000, "6d ago"],
    [8 * 86_400_000, "Dec 10"],
  ])("%i ms ago reads %j", (age, want) => {
    expect(relativeTime(now - age, now, en, "en-US")).toBe(want);
  });
});

describe("export and share", () => {
  const id = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
  it.each([
    ["Été 2024 — plans!", "t-2024-plans-0a1b2c3d.md"],
    ["", "chat-0a1b2c3d.md"],
    ["!!!", "chat-0a1b2c3d.md"],
    [`${"a".repeat(47)} b c`, `${"a".repeat(47)}--0a1b2c3d.md`],
  ])("%j is exported as %j", (title, name) => {
    expect(exportFileName(title, id)).toBe(name);
  });

  it("writes the transcript with only id, title and the messages' time span, each message in a fence it cannot close", () => {
    const text = exportMarkdown(id, "  ", [
      { id: "m2", role: "assistant", content: "~~~\ncode\n~~~", timestamp: Date.UTC(2025, 2, 14, 9, 26, 54) },
      { id: "m1", role: "user", content: "yes: no", timestamp: Date.UTC(2025, 2, 14, 9, 26, 53, 589) },
    ], 0);
    expect(text).toBe(
      `---\nchatId: ${id}\ntitle: New chat\ncreatedAt: 2025-03-14T09:26:53.589Z\nupdatedAt: 2025-03-14T09:26:54.000Z\n---\n\n` +
        "# Velmora conversation\n\nEach message uses `## role · message-id · ISO-8601`, then a tilde fence with the raw text.\n\n" +
        "## user · m1 · 2025-03-14T09:26:53.589Z\n\n~~~\nyes: no\n~~~\n\n" +
        "## assistant · m2 · 2025-03-14T09:26:54.000Z\n\n~~~~\n~~~\ncode\n~~~\n~~~~\n\n",
    );
    expect(exportMarkdown(id, "true", [], Date.UTC(2026, 0, 1))).toContain("title: 'true'\ncreatedAt: 2026-01-01T00:00:00.000Z\n");
    expect(() => exportMarkdown("not-an-id", "x", [], 0)).toThrow("invalid chat id");
  });

  it("shares the title and each message cut to 500 characters", () => {
    const text = shareText("", [
      { id: "1", role: "user", content: " hi ", timestamp: 1 },
      { id: "2", role: "system", content: "hidden", timestamp: 2 },
      { id: "3", role: "assistant", content: "x".repeat(501), timestamp: 3 },
    ]);
    expect(text).toBe(`Chat\n\nuser: hi\nassistant: ${"x".repeat(500)}…`);
  });
});

describe("menus at the pointer", () => {
  const view = { width: 800, height: 600 };
  it.each([
    [{ x: 100, y: 100 }, { left: 100, top: 100 }],
    [{ x: 700, y: 100 }, { left: 572, top: 100 }],
    [{ x: 100, y: 500 }, { left: 100, top: 140 }],
    [{ x: 100, y: 300 }, { left: 100, top: 232 }],
    [{ x: 2, y: 2 }, { left: 8, top: 8 }],
  ])("a 220 x 360 menu opened at %j goes to %j", (at, want) => {
    expect(placeAtPointer(at.x, at.y, { width: 220, height: 360 }, view)).toEqual(want);
  });
});

describe("rows", () => {
  const chats = [s("a", 3, { categoryPath: ["Work"] }), s("b", 2, { categoryPath: ["Work", "Q3"] }), s("c", 1)];
  const kinds = (rows: RowSeq) => allRows(rows).map((r) => (r.kind === "chat" ? `chat ${r.chat.title}` : r.kind === "folder" ? `folder ${r.node.segment}${r.open ? " open" : ""}` : "bucket"));

  it("closed top-level folders hide what they hold; sub-folders are open until closed; the bucket always lists its chats", () => {
    const tree = buildCategoryTree(chats);
    expect(kinds(treeRows(tree, {}))).toEqual(["folder Work", "bucket", "chat c"]);
    expect(kinds(treeRows(tree, { Work: true }))).toEqual(["folder Work open", "folder Q3 open", "chat b", "chat a", "bucket", "chat c"]);
    expect(kinds(treeRows(tree, { Work: true, "Work/Q3": false }))).toEqual(["folder Work open", "folder Q3", "chat a", "bucket", "chat c"]);
  });

  it.each([
    ["folders open and closed, chats in each", { Work: true, "Work/Q3": true, Home: false }],
    ["every folder closed", { Work: false, Home: false }],
    ["sub-folder closed", { Work: true, "Work/Q3": false, Home: true }],
  ])("the rows made on demand place every row as the whole list would: %s", (_name, open) => {
    const mixed = [
      ...Array.from({ length: 7 }, (_, i) => s(`w${i}`, 100 - i, { categoryPath: ["Work"] })),
      ...Array.from({ length: 5 }, (_, i) => s(`q${i}`, 90 - i, { categoryPath: ["Work", "Q3"] })),
      s("h", 50, { categoryPath: ["Home", "Deep"] }),
      ...Array.from({ length: 4 }, (_, i) => s(`u${i}`, 40 - i)),
    ];
    const seq = treeRows(buildCategoryTree(mixed), open);
    const rows = allRows(seq);
    const tops = [0];
    for (const r of rows) tops.push(tops[tops.length - 1]! + rowHeight(r));
    expect(seq.total).toBe(tops[rows.length]);
    rows.forEach((r, i) => {
      expect(seq.top(i)).toBe(tops[i]);
      expect(seq.at(i).key).toBe(r.key);
    });
    for (let y = 0; y <= seq.total + 60; y++) {
      const want = tops.findIndex((t, i) => i > 0 && t > y) - 1;
      expect(seq.firstEndingBelow(y), `y ${y}`).toBe(want < 0 ? rows.length : want);
    }
    const win = visibleWindow(seq, 100, 200);
    expect(win.tops).toEqual(tops.slice(win.start, win.end));
  });

  it("only the rows in view and a margin around them are drawn", () => {
    const offsets = searchRows(Array.from({ length: 10_000 }, (_, i) => s(`t${i}`, i)));
    const top = visibleWindow(offsets, 0, 600);
    expect(top.start).toBe(0);
    expect(top.end).toBeLessThan(25);
    expect(top.total).toBe(520_000);
    const mid = visibleWindow(offsets, 52 * 5000, 600);
    expect(mid.start).toBeGreaterThan(4990);
    expect(mid.end).toBeLessThan(5030);
    expect(mid.tops[0]).toBe(52 * mid.start);
    expect(visibleWindow(offsets, 10_000_000, 600).end).toBe(10_000);
  });
});

describe("previews", () => {
  it.each([
    ["**Tide tables** list high and low water.", "Tide tables list high and low water."],
    ["## Summary\n> Use `ls -la` and *see* [the docs](https://x.test/a).", "Summary Use ls -la and see the docs."],
    ["- first item\n- second **bold** item", "first item second bold item"],
    ["2 * 3 * 4 = 24 and snake_case_name stay", "2 * 3 * 4 = 24 and snake_case_name stay"],
    ["**未闭合的粗体", "**未闭合的粗体"],
  ])("%j reads %j", (preview, shown) => {
    expect(previewText(preview)).toBe(shown);
  });
});
