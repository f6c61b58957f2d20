// What every chat engine operation shares: the published state and transcript, the wiring, the
// chat list's draft records, the send run's records, the composer hooks, and the view updates
// made while a reply streams. The operations (storage gate, chat list, send queue, send job,
// after-reply, transcript edits) each hold this core; the engine facade joins them.
import { currentLocale, translate, type Locale, type TranslateValues } from "../../i18n/translate";
import {
  ensureDesktopChatRoot,
  getDesktopChatRoot,
  pickDesktopChatRoot,
  setDesktopChatRoot,
  watchStoreWrites,
  type ChatMessage,
  type ChatStore,
  type ChatSummary,
  type SearchExperience,
} from "../store/chatStore";
import { isChatStreamTimeoutError } from "../../transport/guards/idleWatchdog";
import { type LocalChatOptions, type LocalChatResult, type TaskModelOptions } from "../../transport/local/chatStream";
import type { RouteDecision } from "../route/routeChoice";
import { ReplyWriter } from "./replyWriter";
import { liveTextOf, liveThinkingOf, markLive, TextLog, type LiveText } from "../store/liveText";
import { THINKING_MARKER_BLOCK, type ReplyGrowth } from "../../models/thinking";
import { StatusLine, realTimers, type StatusTimers } from "./statusLine";
import type { QueryProgress, UrlFetchStatus } from "../../search";
import type { AlertRecord, PendingAttachment, QueuedUserMessage, SendExtensions, SendJob, SendOptions, SkillRecord } from "./types";
import { askConfirm, showAlertText } from "../../ui/overlays";
import { clock, nextMessageTask, nextTask } from "../../timing/tasks";

export type StorageGate = "loading" | "needs_folder" | "ready" | "n/a";

export interface ChatState {
  isDesktop: boolean;
  desktopStorageGate: StorageGate;
  desktopChatDataPath: string | null;
  summaries: ChatSummary[];
  /** The data folder's chats have been listed once (until then an empty list means "not known yet"). */
  summariesListed: boolean;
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
  /** The open chat's research prompt ("default" when none was chosen). */
  researchPromptId: string;
  /** The queries of the running search and how far each got (cleared a moment after all ended). */
  searchQueryProgress: QueryProgress[];
  /** The links of the message being sent and how far each got (until the send ends). */
  urlFetchProgress: UrlFetchStatus[];
  /** The organise-all run's place ({current, total}) while it runs. */
  autoOrganizeProgress: { current: number; total: number } | null;
  /** Folders the user made that hold no chat yet. */
  emptyCategoryFolders: string[][];
  /** A better folder the background model suggested for a chat, waiting for the user. */
  categoryRefineSuggestion: { chatId: string; path: string[] } | null;
  categoryRefineBusy: boolean;
  /** Chats whose reminder to file them again was dismissed. */
  refineDismissals: Record<string, number>;
  /** Chats whose reply-quality banner was dismissed (until their next repetition stop). */
  threadQualityDismissed: string[];
  /** Grows with every counted repetition stop, so that the banner reads the stored counts again. */
  threadCollapseTick: number;
}

export interface TranscriptState {
  activeMessages: ChatMessage[];
  /** Only the newest messages so far: a long chat's earlier ones are still being read. */
  partial?: true;
}

/** What the engine needs of the route and model state. */
export interface RoutePort {
  resolveInferenceTransportForOperation(): RouteDecision;
  chatModel(): string | null;
  chatModels(): string[];
  chatApiError(): string | null;
  /** What a send that finds no model writes on the hosted route (the current setup step's text). */
  noModelText?(): string | null;
  confidentialModeEnabled(): boolean;
  modelProviderFor(model: string): string;
  effectiveTaskModel(): string;
  /** The key under which a model's image rejection is learned (and its probed capabilities cached). */
  visionKey(): string;
  /** Asks the local servers now (a send that found none looks again before giving up). */
  recheckLocalServers?(): Promise<void>;
}

