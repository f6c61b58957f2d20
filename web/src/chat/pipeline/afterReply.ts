// What follows a stored reply: its final write with the stop notice and follow-up questions,
// then the chat's title (from the task model where one answers), the list, and its filing.
import { parseAssistantMeta, writeAssistantMetaInSlices } from "../store/messageMeta";
import { normalizeSourceCatalog } from "../../search/citations";
import { nextTask } from "../../timing/tasks";
import { canContinue, markTruncatedInSlices } from "./replyCompleteness";
import { isErrorReply } from "../store/replyText";
import type { ChatMessage } from "../store/chatStore";
import type { RouteDecision } from "../route/routeChoice";
import { errorMessage, errorName, type EngineCore } from "./engineCore";
import type { StatusLine } from "./statusLine";
import { cleanModelTitle, hasDefaultTitle, titleFromMessages, titleRequestMessages, titleTranscript, wantsTitle, TITLE_TIMEOUT_MS } from "./titles";
import { fallbackFollowUps, followUpRequestMessages, isTrivialUserText, parseFollowUpAnswer, FOLLOW_UP_TIMEOUT_MS } from "./followUps";
import type { SendContext, SendJob } from "./types";
import type { SourceHit } from "./sendRoad";

export class AfterReply {
  constructor(
    private readonly core: EngineCore,
    /** Told of every written reply (the thread-quality counter). */
    private readonly replyWritten: (chatId: string, model: string, reply: string) => void = () => {},
  ) {}

  /**
   * The reply's final write, its stop notice, the source catalog of the search's hits and the
   * follow-up questions. The catalog is on the reply before any other meta is written, so its
   * citations are cleaned against the sources they point at, never against an empty list.
   */
  async finishReply(ctx: SendContext, job: SendJob, text: string, status: StatusLine, hits: readonly SourceHit[] = []): Promise<void> {
    const c = this.core;
    const { chatId, placeholderId } = ctx;
    let reply = text;
    await c.writeFinal(chatId, placeholderId, reply);
    // Each of the next steps reads the whole reply: a long one's steps run each in a task of its
    // own, the first after the task that drew the final text.
    await nextTask();
    const catalog = isErrorReply(text) ? [] : normalizeSourceCatalog(hits);
    // The trailer's writes clean the whole body: a long reply's in slices that let the page run.
    const withSources = async (r: string) => (catalog.length > 0 ? writeAssistantMetaInSlices(r, { sourceCatalog: catalog, sourcesProvidedCount: catalog.length }) : r);
    await nextTask();
    if (canContinue(reply)) {
      reply = await markTruncatedInSlices(await withSources(reply));
      if (reply !== text) await c.writeFinal(chatId, placeholderId, reply);
    }
    await nextTask();
    this.replyWritten(chatId, ctx.model, reply);
    if (isErrorReply(reply)) {
      status.clear();
      return;
    }
    if (catalog.length > 0) {
      const sourced = await withSources(reply);
      if (sourced !== reply) {
        reply = sourced;
        await c.writeFinal(chatId, placeholderId, reply);
      }
      await c.reloadMessages(chatId);
    }
    if (!isTrivialUserText(job.text)) {
      status.set(c.t("status.suggestFollowUps"));
      const questions = await this.followUpQuestions(job.text, reply, ctx);
      if (questions.length > 0) {
        reply = await writeAssistantMetaInSlices(reply, { followUpQuestions: questions });
        await c.writeFinal(chatId, placeholderId, reply);
      }
    }
    if (job.assistantContinuedFrom) {
      reply = await writeAssistantMetaInSlices(reply, {
        continuedFromChatId: job.assistantContinuedFrom.chatId,
        continuedFromTitle: job.assistantContinuedFrom.title,
      });
      await c.writeFinal(chatId, placeholderId, reply);
    }
    // Once the send ends, the open chat's row of the finished reply asks whether it can be
    // continued: a long reply's answer is found before, in a task of its own, and kept for the
    // row.
    await nextTask();
    if (c.state.activeId === chatId) canContinue(reply);
    // The status line and what follows the reply (the list, the title) are drawn in a task after
    // that, after the one that drew the reply's last write.
    await nextTask();
    status.clear();
  }

