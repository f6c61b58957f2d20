// The chat page's state and operations, without React: the stored chats and drafts, the open
// chat's messages, and the send pipeline that takes a typed message to a stored, streamed reply.
// The chat provider holds one engine and publishes its state to the screens.
import { currentLocale, translate, type Locale, type TranslateValues } from "../../i18n/translate";
import { continuePrompt, streamTimeoutErrorText, streamTimeoutHintText, timeoutNotice, hasTimeoutNotice } from "../../i18n/replyNotices";
import { SUPPORTED_LOCALES } from "../../i18n/translate";
import { parseAssistantMeta, parseUserMeta, writeAssistantMeta, writeUserMeta, type AttachmentMeta } from "../messageMeta";
import { buildModelHistory, canContinue, isMeaningfulText, markTruncated } from "../replyCompleteness";
import { errorReplyText, isErrorReply } from "../replyText";
import {
  compareMessages,
  ensureDesktopChatRoot,
  getDesktopChatRoot,
  pickDesktopChatRoot,
  setDesktopChatRoot,
  sortMessages, type ChatMessage, type ChatStore, type ChatSummary, type SearchExperience } from "../store/chatStore";
import { categoryPathKey, normalizeCategoryPath } from "../store/categoryPath";
import { StreamIdleWatchdog, isChatStreamTimeoutError } from "../../transport/guards/idleWatchdog";
import { isGuardBlockedError } from "../../transport/guardBlockedError";
import { describeNetworkFailure } from "../../account/identity/authFetch";
import { type LocalChatOptions, type LocalChatResult, type TaskModelOptions } from "../../transport/local/chatStream";
import type { RouteDecision } from "../route/routeChoice";
import { indexOfMessage, reserveInsertionSlot } from "./insertionSlot";
import { ReplyWriter } from "./replyWriter";
import { StatusLine, realTimers, type StatusTimers } from "./statusLine";
import { cleanModelTitle, hasDefaultTitle, titleFromMessages, titleRequestMessages, titleTranscript, wantsTitle, TITLE_TIMEOUT_MS } from "./titles";
import { fallbackFollowUps, followUpRequestMessages, isTrivialUserText, parseFollowUpAnswer, FOLLOW_UP_TIMEOUT_MS } from "./followUps";
import type {
  AlertRecord,
  PendingAttachment,
  QueuedUserMessage,
  SeamStop,
  SendContext,
  SendExtensions,
  SendJob,
  SendOptions,
  SkillRecord,
} from "./types";

export type StorageGate = "loading" | "needs_folder" | "ready" | "n/a";

export interface ChatState {
  isDesktop: boolean;
  desktopStorageGate: StorageGate;
  desktopChatDataPath: string | null;
  summaries: ChatSummary[];
  activeId: string | null;
  newChatTargetCategoryPath: string[] | null;
  draftIds: string[];
  isSending: boolean;
  streamingChatId: string | null;
  streamingAssistantMessageId: string | null;
  sendStatus: string | null;
  queuedUserMessages: QueuedUserMessage[];
  queuedUserMessageCount: number;
  pendingAttachments: PendingAttachment[];
  pendingSkill: SkillRecord | null;
  localInferenceUnavailableAlert: boolean;
  /** The last send failure shown above the composer (request failed, timed out, cancelled). */
  sendAlert: AlertRecord | null;
  searchFailureAlert: AlertRecord | null;
  urlFetchFailureAlert: AlertRecord | null;
  agentTeamsFailureAlert: AlertRecord | null;
  threadSearchEnabled: boolean;
  threadSearchExperience: SearchExperience;
}

export interface TranscriptState {
  activeMessages: ChatMessage[];
}

/** What the engine needs of the route and model state. */
export interface RoutePort {
  resolveInferenceTransportForOperation(): RouteDecision;
  chatModel(): string | null;
  chatModels(): string[];
  chatApiError(): string | null;
  confidentialModeEnabled(): boolean;
  modelProviderFor(model: string): string;
  effectiveTaskModel(): string;
  localEndpointId(): string | null;
}

export interface EngineDeps {
  store: ChatStore;
  route: RoutePort;
  isDesktop: boolean;
  streamLocalChat: (opts: LocalChatOptions) => Promise<LocalChatResult>;
  completeTaskModel: (opts: TaskModelOptions) => Promise<string>;
  idleTimeoutMs: () => number;
  dataFolder?: {
    pick(): Promise<string | null>;
    set(path: string, options?: { migrateFrom?: string | null }): Promise<void>;
    get(): Promise<string | null>;
    ensure(): Promise<string>;
  };
  now?: () => number;
  timers?: StatusTimers;
  requestFrame?: (cb: () => void) => unknown;
  cancelFrame?: (handle: unknown) => void;
  log?: (level: "info" | "warn" | "error", message: string, detail?: string) => void;
  /** The window's blocking alert box. */
  showAlert?: (text: string) => void;
  confirm?: (title: string, message: string) => boolean;
  locale?: () => Locale;
  isSignedIn?: () => boolean;
  newId?: () => string;
  extensions?: SendExtensions;
}

const ALERT_BODY_MAX = 480;

/** Whitespace runs made one space, trimmed, and cut to n characters with "…". */
export function shortenText(text: string, n: number): string {
  const t = text.replace(/\s+/g, " ").trim();
  return t.length > n ? `${t.slice(0, n - 1)}…` : t;
}

function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return String(err);
}

function errorName(err: unknown): string {
  return err instanceof Error ? err.name : "Error";
}

function isAbortError(err: unknown, signal?: AbortSignal): boolean {
  if (signal?.aborted && !isChatStreamTimeoutError(err)) return true;
  if (err instanceof DOMException && err.name === "AbortError") return true;
  return err instanceof Error && err.name === "AbortError";
}

const CONTINUE_PHRASES = [/continue your previous reply/i, /do not repeat any text you already wrote/i];

/** Whether the text asks a model to continue its previous reply (in any interface language). */
export function isContinuePrompt(text: string): boolean {
  const t = text.trim();
  if (SUPPORTED_LOCALES.some((l) => continuePrompt(l) === t)) return true;
  if (CONTINUE_PHRASES.some((re) => re.test(t))) return true;
  const zh = continuePrompt("zh-CN");
  return zh !== "" && t.includes(zh.slice(0, Math.min(zh.length, 12)));
}

function randomUuid(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `q-${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
}

/** The block an attached skill adds to the message. */
export function skillBlock(skill: SkillRecord): string {
  const steps = skill.steps.map((s, i) => `${i + 1}. ${s}`).join("\n");
  const last =
    skill.draft || !skill.id
      ? "_Local draft skill (not published to Tamberlo yet)_"
      : `_Skill id: ${skill.id} · version: ${skill.semver ?? ""}_`;
  return `# Skill: ${skill.title}\n\n${skill.description}\n\n## Steps\n${steps}\n\n${last}`;
}

/** Attachments of a stored user message, as the composer would stage them. */
export function attachmentsFromUserMessage(content: string, chatId: string): PendingAttachment[] {
  return (parseUserMeta(content).meta.attachments ?? []).map((a) => ({
    fileId: a.fileId,
    fileName: a.fileName,
    scope: "chat" as const,
    chatId,
    manifest: { fileId: a.fileId, fileName: a.fileName, textQuality: a.textQuality, modality: a.modality },
  }));
}

interface JobOutcome {
  /** End the run after this job. */
  end: boolean;
  /** When ending: keep the queue for the next send. */
  keepQueue?: boolean;
  /** The run answers false (the message was stashed, or put back on the composer). */
  notSent?: boolean;
  chatId?: string | null;
  placeholderId?: string | null;
}

class JobEnd extends Error {
  constructor(readonly outcome: JobOutcome) {
    super("job ended");
  }
}

type Listener = () => void;

export class ChatEngine {
  private state: ChatState;
  private transcript: TranscriptState = { activeMessages: [] };
  private listeners = new Set<Listener>();
  private transcriptListeners = new Set<Listener>();

