// The chat list and drafts: opening, creating, storing, renaming and removing chats, and loading
// the open chat's messages.
import { categoryPathKey, normalizeCategoryPath } from "../store/categoryPath";
import { sortMessages, type ChatMessage } from "../store/chatStore";
import { errorReplyText } from "../store/replyText";
import { readResearchPromptId, writeResearchPromptId } from "../../search";
import { nextTask } from "../../timing/tasks";
import { errorMessage, type EngineCore } from "./engineCore";
import type { SearchChoice } from "./searchChoice";

/** A long chat's newest messages, shown before the rest is read: a few screens of them. */
const FIRST_PIECE = 60;
/** The earlier messages are read this many at a time, a task each. */
const PIECE = 1000;

export class ChatList {
  constructor(
    private readonly core: EngineCore,
    private readonly search: SearchChoice,
  ) {}

  isDraft(id: string | null | undefined): boolean {
    return !!id && this.core.drafts.has(id);
  }

  /** Opens a new draft (nothing is written until its first message); answers its id. */
  createChat = (): string => {
    const c = this.core;
    const active = c.state.activeId;
    if (active && c.drafts.has(active)) {
      if (c.transcript.activeMessages.length === 0) {
        c.composerFocus?.();
        return active;
      }
      c.discardDraft(active);
    }
    const id = c.deps.newId();
    c.drafts.add(id);
    if (c.state.threadSearchExperience === "research") c.draftSearchMode.set(id, "research");
    if (!c.state.threadSearchEnabled) c.draftSearchOff.add(id);
    c.publishDrafts();
    c.set({ activeId: id, researchPromptId: readResearchPromptId(id) });
    c.showMessages([]);
    c.composerFocus?.();
    return id;
  };

  startNewChatInFolder = (path: readonly string[]): void => {
    const p = normalizeCategoryPath(path);
    if (p.length === 0) return;
    this.core.set({ newChatTargetCategoryPath: p });
    this.createChat();
  };

  toggleNewChatTargetCategoryPath = (path: readonly string[]): void => {
    const c = this.core;
    const p = path.length === 0 ? [] : normalizeCategoryPath(path);
    const cur = c.state.newChatTargetCategoryPath;
    c.set({ newChatTargetCategoryPath: cur !== null && categoryPathKey(cur) === categoryPathKey(p) ? null : p });
  };

  selectChat = (id: string): void => {
    const c = this.core;
    const active = c.state.activeId;
    if (active && active !== id && c.drafts.has(active)) c.discardDraft(active);
    c.set({ activeId: id, newChatTargetCategoryPath: null });
    void this.loadActiveChat();
    c.composerFocus?.();
  };

  /** Loads the open chat's messages (after the open chat changed). */
  private async loadActiveChat(): Promise<void> {
    const c = this.core;
    const id = c.state.activeId;
    if (!id) {
      c.showMessages([]);
      return;
    }
    if (c.drafts.has(id) || c.persisting.has(id)) {
      if (c.drafts.has(id)) c.showMessages([]);
      return;
    }
    if (c.running && c.state.streamingChatId === id) {
      await this.showStreamingChat(id);
      return;
    }
    c.showMessages([]);
    const gen = ++c.loadGeneration;
    try {
      const read = await this.readInPieces(id, () => gen === c.loadGeneration && c.state.activeId === id);
      if (read === null) return;
      const messages = await this.repairEmptyReplies(id, read);
      if (gen === c.loadGeneration && c.state.activeId === id) c.showMessages(messages);
      void this.search.load(id);
    } catch (err) {
      c.log("warn", "load chat messages failed", errorMessage(err));
    }
  }

