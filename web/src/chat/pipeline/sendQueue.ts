// The send queue: a typed message becomes a job; one run sends jobs one after another, and
// messages typed while a reply streams wait in the queue (editable, reorderable, dropped on stop).
// A message that found no usable route waits on the local-inference alert until it can go.
import { recognisedContinuePrompt } from "../../i18n/replyNotices";
import { SUPPORTED_LOCALES } from "../../i18n/translate";
import { errorReplyText } from "../store/replyText";
import { helpRequestFromText } from "./slashCommands";
import { errorMessage, type EngineCore } from "./engineCore";
import type { JobRunner } from "./jobRunner";
import type { JobOutcome } from "./jobRunner";
import type { SendJob, SendOptions } from "./types";

const CONTINUE_PHRASES = [/continue your previous reply/i, /do not repeat any text you already wrote/i];

/** Whether the text asks a model to continue its previous reply (in any interface language). */
export function isContinuePrompt(text: string): boolean {
  const t = text.trim();
  if (SUPPORTED_LOCALES.some((l) => recognisedContinuePrompt(l) === t)) return true;
  if (CONTINUE_PHRASES.some((re) => re.test(t))) return true;
  const zh = recognisedContinuePrompt("zh-CN");
  return zh !== "" && t.includes(zh.slice(0, Math.min(zh.length, 12)));
}

export class SendQueue {
  constructor(
    private readonly core: EngineCore,
    private readonly jobs: JobRunner,
    private readonly createChat: () => string,
  ) {}

  sendUserMessage = async (text: string, options: SendOptions = {}): Promise<boolean> => {
    const c = this.core;
    const trimmed = text.trim();
    const hasAttachmentsKey = Object.prototype.hasOwnProperty.call(options, "attachments");
    // A file added right before pressing send goes with this message: its ingest ends first.
    if (!hasAttachmentsKey && c.ext.attachmentIngestChain) await c.ext.attachmentIngestChain().catch(() => {});
    const attachments = hasAttachmentsKey ? [...(options.attachments ?? [])] : [...c.state.pendingAttachments];
    if (!trimmed && attachments.length === 0) return false;
    // The composer still shows a text that is being sent until the send's first drawing clears it.
    if (trimmed !== "" && trimmed === c.composerClearWaiting) return true;

    // Help commands open help and never reach a model or the transcript.
    const help = c.ext.helpCommand ? c.ext.helpCommand(trimmed) : helpRequestFromText(trimmed);
    if (help?.mode === "quick") {
      c.ext.openHelpSheet?.(help);
      return true;
    }

    let route = c.deps.route.resolveInferenceTransportForOperation();
    // The last look for local servers may be up to a poll old: a server started since is found
    // now rather than after the message was refused.
    if (!route.ok && c.deps.route.recheckLocalServers) {
      await c.deps.route.recheckLocalServers().catch(() => {});
      route = c.deps.route.resolveInferenceTransportForOperation();
    }
    if (!route.ok) {
      c.localUnavailableStash = { text: trimmed, options };
      c.set({ localInferenceUnavailableAlert: true });
      return false;
    }
    c.localUnavailableStash = null;
    if (c.state.localInferenceUnavailableAlert) c.set({ localInferenceUnavailableAlert: false });

    if (help?.mode === "ask") {
      c.ext.openHelpSheet?.(help);
      return true;
    }

    const hasSkillKey = Object.prototype.hasOwnProperty.call(options, "skill");
    const skill = hasSkillKey ? (options.skill ?? null) : c.state.pendingSkill;

    if (c.deps.route.confidentialModeEnabled() && !c.deps.isSignedIn() && !c.deps.hasAccessToken()) {
      this.jobs.stashForSignIn({ text: trimmed, skill, attachments });
      return false;
    }

    if (!hasSkillKey && c.state.pendingSkill) c.set({ pendingSkill: null });
    if (!hasAttachmentsKey && c.state.pendingAttachments.length > 0) c.set({ pendingAttachments: [] });
    if (hasAttachmentsKey && c.ext.attachmentIngestChain) await c.ext.attachmentIngestChain().catch(() => {});
    const clearComposer = () => c.composerClear?.(trimmed);
    // Cleared later only while it waits: given back to the composer (a failed store), it stays.
    const clearWhenShown = () => {
      if (c.composerClearWaiting !== trimmed) return;
      c.composerClearWaiting = null;
      clearComposer();
    };

    const skipSearch = options.skipSearch === true || isContinuePrompt(trimmed);
    const job = (targetChatId: string | null): SendJob => ({
      id: c.deps.newId(),
      text: trimmed,
      targetChatId,
      newChatTargetCategoryPath: c.state.newChatTargetCategoryPath,
      skipAddUser: options.skipAddUser === true,
      insertAssistantAfterMessageId: options.insertAssistantAfterMessageId ?? null,
      pendingSkill: skill,
      pendingAttachments: attachments,
      assistantContinuedFrom: options.assistantContinuedFrom ?? null,
      agentTeams: options.agentTeams ?? null,
      skipSearch,
    });

    if (c.running) {
      clearComposer();
      const target = options.targetChatId ?? c.state.activeId ?? this.createChat();
      c.queue.push(job(target));
      c.publishQueue();
      return true;
    }
    c.composerClearWaiting = trimmed;
    return this.runQueue(job(options.targetChatId ?? c.state.activeId), clearWhenShown);
  };