  private async followUpQuestions(userText: string, reply: string, ctx: SendContext): Promise<string[]> {
    const c = this.core;
    const body = parseAssistantMeta(reply).body;
    const model = ctx.model || c.deps.route.effectiveTaskModel();
    let questions: string[] = [];
    // The background model answers on the send's route, the confidential one included.
    if (model) {
      const timeout = new AbortController();
      const timer = setTimeout(() => timeout.abort(), FOLLOW_UP_TIMEOUT_MS);
      const onAbort = () => timeout.abort();
      ctx.signal.addEventListener("abort", onAbort, { once: true });
      try {
        const answer = await c.deps.completeTaskModel({
          baseUrl: ctx.baseUrl,
          model,
          messages: followUpRequestMessages(userText, body),
          signal: timeout.signal,
          preferLocalOllama: ctx.transport === "local",
          conversationId: `task-followups:${ctx.chatId}`,
          modelProvider: c.deps.route.modelProviderFor(model),
        });
        questions = parseFollowUpAnswer(answer);
      } catch (err) {
        if (!timeout.signal.aborted || !ctx.signal.aborted) c.log("warn", "suggestFollowUpQuestionsWithTaskModel failed", errorMessage(err));
      } finally {
        clearTimeout(timer);
        ctx.signal.removeEventListener("abort", onAbort);
      }
    }
    if (ctx.signal.aborted) return [];
    return questions.length > 0 ? questions : fallbackFollowUps(userText, body, c.deps.locale());
  }

  async afterReplyQuietly(chatId: string, signal: AbortSignal, route: RouteDecision): Promise<void> {
    try {
      await this.afterReply(chatId, signal, route);
    } catch (err) {
      this.core.log("warn", "after reply", errorMessage(err));
    }
  }

  /**
   * Reloads the chat (unless the page holds it as stored: a long reply is not read back), names it
   * when it still has the default title, reloads the list, files it.
   */
  async afterReply(chatId: string, signal: AbortSignal, route: RouteDecision): Promise<void> {
    const c = this.core;
    const held = await c.heldMessages(chatId);
    if (held) c.setMessages(chatId, held);
    const messages = held ?? (await c.reloadMessages(chatId));
    const summary = c.state.summaries.find((s) => s.id === chatId);
    const oldTitle = summary?.title ?? "New chat";
    if (hasDefaultTitle(oldTitle) && wantsTitle(oldTitle, messages)) {
      let title = titleFromMessages(messages);
      const model = c.deps.route.effectiveTaskModel();
      if (model && route.ok) {
        const named = await this.titleFromModel(chatId, messages, model, route, signal);
        if (named) title = named;
        // The model may answer long after it was asked: a name the user gave meanwhile stays.
        if (!(await this.stillUntitled(chatId))) title = oldTitle;
      }
      if (title !== oldTitle) await c.deps.store.touchChatMeta(chatId, title);
    }
    await c.reloadSummariesQuietly("reloadSummaries after send");
    if (c.ext.autoCategorizeAfterSend && !c.manuallyPlaced.has(chatId)) {
      await c.ext.autoCategorizeAfterSend(chatId, messages, signal).catch((err: unknown) => {
        if (!signal.aborted) c.log("warn", "auto-categorize after send", `${errorName(err)}: ${errorMessage(err)}`);
      });
    }
  }

  /** Whether the stored chat still has the default title (true when the list cannot be read). */
  private async stillUntitled(chatId: string): Promise<boolean> {
    try {
      const stored = (await this.core.deps.store.listSummaries()).find((s) => s.id === chatId);
      return !stored || hasDefaultTitle(stored.title);
    } catch {
      return true;
    }
  }

  private async titleFromModel(chatId: string, messages: ChatMessage[], model: string, route: Extract<RouteDecision, { ok: true }>, signal: AbortSignal): Promise<string> {
    const c = this.core;
    const transcript = titleTranscript(messages);
    if (!transcript) return "";
    const timeout = new AbortController();
    const timer = setTimeout(() => timeout.abort(), TITLE_TIMEOUT_MS);
    const onAbort = () => timeout.abort();
    signal.addEventListener("abort", onAbort, { once: true });
    try {
      const answer = await c.deps.completeTaskModel({
        baseUrl: route.baseUrl,
        model,
        messages: titleRequestMessages(transcript),
        signal: timeout.signal,
        preferLocalOllama: route.preferLocalOllama,
        conversationId: `task-title:${chatId}`,
        modelProvider: c.deps.route.modelProviderFor(model),
      });
      return cleanModelTitle(answer);
    } catch (err) {
      if (!timeout.signal.aborted) c.log("warn", "suggestConversationTitleWithTaskModel failed", `${errorName(err)}: ${errorMessage(err)}`);
      return "";
    } finally {
      clearTimeout(timer);
      signal.removeEventListener("abort", onAbort);
    }
  }
}