  /**
   * The open chat's messages. A long chat shows its newest messages first and the earlier ones
   * are read in pieces, a task each, so the page paints at once and stays responsive; null when
   * the read was overtaken (another chat opened, or a newer transcript shown meanwhile).
   */
  private async readInPieces(chatId: string, current: () => boolean): Promise<ChatMessage[] | null> {
    const c = this.core;
    const store = c.deps.store;
    if (!store.getMessagePiece) return store.getMessages(chatId);
    const first = await store.getMessagePiece(chatId, { tail: FIRST_PIECE });
    if (first.messages.length >= first.total) return sortMessages(first.messages);
    if (!current()) return null;
    c.showMessages(sortMessages(first.messages), true);
    const shown = c.transcriptSerial;
    let loaded = first.messages;
    let start = first.total - first.messages.length;
    while (start > 0) {
      await nextTask();
      if (!current() || c.transcriptSerial !== shown) return null;
      const from = Math.max(0, start - PIECE);
      let piece: ChatMessage[];
      try {
        piece = (await store.getMessagePiece(chatId, { version: first.version, start: from, end: start })).messages;
      } catch {
        // Changed on disk meanwhile: read whole.
        return store.getMessages(chatId);
      }
      if (piece.length !== start - from) return store.getMessages(chatId);
      loaded = piece.concat(loaded);
      start = from;
    }
    if (!current() || c.transcriptSerial !== shown) return null;
    return sortMessages(loaded);
  }

  /**
   * The chat's messages with replies left empty by an interrupted run rewritten as the
   * interrupted-reply error (read again only when one was).
   */
  private async repairEmptyReplies(chatId: string, messages: ChatMessage[]): Promise<ChatMessage[]> {
    const c = this.core;
    const text = errorReplyText(c.t("chat.error.interruptedReply"));
    let repaired = false;
    for (const m of messages) {
      if (m.role === "assistant" && m.content.trim() === "") {
        await c.deps.store.updateMessageContent(chatId, m.id, text);
        repaired = true;
      }
    }
    return repaired ? c.deps.store.getMessages(chatId) : messages;
  }

  private async showStreamingChat(id: string): Promise<void> {
    const c = this.core;
    const snap = c.snapshot;
    if (snap && snap.chatId === id && snap.messages.length > 0) {
      c.showMessages(snap.messages);
      return;
    }
    const messages = await c.deps.store.getMessages(id);
    const placeholder = c.state.streamingAssistantMessageId;
    const merged = messages.map((m) => (m.id === placeholder && c.streamedText ? { ...m, content: c.streamedText } : m));
    c.snapshot = { chatId: id, messages: merged };
    if (c.state.activeId === id) c.showMessages(merged);
  }

  async getChatMessages(id: string): Promise<ChatMessage[]> {
    const c = this.core;
    if (c.drafts.has(id)) return c.state.activeId === id ? c.transcript.activeMessages : [];
    return c.deps.store.getMessages(id);
  }

  async reloadActiveTranscript(): Promise<void> {
    const c = this.core;
    const id = c.state.activeId;
    if (!id) {
      c.showMessages([]);
      return;
    }
    const messages = await c.deps.store.getMessages(id);
    if (c.state.activeId === id) c.showMessages(messages);
  }

  /** Stores a draft as a chat (its first send); answers the stored id, or null after alerting. */
  /** Stores a draft as a chat; answers the stored id, or null after reporting the failure (to `onFailure` when given). */
  async persistDraftChat(
    draftId: string,
    targetPath: string[] | null = this.core.state.newChatTargetCategoryPath,
    options: { onFailure?: (err: unknown) => void } = {},
  ): Promise<string | null> {
    const c = this.core;
    const id = draftId.trim();
    if (!id) return null;
    if (!c.drafts.has(id)) return id;
    c.drafts.delete(id);
    c.persisting.add(id);
    c.publishDrafts();
    let storedId: string | null = null;
    try {
      const summary = await c.deps.store.createChat(id);
      storedId = summary.id;
      c.persisting.add(storedId);
      if (targetPath !== null) {
        await c.deps.store.setChatCategoryPath(storedId, targetPath.length === 0 ? null : targetPath, { manual: true });
        c.manuallyPlaced.add(storedId);
      }
      const mode = c.draftSearchMode.get(id);
      if (mode) await c.deps.store.setChatSearchExperience(storedId, mode);
      if (c.draftSearchOff.has(id)) await c.deps.store.setChatSearchEnabled(storedId, false);
      c.draftSearchMode.delete(id);
      c.draftSearchOff.delete(id);
      if (storedId !== id) writeResearchPromptId(storedId, readResearchPromptId(id));
      if (storedId !== id && c.state.activeId === id) c.set({ activeId: storedId });
      c.set({ summaries: [summary, ...c.state.summaries.filter((s) => s.id !== summary.id)] });
      await c.reloadSummariesQuietly("reloadSummaries after persistDraftChat");
      return storedId;
    } catch (err) {
      c.drafts.add(id);
      c.publishDrafts();
      c.log("error", "persistDraftChat failed", errorMessage(err));
      if (options.onFailure) options.onFailure(err);
      else c.reportAlert(c.t("alert.newChatNotSavedTitle"), `${c.t("alert.newChatNotSavedBody")}\n\n${errorMessage(err)}`);
      return null;
    } finally {
      c.persisting.delete(id);
      if (storedId) c.persisting.delete(storedId);
    }
  }