  /**
   * `clearComposer` runs with the first drawing of the send (its stored messages, once the
   * request is out when nothing runs before the model): clearing the composer at the key press
   * drew the page between the send's first commands.
   */
  private async runQueue(first: SendJob, clearComposer?: () => void): Promise<boolean> {
    const c = this.core;
    c.abortController?.abort();
    c.running = true;
    c.streamedText = "";
    c.writer = null;
    c.snapshot = null;
    // The job publishes this with its stored messages, just before it yields for them to paint;
    // the composer is cleared in the frame after (at the run's end at the latest).
    c.holdViews();
    let composerLeft = clearComposer ?? null;
    const clearNow = () => {
      const clear = composerLeft;
      composerLeft = null;
      clear?.();
    };
    if (clearComposer) c.afterShownFrame(clearNow);
    c.set({ isSending: true, sendAlert: null });
    let answer = true;
    let last: JobOutcome = { end: false };
    try {
      let job: SendJob | undefined = first;
      while (job) {
        c.stoppedByUser = false;
        last = await this.jobs.run(job);
        if (last.end) {
          if (last.notSent) answer = false;
          // A stop already dropped the queue it found; messages typed after it go out next.
          if (c.stoppedByUser && c.queue.length > 0) {
            job = c.queue.shift();
            c.set({ isSending: true });
            c.publishQueue();
            continue;
          }
          if (!last.keepQueue) c.queue = [];
          break;
        }
        job = c.queue.shift();
        c.publishQueue();
      }
    } finally {
      await this.endRun(last.chatId ?? null, last.placeholderId ?? null, clearNow);
    }
    return answer;
  }

  private async endRun(chatId: string | null, placeholderId: string | null, clearComposer: () => void): Promise<void> {
    const c = this.core;
    c.releaseViews();
    clearComposer();
    c.composerClearWaiting = null;
    c.cancelPendingFrame();
    await this.endOfRunCheck(chatId, placeholderId);
    // The chat as the page holds it, when that is what the store holds (a long reply is not read back).
    const held = chatId ? await c.heldMessages(chatId) : null;
    c.streamedText = "";
    c.snapshot = null;
    c.writer = null;
    c.running = false;
    c.statusLine?.close();
    c.statusLine = null;
    c.abortController = null;
    c.set({ isSending: false, sendStatus: null, streamingChatId: null, streamingAssistantMessageId: null, urlFetchProgress: [] });
    c.publishQueue();
    // A run that ended early (stopped, failed) did not reload the list after its reply: the list
    // still holds the empty reply it had while streaming.
    if (chatId) await c.reloadSummariesQuietly("reloadSummaries after run");
    const open = c.state.activeId;
    if (open && !c.drafts.has(open) && held && open === chatId) {
      c.showMessages(held);
    } else if (open && !c.drafts.has(open)) {
      try {
        const messages = await c.deps.store.getMessages(open);
        if (c.state.activeId === open) c.showMessages(messages);
      } catch (err) {
        c.log("warn", "reload after send", errorMessage(err));
      }
    }
  }

