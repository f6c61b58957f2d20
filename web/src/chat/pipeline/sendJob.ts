// One send job: the target chat (stored first when a draft), the user's message and the empty
// reply it fills, the context the seams add, the model call with its idle watchdog, and the
// reply's final text, or the failure text and alert when the call does not end well.
import { cutShortNotice, streamTimeoutErrorText, streamTimeoutHintText, timeoutNotice, hasTimeoutNotice } from "../../i18n/replyNotices";
import { isConfidentialReplyCutShort } from "../../confidential/cutShort";
import { writeAssistantMeta, writeUserMeta, type AttachmentMeta } from "../store/messageMeta";
import { buildModelHistory, isMeaningfulText, markTruncated } from "./replyCompleteness";
import { errorReplyText } from "../store/replyText";
import { StreamIdleWatchdog, isChatStreamTimeoutError } from "../../transport/guards/idleWatchdog";
import { isGuardBlockedError, isGuardNotConfiguredError } from "../../transport/guardBlockedError";
import { bridgeRefusalKey, describeNetworkFailure, failureWords, networkFailure, type NetworkFailure } from "../../net/networkErrors";
import { formatClientCalendarHint, insertPromptBlock } from "../../search/calendarHint";
import { modelLabel } from "../../models/capabilities";
import { answerOnly } from "../../models/thinking";
import { guardAlertTitle, guardBlockedText, guardBlockRecord, guardNotConfiguredText } from "./guardBlock";
import type { AfterReply } from "./afterReply";
import type { ChatList } from "./chatList";
import { ALERT_BODY_MAX, errorMessage, isAbortError, shortenKeepingLines, shortenText, type EngineCore } from "./engineCore";
import { reserveInsertionSlot } from "./insertionSlot";
import { ReplyWriter } from "./replyWriter";
import { StatusLine } from "./statusLine";
import type { TranscriptEdits } from "./transcriptEdits";
import type { AlertRecord, SeamStop, SendContext, SendExtensions, SendJob } from "./types";
import { collapseSampling, threadCollapseCount } from "./threadQuality";
import { WebSearchStep, type SearchPlan } from "./webSearch";
import { skillBlock, stashForSignIn, type JobOutcome, type JobRunner, type SignInStash } from "./jobRunner";
import { webSearchTools, type LoopMessage, type ToolCall } from "../../search";

function hostOf(baseUrl: string): string {
  const base = baseUrl.trim();
  if (!base) return "";
  try {
    return new URL(base).host;
  } catch {
    return base.slice(0, 120);
  }
}

/** The server did not answer at all, or went away: nothing listens, the connection broke or timed out. */
export function isUnreachable(err: unknown): boolean {
  const text = errorMessage(err);
  return /could not connect|couldn't connect|failed to connect|connection refused|connection reset|could not reach|couldn't reach|empty reply from server|recv failure|transfer closed|connection timed out|couldn't resolve|could not resolve/i.test(
    text,
  );
}

class JobEnd extends Error {
  constructor(readonly outcome: JobOutcome) {
    super("job ended");
  }
}

export class SendJobRunner implements JobRunner {
  private readonly search: WebSearchStep;

  constructor(
    private readonly core: EngineCore,
    private readonly list: ChatList,
    private readonly after: AfterReply,
    private readonly edits: TranscriptEdits,
  ) {
    this.search = new WebSearchStep(core);
  }

  stashForSignIn(stash: SignInStash): void {
    stashForSignIn(this.core, stash);
  }

  /**
   * The message could not be stored (a data folder that cannot be written, a full disk): it goes
   * back on the composer with its attachments, and the notice names the folder. The store's own
   * words go to the diagnostics log.
   */
  private notStored(job: SendJob, err: unknown): void {
    const c = this.core;
    c.log("error", "sendUserMessage failed", errorMessage(err));
    const path = c.state.desktopChatDataPath ?? "";
    const alert = { title: c.t("alert.folderAccessTitle"), body: c.t("alert.folderAccessBody", { path }) };
    c.returnToComposer(job, alert);
    c.folderAlert = alert;
  }