  removeChat = async (id: string): Promise<boolean> => {
    const c = this.core;
    if (c.drafts.has(id)) {
      c.discardDraft(id);
      if (c.state.activeId === id) {
        c.set({ activeId: null });
        c.showMessages([]);
      }
      return true;
    }
    try {
      await c.deps.store.deleteChat(id);
    } catch (err) {
      c.reportAlert(c.t("alert.couldNotDeleteChatTitle"), errorMessage(err));
      c.log("error", "deleteChat failed", errorMessage(err));
      return false;
    }
    c.persisting.delete(id);
    c.manuallyPlaced.delete(id);
    await c.reloadSummariesQuietly("reloadSummaries after deleteChat");
    if (c.state.activeId === id) {
      c.set({ activeId: null });
      c.showMessages([]);
    }
    return true;
  };

  removeChats = async (ids: readonly string[]): Promise<{ deleted: number; failed: number }> => {
    const c = this.core;
    const unique = [...new Set(ids.map((i) => i.trim()).filter((i) => i !== ""))];
    if (unique.length === 0) return { deleted: 0, failed: 0 };
    let deleted = 0;
    let failed = 0;
    let lastError = "";
    for (const id of unique) {
      if (c.drafts.has(id)) {
        c.discardDraft(id);
        deleted++;
        continue;
      }
      try {
        await c.deps.store.deleteChat(id);
        c.persisting.delete(id);
        c.manuallyPlaced.delete(id);
        deleted++;
      } catch (err) {
        failed++;
        lastError = errorMessage(err);
        c.log("error", "deleteChat failed (batch)", `${id}: ${lastError}`);
      }
    }
    if (deleted > 0) {
      await c.reloadSummariesQuietly("reloadSummaries after removeChats");
      if (c.state.activeId && unique.includes(c.state.activeId)) {
        c.set({ activeId: null });
        c.showMessages([]);
      }
    }
    if (failed > 0) {
      c.reportAlert(
        c.t("alert.couldNotDeleteChatTitle"),
        failed === unique.length ? lastError : c.t("folder.deletePartialFailure", { failed, total: unique.length }),
      );
    }
    return { deleted, failed };
  };

  renameChat = async (id: string, title: string): Promise<boolean> => {
    const c = this.core;
    const t = title.trim();
    if (!t) {
      c.reportAlert(c.t("alert.invalidTitleTitle"), c.t("alert.invalidTitleBody"));
      return false;
    }
    if (t.length > 72) {
      c.reportAlert(c.t("alert.titleTooLongTitle"), c.t("alert.titleTooLongBody", { max: 72 }));
      return false;
    }
    try {
      await c.deps.store.touchChatMeta(id, t);
    } catch (err) {
      c.reportAlert(c.t("alert.couldNotRenameTitle"), errorMessage(err));
      c.log("error", "renameChat failed", errorMessage(err));
      return false;
    }
    await c.reloadSummariesQuietly("reloadSummaries after renameChat");
    return true;
  };
}