  /** Makes sure the run's placeholder is not left empty. */
  private async endOfRunCheck(chatId: string | null, placeholderId: string | null): Promise<void> {
    const c = this.core;
    await c.writer?.settleQuietly();
    if (!chatId || !placeholderId) return;
    // The reply's last write was a final one that stored text: the store holds it, not empty.
    const w = c.writer;
    if (w && w.chatId === chatId && w.messageId === placeholderId && ((await w.storedFinal())?.trim() ?? "") !== "") return;
    try {
      const messages = await c.deps.store.getMessages(chatId);
      const stored = messages.find((m) => m.id === placeholderId);
      if (!stored || stored.content.trim() !== "") return;
      const text = c.streamedText.trim() !== "" ? c.streamedText : errorReplyText(c.t("chat.error.interruptedReply"));
      await c.deps.store.updateMessageContent(chatId, placeholderId, text);
    } catch (err) {
      c.log("warn", "end of run check failed", errorMessage(err));
    }
  }

  stopGeneration = (): void => {
    const c = this.core;
    if (c.running) c.stoppedByUser = true;
    c.queue = [];
    c.publishQueue();
    c.cancelPendingFrame();
    c.abortController?.abort();
    c.statusLine?.clear();
    c.set({ isSending: false, sendStatus: null });
  };

  // ---- the queued messages

  updateQueuedUserMessage = (id: string, text: string): void => {
    const c = this.core;
    const t = text.trim();
    const i = c.queue.findIndex((j) => j.id === id);
    if (i < 0) return;
    if (!t) c.queue.splice(i, 1);
    else c.queue[i] = { ...c.queue[i]!, text: t };
    c.publishQueue();
  };

  removeQueuedUserMessage = (id: string): void => {
    const c = this.core;
    c.queue = c.queue.filter((j) => j.id !== id);
    c.publishQueue();
  };

  moveQueuedUserMessage = (id: string, direction: "up" | "down"): void => {
    const c = this.core;
    const i = c.queue.findIndex((j) => j.id === id);
    const k = direction === "up" ? i - 1 : i + 1;
    if (i < 0 || k < 0 || k >= c.queue.length) return;
    const q = [...c.queue];
    [q[i], q[k]] = [q[k]!, q[i]!];
    c.queue = q;
    c.publishQueue();
  };

  // ---- the message kept when no local server answered

  dismissLocalInferenceUnavailableAlert = (): void => {
    this.core.localUnavailableStash = null;
    this.core.set({ localInferenceUnavailableAlert: false });
  };

  /** Keeps the message that found no local server for the confidential route and closes the alert. */
  keepLocalUnavailableStashForConfidential = (): void => {
    const c = this.core;
    if (c.localUnavailableStash) c.localUnavailableStash = { ...c.localUnavailableStash, resumeWithConfidential: true };
    c.set({ localInferenceUnavailableAlert: false });
  };

  /** Local servers answer again, or the local intent was dropped: the alert closes and an unmarked stash goes. */
  localAvailabilityChanged = (): void => {
    const c = this.core;
    if (c.localUnavailableStash && !c.localUnavailableStash.resumeWithConfidential) c.localUnavailableStash = null;
    if (c.state.localInferenceUnavailableAlert) c.set({ localInferenceUnavailableAlert: false });
  };

  /** Sends the message kept when no local server answered, once the route is usable again. */
  resumeInterruptedSendWithLocalInference = async (): Promise<boolean> => {
    const stash = this.core.localUnavailableStash;
    if (!stash) return false;
    return this.sendUserMessage(stash.text, stash.options);
  };
}
