// The sidebar's folder tree, built from the chats' category paths and the folders the user made
// that hold no chat yet; which folders are open; and the rules and plans of folder moves and
// renames (the new path of every chat under the folder).
import { safeLocalGet, safeLocalSet } from "../../settings/storage";
import { categoryPathKey, normalizeCategoryPath, UNCATEGORIZED_KEY } from "./categoryPath";
import type { ChatSummary } from "./chatStore";

export const EMPTY_FOLDERS_KEY = "velmora.sidebar.emptyCategoryFolders.v1";
export const FOLDER_OPEN_KEY = "velmora.sidebar.folderOpen.v1";

export interface CategoryFolderNode {
  /** The folder's own name; the bucket's key for the bucket; empty for the root. */
  segment: string;
  /** Names from the top down to this folder; empty for the bucket and the root. */
  path: string[];
  chats: ChatSummary[];
  children: CategoryFolderNode[];
}

export const isBucket = (node: CategoryFolderNode): boolean => node.segment === UNCATEGORIZED_KEY;

/** A chat lies under folder F when its normalised path starts with all of F's names. */
export function pathStartsWith(path: readonly string[], prefix: readonly string[]): boolean {
  if (prefix.length > path.length) return false;
  return prefix.every((name, i) => path[i] === name);
}

// Made on first use: creating a collator loads the language's collation data (some 20 ms at the
// page's start, where an empty data folder never sorts a folder).
let collator: Intl.Collator | null = null;

function childNamed(node: CategoryFolderNode, name: string): CategoryFolderNode {
  let child = node.children.find((c) => !isBucket(c) && c.segment === name);
  if (!child) {
    child = { segment: name, path: [...node.path, name], chats: [], children: [] };
    node.children.push(child);
  }
  return child;
}

function sortNode(node: CategoryFolderNode): void {
  node.chats.sort((a, b) => b.updatedAt - a.updatedAt);
  node.children.sort((a, b) => {
    if (isBucket(a) !== isBucket(b)) return isBucket(a) ? 1 : -1;
    collator ??= new Intl.Collator(undefined, { sensitivity: "base" });
    return collator.compare(a.segment, b.segment);
  });
  for (const c of node.children) sortNode(c);
}

/** The tree of the chat list: the bucket of chats without a folder listed last, folders by name. */
export function buildCategoryTree(summaries: readonly ChatSummary[], emptyFolders: readonly (readonly string[])[] = []): CategoryFolderNode {
  const root: CategoryFolderNode = { segment: "", path: [], chats: [], children: [] };
  const bucket: CategoryFolderNode = { segment: UNCATEGORIZED_KEY, path: [], chats: [], children: [] };
  root.children.push(bucket);
  // One pass over the chats; a folder met again is found by its path's key, not by a search.
  const folders = new Map<string, CategoryFolderNode>();
  for (const s of summaries) {
    const raw = s.categoryPath;
    const p = raw === undefined || raw.length === 0 ? null : normalizeCategoryPath(raw);
    if (p === null || p.length === 0) {
      bucket.chats.push(s);
      continue;
    }
    const key = p.join("\u0001");
    let node = folders.get(key);
    if (!node) {
      node = root;
      for (const name of p) node = childNamed(node, name);
      folders.set(key, node);
    }
    node.chats.push(s);
  }
  // A remembered folder is added when no chat's folder lies under it.
  const held = emptyFolders.length === 0 ? [] : [...folders.values()].map((n) => n.path);
  for (const raw of emptyFolders) {
    const f = normalizeCategoryPath(raw);
    if (f.length === 0 || held.some((p) => pathStartsWith(p, f))) continue;
    let node = root;
    for (const name of f) node = childNamed(node, name);
  }
  sortNode(root);
  return root;
}

/** The chats under a node: its children's, depth first in child order, then its own. */
export function chatsUnder(node: CategoryFolderNode): ChatSummary[] {
  const out: ChatSummary[] = [];
  const walk = (n: CategoryFolderNode) => {
    for (const c of n.children) walk(c);
    out.push(...n.chats);
  };
  walk(node);
  return out;
}

/** How many chats lie under a node (`chatsUnder(node).length` without the list). */
export function countChatsUnder(node: CategoryFolderNode): number {
  let n = node.chats.length;
  for (const c of node.children) n += countChatsUnder(c);
  return n;
}

export function findFolder(root: CategoryFolderNode, path: readonly string[]): CategoryFolderNode | null {
  const p = normalizeCategoryPath(path);
  if (p.length === 0) return root.children.find(isBucket) ?? null;
  let node: CategoryFolderNode | undefined = root;
  for (const name of p) {
    node = node.children.find((c) => !isBucket(c) && c.segment === name);
    if (!node) return null;
  }
  return node;
}

export const folderLabel = (path: readonly string[]): string => path.join(" → ");

export interface PickerFolder {
  path: string[];
  label: string;
  depth: number;
}

/** Every folder except the bucket, depth first, leaving out those `exclude` names. */
export function pickerFolders(root: CategoryFolderNode, exclude?: (path: string[]) => boolean): PickerFolder[] {
  const out: PickerFolder[] = [];
  const walk = (n: CategoryFolderNode, depth: number) => {
    for (const c of n.children) {
      if (isBucket(c)) continue;
      if (!exclude?.(c.path)) out.push({ path: c.path, label: folderLabel(c.path), depth });
      walk(c, depth + 1);
    }
  };
  walk(root, 0);
  return out;
}

