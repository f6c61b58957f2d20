// The sidebar list as rows (folder headers and chats, as the open folders show them) and the
// window of rows drawn for a scroll position. Rows have fixed heights, and the chats of a folder
// are kept as one run: a list of any length costs one entry per folder header, and only the rows
// drawn are made.
import { categoryPathKey, UNCATEGORIZED_KEY } from "../store/categoryPath";
import type { ChatSummary } from "../store/chatStore";
import { countChatsUnder, isBucket, isFolderOpen, type CategoryFolderNode, type OpenState } from "../store/folderTree";

export const FOLDER_ROW_HEIGHT = 30;
export const CHAT_ROW_HEIGHT = 52;
/** Rows drawn beyond each edge of the view. */
const OVERSCAN_PX = 320;

export type SidebarRow =
  | { kind: "folder"; key: string; node: CategoryFolderNode; depth: number; open: boolean; count: number }
  | { kind: "bucket"; key: string; node: CategoryFolderNode; count: number }
  | { kind: "chat"; key: string; chat: ChatSummary; depth: number };

export const rowHeight = (r: SidebarRow): number => (r.kind === "chat" ? CHAT_ROW_HEIGHT : FOLDER_ROW_HEIGHT);

/** Indentation of a row at a depth: none at the top, 10 px per level below, 28 px at most. */
export const indentPx = (depth: number): number => Math.min(28, depth * 10);

/** The folder key used where an empty key cannot stand (drop targets). */
export const dropKey = (path: readonly string[] | undefined): string => {
  const key = categoryPathKey(path);
  return key === "" ? UNCATEGORIZED_KEY : key;
};

/** The last index of an ascending list whose value is at most `x` (0 when none is). */
function lastAtOrBelow(values: readonly number[], x: number): number {
  let lo = 0;
  let hi = values.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (values[mid]! <= x) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** One header row, or the chats of one folder at one depth. */
type Run = { row: SidebarRow } | { chats: readonly ChatSummary[]; depth: number };

/** The rows of the list: their number, each row by index and each row's top, made on demand. */
export class RowSeq {
  readonly length: number;
  /** The height of the whole list. */
  readonly total: number;
  /** Per run: its first row's index and top. */
  private readonly starts: number[] = [];
  private readonly tops: number[] = [];

  constructor(private readonly runs: readonly Run[]) {
    let index = 0;
    let top = 0;
    for (const r of runs) {
      this.starts.push(index);
      this.tops.push(top);
      if ("row" in r) {
        index += 1;
        top += rowHeight(r.row);
      } else {
        index += r.chats.length;
        top += r.chats.length * CHAT_ROW_HEIGHT;
      }
    }
    this.length = index;
    this.total = top;
  }

  /** The run holding row `i` (0 <= i < length). */
  private runOf(i: number): number {
    return lastAtOrBelow(this.starts, i);
  }

  at(i: number): SidebarRow {
    const k = this.runOf(i);
    const r = this.runs[k]!;
    if ("row" in r) return r.row;
    const chat = r.chats[i - this.starts[k]!]!;
    return { kind: "chat", key: `c:${chat.id}`, chat, depth: r.depth };
  }

  /** The top of row `i`; `top(length)` is the list's height. */
  top(i: number): number {
    if (i >= this.length) return this.total;
    const k = this.runOf(i);
    const r = this.runs[k]!;
    return this.tops[k]! + ("row" in r ? 0 : (i - this.starts[k]!) * CHAT_ROW_HEIGHT);
  }

  /** The first row ending below `y`; `length` when none does. */
  firstEndingBelow(y: number): number {
    if (y >= this.total) return this.length;
    // The last run starting at or above y: its header, or the chat row at y within it.
    const lo = lastAtOrBelow(this.tops, y);
    const r = this.runs[lo]!;
    return this.starts[lo]! + ("row" in r ? 0 : Math.floor((Math.max(0, y) - this.tops[lo]!) / CHAT_ROW_HEIGHT));
  }
}

/** Every row, made at once (for tests and small lists). */
export const allRows = (seq: RowSeq): SidebarRow[] => Array.from({ length: seq.length }, (_, i) => seq.at(i));

/** The tree as rows: folders with their sub-folders then chats while open; the bucket last, hidden when empty. */
export function treeRows(root: CategoryFolderNode, open: OpenState): RowSeq {
  const runs: Run[] = [];
  const walk = (node: CategoryFolderNode, depth: number) => {
    for (const child of node.children) {
      if (isBucket(child)) {
        if (child.chats.length === 0) continue;
        runs.push({ row: { kind: "bucket", key: `b:${UNCATEGORIZED_KEY}`, node: child, count: child.chats.length } });
        runs.push({ chats: child.chats, depth: 0 });
        continue;
      }
      const isOpen = isFolderOpen(open, child.path);
      runs.push({ row: { kind: "folder", key: `f:${child.path.join("/")}`, node: child, depth, open: isOpen, count: countChatsUnder(child) } });
      if (!isOpen) continue;
      walk(child, depth + 1);
      if (child.chats.length > 0) runs.push({ chats: child.chats, depth: depth + 1 });
    }
  };
  walk(root, 0);
  return new RowSeq(runs);
}

export const searchRows = (chats: readonly ChatSummary[]): RowSeq => new RowSeq([{ chats, depth: 0 }]);

export interface RowWindow {
  /** Index of the first row drawn, and one past the last. */
  start: number;
  end: number;
  /** Top of each row drawn, from the top of the list. */
  tops: number[];
  total: number;
}

/** The rows in view (with some beyond each edge) for a scroll position and view height. */
export function visibleWindow(rows: RowSeq, scrollTop: number, viewHeight: number): RowWindow {
  const count = rows.length;
  const total = rows.total;
  if (count <= 0) return { start: 0, end: 0, tops: [], total };
  const start = rows.firstEndingBelow(Math.max(0, scrollTop - OVERSCAN_PX));
  const end = Math.min(count, rows.firstEndingBelow(scrollTop + viewHeight + OVERSCAN_PX) + 1);
  const tops: number[] = [];
  for (let i = start, top = rows.top(start); i < end; i++) {
    tops.push(top);
    top += rowHeight(rows.at(i));
  }
  return { start, end, tops, total };
}
