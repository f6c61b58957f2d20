// The chat page's state and operations, without React: the stored chats and drafts, the open
// chat's messages, and the send pipeline that takes a typed message to a stored, streamed reply.
// The chat provider holds one engine and publishes its state to the screens.
//
// This is the engine's facade. Each operation lives in its own file over the shared core
// (engineCore.ts): the storage gate, the chat list (and the per-chat search choice), the send
// queue, one send job, what follows a reply, and the transcript edits.
import { compareMessages, sortMessages, type ChatMessage } from "../store/chatStore";
import { AfterReply } from "./afterReply";
import { ChatList } from "./chatList";
import { FolderOps, type FolderOpResult } from "./folderOps";
import { Organizer, readRefineDismissals, type OrganizeResult } from "./organize";
import { EngineCore, type ChatState, type EngineDeps, type TranscriptState } from "./engineCore";
import { suggestSaferWording } from "./guardRecovery";
import { SearchChoice } from "./searchChoice";
import { LazyJobRunner } from "./jobRunner";
import { SendQueue } from "./sendQueue";
import { StorageGateOps } from "./storageGate";
import { TranscriptEdits } from "./transcriptEdits";
import { ThreadQualityOps } from "./threadQualityOps";
import type { PendingAttachment, SkillRecord } from "./types";

export { shortenText, type ChatState, type EngineDeps, type RoutePort, type StorageGate, type TranscriptState } from "./engineCore";
export { isContinuePrompt } from "./sendQueue";
export { skillBlock } from "./jobRunner";
export { attachmentsFromUserMessage } from "./transcriptEdits";

type Listener = () => void;

export class ChatEngine {
  private readonly core: EngineCore;
  private readonly gate: StorageGateOps;
  private readonly search: SearchChoice;
  private readonly list: ChatList;
  private readonly sendQueue: SendQueue;
  private readonly edits: TranscriptEdits;
  private readonly folders: FolderOps;
  private readonly organizer: Organizer;
  private readonly quality: ThreadQualityOps;

  constructor(deps: EngineDeps) {
    const organizer = { current: null as Organizer | null };
    const core = new EngineCore({
      ...deps,
      extensions: {
        autoCategorizeAfterSend: (chatId, messages, signal) => organizer.current!.afterSend(chatId, messages, signal),
        ...deps.extensions,
      },
    });
    this.organizer = new Organizer(core);
    organizer.current = this.organizer;
    this.folders = new FolderOps(core);
    core.set({ refineDismissals: readRefineDismissals() });
    core.summariesChanged = () => this.folders.pruneEmptyFolders();
    this.core = core;
    this.gate = new StorageGateOps(core);
    this.search = new SearchChoice(core);
    this.list = new ChatList(core, this.search);
    this.edits = new TranscriptEdits(core, (text, options) => this.sendQueue.sendUserMessage(text, options));
    const quality = { current: null as ThreadQualityOps | null };
    const after = new AfterReply(core, (chatId, model, reply) => quality.current?.replyFinished(chatId, model, reply));
    const jobs = new LazyJobRunner(core, () => import("./sendJob").then((m) => new m.SendJobRunner(core, this.list, after, this.edits)));
    this.sendQueue = new SendQueue(core, jobs, this.list.createChat);
    this.quality = new ThreadQualityOps(core, this.list, this.edits, (text, options) => this.sendQueue.sendUserMessage(text, options));
    quality.current = this.quality;
  }

  get manuallyPlaced(): Set<string> {
    return this.core.manuallyPlaced;
  }

  // ---- publishing

  getState = (): ChatState => this.core.state;
  getTranscript = (): TranscriptState => this.core.transcript;

  subscribe = (fn: Listener): (() => void) => {
    this.core.listeners.add(fn);
    return () => this.core.listeners.delete(fn);
  };

  subscribeTranscript = (fn: Listener): (() => void) => {
    this.core.transcriptListeners.add(fn);
    return () => this.core.transcriptListeners.delete(fn);
  };

  /** The skill the next message carries (attached from the skills sheet; null removes it). */
  setPendingSkill = (skill: SkillRecord | null): void => {
    this.core.set({ pendingSkill: skill });
  };

  /** The files staged for the next message (the attachment feature stages and removes them). */
  setPendingAttachments = (list: PendingAttachment[]): void => {
    this.core.set({ pendingAttachments: list });
  };

  /** The status line while no reply runs (attachment ingest); null clears it. */
  setIdleStatus = (text: string | null): void => {
    this.core.set({ sendStatus: text });
  };

  /** Logs an error entry and shows the blocking alert with the title, an empty line and the text. */
  reportAlert(title: string, text?: string): void {
    this.core.reportAlert(title, text);
  }

  dispose(): void {
    this.core.dispose();
  }

  // ---- storage gate

  /** Waits for a data folder: the configured one, else the default one. */
  startStorageGate(): Promise<void> {
    return this.gate.start();
  }

  /** Lets the user pick a data folder and activates it; failures reach the caller. */
  chooseDesktopChatFolder(): Promise<boolean> {
    return this.gate.choose();
  }