  private statusFor(): StatusLine {
    this.core.statusLine?.close();
    this.core.statusLine = new StatusLine((t) => this.core.set({ sendStatus: t }), this.core.deps.timers);
    return this.core.statusLine;
  }

  async run(job: SendJob): Promise<JobOutcome> {
    const status = this.statusFor();
    const controller = new AbortController();
    this.core.abortController = controller;
    const signal = controller.signal;
    let chatId: string | null = null;
    let placeholderId: string | null = null;

    if (this.core.deps.route.confidentialModeEnabled() && !this.core.deps.isSignedIn()) {
      this.core.releaseViews();
      this.stashForSignIn({ text: job.text, skill: job.pendingSkill, attachments: job.pendingAttachments });
      return { end: true, notSent: true };
    }

    // The page draws what the first steps change once, not between every two of their commands
    // (see showStored below).
    this.core.holdViews();
    try {
      const route = this.core.deps.route.resolveInferenceTransportForOperation();
      const confidential = route.ok && route.transport === "hosted" && this.core.deps.route.confidentialModeEnabled() && !!this.core.ext.confidential?.isActive();

      // Target chat, stored first when it is a draft.
      let target = job.targetChatId ?? this.core.state.activeId ?? this.list.createChat();
      if (this.core.drafts.has(target)) {
        const stored = await this.list.persistDraftChat(target, job.newChatTargetCategoryPath, { onFailure: (err) => this.notStored(job, err) });
        if (stored === null) return { end: true, notSent: true };
        target = stored;
      }
      chatId = target;
      this.core.set({ streamingChatId: chatId });

      // The user's message.
      if (!job.skipAddUser) {
        const attachMeta: AttachmentMeta[] = job.pendingAttachments.map((a) => ({
          fileId: a.fileId,
          fileName: a.fileName,
          ...(a.manifest?.textQuality !== undefined ? { textQuality: a.manifest.textQuality } : {}),
          ...(a.manifest?.modality !== undefined ? { modality: a.manifest.modality } : {}),
        }));
        const urls = this.core.ext.detectUrls?.(job.text) ?? [];
        const content = writeUserMeta(job.text, {
          attachments: attachMeta,
          urlFetches: urls.map((u) => ({ url: u.url, ...(u.displayUrl ? { displayUrl: u.displayUrl } : {}), status: "fetching" })),
        });
        try {
          await this.core.deps.store.addMessage(chatId, { role: "user", content, timestamp: Math.floor(this.core.deps.now()) });
        } catch (err) {
          this.notStored(job, err);
          return { end: true, notSent: true, chatId };
        }
        // Read back for the view while the placeholder is stored: the store runs the two in the
        // order they were asked, and the read after the placeholder (below) shows both anyway.
        if (this.core.state.activeId === chatId) void this.core.reloadMessages(chatId).catch((err: unknown) => this.core.log("warn", "reload after storing the message", errorMessage(err)));
        this.core.ext.recordQueryMetrics?.(chatId, job.text);
        if (job.pendingSkill) this.core.ext.recordSkillAttachMetric?.(job.pendingSkill);
      }

      // The empty reply it will fill.
      let timestamp = Math.floor(this.core.deps.now());
      if (job.insertAssistantAfterMessageId) {
        const current = await this.core.deps.store.getMessages(chatId);
        const slot = await reserveInsertionSlot(this.core.deps.store, chatId, current, job.insertAssistantAfterMessageId, timestamp, (m, d) =>
          this.core.log("warn", m, d),
        );
        timestamp = slot.timestamp;
      }
      const placeholder = await this.core.deps.store.addMessage(chatId, { role: "assistant", content: "", timestamp });
      placeholderId = placeholder.id;
      this.core.writer = new ReplyWriter(this.core.deps.store, chatId, placeholderId, this.core.deps.now);
      this.core.streamedText = "";
      this.core.set({ streamingAssistantMessageId: placeholderId });
      const messages = await this.core.deps.store.getMessages(chatId);
      this.core.snapshot = { chatId, messages };
      if (this.core.state.activeId === chatId) this.core.showMessages(messages);
      void this.core.reloadSummariesQuietly("reloadSummaries after send shell");
      await new Promise<void>((r) => setTimeout(r, 0));
      if (signal.aborted) throw new DOMException("Aborted", "AbortError");

      const model = this.core.deps.route.chatModel() ?? this.core.deps.route.chatModels()[0] ?? "";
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
          if (kind === "search") this.core.set({ searchFailureAlert: cut });
          else if (kind === "urlFetch") this.core.set({ urlFetchFailureAlert: cut });
          else this.core.set({ agentTeamsFailureAlert: cut });
        },
      };

