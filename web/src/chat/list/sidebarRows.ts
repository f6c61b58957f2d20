// The sidebar list as flat rows (folder headers and chats, as the open folders show them) and the
// window of rows drawn for a scroll position: rows have fixed heights, so a list of any length
// draws only what is in view.
import { categoryPathKey, UNCATEGORIZED_KEY } from "../store/categoryPath";
import type { ChatSummary } from "../store/chatStore";
import { chatsUnder, isBucket, isFolderOpen, type CategoryFolderNode, type OpenState } from "../store/folderTree";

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

/** The tree as rows: folders with their sub-folders then chats while open; the bucket last, hidden when empty. */
export function treeRows(root: CategoryFolderNode, open: OpenState): SidebarRow[] {
  const rows: SidebarRow[] = [];
  const walk = (node: CategoryFolderNode, depth: number) => {
    for (const child of node.children) {
      if (isBucket(child)) {
        if (child.chats.length === 0) continue;
        rows.push({ kind: "bucket", key: `b:${UNCATEGORIZED_KEY}`, node: child, count: child.chats.length });
        for (const c of child.chats) rows.push({ kind: "chat", key: `c:${c.id}`, chat: c, depth: 0 });
        continue;
      }
      const isOpen = isFolderOpen(open, child.path);
      rows.push({ kind: "folder", key: `f:${child.path.join("/")}`, node: child, depth, open: isOpen, count: chatsUnder(child).length });
      if (!isOpen) continue;
      walk(child, depth + 1);
      for (const c of child.chats) rows.push({ kind: "chat", key: `c:${c.id}`, chat: c, depth: depth + 1 });
    }
  };
  walk(root, 0);
  return rows;
}

export const searchRows = (chats: readonly ChatSummary[]): SidebarRow[] => chats.map((c) => ({ kind: "chat", key: `c:${c.id}`, chat: c, depth: 0 }));

export interface RowWindow {
  /** Index of the first row drawn, and one past the last. */
  start: number;
  end: number;
  /** Top of each row drawn, from the top of the list. */
  tops: number[];
  total: number;
}

/** Row offsets (prefix sums) of a list, computed once per list. */
export function rowOffsets(rows: readonly SidebarRow[]): number[] {
  const out = new Array<number>(rows.length + 1);
  out[0] = 0;
  for (let i = 0; i < rows.length; i++) out[i + 1] = out[i]! + rowHeight(rows[i]!);
  return out;
}

/** The first index whose row ends below `y`. */
function firstEndingBelow(offsets: readonly number[], y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1]! > y) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

/** The rows in view (with some beyond each edge) for a scroll position and view height. */
export function visibleWindow(offsets: readonly number[], scrollTop: number, viewHeight: number): RowWindow {
  const count = offsets.length - 1;
  const total = offsets[count] ?? 0;
  if (count <= 0) return { start: 0, end: 0, tops: [], total };
  const start = firstEndingBelow(offsets, Math.max(0, scrollTop - OVERSCAN_PX));
  const end = Math.min(count, firstEndingBelow(offsets, scrollTop + viewHeight + OVERSCAN_PX) + 1);
  const tops: number[] = [];
  for (let i = start; i < end; i++) tops.push(offsets[i]!);
  return { start, end, tops, total };
}