/** Why a folder cannot move under the target (English), or null when it may. */
export function validateFolderMove(source: readonly string[], target: readonly string[]): string | null {
  const s = normalizeCategoryPath(source);
  const t = normalizeCategoryPath(target);
  if (s.length === 0) return "Cannot move uncategorized bucket";
  if (pathStartsWith(t, s)) return "Cannot move a folder into itself or a subfolder";
  if (s.length === 1) return t.length === 0 ? null : "Top-level folders stay top-level; move among root only (cannot nest under another folder)";
  if (s.length === 2) return t.length === 1 ? null : "Subfolders stay subfolders; move under another top-level folder only (cannot promote to root)";
  return "Folder move is not allowed at this depth";
}

export interface PlannedChat {
  chat: ChatSummary;
  from: string[];
  to: string[];
}

/** The new path of every chat under the source folder when it moves under the target. */
export function planFolderMove(root: CategoryFolderNode, source: readonly string[], target: readonly string[]): PlannedChat[] | string {
  const s = normalizeCategoryPath(source);
  const node = s.length > 0 ? findFolder(root, s) : null;
  if (!node) return "Source folder not found";
  const t = normalizeCategoryPath(target);
  const last = s[s.length - 1]!;
  return chatsUnder(node).map((chat) => {
    const from = normalizeCategoryPath(chat.categoryPath);
    if (!pathStartsWith(from, s)) return { chat, from, to: from };
    return { chat, from, to: normalizeCategoryPath([...t, last, ...from.slice(s.length)]) };
  });
}

/** Why a folder cannot take the new name (English), or null when it may. */
export function validateFolderRename(root: CategoryFolderNode, source: readonly string[], newName: string): string | null {
  const s = normalizeCategoryPath(source);
  if (s.length === 0) return "Cannot rename uncategorized bucket";
  const n = normalizeCategoryPath([newName])[0];
  if (!n) return "Enter a valid folder name (no slashes)";
  if (!findFolder(root, s)) return "Source folder not found";
  if (n === s[s.length - 1]) return null;
  const parent = s.length === 1 ? root : findFolder(root, s.slice(0, -1));
  if (parent?.children.some((c) => !isBucket(c) && c.segment === n)) return "A folder with that name already exists";
  return null;
}

/** The new path of every chat under the source folder once it carries the new name. */
export function planFolderRename(root: CategoryFolderNode, source: readonly string[], newName: string): PlannedChat[] | string {
  const s = normalizeCategoryPath(source);
  const node = s.length > 0 ? findFolder(root, s) : null;
  if (!node) return "Source folder not found";
  const renamed = [...s.slice(0, -1), normalizeCategoryPath([newName])[0] ?? ""];
  return chatsUnder(node).map((chat) => {
    const from = normalizeCategoryPath(chat.categoryPath);
    return { chat, from, to: normalizeCategoryPath([...renamed, ...from.slice(s.length)]) };
  });
}

// ---- remembered empty folders

function cleanFolderList(raw: unknown): string[][] {
  if (!Array.isArray(raw)) return [];
  const out: string[][] = [];
  const seen = new Set<string>();
  for (const el of raw) {
    if (!Array.isArray(el)) continue;
    const p = normalizeCategoryPath(el.filter((n): n is string => typeof n === "string"));
    const key = categoryPathKey(p);
    if (p.length === 0 || seen.has(key)) continue;
    seen.add(key);
    out.push(p);
  }
  return out;
}

export function readEmptyFolders(): string[][] {
  try {
    return cleanFolderList(JSON.parse(safeLocalGet(EMPTY_FOLDERS_KEY) ?? "[]"));
  } catch {
    return [];
  }
}

export function writeEmptyFolders(list: readonly (readonly string[])[]): string[][] {
  const clean = cleanFolderList(list);
  safeLocalSet(EMPTY_FOLDERS_KEY, JSON.stringify(clean));
  return clean;
}

/** Folders that now hold a chat (or one below them) exist through their chats and are forgotten. */
export function pruneEmptyFolders(list: readonly string[][], summaries: readonly ChatSummary[]): string[][] {
  const paths = summaries.map((s) => normalizeCategoryPath(s.categoryPath));
  return list.filter((f) => !paths.some((p) => pathStartsWith(p, f)));
}

/** The remembered folders with those under the source given the new place (`mapPath`); a result over two names keeps the old path. */
export function remapEmptyFolders(list: readonly string[][], source: readonly string[], mapPath: (rest: string[]) => string[]): string[][] {
  const s = normalizeCategoryPath(source);
  return cleanFolderList(
    list.map((f) => {
      if (!pathStartsWith(f, s)) return f;
      const to = mapPath(f.slice(s.length));
      return to.length > 2 ? f : to;
    }),
  );
}

export function dropEmptyFoldersUnder(list: readonly string[][], folder: readonly string[]): string[][] {
  const f = normalizeCategoryPath(folder);
  return list.filter((p) => !pathStartsWith(p, f));
}

// ---- open state

/** The open-state key of a folder: its names joined with "/", the bucket's key for the bucket. */
export const openStateKey = (path: readonly string[]): string => (path.length === 0 ? UNCATEGORIZED_KEY : path.join("/"));

export type OpenState = Record<string, boolean>;

export function readOpenState(): OpenState {
  try {
    const raw: unknown = JSON.parse(safeLocalGet(FOLDER_OPEN_KEY) ?? "{}");
    if (typeof raw !== "object" || raw === null || Array.isArray(raw)) return {};
    const out: OpenState = {};
    for (const [k, v] of Object.entries(raw)) if (typeof v === "boolean") out[k] = v;
    return out;
  } catch {
    return {};
  }
}

export function writeOpenState(state: OpenState): void {
  safeLocalSet(FOLDER_OPEN_KEY, JSON.stringify(state));
}

/** Without a stored entry a sub-folder is open and a top-level folder closed. */
export function isFolderOpen(state: OpenState, path: readonly string[]): boolean {
  const v = state[openStateKey(path)];
  return typeof v === "boolean" ? v : path.length >= 2;
}