      // What was stored is drawn before any step that can take a while (the trust check, a
      // search, fetched pages, attachments, the input guard, an agent team); when none of them
      // runs, as soon as the request is on its way (see callModel).
      const showStored = () => this.core.releaseViews();

      // Trust gate of the confidential route.
      if (confidential && this.core.ext.confidential) {
        showStored();
        const gate = await this.core.ext.confidential.trustGate(ctx);
        if (!gate.ok) {
          status.clear();
          await this.core.writeFinal(chatId, placeholderId, errorReplyText(gate.message));
          await this.core.reloadMessages(chatId);
          return { end: true, notSent: true, chatId, placeholderId };
        }
      }

      // Context: search, shared context, skill, linked pages, attachments.
      const stopWith = async (stop: SeamStop): Promise<JobOutcome> => {
        status.clear();
        if (stop.restoreComposer) {
          await this.edits.dropRound(chatId!, placeholderId!);
          this.core.prefillComposer(job.text);
          if (job.pendingAttachments.length > 0) this.core.set({ pendingAttachments: job.pendingAttachments });
          return { end: true, keepQueue: false, notSent: true, chatId, placeholderId: null };
        }
        if (stop.restoreAttachments && job.pendingAttachments.length > 0) {
          const staged = this.core.state.pendingAttachments.filter((p) => !job.pendingAttachments.some((a) => a.fileId === p.fileId));
          this.core.set({ pendingAttachments: [...job.pendingAttachments, ...staged] });
        }
        if (stop.alert) this.core.set({ sendAlert: stop.alert });
        await this.core.writeFinal(chatId!, placeholderId!, stop.replyText);
        return { end: true, keepQueue: stop.keepQueue, chatId, placeholderId };
      };

      // Context blocks go in front of the user's message (the block, a "---" rule, the message),
      // in the order they were gathered.
      const blocks: string[] = [];
      const addContext = (content: string) => {
        blocks.push(content);
      };

