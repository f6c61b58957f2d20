// Folder operations of the chat list: a chat's folder, moving and renaming whole folders (each
// chat under them stored with its new path, which moves its folder on disk), the remembered
// empty folders, and a folder's scheduled-tasks chat.
import { categoryPathKey, normalizeCategoryPath } from "../store/categoryPath";
import {
  buildCategoryTree,
  dropEmptyFoldersUnder,
  planFolderMove,
  planFolderRename,
  pruneEmptyFolders,
  readEmptyFolders,
  remapEmptyFolders,
  validateFolderMove,
  validateFolderRename,
  writeEmptyFolders,
  type PlannedChat,
} from "../store/folderTree";
import { errorMessage, type EngineCore } from "./engineCore";
import { forgetRefineDismissal, readRefineDismissals } from "./organize";
import type { FolderChange } from "./types";

export interface FolderOpResult {
  count: number;
  errors: string[];
}

export class FolderOps {
  constructor(private readonly core: EngineCore) {
    core.set({ emptyCategoryFolders: readEmptyFolders() });
  }

  private setEmptyFolders(list: readonly string[][]): void {
    this.core.set({ emptyCategoryFolders: writeEmptyFolders(list) });
  }

  /** Forgets remembered folders that now hold a chat (called whenever the list changes). */
  pruneEmptyFolders(): void {
    const c = this.core;
    const cur = c.state.emptyCategoryFolders;
    if (cur.length === 0) return;
    const next = pruneEmptyFolders(cur, c.state.summaries);
    if (next.length !== cur.length) this.setEmptyFolders(next);
  }

  /** Remembers a folder the user made that holds no chat yet. */
  addEmptyFolder(path: readonly string[]): void {
    this.setEmptyFolders([...this.core.state.emptyCategoryFolders, normalizeCategoryPath(path)]);
  }

  /** Forgets a folder and every remembered folder under it. */
  forgetFolder(path: readonly string[]): void {
    this.setEmptyFolders(dropEmptyFoldersUnder(this.core.state.emptyCategoryFolders, path));
  }

  setChatCategoryPath = async (chatId: string, path: string[] | null): Promise<void> => {
    await this.core.deps.store.setChatCategoryPath(chatId, path);
    await this.reload();
  };

  private async reload(): Promise<void> {
    await this.core.reloadSummaries();
    this.pruneEmptyFolders();
  }

  /** Places a chat by hand: auto-organise leaves it where it is from now on. */
  moveChatToFolder = async (chatId: string, path: readonly string[] | null): Promise<void> => {
    const c = this.core;
    const p = normalizeCategoryPath(path);
    await c.deps.store.setChatCategoryPath(chatId, p.length === 0 ? null : p, { manual: true });
    c.manuallyPlaced.add(chatId);
    forgetRefineDismissal(chatId);
    const pending = c.state.categoryRefineSuggestion;
    c.set({ refineDismissals: readRefineDismissals(), ...(pending?.chatId === chatId ? { categoryRefineSuggestion: null } : {}) });
    await this.reload();
  };

  private async storePlan(plan: PlannedChat[], onlyChanged: boolean): Promise<FolderOpResult> {
    const c = this.core;
    const result: FolderOpResult = { count: 0, errors: [] };
    for (const { chat, from, to } of plan) {
      if (onlyChanged && categoryPathKey(from) === categoryPathKey(to)) continue;
      try {
        await c.deps.store.setChatCategoryPath(chat.id, to.length === 0 ? null : to, { manual: true });
        c.manuallyPlaced.add(chat.id);
        result.count++;
      } catch (err) {
        result.errors.push(`${chat.title || chat.id}: ${errorMessage(err)}`);
      }
    }
    // An empty folder's move or rename still reports success.
    result.count = Math.max(result.count, 1);
    return result;
  }