/** The animation frames in a row that a streaming update may wait for (see `holdDrawing`). */
export const MAX_FRAMES_HELD = 4;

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
  /** Milliseconds on the page's monotonic clock (time spent in a task). */
  clock?: () => number;
  timers?: StatusTimers;
  requestFrame?: (cb: () => void) => unknown;
  cancelFrame?: (handle: unknown) => void;
  /** The wait for a task of the page's own (between slices of work that must not hold the page). */
  nextTask?: () => Promise<void>;
  log?: (level: "info" | "warn" | "error", message: string, detail?: string) => void;
  /** The window's blocking alert box (the page's own alert dialog). */
  showAlert?: (text: string) => void;
  /** A question with OK and Cancel; answers true for OK. */
  confirm?: (title: string, message: string) => boolean | Promise<boolean>;
  locale?: () => Locale;
  isSignedIn?: () => boolean;
  /** An access token is held in the token store (a session can exist before the account is read). */
  hasAccessToken?: () => boolean;
  newId?: () => string;
  extensions?: SendExtensions;
}

export type ResolvedDeps = Required<Omit<EngineDeps, "extensions" | "timers">> & { timers: StatusTimers };

export const ALERT_BODY_MAX = 480;

function samePath(a: readonly string[] | undefined, b: readonly string[] | undefined): boolean {
  const x = a ?? [];
  const y = b ?? [];
  return x.length === y.length && x.every((n, i) => n === y[i]);
}

function sameSummary(a: ChatSummary, b: ChatSummary): boolean {
  return (
    a.id === b.id &&
    a.title === b.title &&
    a.updatedAt === b.updatedAt &&
    a.preview === b.preview &&
    a.expiresAt === b.expiresAt &&
    samePath(a.categoryPath, b.categoryPath) &&
    a.categoryPathManual === b.categoryPathManual &&
    a.categoryAutoAtUserTurns === b.categoryAutoAtUserTurns &&
    a.scheduleHub === b.scheduleHub
  );
}

/**
 * The fresh list with every entry equal to a shown one (same id, `same` true) replaced by the
 * shown object; the shown list itself when nothing changed. Rows memoised on their record then
 * draw again only where something changed.
 */
function reuseUnchanged<T extends { id: string }>(shown: T[], fresh: T[], same: (a: T, b: T) => boolean): T[] {
  if (shown.length === 0) return fresh.length === 0 ? shown : fresh;
  const byId = new Map<string, T>();
  for (const s of shown) if (!byId.has(s.id)) byId.set(s.id, s);
  let unchanged = shown.length === fresh.length;
  const out = fresh.map((f, i) => {
    const old = byId.get(f.id);
    const keep = old !== undefined && same(old, f) ? old : f;
    if (keep !== shown[i]) unchanged = false;
    return keep;
  });
  return unchanged ? shown : out;
}

export function reuseUnchangedSummaries(shown: ChatSummary[], fresh: ChatSummary[]): ChatSummary[] {
  return reuseUnchanged(shown, fresh, sameSummary);
}

const sameMessage = (a: ChatMessage, b: ChatMessage) => a.id === b.id && a.role === b.role && a.content === b.content && a.timestamp === b.timestamp;

export function reuseUnchangedMessages(shown: ChatMessage[], fresh: ChatMessage[]): ChatMessage[] {
  return reuseUnchanged(shown, fresh, sameMessage);
}

/** Whitespace runs made one space, trimmed, and cut to n characters with "…". */
export function shortenText(text: string, n: number): string {
  const t = text.replace(/\s+/g, " ").trim();
  return t.length > n ? `${t.slice(0, n - 1)}…` : t;
}

/**
 * As `shortenText`, for a text stored in the transcript: its line breaks are kept (a gateway's
 * error body may be several lines); runs of other white space become one space.
 */