  /** Activates a folder path (the folder dialog's answer, or a path given by the folder settings). */
  activateChatFolder(path: string, options: { migrateFrom?: string | null; closeOpenChat?: boolean } = {}): Promise<void> {
    return this.gate.activate(path, options);
  }

  refreshSessions(): Promise<void> {
    return this.gate.refreshSessions();
  }

  // ---- chat list

  reloadSummaries(): Promise<void> {
    return this.core.reloadSummaries();
  }

  isDraft(id: string | null | undefined): boolean {
    return this.list.isDraft(id);
  }

  createChat = (): string => this.list.createChat();
  startNewChatInFolder = (path: readonly string[]): void => this.list.startNewChatInFolder(path);
  toggleNewChatTargetCategoryPath = (path: readonly string[]): void => this.list.toggleNewChatTargetCategoryPath(path);
  selectChat = (id: string): void => this.list.selectChat(id);

  getChatMessages(id: string): Promise<ChatMessage[]> {
    return this.list.getChatMessages(id);
  }

  reloadActiveTranscript(): Promise<void> {
    return this.list.reloadActiveTranscript();
  }

  /** Stores a draft as a chat (its first send); answers the stored id, or null after alerting. */
  persistDraftChat(draftId: string, targetPath?: string[] | null): Promise<string | null> {
    return targetPath === undefined ? this.list.persistDraftChat(draftId) : this.list.persistDraftChat(draftId, targetPath);
  }

  removeChat = async (id: string): Promise<boolean> => {
    const removed = await this.list.removeChat(id);
    if (removed) this.quality.forget([id]);
    return removed;
  };
  removeChats = async (ids: readonly string[]): Promise<{ deleted: number; failed: number }> => {
    const result = await this.list.removeChats(ids);
    const kept = new Set(this.core.state.summaries.map((s) => s.id));
    this.quality.forget(ids.filter((id) => !kept.has(id)));
    return result;
  };
  renameChat = (id: string, title: string): Promise<boolean> => this.list.renameChat(id, title);

  // ---- folders and auto-organise

  setChatCategoryPath = (chatId: string, path: string[] | null): Promise<void> => this.folders.setChatCategoryPath(chatId, path);
  moveChatToFolder = (chatId: string, path: readonly string[] | null): Promise<void> => this.folders.moveChatToFolder(chatId, path);
  moveFolderToFolder = (source: readonly string[], target: readonly string[]): Promise<FolderOpResult> => this.folders.moveFolderToFolder(source, target);
  renameFolder = (source: readonly string[], newName: string): Promise<FolderOpResult> => this.folders.renameFolder(source, newName);
  ensureScheduleHubChat = (path: readonly string[], title: string): Promise<string | null> =>
    this.folders.ensureScheduleHubChat(path, title, this.list.selectChat);
  addEmptyFolder = (path: readonly string[]): void => this.folders.addEmptyFolder(path);
  forgetFolder = (path: readonly string[]): void => this.folders.forgetFolder(path);
  runAutoOrganizeChats = (): Promise<OrganizeResult> => this.organizer.runAll();
  suggestCategoryRefinementForActiveChat = (): Promise<void> => this.organizer.suggestRefinement();
  /** Moves the open chat to the suggested folder, then drops the suggestion and the reminder. */
  applyCategoryRefinementSuggestion = async (): Promise<void> => {
    const s = this.core.state.categoryRefineSuggestion;
    if (!s) return;
    await this.folders.moveChatToFolder(s.chatId, s.path);
    this.organizer.clearRefinement(true);
  };
  clearCategoryRefinementSuggestion = (): void => this.core.set({ categoryRefineSuggestion: null });
  dismissCategoryRefineReminder = (): void => this.organizer.clearRefinement(true);
  stopAutoOrganize = (): void => this.organizer.stop();

  // ---- per-chat search choice

  setThreadSearchEnabled = (on: boolean): Promise<void> => this.search.setEnabled(on);

  /** Research depth is offered only where the search feature allows it (never on the local route). */
  researchSearchAllowed(): boolean {
    return this.search.researchAllowed();
  }

  setThreadSearchExperience = (value: Parameters<SearchChoice["setExperience"]>[0]): Promise<void> => this.search.setExperience(value);

  /** The research prompts offered for the open chat, and its choice among them. */
  researchPromptCatalog(): ReturnType<SearchChoice["promptCatalog"]> {
    return this.search.promptCatalog();
  }

  setResearchPromptId = (id: string): void => this.search.setResearchPromptId(id);

  // ---- composer and transcript hooks

  registerComposerFocusHandler = (fn: (() => void) | null): (() => void) => {
    const c = this.core;
    c.composerFocus = fn;
    return () => {
      if (c.composerFocus === fn) c.composerFocus = null;
    };
  };

