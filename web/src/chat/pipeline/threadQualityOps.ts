// The thread-quality operations of the engine: counting a stopped-for-repetition reply, the
// banner's dismissal, regenerating the last such reply, and summarising the chat into a fresh
// "(continued)" chat that starts from the summary.
import type { ChatList } from "./chatList";
import { ALERT_BODY_MAX, errorMessage, shortenText, type EngineCore } from "./engineCore";
import type { TranscriptEdits } from "./transcriptEdits";
import type { SendOptions } from "./types";
import {
  bumpThreadCollapseCount,
  continuationMessage,
  continuationTitle,
  isCollapseReply,
  isRepetitionProneModel,
  lastCollapseReplyId,
  resetThreadCollapseCount,
  summarySampling,
  threadCollapseCount,
  threadSummaryRequest,
} from "./threadQuality";

/** The summary may be this long. */
export const SUMMARY_MAX_TOKENS = 1_024;

export class ThreadQualityOps {
  constructor(
    private readonly core: EngineCore,
    private readonly list: ChatList,
    private readonly edits: TranscriptEdits,
    private readonly send: (text: string, options?: SendOptions) => Promise<boolean>,
  ) {}

  /** After a written reply: a collapse of an affected model counts, and the chat's banner shows again. */
  replyFinished(chatId: string, model: string, reply: string): void {
    if (!isCollapseReply(reply) || !isRepetitionProneModel(model)) return;
    bumpThreadCollapseCount(chatId);
    const c = this.core;
    c.set({ threadQualityDismissed: c.state.threadQualityDismissed.filter((id) => id !== chatId), threadCollapseTick: c.state.threadCollapseTick + 1 });
  }

  /** The open chat's count, when the selected (else first listed) model is affected; else 0. */
  activeCount(): number {
    const c = this.core;
    const id = c.state.activeId;
    const model = c.deps.route.chatModel() ?? c.deps.route.chatModels()[0] ?? "";
    return id && isRepetitionProneModel(model) ? threadCollapseCount(id) : 0;
  }

  dismiss(chatId: string): void {
    const c = this.core;
    if (c.state.threadQualityDismissed.includes(chatId)) return;
    c.set({ threadQualityDismissed: [...c.state.threadQualityDismissed, chatId] });
  }

  /** A deleted chat's dismissal goes; its stored counter stays (counters only ever grow). */
  forget(chatIds: readonly string[]): void {
    const c = this.core;
    if (chatIds.some((id) => c.state.threadQualityDismissed.includes(id))) {
      c.set({ threadQualityDismissed: c.state.threadQualityDismissed.filter((id) => !chatIds.includes(id)) });
    }
  }

  regenerateLast = async (): Promise<void> => {
    const c = this.core;
    if (!c.state.activeId || c.state.isSending) return;
    const id = lastCollapseReplyId(c.transcript.activeMessages);
    if (id) await this.edits.regenerateAssistantMessage(id);
  };

  private fail(body: string): void {
    const c = this.core;
    c.set({ sendAlert: { title: c.t("threadQuality.summarizeFailedTitle"), body } });
  }

  summarizeAndContinue = async (): Promise<void> => {
    const c = this.core;
    const chatId = c.state.activeId;
    const model = c.deps.route.chatModel() ?? c.deps.route.chatModels()[0] ?? "";
    if (!chatId || c.state.isSending || threadCollapseCount(chatId) < 2 || !isRepetitionProneModel(model)) return;
    const route = c.deps.route.resolveInferenceTransportForOperation();
    if (!route.ok) {
      c.set({ localInferenceUnavailableAlert: true });
      return;
    }
    const title = c.state.summaries.find((s) => s.id === chatId)?.title ?? "";
    c.set({ sendStatus: c.t("status.summarizingThread") });
    try {
      const messages = await c.deps.store.getMessages(chatId);
      const summary = (
        await c.deps.completeTaskModel({
          baseUrl: route.baseUrl,
          model,
          messages: [threadSummaryRequest(messages, title)],
          preferLocalOllama: route.preferLocalOllama,
          modelProvider: c.deps.route.modelProviderFor(model),
          conversationId: `thread-summary:${chatId}`,
          maxTokens: SUMMARY_MAX_TOKENS,
          sampling: summarySampling(model),
        })
      ).trim();
      if (!summary) {
        this.fail(c.t("threadQuality.summarizeFailedBody"));
        return;
      }
      const stored = await this.list.persistDraftChat(this.list.createChat());
      if (stored === null) return;
      await this.list.renameChat(stored, continuationTitle(title));
      resetThreadCollapseCount(stored);
      this.list.selectChat(stored);
      c.set({ sendStatus: null });
      await this.send(continuationMessage(summary, title), { targetChatId: stored, assistantContinuedFrom: { chatId, title } });
    } catch (err) {
      this.fail(shortenText(errorMessage(err), ALERT_BODY_MAX));
    } finally {
      if (!c.state.isSending) c.set({ sendStatus: null });
    }
  };
}