  private readonly deps: Required<Omit<EngineDeps, "extensions" | "timers">> & { timers: StatusTimers };
  private readonly ext: SendExtensions;

  // chat list and drafts
  private drafts = new Set<string>();
  private persisting = new Set<string>();
  readonly manuallyPlaced = new Set<string>();
  private draftSearchMode = new Map<string, SearchExperience>();
  private draftSearchOff = new Set<string>();
  private loadGeneration = 0;
  private disposed = false;

  // send run
  private running = false;
  private queue: SendJob[] = [];
  private abortController: AbortController | null = null;
  private writer: ReplyWriter | null = null;
  private streamedText = "";
  private snapshot: { chatId: string; messages: ChatMessage[] } | null = null;
  private frame: unknown = null;
  private pendingView: { chatId: string; messageId: string; text: string } | null = null;
  private statusLine: StatusLine | null = null;
  private localUnavailableStash: { text: string; options: SendOptions; resumeWithConfidential?: boolean } | null = null;
  /** The current job was stopped by the user (who may queue new messages while it ends). */
  private stoppedByUser = false;

  // composer and transcript hooks
  private composerFocus: (() => void) | null = null;
  private composerPrefill: ((text: string) => void) | null = null;
  private composerClear: (() => void) | null = null;
  private transcriptPin: (() => void) | null = null;
  private pendingPrefill: string | null = null;