      let settleMs = 0;
      let searchHits: Array<{ title: string; url: string }> = [];
      const plan = await this.search.plan(ctx, job);
      const searchSeam = this.core.ext.searchAugmentation ?? ((c: SendContext) => this.search.beforeModel(c, plan));
      if (!job.skipSearch && !plan.tools && !plan.team) {
        if (plan.chatSwitchOn) {
          if (plan.on || this.core.ext.searchAugmentation) showStored();
          const outcome = await searchSeam(ctx);
          if (outcome?.stop) return await stopWith(outcome.stop);
          if (outcome?.injected) addContext(outcome.injected);
          const persona = this.search.researchPrompt(ctx, plan);
          if (persona) addContext(persona);
          searchHits = outcome?.hits ?? [];
          settleMs = outcome?.settleMs ?? 0;
        }
      }
      if (this.core.ext.sharedContext) {
        try {
          const shared = await this.core.ext.sharedContext(ctx);
          if (shared) addContext(shared);
        } catch (err) {
          this.core.log("warn", "shared context for send failed", errorMessage(err));
        }
      }
      if (job.pendingSkill) addContext(skillBlock(job.pendingSkill));
      // Pictures go with the user's message, four at most.
      let linkImages: { data: string; mime: string }[] = [];
      const attachImages = (images: readonly { data: string; mime: string }[]) => {
        const last = history[history.length - 1];
        if (images.length === 0 || last?.role !== "user") return;
        last.images = [...(last.images ?? []), ...images.map((i) => i.data)].slice(0, 4);
        last.imageMediaTypes = [...(last.imageMediaTypes ?? []), ...images.map((i) => i.mime)].slice(0, 4);
      };
      if ((this.core.ext.detectUrls?.(job.text) ?? []).length > 0) showStored();
      if (this.core.ext.urlFetch) {
        const fetched = await this.core.ext.urlFetch(ctx);
        if (fetched?.stop) return await stopWith(fetched.stop);
        if (fetched?.context) addContext(fetched.context);
      } else {
        const linked = await this.search.linkedDocuments(ctx, plan);
        if (linked?.block) addContext(linked.block);
        if (linked && linked.images.length > 0 && this.core.ext.linkVisionAllowed?.(ctx)) linkImages = linked.images;
      }
      if (this.core.ext.attachmentsBlock && job.pendingAttachments.length > 0) {
        showStored();
        const block = await this.core.ext.attachmentsBlock(ctx);
        if (block?.stop) return await stopWith(block.stop);
        // The block goes in front of the user's message; its pictures go with that message.
        if (block?.block) history.splice(0, history.length, ...insertPromptBlock(history, block.block));
        attachImages(block?.images ?? []);
      }
      // The pictures of fetched documents come after the attachments', within the same four.
      attachImages(linkImages);

      // No model to answer.
      if (!model) {
        status.clear();
        const reason =
          this.core.deps.route.noModelText?.() ??
          this.core.deps.route.chatApiError() ??
          `No models at ${baseUrl}. Ensure the chat API is running and GET /api/tags returns models.`;
        await this.core.writeFinal(chatId, placeholderId, errorReplyText(reason));
        return { end: false, chatId, placeholderId };
      }

      if (settleMs > 0) {
        showStored();
        await new Promise<void>((resolve, reject) => {
          const timer = setTimeout(resolve, settleMs);
          signal.addEventListener("abort", () => {
            clearTimeout(timer);
            reject(new DOMException("Aborted", "AbortError"));
          });
        });
      }

      if (blocks.length > 0) {
        const merged = blocks.reduceRight((h, b) => insertPromptBlock(h, b), history);
        history.splice(0, history.length, ...merged);
      }

      if (this.core.ext.contentGuardInput && this.core.ext.contentGuardEnabled?.() !== false) {
        showStored();
        status.set(this.core.t("status.cnGuardInput"));
        let guard: Awaited<ReturnType<NonNullable<SendExtensions["contentGuardInput"]>>>;
        try {
          guard = await this.core.ext.contentGuardInput(ctx);
        } catch (err) {
          if (!isGuardBlockedError(err) && !isGuardNotConfiguredError(err)) throw err;
          status.clear();
          await this.storeGuardNotice(err, ctx, job, "");
          return { end: true, keepQueue: true, chatId, placeholderId };
        }
        if (guard.blocked) return await stopWith({ replyText: guard.replyText, keepQueue: true });
      }

      // An agent team answers instead of one model call (or falls back to one).
      if (confidential && this.core.ext.agentTeam?.wanted(ctx)) {
        showStored();
        const team = await this.runAgentTeam(ctx, job, status);
        if (team) return team;
        if (team === undefined) {
          await this.after.afterReply(chatId, signal, route);
          return { end: false, chatId, placeholderId };
        }
        // Fell back to one reply: without the tools, that reply gets the search the team skipped.
        if (plan.on && plan.team && !plan.usable && !job.skipSearch) {
          const seam = this.core.ext.searchAugmentation ?? ((c: SendContext) => this.search.beforeModel(c, plan, { afterTeamFallback: true }));
          const outcome = await seam(ctx);
          if (outcome?.stop) return await stopWith(outcome.stop);
          if (outcome?.injected) history.splice(0, history.length, ...insertPromptBlock(history, outcome.injected));
        }
      }