export function shortenKeepingLines(text: string, n: number): string {
  const t = text
    .split(/\r?\n/)
    .map((line) => line.replace(/[^\S\n]+/g, " ").trim())
    .join("\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
  return t.length > n ? `${t.slice(0, n - 1)}…` : t;
}

export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  return String(err);
}

export function errorName(err: unknown): string {
  return err instanceof Error ? err.name : "Error";
}

export function isAbortError(err: unknown, signal?: AbortSignal): boolean {
  if (signal?.aborted && !isChatStreamTimeoutError(err)) return true;
  if (err instanceof DOMException && err.name === "AbortError") return true;
  return err instanceof Error && err.name === "AbortError";
}

function randomUuid(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `q-${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
}

type Listener = () => void;

/**
 * A first piece of a reply that its markdown would show as it is: one line of words, starting
 * with a letter or digit, with none of the characters markdown, formulas or a thinking block
 * start from and no ordered-list number.
 */
export function isPlainFirstText(text: string): boolean {
  return /^[\p{L}\p{N}][^\n<>`*_#[\]\\$|~&]*$/u.test(text) && !/^\d+[.)]/.test(text);
}

export class EngineCore {
  state: ChatState;
  transcript: TranscriptState = { activeMessages: [] };
  readonly listeners = new Set<Listener>();
  readonly transcriptListeners = new Set<Listener>();

  readonly deps: ResolvedDeps;
  readonly ext: SendExtensions;
  disposed = false;

  // chat list and drafts
  readonly drafts = new Set<string>();
  readonly persisting = new Set<string>();
  readonly manuallyPlaced = new Set<string>();
  readonly draftSearchMode = new Map<string, SearchExperience>();
  readonly draftSearchOff = new Set<string>();
  loadGeneration = 0;

  // send run
  running = false;
  /** The shown notice that the data folder could not be written, until a write succeeds. */
  folderAlert: AlertRecord | null = null;
  queue: SendJob[] = [];
  abortController: AbortController | null = null;
  writer: ReplyWriter | null = null;
  streamedText = "";
  snapshot: { chatId: string; messages: ChatMessage[] } | null = null;
  private frame: unknown = null;
  private pendingView: { chatId: string; messageId: string; text: string } | null = null;
  statusLine: StatusLine | null = null;
  localUnavailableStash: { text: string; options: SendOptions; resumeWithConfidential?: boolean } | null = null;
  /** The current job was stopped by the user (who may queue new messages while it ends). */
  stoppedByUser = false;

  // composer and transcript hooks
  composerFocus: (() => void) | null = null;
  composerPrefill: ((text: string) => void) | null = null;
  /** Empties the composer when it still holds the text just sent (any text when none is given). */
  composerClear: ((sent?: string) => void) | null = null;
  /**
   * The sent text whose clearing from the composer waits for the send's first drawing: the
   * composer still shows it, but it is on its way (a second Enter on it is not a second send),
   * and a send that gives it back to the composer keeps it there.
   */
  composerClearWaiting: string | null = null;
  transcriptPin: (() => void) | null = null;
  /**
   * Writes a reply's first text into its row as it is, where the transcript drew the row empty;
   * false when it has no such row.
   */
  firstTextWriter: ((messageId: string, text: string) => boolean) | null = null;
  pendingPrefill: string | null = null;