  constructor(deps: EngineDeps) {
    const noop = () => {};
    this.deps = {
      now: () => Date.now(),
      requestFrame: (cb) =>
        typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => cb()) : setTimeout(cb, 16),
      cancelFrame: (h) => {
        if (typeof cancelAnimationFrame === "function") cancelAnimationFrame(h as number);
        clearTimeout(h as ReturnType<typeof setTimeout>);
      },
      log: noop,
      showAlert: (text) => {
        if (typeof window !== "undefined" && typeof window.alert === "function") window.alert(text);
      },
      confirm: (title, message) =>
        typeof window !== "undefined" && typeof window.confirm === "function" ? window.confirm(`${title}\n\n${message}`) : false,
      locale: currentLocale,
      isSignedIn: () => false,
      newId: randomUuid,
      dataFolder: { pick: pickDesktopChatRoot, set: setDesktopChatRoot, get: getDesktopChatRoot, ensure: ensureDesktopChatRoot },
      ...deps,
      timers: deps.timers ?? realTimers,
    };
    this.ext = deps.extensions ?? {};
    this.state = {
      isDesktop: deps.isDesktop,
      desktopStorageGate: deps.isDesktop ? "loading" : "n/a",
      desktopChatDataPath: null,
      summaries: [],
      activeId: null,
      newChatTargetCategoryPath: null,
      draftIds: [],
      isSending: false,
      streamingChatId: null,
      streamingAssistantMessageId: null,
      sendStatus: null,
      queuedUserMessages: [],
      queuedUserMessageCount: 0,
      pendingAttachments: [],
      pendingSkill: null,
      localInferenceUnavailableAlert: false,
      sendAlert: null,
      searchFailureAlert: null,
      urlFetchFailureAlert: null,
      agentTeamsFailureAlert: null,
      threadSearchEnabled: true,
      threadSearchExperience: "expert",
    };
  }

  // ---- publishing

  getState = (): ChatState => this.state;
  getTranscript = (): TranscriptState => this.transcript;

  subscribe = (fn: Listener): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  subscribeTranscript = (fn: Listener): (() => void) => {
    this.transcriptListeners.add(fn);
    return () => this.transcriptListeners.delete(fn);
  };

  private set(patch: Partial<ChatState>): void {
    if (this.disposed) return;
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l();
  }

  private showMessages(messages: ChatMessage[]): void {
    if (this.disposed) return;
    this.transcript = { activeMessages: messages };
    for (const l of this.transcriptListeners) l();
  }

  private t(key: string, values?: TranslateValues): string {
    return translate(this.deps.locale(), key, values);
  }

  private log(level: "info" | "warn" | "error", message: string, detail?: string): void {
    try {
      this.deps.log(level, message, detail);
    } catch {
      /* logging never fails its caller */
    }
  }

  /** Logs an error entry and shows the blocking alert with the title, an empty line and the text. */
  reportAlert(title: string, text?: string): void {
    this.log("error", title, text);
    this.deps.showAlert(text ? `${title}\n\n${text}` : title);
  }

  dispose(): void {
    this.disposed = true;
    this.abortController?.abort();
    if (this.frame !== null) this.deps.cancelFrame(this.frame);
    this.statusLine?.close();
  }

  // ---- storage gate and chat list

  /** Waits for a data folder: the configured one, else the default one. */
  async startStorageGate(): Promise<void> {
    if (!this.deps.isDesktop) return;
    this.set({ desktopStorageGate: "loading" });
    try {
      let path = await this.deps.dataFolder.get();
      if (path === null) path = await this.deps.dataFolder.ensure();
      if (this.disposed) return;
      this.set({ desktopChatDataPath: path, desktopStorageGate: "ready" });
      await this.refreshSessions().catch(() => {});
    } catch (err) {
      this.log("warn", "chat storage gate", errorMessage(err));
      this.set({ desktopStorageGate: "needs_folder" });
    }
  }

  /** Lets the user pick a data folder and activates it; failures reach the caller. */
  async chooseDesktopChatFolder(): Promise<boolean> {
    if (!this.deps.isDesktop) return false;
    const current = this.state.desktopChatDataPath;
    const wasReady = current !== null && this.state.desktopStorageGate === "ready";
    const chosen = await this.deps.dataFolder.pick();
    if (chosen === null) return false;
    let migrateFrom: string | null = null;
    if (wasReady && chosen !== current) {
      if (this.deps.confirm(this.t("common.appName"), this.t("settings.foldersMigrateConfirm"))) migrateFrom = current;
    }
    await this.activateChatFolder(chosen, { migrateFrom, closeOpenChat: wasReady });
    return true;
  }

  /** Activates a folder path (the folder dialog's answer, or a path given by the folder settings). */
  async activateChatFolder(path: string, options: { migrateFrom?: string | null; closeOpenChat?: boolean } = {}): Promise<void> {
    await this.deps.dataFolder.set(path, { migrateFrom: options.migrateFrom ?? null });
    this.set({ desktopChatDataPath: path, desktopStorageGate: "ready" });
    if (options.closeOpenChat) {
      this.set({ activeId: null });
      this.showMessages([]);
    }
    this.set({ summaries: await this.deps.store.listSummaries() });
    this.guardActive();
  }

  async refreshSessions(): Promise<void> {
    await this.deps.store.pruneExpired();
    await this.reloadSummaries();
  }

  async reloadSummaries(): Promise<void> {
    const list = await this.deps.store.listSummaries();
    this.set({ summaries: list });
    this.guardActive();
  }

  private reloadSummariesQuietly(label: string): Promise<void> {
    return this.reloadSummaries().catch((err: unknown) => this.log("warn", label, `${errorName(err)}: ${errorMessage(err)}`));
  }

  /** Clears an open chat that is neither a draft, nor being stored, nor listed. */
  private guardActive(): void {
    const id = this.state.activeId;
    if (!id || this.drafts.has(id) || this.persisting.has(id)) return;
    if (this.state.summaries.some((s) => s.id.toLowerCase() === id.toLowerCase())) return;
    this.set({ activeId: null });
    this.showMessages([]);
  }

  isDraft(id: string | null | undefined): boolean {
    return !!id && this.drafts.has(id);
  }

  private publishDrafts(): void {
    this.set({ draftIds: [...this.drafts] });
  }

  private discardDraft(id: string): void {
    this.drafts.delete(id);
    this.draftSearchMode.delete(id);
    this.draftSearchOff.delete(id);
    this.publishDrafts();
  }

  /** Opens a new draft (nothing is written until its first message); answers its id. */
  createChat = (): string => {
    const active = this.state.activeId;
    if (active && this.drafts.has(active)) {
      if (this.transcript.activeMessages.length === 0) {
        this.composerFocus?.();
        return active;
      }
      this.discardDraft(active);
    }
    const id = this.deps.newId();
    this.drafts.add(id);
    if (this.state.threadSearchExperience === "research") this.draftSearchMode.set(id, "research");
    if (!this.state.threadSearchEnabled) this.draftSearchOff.add(id);
    this.publishDrafts();
    this.set({ activeId: id });
    this.showMessages([]);
    this.composerFocus?.();
    return id;
  };

  startNewChatInFolder = (path: readonly string[]): void => {
    const p = normalizeCategoryPath(path);
    if (p.length === 0) return;
    this.set({ newChatTargetCategoryPath: p });
    this.createChat();
  };

  toggleNewChatTargetCategoryPath = (path: readonly string[]): void => {
    const p = path.length === 0 ? [] : normalizeCategoryPath(path);
    const cur = this.state.newChatTargetCategoryPath;
    this.set({ newChatTargetCategoryPath: cur !== null && categoryPathKey(cur) === categoryPathKey(p) ? null : p });
  };

  selectChat = (id: string): void => {
    const active = this.state.activeId;
    if (active && active !== id && this.drafts.has(active)) this.discardDraft(active);
    this.set({ activeId: id, newChatTargetCategoryPath: null });
    void this.loadActiveChat();
    this.composerFocus?.();
  };

  /** Loads the open chat's messages (after the open chat changed). */
  private async loadActiveChat(): Promise<void> {
    const id = this.state.activeId;
    if (!id) {
      this.showMessages([]);
      return;
    }
    if (this.drafts.has(id) || this.persisting.has(id)) {
      if (this.drafts.has(id)) this.showMessages([]);
      return;
    }
    if (this.running && this.state.streamingChatId === id) {
      await this.showStreamingChat(id);
      return;
    }
    this.showMessages([]);
    const gen = ++this.loadGeneration;
    try {
      await this.repairEmptyReplies(id);
      const messages = await this.deps.store.getMessages(id);
      if (gen === this.loadGeneration && this.state.activeId === id) this.showMessages(messages);
      void this.loadChatSearchChoice(id);
    } catch (err) {
      this.log("warn", "load chat messages failed", errorMessage(err));
    }
  }

  /** Rewrites replies left empty by an interrupted run as the interrupted-reply error. */
  private async repairEmptyReplies(chatId: string): Promise<void> {
    const messages = await this.deps.store.getMessages(chatId);
    const text = errorReplyText(this.t("chat.error.interruptedReply"));
    for (const m of messages) {
      if (m.role === "assistant" && m.content.trim() === "") {
        await this.deps.store.updateMessageContent(chatId, m.id, text);
      }
    }
  }

  private async showStreamingChat(id: string): Promise<void> {
    const snap = this.snapshot;
    if (snap && snap.chatId === id && snap.messages.length > 0) {
      this.showMessages(snap.messages);
      return;
    }
    const messages = await this.deps.store.getMessages(id);
    const placeholder = this.state.streamingAssistantMessageId;
    const merged = messages.map((m) => (m.id === placeholder && this.streamedText ? { ...m, content: this.streamedText } : m));
    this.snapshot = { chatId: id, messages: merged };
    if (this.state.activeId === id) this.showMessages(merged);
  }

  private async loadChatSearchChoice(id: string): Promise<void> {
    try {
      const [enabled, experience] = await Promise.all([
        this.deps.store.getChatSearchEnabled(id),
        this.deps.store.getChatSearchExperience(id),
      ]);
      if (this.state.activeId !== id) return;
      let shown: SearchExperience = experience ?? "expert";
      if (shown === "research" && !this.researchSearchAllowed()) {
        shown = "expert";
        this.reportAlert(this.t("search.researchDowngradedTitle"), this.researchUnavailableBody());
        await this.deps.store.setChatSearchExperience(id, "expert");
      }
      if (this.state.activeId === id) this.set({ threadSearchEnabled: enabled, threadSearchExperience: shown });
    } catch {
      /* the shown choice stays */
    }
  }

  async getChatMessages(id: string): Promise<ChatMessage[]> {
    if (this.drafts.has(id)) return this.state.activeId === id ? this.transcript.activeMessages : [];
    return this.deps.store.getMessages(id);
  }

  async reloadActiveTranscript(): Promise<void> {
    const id = this.state.activeId;
    if (!id) {
      this.showMessages([]);
      return;
    }
    const messages = await this.deps.store.getMessages(id);
    if (this.state.activeId === id) this.showMessages(messages);
  }

  /** Stores a draft as a chat (its first send); answers the stored id, or null after alerting. */
  async persistDraftChat(draftId: string, targetPath: string[] | null = this.state.newChatTargetCategoryPath): Promise<string | null> {
    const id = draftId.trim();
    if (!id) return null;
    if (!this.drafts.has(id)) return id;
    this.drafts.delete(id);
    this.persisting.add(id);
    this.publishDrafts();
    let storedId: string | null = null;
    try {
      const summary = await this.deps.store.createChat(id);
      storedId = summary.id;
      this.persisting.add(storedId);
      if (targetPath !== null) {
        await this.deps.store.setChatCategoryPath(storedId, targetPath.length === 0 ? null : targetPath, { manual: true });
        this.manuallyPlaced.add(storedId);
      }
      const mode = this.draftSearchMode.get(id);
      if (mode) await this.deps.store.setChatSearchExperience(storedId, mode);
      if (this.draftSearchOff.has(id)) await this.deps.store.setChatSearchEnabled(storedId, false);
      this.draftSearchMode.delete(id);
      this.draftSearchOff.delete(id);
      if (storedId !== id && this.state.activeId === id) this.set({ activeId: storedId });
      this.set({ summaries: [summary, ...this.state.summaries.filter((s) => s.id !== summary.id)] });
      await this.reloadSummariesQuietly("reloadSummaries after persistDraftChat");
      return storedId;
    } catch (err) {
      this.drafts.add(id);
      this.publishDrafts();
      this.log("error", "persistDraftChat failed", errorMessage(err));
      this.reportAlert(this.t("alert.newChatNotSavedTitle"), `${this.t("alert.newChatNotSavedBody")}\n\n${errorMessage(err)}`);
      return null;
    } finally {
      this.persisting.delete(id);
      if (storedId) this.persisting.delete(storedId);
    }
  }

  removeChat = async (id: string): Promise<boolean> => {
    if (this.drafts.has(id)) {
      this.discardDraft(id);
      if (this.state.activeId === id) {
        this.set({ activeId: null });
        this.showMessages([]);
      }
      return true;
    }
    try {
      await this.deps.store.deleteChat(id);
    } catch (err) {
      this.reportAlert(this.t("alert.couldNotDeleteChatTitle"), errorMessage(err));
      this.log("error", "deleteChat failed", errorMessage(err));
      return false;
    }
    this.persisting.delete(id);
    this.manuallyPlaced.delete(id);
    await this.reloadSummariesQuietly("reloadSummaries after deleteChat");
    if (this.state.activeId === id) {
      this.set({ activeId: null });
      this.showMessages([]);
    }
    return true;
  };

  removeChats = async (ids: readonly string[]): Promise<{ deleted: number; failed: number }> => {
    const unique = [...new Set(ids.map((i) => i.trim()).filter((i) => i !== ""))];
    if (unique.length === 0) return { deleted: 0, failed: 0 };
    let deleted = 0;
    let failed = 0;
    let lastError = "";
    for (const id of unique) {
      if (this.drafts.has(id)) {
        this.discardDraft(id);
        deleted++;
        continue;
      }
      try {
        await this.deps.store.deleteChat(id);
        this.persisting.delete(id);
        this.manuallyPlaced.delete(id);
        deleted++;
      } catch (err) {
        failed++;
        lastError = errorMessage(err);
        this.log("error", "deleteChat failed (batch)", `${id}: ${lastError}`);
      }
    }
    if (deleted > 0) {
      await this.reloadSummariesQuietly("reloadSummaries after removeChats");
      if (this.state.activeId && unique.includes(this.state.activeId)) {
        this.set({ activeId: null });
        this.showMessages([]);
      }
    }
    if (failed > 0) {
      this.reportAlert(
        this.t("alert.couldNotDeleteChatTitle"),
        failed === unique.length ? lastError : this.t("folder.deletePartialFailure", { failed, total: unique.length }),
      );
    }
    return { deleted, failed };
  };

  renameChat = async (id: string, title: string): Promise<boolean> => {
    const t = title.trim();
    if (!t) {
      this.reportAlert(this.t("alert.invalidTitleTitle"), this.t("alert.invalidTitleBody"));
      return false;
    }
    if (t.length > 72) {
      this.reportAlert(this.t("alert.titleTooLongTitle"), this.t("alert.titleTooLongBody", { max: 72 }));
      return false;
    }
    try {
      await this.deps.store.touchChatMeta(id, t);
    } catch (err) {
      this.reportAlert(this.t("alert.couldNotRenameTitle"), errorMessage(err));
      this.log("error", "renameChat failed", errorMessage(err));
      return false;
    }
    await this.reloadSummariesQuietly("reloadSummaries after renameChat");
    return true;
  };

  // ---- per-chat search choice

  setThreadSearchEnabled = async (on: boolean): Promise<void> => {
    const id = this.state.activeId;
    if (id && !this.drafts.has(id)) await this.deps.store.setChatSearchEnabled(id, on);
    else if (id) {
      if (on) this.draftSearchOff.delete(id);
      else this.draftSearchOff.add(id);
    }
    this.set({ threadSearchEnabled: on });
  };

  /** Research depth is offered only where the search feature allows it (never on the local route). */
  researchSearchAllowed(): boolean {
    const route = this.deps.route.resolveInferenceTransportForOperation();
    if (route.intent === "local") return false;
    return this.ext.researchSearchAllowed?.() ?? false;
  }

  private researchUnavailableBody(): string {
    return this.deps.route.resolveInferenceTransportForOperation().intent === "local"
      ? this.t("search.researchUnavailableLocal")
      : this.t("search.expResearchUnavailable");
  }

  setThreadSearchExperience = async (value: SearchExperience): Promise<void> => {
    if (value === "research" && !this.researchSearchAllowed()) {
      this.reportAlert(this.t("search.researchUnavailableTitle"), this.researchUnavailableBody());
      return;
    }
    const id = this.state.activeId;
    if (id && !this.drafts.has(id)) await this.deps.store.setChatSearchExperience(id, value);
    else if (id) {
      if (value === "research") this.draftSearchMode.set(id, "research");
      else this.draftSearchMode.delete(id);
    }
    this.set({ threadSearchExperience: value });
  };

  // ---- composer and transcript hooks

  registerComposerFocusHandler = (fn: (() => void) | null): (() => void) => {
    this.composerFocus = fn;
    return () => {
      if (this.composerFocus === fn) this.composerFocus = null;
    };
  };

  registerComposerPrefillHandler = (fn: ((text: string) => void) | null): (() => void) => {
    this.composerPrefill = fn;
    if (fn && this.pendingPrefill !== null) {
      const text = this.pendingPrefill;
      this.pendingPrefill = null;
      fn(text);
    }
    return () => {
      if (this.composerPrefill === fn) this.composerPrefill = null;
    };
  };

  registerComposerClearHandler = (fn: (() => void) | null): (() => void) => {
    this.composerClear = fn;
    return () => {
      if (this.composerClear === fn) this.composerClear = null;
    };
  };

  registerTranscriptPinHandler = (fn: (() => void) | null): (() => void) => {
    this.transcriptPin = fn;
    return () => {
      if (this.transcriptPin === fn) this.transcriptPin = null;
    };
  };

  pinTranscriptToBottom = (): void => {
    this.transcriptPin?.();
  };

  prefillComposer = (text: string): void => {
    const t = text.trim();
    if (!t) return;
    if (this.composerPrefill) this.composerPrefill(t);
    else this.pendingPrefill = t;
    this.composerFocus?.();
  };

  dismissSendAlert = (): void => this.set({ sendAlert: null });
  dismissSearchFailureAlert = (): void => this.set({ searchFailureAlert: null });
  dismissUrlFetchFailureAlert = (): void => this.set({ urlFetchFailureAlert: null });
  dismissAgentTeamsFailureAlert = (): void => this.set({ agentTeamsFailureAlert: null });
  dismissLocalInferenceUnavailableAlert = (): void => {
    this.localUnavailableStash = null;
    this.set({ localInferenceUnavailableAlert: false });
  };

  /** Keeps the message that found no local server for the confidential route and closes the alert. */
  keepLocalUnavailableStashForConfidential = (): void => {
    if (this.localUnavailableStash) this.localUnavailableStash = { ...this.localUnavailableStash, resumeWithConfidential: true };
    this.set({ localInferenceUnavailableAlert: false });
  };

  /** Local servers answer again, or the local intent was dropped: the alert closes and an unmarked stash goes. */
  localAvailabilityChanged = (): void => {
    if (this.localUnavailableStash && !this.localUnavailableStash.resumeWithConfidential) this.localUnavailableStash = null;
    if (this.state.localInferenceUnavailableAlert) this.set({ localInferenceUnavailableAlert: false });
  };

  /** Sends the message kept when no local server answered, once the route is usable again. */
  resumeInterruptedSendWithLocalInference = async (): Promise<boolean> => {
    const stash = this.localUnavailableStash;
    if (!stash) return false;
    return this.sendUserMessage(stash.text, stash.options);
  };

  // ---- queue

  private publishQueue(): void {
    const list = this.queue.map((j) => ({ id: j.id, text: j.text }));
    this.set({ queuedUserMessages: list, queuedUserMessageCount: list.length });
  }

  updateQueuedUserMessage = (id: string, text: string): void => {
    const t = text.trim();
    const i = this.queue.findIndex((j) => j.id === id);
    if (i < 0) return;
    if (!t) this.queue.splice(i, 1);
    else this.queue[i] = { ...this.queue[i]!, text: t };
    this.publishQueue();
  };

  removeQueuedUserMessage = (id: string): void => {
    this.queue = this.queue.filter((j) => j.id !== id);
    this.publishQueue();
  };

  moveQueuedUserMessage = (id: string, direction: "up" | "down"): void => {
    const i = this.queue.findIndex((j) => j.id === id);
    const k = direction === "up" ? i - 1 : i + 1;
    if (i < 0 || k < 0 || k >= this.queue.length) return;
    const q = [...this.queue];
    [q[i], q[k]] = [q[k]!, q[i]!];
    this.queue = q;
    this.publishQueue();
  };

  // ---- view updates while streaming

  private updateView(chatId: string, messageId: string, text: string, urgent: boolean): void {
    const apply = (u: { chatId: string; messageId: string; text: string }) => {
      const replace = (list: ChatMessage[]) => list.map((m) => (m.id === u.messageId ? { ...m, content: u.text } : m));
      if (this.snapshot && this.snapshot.chatId === u.chatId) this.snapshot = { chatId: u.chatId, messages: replace(this.snapshot.messages) };
      if (this.state.activeId === u.chatId) this.showMessages(replace(this.transcript.activeMessages));
    };
    const update = { chatId, messageId, text };
    if (this.running && !urgent) {
      this.pendingView = update;
      if (this.frame === null) {
        this.frame = this.deps.requestFrame(() => {
          this.frame = null;
          const u = this.pendingView;
          this.pendingView = null;
          if (u) apply(u);
        });
      }
      return;
    }
    this.cancelPendingFrame();
    apply(update);
  }

  private cancelPendingFrame(): void {
    if (this.frame !== null) this.deps.cancelFrame(this.frame);
    this.frame = null;
    this.pendingView = null;
  }

  private setMessages(chatId: string, messages: ChatMessage[]): void {
    if (this.running && this.state.streamingChatId === chatId) this.snapshot = { chatId, messages };
    if (this.state.activeId === chatId) this.showMessages(messages);
  }

  private async reloadMessages(chatId: string): Promise<ChatMessage[]> {
    const messages = await this.deps.store.getMessages(chatId);
    this.setMessages(chatId, messages);
    return messages;
  }

  // ---- send

  sendUserMessage = async (text: string, options: SendOptions = {}): Promise<boolean> => {
    const trimmed = text.trim();
    const hasAttachmentsKey = Object.prototype.hasOwnProperty.call(options, "attachments");
    const attachments = hasAttachmentsKey ? [...(options.attachments ?? [])] : [...this.state.pendingAttachments];
    if (!trimmed && attachments.length === 0) return false;

    const help = this.ext.helpCommand?.(trimmed) ?? null;
    if (help?.mode === "quick") {
      this.ext.openHelpSheet?.(help);
      return true;
    }

    const route = this.deps.route.resolveInferenceTransportForOperation();
    if (!route.ok) {
      this.localUnavailableStash = { text: trimmed, options };
      this.set({ localInferenceUnavailableAlert: true });
      return false;
    }
    this.localUnavailableStash = null;
    if (this.state.localInferenceUnavailableAlert) this.set({ localInferenceUnavailableAlert: false });

    if (help?.mode === "ask") {
      this.ext.openHelpSheet?.(help);
      return true;
    }

    const hasSkillKey = Object.prototype.hasOwnProperty.call(options, "skill");
    const skill = hasSkillKey ? (options.skill ?? null) : this.state.pendingSkill;

    if (this.deps.route.confidentialModeEnabled() && !this.deps.isSignedIn()) {
      this.stashForSignIn({ text: trimmed, skill, attachments });
      return false;
    }

    if (!hasSkillKey && this.state.pendingSkill) this.set({ pendingSkill: null });
    if (!hasAttachmentsKey && this.state.pendingAttachments.length > 0) this.set({ pendingAttachments: [] });
    if (this.ext.attachmentIngestChain) await this.ext.attachmentIngestChain().catch(() => {});
    this.composerClear?.();

    const skipSearch = options.skipSearch === true || isContinuePrompt(trimmed);
    const job = (targetChatId: string | null): SendJob => ({
      id: this.deps.newId(),
      text: trimmed,
      targetChatId,
      newChatTargetCategoryPath: this.state.newChatTargetCategoryPath,
      skipAddUser: options.skipAddUser === true,
      insertAssistantAfterMessageId: options.insertAssistantAfterMessageId ?? null,
      pendingSkill: skill,
      pendingAttachments: attachments,
      assistantContinuedFrom: options.assistantContinuedFrom ?? null,
      agentTeams: options.agentTeams ?? null,
      skipSearch,
    });

    if (this.running) {
      const target = options.targetChatId ?? this.state.activeId ?? this.createChat();
      this.queue.push(job(target));
      this.publishQueue();
      return true;
    }
    return this.runQueue(job(options.targetChatId ?? this.state.activeId));
  };

  private stashForSignIn(stash: Parameters<NonNullable<SendExtensions["stashForSignIn"]>>[0]): void {
    if (this.ext.stashForSignIn) {
      this.ext.stashForSignIn(stash);
      return;
    }
    // Without the sign-in stash the message stays on the composer and the user is told why.
    if (stash.text) this.prefillComposer(stash.text);
    this.set({
      sendAlert: { title: this.t("alert.confidentialSignInRequiredTitle"), body: this.t("alert.confidentialSignInRequiredBody") },
    });
  }

  private async runQueue(first: SendJob): Promise<boolean> {
    this.abortController?.abort();
    this.running = true;
    this.streamedText = "";
    this.writer = null;
    this.snapshot = null;
    this.set({ isSending: true, sendAlert: null });
    let answer = true;
    let last: JobOutcome = { end: false };
    try {
      let job: SendJob | undefined = first;
      while (job) {
        this.stoppedByUser = false;
        last = await this.runJob(job);
        if (last.end) {
          if (last.notSent) answer = false;
          // A stop already dropped the queue it found; messages typed after it go out next.
          if (this.stoppedByUser && this.queue.length > 0) {
            job = this.queue.shift();
            this.set({ isSending: true });
            this.publishQueue();
            continue;
          }
          if (!last.keepQueue) this.queue = [];
          break;
        }
        job = this.queue.shift();
        this.publishQueue();
      }
    } finally {
      await this.endRun(last.chatId ?? null, last.placeholderId ?? null);
    }
    return answer;
  }

  private async endRun(chatId: string | null, placeholderId: string | null): Promise<void> {
    this.cancelPendingFrame();
    await this.endOfRunCheck(chatId, placeholderId);
    this.streamedText = "";
    this.snapshot = null;
    this.writer = null;
    this.running = false;
    this.statusLine?.close();
    this.statusLine = null;
    this.abortController = null;
    this.set({ isSending: false, sendStatus: null, streamingChatId: null, streamingAssistantMessageId: null });
    this.publishQueue();
    const open = this.state.activeId;
    if (open && !this.drafts.has(open)) {
      try {
        const messages = await this.deps.store.getMessages(open);
        if (this.state.activeId === open) this.showMessages(messages);
      } catch (err) {
        this.log("warn", "reload after send", errorMessage(err));
      }
    }
  }

  /** Makes sure the run's placeholder is not left empty. */
  private async endOfRunCheck(chatId: string | null, placeholderId: string | null): Promise<void> {
    await this.writer?.settleQuietly();
    if (!chatId || !placeholderId) return;
    try {
      const messages = await this.deps.store.getMessages(chatId);
      const stored = messages.find((m) => m.id === placeholderId);
      if (!stored || stored.content.trim() !== "") return;
      const text = this.streamedText.trim() !== "" ? this.streamedText : errorReplyText(this.t("chat.error.interruptedReply"));
      await this.deps.store.updateMessageContent(chatId, placeholderId, text);
    } catch (err) {
      this.log("warn", "end of run check failed", errorMessage(err));
    }
  }

  /** Stores the reply's final text even when an earlier streamed write failed. */
  private async writeFinal(chatId: string, placeholderId: string, text: string): Promise<void> {
    const w = this.writer ?? new ReplyWriter(this.deps.store, chatId, placeholderId, this.deps.now);
    this.writer = w;
    await w.writeFinalRecovering(text);
    this.updateView(chatId, placeholderId, text, true);
  }

  private statusFor(): StatusLine {
    this.statusLine?.close();
    this.statusLine = new StatusLine((t) => this.set({ sendStatus: t }), this.deps.timers);
    return this.statusLine;
  }

  private async runJob(job: SendJob): Promise<JobOutcome> {
    const status = this.statusFor();
    const controller = new AbortController();
    this.abortController = controller;
    const signal = controller.signal;
    let chatId: string | null = null;
    let placeholderId: string | null = null;

    if (this.deps.route.confidentialModeEnabled() && !this.deps.isSignedIn()) {
      this.stashForSignIn({ text: job.text, skill: job.pendingSkill, attachments: job.pendingAttachments });
      return { end: true, notSent: true };
    }

    try {
      const route = this.deps.route.resolveInferenceTransportForOperation();
      const confidential = route.ok && route.transport === "hosted" && this.deps.route.confidentialModeEnabled() && !!this.ext.confidential?.isActive();

      // Target chat, stored first when it is a draft.
      let target = job.targetChatId ?? this.state.activeId ?? this.createChat();
      if (this.drafts.has(target)) {
        const stored = await this.persistDraftChat(target, job.newChatTargetCategoryPath);
        if (stored === null) return { end: true };
        target = stored;
      }
      chatId = target;
      this.set({ streamingChatId: chatId });

      // The user's message.
      if (!job.skipAddUser) {
        const attachMeta: AttachmentMeta[] = job.pendingAttachments.map((a) => ({
          fileId: a.fileId,
          fileName: a.fileName,
          ...(a.manifest?.textQuality !== undefined ? { textQuality: a.manifest.textQuality } : {}),
          ...(a.manifest?.modality !== undefined ? { modality: a.manifest.modality } : {}),
        }));
        const urls = this.ext.detectUrls?.(job.text) ?? [];
        const content = writeUserMeta(job.text, {
          attachments: attachMeta,
          urlFetches: urls.map((u) => ({ url: u.url, ...(u.displayUrl ? { displayUrl: u.displayUrl } : {}), status: "fetching" })),
        });
        await this.deps.store.addMessage(chatId, { role: "user", content, timestamp: Math.floor(this.deps.now()) });
        if (this.state.activeId === chatId) await this.reloadMessages(chatId);
        this.ext.recordQueryMetrics?.(chatId, job.text);
      }

      // The empty reply it will fill.
      let timestamp = Math.floor(this.deps.now());
      if (job.insertAssistantAfterMessageId) {
        const current = await this.deps.store.getMessages(chatId);
        const slot = await reserveInsertionSlot(this.deps.store, chatId, current, job.insertAssistantAfterMessageId, timestamp, (m, d) =>
          this.log("warn", m, d),
        );
        timestamp = slot.timestamp;
      }
      const placeholder = await this.deps.store.addMessage(chatId, { role: "assistant", content: "", timestamp });
      placeholderId = placeholder.id;
      this.writer = new ReplyWriter(this.deps.store, chatId, placeholderId, this.deps.now);
      this.streamedText = "";
      this.set({ streamingAssistantMessageId: placeholderId });
      const messages = await this.deps.store.getMessages(chatId);
      this.snapshot = { chatId, messages };
      if (this.state.activeId === chatId) this.showMessages(messages);
      void this.reloadSummariesQuietly("reloadSummaries after send shell");
      await new Promise<void>((r) => setTimeout(r, 0));
      if (signal.aborted) throw new DOMException("Aborted", "AbortError");

      const model = this.deps.route.chatModel() ?? this.deps.route.chatModels()[0] ?? "";
      const upTo = messages.slice(0, Math.max(0, messages.findIndex((m) => m.id === placeholderId)) + 1);
      const history = buildModelHistory(upTo);
      const baseUrl = route.ok ? route.baseUrl : "";
      const ctx: SendContext = {
        chatId,
        placeholderId,
        text: job.text,
        job,
        history,
        messages: upTo,
        model,
        baseUrl,
        transport: confidential ? "hosted" : "local",
        signal,
        setStatus: (t) => status.set(t),
        setAlert: (kind, alert) => {
          const cut = alert ? { title: alert.title, body: shortenText(alert.body, ALERT_BODY_MAX) } : null;
          if (kind === "search") this.set({ searchFailureAlert: cut });
          else if (kind === "urlFetch") this.set({ urlFetchFailureAlert: cut });
          else this.set({ agentTeamsFailureAlert: cut });
        },
      };

      // Trust gate of the confidential route.
      if (confidential && this.ext.confidential) {
        const gate = await this.ext.confidential.trustGate(ctx);
        if (!gate.ok) {
          status.clear();
          await this.writeFinal(chatId, placeholderId, errorReplyText(gate.message));
          await this.reloadMessages(chatId);
          return { end: true, notSent: true, chatId, placeholderId };
        }
      }

      // Context: search, shared context, skill, linked pages, attachments.
      const stopWith = async (stop: SeamStop): Promise<JobOutcome> => {
        status.clear();
        if (stop.restoreComposer) {
          await this.dropRound(chatId!, placeholderId!);
          this.prefillComposer(job.text);
          if (job.pendingAttachments.length > 0) this.set({ pendingAttachments: job.pendingAttachments });
          return { end: true, keepQueue: false, notSent: true, chatId, placeholderId: null };
        }
        await this.writeFinal(chatId!, placeholderId!, stop.replyText);
        return { end: true, keepQueue: stop.keepQueue, chatId, placeholderId };
      };

      // Context blocks go before the user's message, in the order they were gathered.
      let contextAt = history.length;
      for (let i = history.length - 1; i >= 0; i--) {
        if (history[i]!.role === "user") {
          contextAt = i;
          break;
        }
      }
      const addContext = (content: string) => {
        history.splice(contextAt, 0, { role: "system", content });
        contextAt++;
      };

      let settleMs = 0;
      let searchHits: Array<{ title: string; url: string }> = [];
      if (!job.skipSearch && this.ext.searchAugmentation) {
        const enabled = await this.deps.store.getChatSearchEnabled(chatId).catch(() => true);
        if (enabled) {
          const outcome = await this.ext.searchAugmentation(ctx);
          if (outcome?.stop) return await stopWith(outcome.stop);
          if (outcome?.injected) addContext(outcome.injected);
          searchHits = outcome?.hits ?? [];
          settleMs = outcome?.settleMs ?? 0;
        }
      }
      if (this.ext.sharedContext) {
        try {
          const shared = await this.ext.sharedContext(ctx);
          if (shared) addContext(shared);
        } catch (err) {
          this.log("warn", "shared context for send failed", errorMessage(err));
        }
      }
      if (job.pendingSkill) addContext(skillBlock(job.pendingSkill));
      if (this.ext.urlFetch) {
        const fetched = await this.ext.urlFetch(ctx);
        if (fetched?.stop) return await stopWith(fetched.stop);
        if (fetched?.context) addContext(fetched.context);
      }
      if (this.ext.attachmentsBlock && job.pendingAttachments.length > 0) {
        const block = await this.ext.attachmentsBlock(ctx);
        if (block?.stop) return await stopWith(block.stop);
        if (block?.block) addContext(block.block);
      }

      // No model to answer.
      if (!model) {
        status.clear();
        const reason =
          this.deps.route.chatApiError() ??
          `No models at ${baseUrl}. Ensure the chat API is running and GET /api/tags returns models.`;
        await this.writeFinal(chatId, placeholderId, errorReplyText(reason));
        return { end: false, chatId, placeholderId };
      }

      if (settleMs > 0) {
        await new Promise<void>((resolve, reject) => {
          const timer = setTimeout(resolve, settleMs);
          signal.addEventListener("abort", () => {
            clearTimeout(timer);
            reject(new DOMException("Aborted", "AbortError"));
          });
        });
      }

      if (this.ext.contentGuardInput) {
        status.set(this.t("status.cnGuardInput"));
        const guard = await this.ext.contentGuardInput(ctx);
        if (guard.blocked) return await stopWith({ replyText: guard.replyText, keepQueue: true });
      }

      // The model call.
      const callOutcome = await this.callModel(ctx, job, confidential, status, controller);
      if (callOutcome) return callOutcome;

      // After the reply: title, list, filing.
      await this.afterReply(chatId, signal, route);
      return { end: false, chatId, placeholderId };
    } catch (err) {
      if (err instanceof JobEnd) return { ...err.outcome, chatId, placeholderId };
      return await this.failJob(err, chatId, placeholderId, signal);
    } finally {
      status.close();
    }
  }

  /** Runs the model and stores the reply; answers an outcome only when the run must end. */
  private async callModel(
    ctx: SendContext,
    job: SendJob,
    confidential: boolean,
    status: StatusLine,
    controller: AbortController,
  ): Promise<JobOutcome | null> {
    const { chatId, placeholderId, model } = ctx;
    const writer = this.writer!;
    const signal = controller.signal;
    const onDelta = (text: string) => {
      this.streamedText = text;
      this.updateView(chatId, placeholderId, text, false);
      void writer.write(text);
    };
    const provider = this.deps.route.modelProviderFor(model);
    status.set(confidential ? this.t("status.confidentialInference") : this.t("status.sendingToModel"));
    const limit = this.deps.idleTimeoutMs();
    let replyText = "";
    try {
      const result = await StreamIdleWatchdog(
        async (watch) => {
          if (confidential && this.ext.confidential) {
            return this.ext.confidential.stream(ctx, {
              chatId,
              model,
              history: ctx.history,
              signal,
              onDelta: (t) => {
                watch.bump();
                onDelta(t);
              },
              onStatus: (t) => {
                watch.bump();
                status.set(t);
              },
            });
          }
          return this.deps.streamLocalChat({
            baseUrl: ctx.baseUrl,
            model,
            messages: ctx.history,
            preferLocalOllama: true,
            modelProvider: provider,
            signal,
            locale: this.deps.locale(),
            ...(this.deps.route.localEndpointId() ? { visionLearnEndpointId: this.deps.route.localEndpointId()! } : {}),
            onDelta: (t) => {
              watch.bump();
              onDelta(t);
            },
          });
        },
        limit,
        controller,
      );
      replyText = this.streamedText || result.text;
    } catch (err) {
      return this.handleModelError(err, ctx, job, status, limit);
    }

    // A reply that the stream never produced may already be stored (written by a tool).
    if (!replyText) {
      const stored = (await this.deps.store.getMessages(chatId)).find((m) => m.id === placeholderId);
      replyText = stored?.content ?? "";
    }
    if (!replyText.trim()) {
      await this.writeFinal(chatId, placeholderId, errorReplyText(this.t("chat.error.emptyReply")));
      return null;
    }
    await this.finishReply(ctx, job, replyText, status);
    return null;
  }

  private async handleModelError(err: unknown, ctx: SendContext, job: SendJob, status: StatusLine, limit: number): Promise<JobOutcome | null> {
    const { chatId, placeholderId } = ctx;
    const writer = this.writer!;
    await writer.settleQuietly();
    const partial = this.streamedText;
    if (isChatStreamTimeoutError(err)) {
      status.clear();
      const sec = Math.round(limit / 1000);
      const hint = streamTimeoutHintText(limit, this.deps.locale());
      if (isMeaningfulText(partial)) {
        const withNotice = hasTimeoutNotice(partial) ? partial : partial + timeoutNotice(this.deps.locale());
        await this.writeFinal(chatId, placeholderId, markTruncated(withNotice, "timeout"));
        this.set({
          sendAlert: {
            title: this.t("alert.chatTimedOutTitle"),
            body: shortenText(`Reply timed out after ${sec}s; partial content was saved. ${hint}`, 720),
          },
        });
      } else {
        const text = streamTimeoutErrorText(limit, this.deps.locale());
        await this.writeFinal(chatId, placeholderId, errorReplyText(text));
        this.set({ sendAlert: { title: this.t("alert.chatTimedOutTitle"), body: shortenText(`${text} ${hint}`, 720) } });
      }
      await this.afterReplyQuietly(chatId, ctx.signal);
      return null;
    }
    if (isAbortError(err, ctx.signal)) {
      if (!isMeaningfulText(partial)) {
        await this.writeFinal(chatId, placeholderId, errorReplyText(this.t("alert.sendCancelledBody")));
      } else {
        await this.writeFinal(chatId, placeholderId, partial);
      }
      throw new JobEnd({ end: true, keepQueue: false });
    }
    if (isGuardBlockedError(err)) {
      const text = errorMessage(err);
      await this.writeFinal(chatId, placeholderId, text);
      this.set({ sendAlert: { title: this.t("alert.chatRequestFailedTitle"), body: shortenText(text.replace(/\*\*/g, ""), ALERT_BODY_MAX) } });
      await this.afterReplyQuietly(chatId, ctx.signal);
      return null;
    }
    // Anything else. A local model server's 401 is about that server, never the user's account:
    // it is reported like any other failure and nobody is signed out.
    void job;
    const detail = this.requestFailureText(err, ctx);
    this.log("error", "Chat request failed", detail);
    this.set({ sendAlert: { title: this.t("alert.chatRequestFailedTitle"), body: shortenText(detail, ALERT_BODY_MAX) } });
    if (isMeaningfulText(partial)) await this.writeFinal(chatId, placeholderId, markTruncated(partial));
    else await this.writeFinal(chatId, placeholderId, errorReplyText(shortenText(detail, 500)));
    await this.afterReplyQuietly(chatId, ctx.signal);
    return null;
  }

  private requestFailureText(err: unknown, ctx: SendContext): string {
    const base = ctx.baseUrl.trim();
    let host = "";
    if (base) {
      try {
        host = new URL(base).host;
      } catch {
        host = base.slice(0, 120);
      }
    }
    const parts = [describeNetworkFailure("Chat request", err)];
    if (host) parts.push(`gateway=${host}`);
    parts.push(`confidential=${ctx.transport === "hosted" ? "yes" : "no"}`);
    parts.push(`bearerToken=${this.deps.isSignedIn() ? "yes" : "no"}`);
    return parts.join(" ");
  }

  /** The reply's final write, its stop notice, sources and follow-up questions. */
  private async finishReply(ctx: SendContext, job: SendJob, text: string, status: StatusLine): Promise<void> {
    const { chatId, placeholderId } = ctx;
    let reply = text;
    await this.writeFinal(chatId, placeholderId, reply);
    if (canContinue(reply)) {
      reply = markTruncated(reply);
      if (reply !== text) await this.writeFinal(chatId, placeholderId, reply);
    }
    if (isErrorReply(reply)) {
      status.clear();
      return;
    }
    if (!isTrivialUserText(job.text)) {
      status.set(this.t("status.suggestFollowUps"));
      const questions = await this.followUpQuestions(job.text, reply, ctx);
      if (questions.length > 0) {
        reply = writeAssistantMeta(reply, { followUpQuestions: questions });
        await this.writeFinal(chatId, placeholderId, reply);
      }
    }
    if (job.assistantContinuedFrom) {
      reply = writeAssistantMeta(reply, {
        continuedFromChatId: job.assistantContinuedFrom.chatId,
        continuedFromTitle: job.assistantContinuedFrom.title,
      });
      await this.writeFinal(chatId, placeholderId, reply);
    }
    status.clear();
  }

  private async followUpQuestions(userText: string, reply: string, ctx: SendContext): Promise<string[]> {
    const body = parseAssistantMeta(reply).body;
    const model = ctx.model || this.deps.route.effectiveTaskModel();
    let questions: string[] = [];
    if (model && ctx.transport === "local") {
      const timeout = new AbortController();
      const timer = setTimeout(() => timeout.abort(), FOLLOW_UP_TIMEOUT_MS);
      const onAbort = () => timeout.abort();
      ctx.signal.addEventListener("abort", onAbort, { once: true });
      try {
        const answer = await this.deps.completeTaskModel({
          baseUrl: ctx.baseUrl,
          model,
          messages: followUpRequestMessages(userText, body),
          signal: timeout.signal,
          preferLocalOllama: true,
          conversationId: `task-followups:${ctx.chatId}`,
          modelProvider: this.deps.route.modelProviderFor(model),
        });
        questions = parseFollowUpAnswer(answer);
      } catch (err) {
        if (!timeout.signal.aborted || !ctx.signal.aborted) this.log("warn", "suggestFollowUpQuestionsWithTaskModel failed", errorMessage(err));
      } finally {
        clearTimeout(timer);
        ctx.signal.removeEventListener("abort", onAbort);
      }
    }
    if (ctx.signal.aborted) return [];
    return questions.length > 0 ? questions : fallbackFollowUps(userText, body);
  }

  private async afterReplyQuietly(chatId: string, signal: AbortSignal): Promise<void> {
    try {
      await this.afterReply(chatId, signal, this.deps.route.resolveInferenceTransportForOperation());
    } catch (err) {
      this.log("warn", "after reply", errorMessage(err));
    }
  }

  /** Reloads the chat, names it when it still has the default title, reloads the list, files it. */
  private async afterReply(chatId: string, signal: AbortSignal, route: RouteDecision): Promise<void> {
    const messages = await this.reloadMessages(chatId);
    const summary = this.state.summaries.find((s) => s.id === chatId);
    const oldTitle = summary?.title ?? "New chat";
    if (hasDefaultTitle(oldTitle) && wantsTitle(oldTitle, messages)) {
      let title = titleFromMessages(messages);
      const model = this.deps.route.effectiveTaskModel();
      if (model && route.ok && route.transport === "local") {
        const named = await this.titleFromModel(chatId, messages, model, route.baseUrl, signal);
        if (named) title = named;
      }
      if (title !== oldTitle) await this.deps.store.touchChatMeta(chatId, title);
    }
    await this.reloadSummariesQuietly("reloadSummaries after send");
    if (this.ext.autoCategorizeAfterSend && !this.manuallyPlaced.has(chatId)) {
      await this.ext.autoCategorizeAfterSend(chatId, messages, signal).catch((err: unknown) => {
        if (!signal.aborted) this.log("warn", "auto-categorize after send", `${errorName(err)}: ${errorMessage(err)}`);
      });
    }
  }

  private async titleFromModel(chatId: string, messages: ChatMessage[], model: string, baseUrl: string, signal: AbortSignal): Promise<string> {
    const transcript = titleTranscript(messages);
    if (!transcript) return "";
    const timeout = new AbortController();
    const timer = setTimeout(() => timeout.abort(), TITLE_TIMEOUT_MS);
    const onAbort = () => timeout.abort();
    signal.addEventListener("abort", onAbort, { once: true });
    try {
      const answer = await this.deps.completeTaskModel({
        baseUrl,
        model,
        messages: titleRequestMessages(transcript),
        signal: timeout.signal,
        preferLocalOllama: true,
        conversationId: `task-title:${chatId}`,
        modelProvider: this.deps.route.modelProviderFor(model),
      });
      return cleanModelTitle(answer);
    } catch (err) {
      if (!timeout.signal.aborted) this.log("warn", "suggestConversationTitleWithTaskModel failed", `${errorName(err)}: ${errorMessage(err)}`);
      return "";
    } finally {
      clearTimeout(timer);
      signal.removeEventListener("abort", onAbort);
    }
  }

  /** A job failed outside the model call (or an abort was passed on). */
  private async failJob(err: unknown, chatId: string | null, placeholderId: string | null, signal: AbortSignal): Promise<JobOutcome> {
    await this.writer?.settleQuietly();
    const abort = isAbortError(err, signal);
    if (chatId && placeholderId) {
      let stored = "";
      try {
        stored = (await this.deps.store.getMessages(chatId)).find((m) => m.id === placeholderId)?.content ?? "";
      } catch {
        stored = "";
      }
      const kept = isMeaningfulText(this.streamedText) ? this.streamedText : isMeaningfulText(stored) ? stored : "";
      try {
        if (abort) {
          if (!stored.trim() && !kept) await this.writeFinal(chatId, placeholderId, errorReplyText(this.t("alert.sendCancelledBody")));
        } else if (kept) {
          await this.writeFinal(chatId, placeholderId, markTruncated(kept));
        } else {
          await this.writeFinal(chatId, placeholderId, errorReplyText(shortenText(errorMessage(err), 500)));
        }
      } catch (writeErr) {
        this.log("error", "reply write after failure", errorMessage(writeErr));
      }
    }
    if (!abort) {
      this.log("error", "sendUserMessage failed", errorMessage(err));
      this.set({ sendAlert: { title: this.t("alert.sendFailedTitle"), body: shortenText(errorMessage(err), ALERT_BODY_MAX) } });
    }
    return { end: true, keepQueue: false, chatId, placeholderId };
  }

  /** Removes the round of a placeholder (the nearest user message before it through it). */
  private async dropRound(chatId: string, placeholderId: string): Promise<void> {
    const messages = await this.deps.store.getMessages(chatId);
    const end = indexOfMessage(messages, placeholderId);
    if (end < 0) return;
    let start = end;
    for (let i = end - 1; i >= 0; i--) {
      if (messages[i]!.role === "user") {
        start = i;
        break;
      }
    }
    await this.deleteRange(chatId, start, end, messages).catch((e: unknown) => this.log("warn", "preview edit message rollback failed", errorMessage(e)));
  }

  // ---- rebuild operations

  stopGeneration = (): void => {
    if (this.running) this.stoppedByUser = true;
    this.queue = [];
    this.publishQueue();
    this.cancelPendingFrame();
    this.abortController?.abort();
    this.statusLine?.clear();
    this.set({ isSending: false, sendStatus: null });
  };

  regenerateAssistantMessage = async (assistantId: string): Promise<void> => {
    const chatId = this.state.activeId;
    if (!chatId || this.running) return;
    const messages = this.transcript.activeMessages;
    const i = indexOfMessage(messages, assistantId);
    if (i < 0 || messages[i]!.role !== "assistant") return;
    const user = [...messages.slice(0, i)].reverse().find((m) => m.role === "user");
    if (!user) return;
    const text = parseUserMeta(user.content).body.trim();
    if (!text) return;
    await this.deleteRange(chatId, i, i, messages);
    await this.sendUserMessage(text, {
      skipAddUser: true,
      insertAssistantAfterMessageId: user.id,
      targetChatId: chatId,
      // The turn keeps its own files, not whatever is staged on the composer now.
      attachments: attachmentsFromUserMessage(user.content, chatId),
    });
  };

  continueAssistantMessage = async (assistantId: string): Promise<void> => {
    const chatId = this.state.activeId;
    if (!chatId || this.running) return;
    const messages = this.transcript.activeMessages;
    const i = indexOfMessage(messages, assistantId);
    const reply = messages[i];
    if (!reply || reply.role !== "assistant" || !canContinue(reply.content)) return;
    const prompt = continuePrompt(this.deps.locale());
    const slot = await reserveInsertionSlot(this.deps.store, chatId, messages, reply.id, Math.floor(this.deps.now()), (m, d) => this.log("warn", m, d));
    const stored = await this.deps.store.addMessage(chatId, { role: "user", content: prompt, timestamp: slot.timestamp });
    const user = [...messages.slice(0, i)].reverse().find((m) => m.role === "user");
    await this.reloadMessages(chatId);
    await this.sendUserMessage(prompt, {
      targetChatId: chatId,
      skipAddUser: true,
      insertAssistantAfterMessageId: stored.id,
      skipSearch: true,
      attachments: user ? attachmentsFromUserMessage(user.content, chatId) : [],
    });
  };

  removeAssistantMessage = async (chatId: string, messageId: string): Promise<void> => {
    await this.removeReplyOrRound(chatId, messageId, false);
  };

  removeConversationRound = async (chatId: string, assistantId: string): Promise<void> => {
    await this.removeReplyOrRound(chatId, assistantId, true);
  };

  private async removeReplyOrRound(chatId: string, messageId: string, round: boolean): Promise<void> {
    if (!chatId) return;
    const title = this.t(round ? "alert.couldNotRemoveRoundTitle" : "alert.couldNotRemoveResponseTitle");
    try {
      if (this.running && this.state.streamingChatId === chatId) throw new Error(this.t("chat.error.generatingReply"));
      const messages = this.state.activeId === chatId ? this.transcript.activeMessages : await this.deps.store.getMessages(chatId);
      const i = indexOfMessage(messages, messageId);
      if (i < 0 || messages[i]!.role !== "assistant") throw new Error(this.t("chat.error.assistantNotFound"));
      let start = i;
      if (round) {
        for (let k = i - 1; k >= 0; k--) {
          if (messages[k]!.role === "user") {
            start = k;
            break;
          }
        }
      }
      await this.deleteRange(chatId, start, i, messages);
    } catch (err) {
      this.reportAlert(title, errorMessage(err));
    }
  }

  /** Removes messages first..last: the view changes at once and comes back when the store refuses. */
  private async deleteRange(chatId: string, first: number, last: number, messages: ChatMessage[]): Promise<void> {
    if (!(first >= 0 && first <= last && last < messages.length)) throw new Error("invalid delete range");
    const open = this.state.activeId === chatId;
    if (open) {
      this.loadGeneration++;
      this.showMessages([...messages.slice(0, first), ...messages.slice(last + 1)]);
    }
    try {
      await this.deps.store.deleteMessageRange(chatId, messages[first]!.id, messages[last]!.id);
    } catch (err) {
      if (open && this.state.activeId === chatId) this.showMessages(messages);
      throw err;
    }
    void this.reloadSummariesQuietly("reloadSummaries after delete range");
  }

  /** Sorted copy, for callers that hold messages from elsewhere. */
  static order(messages: readonly ChatMessage[]): ChatMessage[] {
    return sortMessages(messages);
  }

  static compare = compareMessages;
}