      // The model call.
      const callOutcome = await this.callModel(ctx, job, confidential, status, controller, plan);
      if (callOutcome) return callOutcome;

      // After the reply: title, list, filing.
      await this.after.afterReply(chatId, signal, route);
      return { end: false, chatId, placeholderId };
    } catch (err) {
      if (err instanceof JobEnd) return { ...err.outcome, chatId, placeholderId };
      return await this.failJob(err, chatId, placeholderId, signal);
    } finally {
      this.core.releaseViews();
      status.close();
    }
  }

  /**
   * The agent team's run: undefined when it answered (the reply is stored), null when the send
   * goes on as a single reply, an outcome when the send ends.
   */
  private async runAgentTeam(ctx: SendContext, job: SendJob, status: StatusLine): Promise<JobOutcome | null | undefined> {
    const { chatId, placeholderId } = ctx;
    const writer = this.core.writer!;
    const guardStream = this.core.ext.contentGuardEnabled?.() !== false ? this.core.ext.contentGuardStream : undefined;
    const result = await this.core.ext.agentTeam!.run(ctx, async (text) => {
      if (guardStream) await guardStream(ctx, answerOnly(text));
      this.core.streamedText = text;
      this.core.updateView(chatId, placeholderId, text, false);
      void writer.write(text);
    });
    if (result.kind === "fallback") {
      this.core.streamedText = "";
      return null;
    }
    if (result.kind === "refused") {
      status.clear();
      ctx.setAlert("agentTeams", result.alert);
      await this.core.writeFinal(chatId, placeholderId, errorReplyText(shortenText(result.alert.body, ALERT_BODY_MAX)));
      return { end: true, keepQueue: false, chatId, placeholderId };
    }
    if (result.kind === "failed") {
      await writer.settleQuietly();
      if (isAbortError(result.error, ctx.signal)) throw result.error;
      const partial = this.core.streamedText;
      if (isGuardBlockedError(result.error) || isGuardNotConfiguredError(result.error)) {
        status.clear();
        await this.storeGuardNotice(result.error, ctx, job, partial);
        return undefined;
      }
      // Reply text already streamed is kept, marked cut off; before any text the send failed.
      if (isMeaningfulText(partial)) {
        await this.core.writeFinal(chatId, placeholderId, markTruncated(partial));
        this.core.set({ sendAlert: this.failureAlert(this.failureInUserWords(result.error, ctx)) });
        return { end: true, keepQueue: false, chatId, placeholderId };
      }
      throw result.error;
    }
    await this.after.finishReply(ctx, job, result.text, status);
    return undefined;
  }

  /** Runs the model and stores the reply; answers an outcome only when the run must end. */
  private async callModel(
    ctx: SendContext,
    job: SendJob,
    confidential: boolean,
    status: StatusLine,
    controller: AbortController,
    plan?: SearchPlan,
  ): Promise<JobOutcome | null> {
    const { chatId, placeholderId, model } = ctx;
    const writer = this.core.writer!;
    const signal = controller.signal;
    const show = (text: string) => {
      this.core.streamedText = text;
      this.core.updateView(chatId, placeholderId, text, false);
      void writer.write(text);
    };
    // With the content guard on, each update is checked (one after another) before it is shown;
    // a block raised here ends the stream like a block from the transport.
    const guardStream = this.core.ext.contentGuardEnabled?.() !== false ? this.core.ext.contentGuardStream : undefined;
    const onDelta = guardStream
      ? async (text: string) => {
          await guardStream(ctx, answerOnly(text));
          show(text);
        }
      : show;
    const provider = this.core.deps.route.modelProviderFor(model);
    // With the web tools the search guidance (which starts with today's date) goes in front of the
    // user's message; without them the model is told today's date alone.
    const useTools = plan?.usable === true;
    const history = useTools ? ctx.history : insertPromptBlock(ctx.history, formatClientCalendarHint(new Date(this.core.deps.now()), this.core.deps.locale()));
    status.set(
      confidential
        ? this.core.t("status.confidentialInference", { engineId: this.core.ext.confidential?.engineId?.() ?? "" })
        : this.core.t("status.sendingToModel", { model: modelLabel(model, provider) }),
    );
    const limit = this.core.deps.idleTimeoutMs();
    // The thinking decision's inputs: with thinking on "auto" a research send thinks. No team is
    // at work in this call (a team that answered never gets here; one that fell back is off).
    const thinkingInputs = { researchActive: plan?.on === true && plan.depth === "research", agentTeamsActive: false };
    // Penalties rise with each repetition stop this chat has had with the affected model family.
    const sampling = collapseSampling(model, threadCollapseCount(chatId));
    let replyText = "";
    // The request is posted within this task's promise jobs; what the send changed is drawn
    // right after.
    setTimeout(() => this.core.releaseViews(), 0);
    try {
      const result = await StreamIdleWatchdog(
        async (watch) => {
          if (useTools && plan) {
            const tools = webSearchTools(plan.depth === "research");
            const streamOnce = async (messages: LoopMessage[], toolChoice: unknown) => {
              this.core.streamedText = "";
              const onRoundDelta = (t: string) => {
                watch.bump();
                return onDelta(t);
              };
              if (confidential && this.core.ext.confidential) {
                const r = await this.core.ext.confidential.stream(ctx, {
                  chatId,
                  model,
                  history: messages,
                  signal,
                  tools,
                  toolChoice: String(toolChoice),
                  ...thinkingInputs,
                  onDelta: onRoundDelta,
                  onStatus: (t) => {
                    watch.bump();
                    status.set(t);
                  },
                });
                return { text: r.text, toolCalls: (r.toolCalls ?? []) as ToolCall[], ...(r.finishReason ? { finishReason: r.finishReason } : {}) };
              }
              const r = await this.core.deps.streamLocalChat({
                baseUrl: ctx.baseUrl,
                model,
                messages,
                preferLocalOllama: true,
                modelProvider: provider,
                signal,
                locale: this.core.deps.locale(),
                tools,
                tool_choice: toolChoice,
                ...thinkingInputs,
                onDelta: onRoundDelta,
              });
              return { text: r.text, toolCalls: r.toolCalls as ToolCall[], ...(r.finishReason ? { finishReason: r.finishReason } : {}) };
            };
            const out = await this.search.withTools(ctx, plan, ctx.history as LoopMessage[], streamOnce);
            await onDelta(out.text);
            return { text: out.text };
          }
          if (confidential && this.core.ext.confidential) {
            return this.core.ext.confidential.stream(ctx, {
              chatId,
              model,
              history,
              signal,
              sampling,
              ...thinkingInputs,
              onDelta: (t) => {
                watch.bump();
                return onDelta(t);
              },
              onStatus: (t) => {
                watch.bump();
                status.set(t);
              },
            });
          }
          return this.core.deps.streamLocalChat({
            baseUrl: ctx.baseUrl,
            model,
            messages: history,
            preferLocalOllama: true,
            modelProvider: provider,
            sampling,
            signal,
            locale: this.core.deps.locale(),
            ...thinkingInputs,
            ...(this.core.deps.route.visionKey() ? { visionLearnEndpointId: this.core.deps.route.visionKey() } : {}),
            onDelta: (t) => {
              watch.bump();
              return onDelta(t);
            },
          });
        },
        limit,
        controller,
      );
      replyText = this.core.streamedText || result.text;
    } catch (err) {
      return this.handleModelError(err, ctx, job, status, limit);
    }

    // A reply that the stream never produced may already be stored (written by a tool).
    if (!replyText) {
      const stored = (await this.core.deps.store.getMessages(chatId)).find((m) => m.id === placeholderId);
      replyText = stored?.content ?? "";
    }
    if (!replyText.trim()) {
      await this.core.writeFinal(chatId, placeholderId, errorReplyText(this.core.t("chat.error.emptyReply")));
      return null;
    }
    await this.after.finishReply(ctx, job, replyText, status);
    return null;
  }

  private async handleModelError(err: unknown, ctx: SendContext, job: SendJob, status: StatusLine, limit: number): Promise<JobOutcome | null> {
    const { chatId, placeholderId } = ctx;
    const writer = this.core.writer!;
    await writer.settleQuietly();
    const partial = this.core.streamedText;
    if (isChatStreamTimeoutError(err)) {
      status.clear();
      const sec = Math.round(limit / 1000);
      const hint = streamTimeoutHintText(limit, this.core.deps.locale());
      if (isMeaningfulText(partial)) {
        const withNotice = hasTimeoutNotice(partial) ? partial : partial + timeoutNotice(this.core.deps.locale());
        await this.core.writeFinal(chatId, placeholderId, markTruncated(withNotice, "timeout"));
        this.core.set({
          sendAlert: { title: this.core.t("alert.chatTimedOutTitle"), body: shortenText(this.core.t("alert.chatTimedOutPartialBody", { sec, hint }), 720) },
        });
      } else {
        const text = streamTimeoutErrorText(limit, this.core.deps.locale());
        await this.core.writeFinal(chatId, placeholderId, errorReplyText(text));
        this.core.set({ sendAlert: { title: this.core.t("alert.chatTimedOutTitle"), body: shortenText(`${text} ${hint}`, 720) } });
      }
      await this.after.afterReplyQuietly(chatId, ctx.signal);
      return null;
    }
    if (isAbortError(err, ctx.signal)) {
      if (!isMeaningfulText(partial)) {
        await this.core.writeFinal(chatId, placeholderId, errorReplyText(this.core.t("alert.sendCancelledBody")));
      } else {
        await this.core.writeFinal(chatId, placeholderId, partial);
      }
      throw new JobEnd({ end: true, keepQueue: false });
    }
    if (isConfidentialReplyCutShort(err) && isMeaningfulText(partial)) {
      // The text read so far stays, with a notice in the transcript that it is incomplete.
      status.clear();
      this.core.log("warn", "Confidential reply cut short", errorMessage(err));
      await this.core.writeFinal(chatId, placeholderId, markTruncated(partial + cutShortNotice(this.core.deps.locale())));
      this.core.set({ sendAlert: { title: this.core.t("confidential.cutShortTitle"), body: this.core.t("confidential.cutShortBody") } });
      await this.after.afterReplyQuietly(chatId, ctx.signal);
      return null;
    }
    if (isGuardBlockedError(err) || isGuardNotConfiguredError(err)) {
      status.clear();
      await this.storeGuardNotice(err, ctx, job, partial);
      await this.after.afterReplyQuietly(chatId, ctx.signal);
      return null;
    }
    // Anything else. A local model server's 401 is about that server, never the user's account:
    // it is reported like any other failure and nobody is signed out.
    // The user reads what went wrong in plain words; the request's particulars go to the log.
    const detail = this.requestFailureText(err, ctx);
    this.core.log("error", "Chat request failed", detail);
    const said = this.failureInUserWords(err, ctx);
    this.core.set({ sendAlert: this.failureAlert(said) });
    if (isMeaningfulText(partial)) await this.core.writeFinal(chatId, placeholderId, markTruncated(partial));
    else await this.core.writeFinal(chatId, placeholderId, errorReplyText(shortenKeepingLines(said.text, 500)));
    await this.after.afterReplyQuietly(chatId, ctx.signal);
    return null;
  }

  /**
   * A guard block (or a guard the gateway has not set up) replaces the reply: the partial reply is
   * not kept; a block leaves its record in the reply's meta comment for the recovery bar.
   */
  private async storeGuardNotice(err: unknown, ctx: SendContext, job: SendJob, partial: string): Promise<void> {
    const texts = { userText: job.text, assistantText: partial };
    let text: string;
    let title: string;
    if (isGuardBlockedError(err)) {
      text = guardBlockedText(err, texts);
      title = guardAlertTitle(err, texts);
      await this.core.writeFinal(ctx.chatId, ctx.placeholderId, writeAssistantMeta(text, { guardBlock: guardBlockRecord(err, texts) }));
    } else {
      text = guardNotConfiguredText(partial || job.text);
      title = text;
      await this.core.writeFinal(ctx.chatId, ctx.placeholderId, text);
    }
    const plain = shortenText(text.replace(/\*\*/g, ""), ALERT_BODY_MAX);
    this.core.log("warn", title, plain);
    this.core.set({ sendAlert: { title, body: plain } });
    await this.core.reloadMessages(ctx.chatId);
  }

  /** A failed model call in the interface language; the raw text, where the words leave it out, as `detail`. */
  private failureInUserWords(err: unknown, ctx: SendContext): Pick<NetworkFailure, "text" | "detail"> {
    const host = hostOf(ctx.baseUrl);
    if (ctx.transport === "local" && host && isUnreachable(err)) return { text: this.core.t("alert.cannotReachModelTitle", { host }), detail: errorMessage(err) };
    const refusal = bridgeRefusalKey(err);
    if (refusal) return { text: this.core.t(refusal) };
    const t = (key: string, values?: Record<string, string | number>) => this.core.t(key, values);
    return networkFailure(t("net.label.chatRequest"), err, t);
  }

  /** The alert of a failed send: its words, and the raw text behind "Details" where the words leave it out. */
  private failureAlert(said: Pick<NetworkFailure, "text" | "detail">, titleKey = "alert.chatRequestFailedTitle"): AlertRecord {
    const alert: AlertRecord = { title: this.core.t(titleKey), body: shortenText(said.text, ALERT_BODY_MAX) };
    return said.detail ? { ...alert, detail: said.detail } : alert;
  }

  /** The diagnostics log's text of a failed model call: the English words and the request's particulars. */
  private requestFailureText(err: unknown, ctx: SendContext): string {
    const host = hostOf(ctx.baseUrl);
    const parts = [describeNetworkFailure("Chat request", err)];
    if (host) parts.push(`gateway=${host}`);
    parts.push(`confidential=${ctx.transport === "hosted" ? "yes" : "no"}`);
    parts.push(`bearerToken=${this.core.deps.isSignedIn() ? "yes" : "no"}`);
    return parts.join(" ");
  }


  /** A job failed outside the model call (or an abort was passed on). */
  private async failJob(err: unknown, chatId: string | null, placeholderId: string | null, signal: AbortSignal): Promise<JobOutcome> {
    await this.core.writer?.settleQuietly();
    const abort = isAbortError(err, signal);
    if (chatId && placeholderId) {
      let stored = "";
      try {
        stored = (await this.core.deps.store.getMessages(chatId)).find((m) => m.id === placeholderId)?.content ?? "";
      } catch {
        stored = "";
      }
      const kept = isMeaningfulText(this.core.streamedText) ? this.core.streamedText : isMeaningfulText(stored) ? stored : "";
      try {
        if (abort) {
          if (!stored.trim() && !kept) await this.core.writeFinal(chatId, placeholderId, errorReplyText(this.core.t("alert.sendCancelledBody")));
        } else if (kept) {
          await this.core.writeFinal(chatId, placeholderId, markTruncated(kept));
        } else {
          await this.core.writeFinal(chatId, placeholderId, errorReplyText(shortenKeepingLines(this.inUserWords(err).text, 500)));
        }
      } catch (writeErr) {
        this.core.log("error", "reply write after failure", errorMessage(writeErr));
      }
    }
    if (!abort) {
      this.core.log("error", "sendUserMessage failed", errorMessage(err));
      this.core.set({ sendAlert: this.failureAlert(this.inUserWords(err), "alert.sendFailedTitle") });
    }
    return { end: true, keepQueue: false, chatId, placeholderId };
  }

  /** A failure's own text, or the user's words for a network failure or a bare refusal code of the HTTP bridge. */
  private inUserWords(err: unknown): Pick<NetworkFailure, "text" | "detail"> {
    const refusal = bridgeRefusalKey(err);
    if (refusal) return { text: this.core.t(refusal) };
    return failureWords(err, (key, values) => this.core.t(key, values), errorMessage);
  }
}