  constructor(deps: EngineDeps) {
    const noop = () => {};
    this.deps = {
      now: () => Date.now(),
      clock,
      requestFrame: (cb) =>
        typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => cb()) : setTimeout(cb, 16),
      cancelFrame: (h) => {
        if (typeof cancelAnimationFrame === "function") cancelAnimationFrame(h as number);
        clearTimeout(h as ReturnType<typeof setTimeout>);
      },
      nextTask: nextMessageTask,
      log: noop,
      showAlert: (text) => void showAlertText(text),
      confirm: (title, message) => askConfirm({ title, message }),
      locale: currentLocale,
      isSignedIn: () => false,
      hasAccessToken: () => false,
      newId: randomUuid,
      dataFolder: { pick: pickDesktopChatRoot, set: setDesktopChatRoot, get: getDesktopChatRoot, ensure: ensureDesktopChatRoot },
      ...deps,
      timers: deps.timers ?? realTimers,
    };
    // A write that succeeds shows the data folder works again: its notice goes.
    this.deps.store = watchStoreWrites(this.deps.store, () => {
      if (this.folderAlert && this.state.sendAlert === this.folderAlert) this.set({ sendAlert: null });
      this.folderAlert = null;
    });
    this.ext = deps.extensions ?? {};
    this.state = {
      isDesktop: deps.isDesktop,
      desktopStorageGate: deps.isDesktop ? "loading" : "n/a",
      desktopChatDataPath: null,
      summaries: [],
      summariesListed: false,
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
      researchPromptId: "default",
      searchQueryProgress: [],
      urlFetchProgress: [],
      autoOrganizeProgress: null,
      emptyCategoryFolders: [],
      categoryRefineSuggestion: null,
      categoryRefineBusy: false,
      refineDismissals: {},
      threadQualityDismissed: [],
      threadCollapseTick: 0,
    };
  }

  // ---- publishing

  set(patch: Partial<ChatState>): void {
    if (this.disposed) return;
    this.state = { ...this.state, ...patch };
    if (patch.summaries) this.summariesChanged?.();
    if (this.viewsHeld) {
      this.heldState = true;
      return;
    }
    for (const l of this.listeners) l();
  }

  private viewsHeld = false;
  private heldState = false;
  private heldTranscript = false;

  /**
   * Until `releaseViews`, state and transcript changes are kept but not published: the send's
   * first steps (its messages stored and read back) then run back to back, and the page draws
   * what they changed once, instead of a render, style and layout between every two commands.
   */
  holdViews(): void {
    this.viewsHeld = true;
  }

  private shownCallbacks: (() => void)[] = [];

  /** Runs `fn` once the views are published (at once when they are not held). */
  whenViewsShown(fn: () => void): void {
    if (this.viewsHeld) this.shownCallbacks.push(fn);
    else fn();
  }

  /**
   * Runs `fn` once the frame that paints the published views is over: in the callbacks of the
   * frame after it, so that what `fn` changes is drawn after that paint, not in a task between
   * the paint and what comes next. The page then paints the send's stored messages (and a reply's
   * first words that came meanwhile) without the composer's text or the chat list: a change
   * there in the same frame makes the page repaint the window around both.
   */
  afterShownFrame(fn: () => void): void {
    this.whenViewsShown(() => void this.deps.requestFrame(() => void this.deps.requestFrame(fn)));
  }

  /** Publishes what changed while the views were held, once (nothing when nothing changed). */
  releaseViews(): void {
    if (!this.viewsHeld) return;
    this.viewsHeld = false;
    const state = this.heldState;
    const transcript = this.heldTranscript;
    this.heldState = this.heldTranscript = false;
    if (this.disposed) return;
    if (state) for (const l of this.listeners) l();
    if (transcript) for (const l of this.transcriptListeners) l();
    for (const fn of this.shownCallbacks.splice(0)) fn();
  }

  /** Called whenever the chat list is replaced (the remembered empty folders follow it). */
  summariesChanged: (() => void) | null = null;

  showMessages(fresh: ChatMessage[], partial = false): void {
    if (this.disposed) return;
    // A reload after each stored message hands over new records for the whole chat: the ones
    // already shown keep their objects, so only the rows that changed render again.
    const messages = reuseUnchangedMessages(this.transcript.activeMessages, fresh);
    this.transcript = partial ? { activeMessages: messages, partial: true } : { activeMessages: messages };
    this.transcriptSerial++;
    if (this.viewsHeld) {
      this.heldTranscript = true;
      return;
    }
    for (const l of this.transcriptListeners) l();
  }

  /** Counts the transcripts shown, so that a long chat still being read sees a newer one shown. */
  transcriptSerial = 0;

  /** A chat's messages: the open chat's as shown when it is read whole, else from the store. */
  async messagesOf(chatId: string): Promise<ChatMessage[]> {
    if (this.state.activeId === chatId && !this.transcript.partial) return this.transcript.activeMessages;
    return this.deps.store.getMessages(chatId);
  }

  t(key: string, values?: TranslateValues): string {
    return translate(this.deps.locale(), key, values);
  }

  log(level: "info" | "warn" | "error", message: string, detail?: string): void {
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

  // ---- chat list records

  /**
   * Reads the chat list again. Entries equal to the ones shown keep their objects, and a list
   * that did not change at all publishes nothing, so the rows of unchanged chats never render again.
   */
  async reloadSummaries(): Promise<void> {
    const store = this.deps.store;
    if (!store.listSummariesSince) {
      const list = reuseUnchangedSummaries(this.state.summaries, await store.listSummaries());
      if (list !== this.state.summaries || !this.state.summariesListed) this.set({ summaries: list, summariesListed: true });
      this.guardActive();
      return;
    }
    // The token goes with the list it came with, as long as that list is the one shown.
    const held = this.listed !== null && this.listed.summaries === this.state.summaries ? this.listed.token : "";
    const { token, summaries } = await store.listSummariesSince(held);
    if (summaries !== null) {
      const list = reuseUnchangedSummaries(this.state.summaries, summaries);
      if (list !== this.state.summaries || !this.state.summariesListed) this.set({ summaries: list, summariesListed: true });
      this.listed = { token, summaries: this.state.summaries };
    }
    this.guardActive();
  }

  /** The token of the last listing and the list published from it. */
  private listed: { token: string; summaries: ChatSummary[] } | null = null;

  reloadSummariesQuietly(label: string): Promise<void> {
    return this.reloadSummaries().catch((err: unknown) => this.log("warn", label, `${errorName(err)}: ${errorMessage(err)}`));
  }

  /** Clears an open chat that is neither a draft, nor being stored, nor listed. */
  guardActive(): void {
    const id = this.state.activeId;
    if (!id || this.drafts.has(id) || this.persisting.has(id)) return;
    if (this.state.summaries.some((s) => s.id.toLowerCase() === id.toLowerCase())) return;
    this.set({ activeId: null });
    this.showMessages([]);
  }

  publishDrafts(): void {
    this.set({ draftIds: [...this.drafts] });
  }

  discardDraft(id: string): void {
    this.drafts.delete(id);
    this.draftSearchMode.delete(id);
    this.draftSearchOff.delete(id);
    this.publishDrafts();
  }

  publishQueue(): void {
    const list = this.queue.map((j) => ({ id: j.id, text: j.text }));
    this.set({ queuedUserMessages: list, queuedUserMessageCount: list.length });
  }

  /** A message that did not go: its text, files and skill back on the composer, and `alert` shown. */
  returnToComposer(job: SendJob, alert: AlertRecord): void {
    // The send's clearing of the composer, still waiting for its first drawing, would take the
    // text away again.
    this.shownCallbacks.length = 0;
    this.composerClearWaiting = null;
    this.prefillComposer(job.text);
    if (job.pendingAttachments.length > 0) this.set({ pendingAttachments: job.pendingAttachments });
    if (job.pendingSkill) this.set({ pendingSkill: job.pendingSkill });
    this.set({ sendAlert: alert });
  }

  prefillComposer(text: string): void {
    const t = text.trim();
    if (!t) return;
    this.insertIntoComposer(t);
  }

  /** Puts the text into the composer as it is (a command picked from help keeps its trailing blank). */
  insertIntoComposer(text: string): void {
    if (this.composerPrefill) this.composerPrefill(text);
    else this.pendingPrefill = text;
    this.composerFocus?.();
  }

  // ---- view updates while streaming

  /**
   * While it answers true, a streaming update is drawn by a later animation frame instead (at most
   * `MAX_FRAMES_HELD` frames in a row): work that takes in more of the reply is still to come.
   */
  holdDrawing: (() => boolean) | null = null;
  private framesHeld = 0;

  /**
   * `added`, when given, is what `text` adds to the text of the call before for the same message
   * (see `ReplyGrowth`): the shown record then carries the text as its pieces too (see
   * liveText.ts), and the view reads what each update added instead of the whole text.
   */
  updateView(chatId: string, messageId: string, text: string, urgent: boolean, added?: ReplyGrowth): void {
    if (urgent) {
      // The pieces stay held by the records shown with them: a later final text (the reply with
      // its trailer) takes their place there too (see `writeFinal`).
      if (this.liveLog) this.endedLog = { messageId: this.liveLog.messageId, log: this.liveLog.log };
      this.liveLog = null;
    }
    const live = urgent ? undefined : this.liveTextFor(messageId, text, added);
    const apply = (u: { chatId: string; messageId: string; text: string; live?: LiveText; thinking?: boolean }) => {
      const replace = (list: ChatMessage[], mark: boolean) =>
        list.map((m) => {
          if (m.id !== u.messageId) return m;
          const shown = { ...m, content: u.text };
          if (mark && u.live) markLive(shown, u.live, u.thinking === true);
          return shown;
        });
      if (this.snapshot && this.snapshot.chatId === u.chatId) this.snapshot = { chatId: u.chatId, messages: replace(this.snapshot.messages, false) };
      if (this.state.activeId === u.chatId) this.showMessages(replace(this.transcript.activeMessages, true), this.transcript.partial === true);
    };
    const update = live ? { chatId, messageId, text, live: live.live, thinking: live.thinking } : { chatId, messageId, text };
    if (this.running && !urgent) {
      this.pendingView = update;
      if (this.frame === null) {
        const flush = () => {
          if (this.holdDrawing?.() && this.framesHeld < MAX_FRAMES_HELD) {
            this.framesHeld++;
            this.frame = this.deps.requestFrame(flush);
            return;
          }
          this.framesHeld = 0;
          this.frame = null;
          const u = this.pendingView;
          this.pendingView = null;
          if (u) apply(u);
        };
        // A reply's first words, written into its row at once, are painted by the next frame
        // alone; the transcript draws them (and what came since) in the frame after.
        const early = this.writeFirstText(update);
        this.frame = this.deps.requestFrame(early ? () => (this.frame = this.deps.requestFrame(flush)) : flush);
      }
      return;
    }
    this.cancelPendingFrame();
    apply(update);
  }

  /**
   * The pieces of the streaming reply's text; replaced when a text does not add to the one
   * before. `thinking`: the text is the pieces' text followed by the marker block (a reply of
   * thinking alone); the marker block is added to the pieces once the text grows at its end.
   */
  private liveLog: { messageId: string; log: TextLog; thinking: boolean } | null = null;

  /** The pieces of the reply last handed over whole (its final text): a later final text of it takes their place. */
  private endedLog: { messageId: string; log: TextLog } | null = null;

  private liveTextFor(messageId: string, text: string, added: ReplyGrowth | undefined): { live: LiveText; thinking: boolean } {
    let held = this.liveLog;
    if (held && held.messageId === messageId && added !== undefined) {
      const size = held.log.length + (held.thinking ? THINKING_MARKER_BLOCK.length : 0);
      if (typeof added === "string" && size + added.length === text.length) {
        if (held.thinking) held.log.append(THINKING_MARKER_BLOCK);
        held.thinking = false;
        held.log.append(added);
        return { live: { log: held.log, length: text.length }, thinking: false };
      }
      if (typeof added !== "string" && size + added.thinking.length === text.length) {
        const end = held.log.length - THINKING_MARKER_BLOCK.length;
        // A text of thinking alone handed over whole: its thinking's pieces start the pieces
        // without the marker block.
        if (!held.thinking && end >= 0 && held.log.slice(end, held.log.length) === THINKING_MARKER_BLOCK) {
          const log = new TextLog();
          for (const part of held.log.parts(0, end)) log.append(part);
          this.liveLog = held = { messageId, log, thinking: true };
        }
        if (held.thinking) {
          held.log.append(added.thinking);
          return { live: { log: held.log, length: held.log.length }, thinking: true };
        }
      }
    }
    const log = new TextLog();
    log.append(text);
    this.liveLog = { messageId, log, thinking: false };
    return { live: { log, length: text.length }, thinking: false };
  }

  /** Hands a reply's first plain words to the transcript's writer while its shown row is still empty. */
  private writeFirstText(u: { chatId: string; messageId: string; text: string }): boolean {
    if (!this.firstTextWriter || this.viewsHeld || this.state.activeId !== u.chatId) return false;
    // The shown row is looked at first: once it has text, the new text is not read (a long text
    // built piece by piece is copied whole when it is read).
    const shown = this.transcript.activeMessages.find((m) => m.id === u.messageId);
    if (!shown) return false;
    // A reply of thinking alone has text: the marker block after its thinking.
    if (liveThinkingOf(shown)) return false;
    const live = liveTextOf(shown);
    if (live ? live.log.firstNonBlank(live.length) >= 0 : shown.content.trim() !== "") return false;
    if (!isPlainFirstText(u.text)) return false;
    return this.firstTextWriter(u.messageId, u.text);
  }

  cancelPendingFrame(): void {
    if (this.frame !== null) this.deps.cancelFrame(this.frame);
    this.frame = null;
    this.pendingView = null;
  }

  setMessages(chatId: string, messages: ChatMessage[]): void {
    if (this.running && this.state.streamingChatId === chatId) this.snapshot = { chatId, messages };
    if (this.state.activeId === chatId) this.showMessages(messages);
  }

  /**
   * The streaming chat's messages as the page holds them (the run's snapshot), when they are what
   * the store holds: the reply's text in it is the one its last write stored, a final write that
   * succeeded, and not blank (the end of the run writes a blank reply over). Null otherwise (the
   * chat is then read from the store).
   */
  async heldMessages(chatId: string): Promise<ChatMessage[] | null> {
    const w = this.writer;
    if (!w || w.chatId !== chatId) return null;
    const stored = await w.storedFinal();
    const snap = this.snapshot;
    if (stored === null || !this.running || !snap || snap.chatId !== chatId) return null;
    const reply = snap.messages.find((m) => m.id === w.messageId);
    return reply && reply.content.trim() !== "" && reply.content === stored ? snap.messages : null;
  }

  async reloadMessages(chatId: string): Promise<ChatMessage[]> {
    const messages = await this.deps.store.getMessages(chatId);
    this.setMessages(chatId, messages);
    return messages;
  }

  /** Stores the reply's final text even when an earlier streamed write failed. */
  async writeFinal(chatId: string, placeholderId: string, text: string): Promise<void> {
    const w = this.writer ?? new ReplyWriter(this.deps.store, chatId, placeholderId, this.deps.now);
    this.writer = w;
    // The view's pieces of the streamed text are held from here on as the final text's start,
    // which is read whole anyway: the text is not kept twice.
    if (this.liveLog?.messageId === placeholderId) this.liveLog.log.keepAsStartOf(text);
    else if (this.endedLog?.messageId === placeholderId) this.endedLog.log.keepAsStartOf(text);
    await w.writeFinalRecovering(text);
    // The text is drawn in a task of its own, not in the one that took the store's answer: a
    // long reply's drawing and the page's frames around that answer do not make one long task.
    await nextTask();
    this.updateView(chatId, placeholderId, text, true);
  }
}