  registerComposerPrefillHandler = (fn: ((text: string) => void) | null): (() => void) => {
    const c = this.core;
    c.composerPrefill = fn;
    if (fn && c.pendingPrefill !== null) {
      const text = c.pendingPrefill;
      c.pendingPrefill = null;
      fn(text);
    }
    return () => {
      if (c.composerPrefill === fn) c.composerPrefill = null;
    };
  };

  registerComposerClearHandler = (fn: ((sent?: string) => void) | null): (() => void) => {
    const c = this.core;
    c.composerClear = fn;
    return () => {
      if (c.composerClear === fn) c.composerClear = null;
    };
  };

  registerTranscriptPinHandler = (fn: (() => void) | null): (() => void) => {
    const c = this.core;
    c.transcriptPin = fn;
    return () => {
      if (c.transcriptPin === fn) c.transcriptPin = null;
    };
  };

  /** The transcript's writer of a reply's first words into its empty row; returns the unregister function. */
  registerFirstTextWriter = (fn: ((messageId: string, text: string) => boolean) | null): (() => void) => {
    const c = this.core;
    c.firstTextWriter = fn;
    return () => {
      if (c.firstTextWriter === fn) c.firstTextWriter = null;
    };
  };

  pinTranscriptToBottom = (): void => {
    this.core.transcriptPin?.();
  };

  prefillComposer = (text: string): void => this.core.prefillComposer(text);
  insertIntoComposer = (text: string): void => this.core.insertIntoComposer(text);

  dismissSendAlert = (): void => this.core.set({ sendAlert: null });
  /** These local servers answer: a failure notice about one of them is out of date and goes. */
  localServersAnswer = (baseUrls: readonly string[]): void => {
    const server = this.core.state.sendAlert?.server;
    if (server && baseUrls.some((b) => b.replace(/\/+$/, "") === server.replace(/\/+$/, ""))) this.core.set({ sendAlert: null });
  };
  dismissSearchFailureAlert = (): void => this.core.set({ searchFailureAlert: null });
  dismissUrlFetchFailureAlert = (): void => this.core.set({ urlFetchFailureAlert: null });
  dismissAgentTeamsFailureAlert = (): void => this.core.set({ agentTeamsFailureAlert: null });

  // ---- send queue

  sendUserMessage = (text: string, options?: Parameters<SendQueue["sendUserMessage"]>[1]): Promise<boolean> =>
    this.sendQueue.sendUserMessage(text, options);
  stopGeneration = (): void => this.sendQueue.stopGeneration();
  updateQueuedUserMessage = (id: string, text: string): void => this.sendQueue.updateQueuedUserMessage(id, text);
  removeQueuedUserMessage = (id: string): void => this.sendQueue.removeQueuedUserMessage(id);
  moveQueuedUserMessage = (id: string, direction: "up" | "down"): void => this.sendQueue.moveQueuedUserMessage(id, direction);
  dismissLocalInferenceUnavailableAlert = (): void => this.sendQueue.dismissLocalInferenceUnavailableAlert();
  /** Keeps the message that found no local server for the confidential route and closes the alert. */
  keepLocalUnavailableStashForConfidential = (): void => this.sendQueue.keepLocalUnavailableStashForConfidential();
  /** Local servers answer again, or the local intent was dropped: the alert closes and an unmarked stash goes. */
  localAvailabilityChanged = (): void => this.sendQueue.localAvailabilityChanged();
  /** Sends the message kept when no local server answered, once the route is usable again. */
  resumeInterruptedSendWithLocalInference = (): Promise<boolean> => this.sendQueue.resumeInterruptedSendWithLocalInference();

  // ---- transcript edits

  /** The recovery bar's safer wording of a blocked message, put on the composer. */
  suggestSaferWording = (assistantId: string): Promise<boolean> => suggestSaferWording(this.core, assistantId);
  /** Whether the recovery bar offers the safer wording. */
  get offersSaferWording(): boolean {
    return this.core.ext.rewriteBlockedText !== undefined;
  }

  regenerateAssistantMessage = (assistantId: string): Promise<void> => this.edits.regenerateAssistantMessage(assistantId);

  // ---- thread quality

  /** The open chat's repetition-stop count (0 unless its model is of the affected family). */
  activeThreadCollapseCount = (): number => this.quality.activeCount();
  dismissThreadQualityBanner = (chatId: string): void => this.quality.dismiss(chatId);
  regenerateLastRepetitionAssistant = (): Promise<void> => this.quality.regenerateLast();
  summarizeAndContinueThread = (): Promise<void> => this.quality.summarizeAndContinue();
  continueAssistantMessage = (assistantId: string): Promise<void> => this.edits.continueAssistantMessage(assistantId);
  removeAssistantMessage = (chatId: string, messageId: string): Promise<void> => this.edits.removeAssistantMessage(chatId, messageId);
  removeConversationRound = (chatId: string, assistantId: string): Promise<void> => this.edits.removeConversationRound(chatId, assistantId);

  /** Sorted copy, for callers that hold messages from elsewhere. */
  static order(messages: readonly ChatMessage[]): ChatMessage[] {
    return sortMessages(messages);
  }

  static compare = compareMessages;
}