  /** Moves a folder (and every chat under it) under the target; the root is the empty path. */
  moveFolderToFolder = async (source: readonly string[], target: readonly string[]): Promise<FolderOpResult> => {
    const c = this.core;
    const s = normalizeCategoryPath(source);
    const t = normalizeCategoryPath(target);
    const invalid = validateFolderMove(s, t);
    if (invalid) {
      c.reportAlert(c.t("folder.moveFailedTitle"), invalid);
      return { count: 0, errors: [invalid] };
    }
    const tree = buildCategoryTree(c.state.summaries, c.state.emptyCategoryFolders);
    const plan = planFolderMove(tree, s, t);
    if (typeof plan === "string") {
      c.reportAlert(c.t("folder.moveFailedTitle"), plan);
      return { count: 0, errors: [plan] };
    }
    const result = await this.storePlan(plan, true);
    await this.remapSharedContext({ kind: "move", source: s, target: t }, "shared context remap after folder move failed");
    const last = s[s.length - 1]!;
    this.setEmptyFolders(remapEmptyFolders(c.state.emptyCategoryFolders, s, (rest) => [...t, last, ...rest]));
    await this.reloadQuietly("reloadSummaries after folder move");
    return result;
  };

  /** Gives a folder a new name in the path of every chat under it. */
  renameFolder = async (source: readonly string[], newName: string): Promise<FolderOpResult> => {
    const c = this.core;
    const s = normalizeCategoryPath(source);
    const tree = buildCategoryTree(c.state.summaries, c.state.emptyCategoryFolders);
    const invalid = validateFolderRename(tree, s, newName);
    const plan = invalid ?? planFolderRename(tree, s, newName);
    if (typeof plan === "string") {
      c.reportAlert(c.t("folder.renameFailedTitle"), plan);
      return { count: 0, errors: [plan] };
    }
    const result = await this.storePlan(plan, false);
    await this.remapSharedContext({ kind: "rename", source: s, newName }, "shared context remap after folder rename failed");
    const renamed = [...s.slice(0, -1), normalizeCategoryPath([newName])[0]!];
    this.setEmptyFolders(remapEmptyFolders(c.state.emptyCategoryFolders, s, (rest) => [...renamed, ...rest]));
    await this.reloadQuietly("reloadSummaries after folder rename");
    return result;
  };

  /** The folder's shared-context packs follow it; a failure is logged and the folder operation stands. */
  private async remapSharedContext(change: FolderChange, warning: string): Promise<void> {
    const remap = this.core.ext.remapSharedContext;
    if (!remap) return;
    try {
      await remap(change);
    } catch (err) {
      this.core.log("warn", warning, errorMessage(err));
    }
  }

  private async reloadQuietly(label: string): Promise<void> {
    await this.core.reloadSummariesQuietly(label);
    this.pruneEmptyFolders();
  }

  /** Finds or creates the folder's scheduled-tasks chat and opens it; null when there is none. */
  ensureScheduleHubChat = async (path: readonly string[], title: string, select: (id: string) => void): Promise<string | null> => {
    const c = this.core;
    const p = normalizeCategoryPath(path);
    if (p.length === 0) return null;
    const name = title.trim() || "Scheduled tasks";
    const key = categoryPathKey(p);
    const hub = c.state.summaries.find((s) => s.scheduleHub && categoryPathKey(s.categoryPath) === key);
    if (hub) {
      select(hub.id);
      return hub.id;
    }
    try {
      const created = await c.deps.store.createChat(c.deps.newId());
      await c.deps.store.setChatCategoryPath(created.id, p, { manual: true });
      await c.deps.store.touchChatMeta(created.id, name);
      await c.deps.store.setChatScheduleHub(created.id, true);
      await this.reload();
      select(created.id);
      return created.id;
    } catch (err) {
      c.reportAlert(c.t("schedule.hubCreateFailedTitle"), errorMessage(err));
      c.log("error", "ensureScheduleHubChat", errorMessage(err));
      return null;
    }
  };
}
