// One send job as the road of its stages, from the composer to the stored reply: each stage
// takes what the stage before it handed on and hands on its own result, or ends the send with
// the job's outcome. The model's part (an agent team, the model call and its failures) is in
// modelCall.ts; the web search step in webSearch.ts.
import { writeUserMeta, type AttachmentMeta } from "../store/messageMeta";
import { buildModelHistory, interruptedParts, interruptedRest, isMeaningfulText, markTruncated } from "./replyCompleteness";
import { isDiskFull } from "../store/diskFull";
import { errorReplyText } from "../store/replyText";
import { isGuardBlockedError, isGuardNotConfiguredError } from "../../transport/guardBlockedError";
import { bridgeRefusalKey, failureWords, type NetworkFailure } from "../../net/networkErrors";
import { insertPromptBlock } from "../../search/calendarHint";
import type { AfterReply } from "./afterReply";
import type { ChatList } from "./chatList";
import { ALERT_BODY_MAX, errorMessage, isAbortError, shortenKeepingLines, shortenText, type EngineCore } from "./engineCore";
import { reserveInsertionSlot } from "./insertionSlot";
import { ReplyWriter } from "./replyWriter";
import { StatusLine } from "./statusLine";
import type { TranscriptEdits } from "./transcriptEdits";
import type { ModelHistoryMessage } from "./replyCompleteness";
import type { SeamStop, SendContext, SendExtensions, SendJob } from "./types";
import { WebSearchStep } from "./webSearch";
import { skillBlock, stashForSignIn, type JobOutcome, type JobRunner, type SignInStash } from "./jobRunner";
import { JobEnd, ModelCall, failureAlert } from "./modelCall";
import { nextTask } from "../../timing/tasks";
import { Road, ended, type Answering, type Ended, type Gathering, type Opened, type Prompted, type Replied, type SendRun, type SendStart, type SourceHit, type Targeted } from "./sendRoad";

export { isUnreachable } from "./modelCall";

/** Pictures go with the user's message (the last of the history), four at most. */
function attachImages(history: ModelHistoryMessage[], images: readonly { data: string; mime: string }[]): void {
  const last = history[history.length - 1];
  if (images.length === 0 || last?.role !== "user") return;
  last.images = [...(last.images ?? []), ...images.map((i) => i.data)].slice(0, 4);
  last.imageMediaTypes = [...(last.imageMediaTypes ?? []), ...images.map((i) => i.mime)].slice(0, 4);
}

export class SendJobRunner implements JobRunner {
  private readonly search: WebSearchStep;
  private readonly model: ModelCall;

  constructor(
    private readonly core: EngineCore,
    private readonly list: ChatList,
    private readonly after: AfterReply,
    private readonly edits: TranscriptEdits,
  ) {
    this.search = new WebSearchStep(core);
    this.model = new ModelCall(core, after, this.search);
  }

  stashForSignIn(stash: SignInStash): void {
    stashForSignIn(this.core, stash);
  }

  /** The road of a message, one stage a line. */
  async run(job: SendJob): Promise<JobOutcome> {
    const start = this.startRun(job);
    const stashed = this.stashWhenSignedOut(start);
    if (stashed) return stashed.outcome;
    return this.guarded(start, (run) =>
      Road.from(run)
        .to(this.targetChat) // the chat the message goes to, a draft stored first
        .to(this.storeUserMessage) // the user's message, with its attachments and links
        .to(this.openReply) // the empty reply it will fill, the history for the model
        .to(this.trustGate) // the confidential route's verified trust
        .to(this.searchFirst) // the search plan, a search before the model and its sources
        .to(this.gatherContext) // shared context, skill, linked pages, attachments, pictures
        .to(this.promptReady) // a model to answer; the context goes in front of the message
        .to(this.inputGuard) // the content guard on the message
        .to(this.agentTeam) // an agent team answers instead of one model call, or falls back
        .to(this.callModel) // the model call and the reply it streams
        .to(this.afterReply) // title, list, filing
        .outcome(),
    );
  }

  /** A send's status line and cancel. */
  private startRun(job: SendJob): SendStart {
    const status = this.statusFor();
    const controller = new AbortController();
    this.core.abortController = controller;
    return { job, status, controller, reached: { chatId: null, placeholderId: null } };
  }

  /** A confidential send without a session or a held token waits for sign-in: the message is stashed, nothing is stored. */
  private stashWhenSignedOut({ job }: SendStart): Ended | null {
    const { route, isSignedIn, hasAccessToken } = this.core.deps;
    if (!route.confidentialModeEnabled() || isSignedIn() || hasAccessToken()) return null;
    this.core.releaseViews();
    this.stashForSignIn({ text: job.text, skill: job.pendingSkill, attachments: job.pendingAttachments });
    return ended({ end: true, notSent: true });
  }

  /**
   * Runs the road on the route the send takes. A failure on the way ends the job with the reply
   * and alert it calls for; the views and the status line are released however the road ends.
   */
  private async guarded(start: SendStart, road: (run: SendRun) => Promise<JobOutcome>): Promise<JobOutcome> {
    // The page draws what the first steps change once, not between every two of their commands
    // (see showStored).
    this.core.holdViews();
    try {
      const route = this.core.deps.route.resolveInferenceTransportForOperation();
      const confidential = route.ok && route.transport === "hosted" && this.core.deps.route.confidentialModeEnabled() && !!this.core.ext.confidential?.isActive();
      return await road({ ...start, route, confidential });
    } catch (err) {
      const { chatId, placeholderId } = start.reached;
      if (err instanceof JobEnd) return { ...err.outcome, chatId, placeholderId };
      return await this.failJob(err, chatId, placeholderId, start.controller.signal);
    } finally {
      this.core.releaseViews();
      start.status.close();
    }
  }

  // The stages, in the send's order.

  /** The target chat, stored first when it is a draft. */
  private readonly targetChat = async (run: SendRun): Promise<Targeted | Ended> => {
    const { job } = run;
    let target = job.targetChatId ?? this.core.state.activeId ?? this.list.createChat();
    if (this.core.drafts.has(target)) {
      const stored = await this.list.persistDraftChat(target, job.newChatTargetCategoryPath, { onFailure: (err) => this.notStored(job, err) });
      if (stored === null) return ended({ end: true, notSent: true });
      target = stored;
    }
    run.reached.chatId = target;
    this.core.set({ streamingChatId: target });
    return { run, chatId: target };
  };

  /** The user's message stored (not for a regenerated reply), and its metrics records. */
  private readonly storeUserMessage = async (at: Targeted): Promise<Targeted | Ended> => {
    const { run, chatId } = at;
    const { job } = run;
    if (job.skipAddUser) return at;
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
      const stored = this.core.deps.store.addMessage(chatId, { role: "user", content, timestamp: Math.floor(this.core.deps.now()) });
      // While the program stores it, the page renders what its row will show.
      this.drawAhead(content);
      await stored;
    } catch (err) {
      this.notStored(job, err);
      return ended({ end: true, notSent: true, chatId });
    }
    // Not read back here: the read after the placeholder (below) shows both, and the request
    // goes out before anything is drawn; a placeholder that cannot be stored reads it back then.
    this.core.ext.recordQueryMetrics?.(chatId, job.text);
    if (job.pendingSkill) this.core.ext.recordSkillAttachMetric?.(job.pendingSkill);
    return at;
  };

  /** The empty reply the model will fill, shown; the history up to it and the context the seams see. */
  private readonly openReply = async ({ run, chatId }: Targeted): Promise<Opened> => {
    const { job, status } = run;
    let timestamp = Math.floor(this.core.deps.now());
    if (job.insertAssistantAfterMessageId) {
      const current = await this.core.deps.store.getMessages(chatId);
      const slot = await reserveInsertionSlot(this.core.deps.store, chatId, current, job.insertAssistantAfterMessageId, timestamp, (m, d) =>
        this.core.log("warn", m, d),
      );
      timestamp = slot.timestamp;
    }
    let placeholder: Awaited<ReturnType<typeof this.core.deps.store.addMessage>>;
    try {
      placeholder = await this.core.deps.store.addMessage(chatId, { role: "assistant", content: "", timestamp });
    } catch (err) {
      // The user's message is stored: the view shows it with the failure.
      if (this.core.state.activeId === chatId) void this.core.reloadMessages(chatId).catch((e: unknown) => this.core.log("warn", "reload after storing the message", errorMessage(e)));
      throw err;
    }
    const placeholderId = placeholder.id;
    run.reached.placeholderId = placeholderId;
    const notice = `\n\n*${this.core.t("chat.error.interruptedReply")}*`;
    this.core.writer = new ReplyWriter(
      this.core.deps.store,
      chatId,
      placeholderId,
      this.core.deps.now,
      undefined,
      (text) => interruptedParts(text, notice),
      (before, rest) => interruptedRest(before, rest, notice),
    );
    this.core.streamedText = "";
    this.core.set({ streamingAssistantMessageId: placeholderId });
    const messages = await this.core.deps.store.getMessages(chatId);
    this.core.snapshot = { chatId, messages };
    if (this.core.state.activeId === chatId) this.core.showMessages(messages);
    // The chat list shows the new message after the frame that paints the stored messages.
    this.core.afterShownFrame(() => void this.core.reloadSummariesQuietly("reloadSummaries after send shell"));
    await nextTask();
    const signal = run.controller.signal;
    if (signal.aborted) throw new DOMException("Aborted", "AbortError");

    const model = this.core.deps.route.chatModel() ?? this.core.deps.route.chatModels()[0] ?? "";
    const upTo = messages.slice(0, Math.max(0, messages.findIndex((m) => m.id === placeholderId)) + 1);
    const baseUrl = run.route.ok ? run.route.baseUrl : "";
    const ctx: SendContext = {
      chatId,
      placeholderId,
      text: job.text,
      job,
      history: buildModelHistory(upTo),
      messages: upTo,
      model,
      baseUrl,
      transport: run.confidential ? "hosted" : "local",
      signal,
      setStatus: (t) => status.set(t),
      setAlert: (kind, alert) => {
        const cut = alert ? { title: alert.title, body: shortenText(alert.body, ALERT_BODY_MAX) } : null;
        if (kind === "search") this.core.set({ searchFailureAlert: cut });
        else if (kind === "urlFetch") this.core.set({ urlFetchFailureAlert: cut });
        else this.core.set({ agentTeamsFailureAlert: cut });
      },
    };
    return { run, ctx };
  };

  /** The trust gate of the confidential route: without verified trust the reply is the gate's text. */
  private readonly trustGate = async (at: Opened): Promise<Opened | Ended> => {
    const { run, ctx } = at;
    if (!run.confidential || !this.core.ext.confidential) return at;
    this.showStored();
    const gate = await this.core.ext.confidential.trustGate(ctx);
    if (gate.ok) return at;
    run.status.clear();
    await this.core.writeFinal(ctx.chatId, ctx.placeholderId, errorReplyText(gate.message));
    await this.core.reloadMessages(ctx.chatId);
    return ended({ end: true, notSent: true, chatId: ctx.chatId, placeholderId: ctx.placeholderId });
  };

  /** The search plan; when search runs before the model, its block, the research prompt and its hits. */
  private readonly searchFirst = async (at: Opened): Promise<Gathering | Ended> => {
    const { run, ctx } = at;
    const { job } = run;
    const blocks: string[] = [];
    let settleMs = 0;
    let sources: SourceHit[] = [];
    const plan = await this.search.plan(ctx, job);
    const searchSeam = this.core.ext.searchAugmentation ?? ((c: SendContext) => this.search.beforeModel(c, plan));
    if (!job.skipSearch && !plan.tools && !plan.team && plan.chatSwitchOn) {
      if (plan.on || this.core.ext.searchAugmentation) this.showStored();
      const outcome = await searchSeam(ctx);
      if (outcome?.stop) return await this.stopWith(at, outcome.stop);
      if (outcome?.injected) blocks.push(outcome.injected);
      const persona = this.search.researchPrompt(ctx, plan);
      if (persona) blocks.push(persona);
      sources = outcome?.hits ?? [];
      settleMs = outcome?.settleMs ?? 0;
    }
    return { ...at, plan, blocks, sources, settleMs };
  };

  /** Shared context, an attached skill, the linked pages and the attachments, with their pictures. */
  private readonly gatherContext = async (at: Gathering): Promise<Gathering | Ended> => {
    const { run, ctx, plan } = at;
    const { job } = run;
    const blocks = [...at.blocks];
    if (this.core.ext.sharedContext) {
      try {
        const shared = await this.core.ext.sharedContext(ctx);
        if (shared) blocks.push(shared);
      } catch (err) {
        this.core.log("warn", "shared context for send failed", errorMessage(err));
      }
    }
    if (job.pendingSkill) blocks.push(skillBlock(job.pendingSkill));
    let linkImages: { data: string; mime: string }[] = [];
    if ((this.core.ext.detectUrls?.(job.text) ?? []).length > 0) this.showStored();
    if (this.core.ext.urlFetch) {
      const fetched = await this.core.ext.urlFetch(ctx);
      if (fetched?.stop) return await this.stopWith(at, fetched.stop);
      if (fetched?.context) blocks.push(fetched.context);
    } else {
      const linked = await this.search.linkedDocuments(ctx, plan);
      if (linked?.block) blocks.push(linked.block);
      if (linked && linked.images.length > 0 && this.core.ext.linkVisionAllowed?.(ctx)) linkImages = linked.images;
    }
    const history = ctx.history;
    if (this.core.ext.attachmentsBlock && job.pendingAttachments.length > 0) {
      this.showStored();
      const block = await this.core.ext.attachmentsBlock(ctx);
      if (block?.stop) return await this.stopWith(at, block.stop);
      // The block goes in front of the user's message; its pictures go with that message.
      if (block?.block) history.splice(0, history.length, ...insertPromptBlock(history, block.block));
      attachImages(history, block?.images ?? []);
    }
    // The pictures of fetched documents come after the attachments', within the same four.
    attachImages(history, linkImages);
    return { ...at, blocks };
  };

  /**
   * A model to answer (without one the reply says why), the pause the search asked for, and the
   * context blocks in front of the user's message: the block, a "---" rule, the message.
   */
  private readonly promptReady = async (at: Gathering): Promise<Prompted | Ended> => {
    const { run, ctx, plan, blocks, sources, settleMs } = at;
    const { chatId, placeholderId, history } = ctx;
    if (!ctx.model) {
      run.status.clear();
      const reason =
        this.core.deps.route.noModelText?.() ??
        this.core.deps.route.chatApiError() ??
        `No models at ${ctx.baseUrl}. Ensure the chat API is running and GET /api/tags returns models.`;
      await this.core.writeFinal(chatId, placeholderId, errorReplyText(reason));
      return ended({ end: false, chatId, placeholderId });
    }

    if (settleMs > 0) {
      this.showStored();
      const signal = ctx.signal;
      // A Stop that came before the pause began ends it at once, as one during it does.
      await new Promise<void>((resolve, reject) => {
        const stopped = () => {
          clearTimeout(timer);
          reject(new DOMException("Aborted", "AbortError"));
        };
        const timer = setTimeout(() => {
          signal.removeEventListener("abort", stopped);
          resolve();
        }, settleMs);
        if (signal.aborted) stopped();
        else signal.addEventListener("abort", stopped, { once: true });
      });
    }

    if (blocks.length > 0) {
      const merged = blocks.reduceRight((h, b) => insertPromptBlock(h, b), history);
      history.splice(0, history.length, ...merged);
    }
    return { run, ctx, plan, sources };
  };

  /** The content guard's check of the message: a block ends the send with the guard's text. */
  private readonly inputGuard = async (at: Prompted): Promise<Prompted | Ended> => {
    const { run, ctx } = at;
    if (!this.core.ext.contentGuardInput || this.core.ext.contentGuardEnabled?.() === false) return at;
    this.showStored();
    run.status.set(this.core.t("status.cnGuardInput"));
    let guard: Awaited<ReturnType<NonNullable<SendExtensions["contentGuardInput"]>>>;
    try {
      guard = await this.core.ext.contentGuardInput(ctx);
    } catch (err) {
      if (!isGuardBlockedError(err) && !isGuardNotConfiguredError(err)) throw err;
      run.status.clear();
      await this.model.storeGuardNotice(err, ctx, run.job, "");
      return ended({ end: true, keepQueue: true, chatId: ctx.chatId, placeholderId: ctx.placeholderId });
    }
    if (guard.blocked) return await this.stopWith(at, { replyText: guard.replyText, keepQueue: true });
    return at;
  };

  /**
   * On the confidential route an agent team may answer instead of one model call. When it falls
   * back to one reply without the tools, that reply gets the search the team skipped.
   */
  private readonly agentTeam = async (at: Prompted): Promise<Answering | Ended> => {
    const { run, ctx, plan } = at;
    const { job } = run;
    if (!run.confidential || !this.core.ext.agentTeam?.wanted(ctx)) return { ...at, teamAnswered: false };
    this.showStored();
    const team = await this.model.team(at);
    if (team) return ended(team);
    if (team === undefined) return { ...at, teamAnswered: true };
    if (plan.on && plan.team && !plan.usable && !job.skipSearch) {
      const seam = this.core.ext.searchAugmentation ?? ((c: SendContext) => this.search.beforeModel(c, plan, { afterTeamFallback: true }));
      const outcome = await seam(ctx);
      if (outcome?.stop) return await this.stopWith(at, outcome.stop);
      if (outcome?.injected) ctx.history.splice(0, ctx.history.length, ...insertPromptBlock(ctx.history, outcome.injected));
    }
    return { ...at, teamAnswered: false };
  };

  /** The model call, unless a team answered: the reply streamed and stored, or the failure's reply. */
  private readonly callModel = async (at: Answering): Promise<Replied | Ended> => {
    if (at.teamAnswered) return at;
    const outcome = await this.model.call(at);
    if (outcome === "failed") return { ...at, callFailed: true };
    return outcome ? ended(outcome) : at;
  };

  /**
   * After the reply, once: title, list, filing. After a failed call its failures are only logged
   * (the reply already says what went wrong).
   */
  private readonly afterReply = async ({ run, ctx, callFailed }: Replied): Promise<Ended> => {
    if (callFailed) await this.after.afterReplyQuietly(ctx.chatId, ctx.signal, run.route);
    else await this.after.afterReply(ctx.chatId, ctx.signal, run.route);
    return ended({ end: false, chatId: ctx.chatId, placeholderId: ctx.placeholderId });
  };

  // What the stages share.

  /**
   * What was stored is drawn before any step that can take a while (the trust check, a search,
   * fetched pages, attachments, the input guard, an agent team); when none of them runs, as soon
   * as the request is on its way (see the model call).
   */
  private showStored(): void {
    this.core.releaseViews();
  }

  private drawAhead(content: string): void {
    try {
      this.core.ext.drawAhead?.(content);
    } catch (err) {
      this.core.log("warn", "drawing the message ahead", errorMessage(err));
    }
  }

  /** A seam stopped the send after writing its own reply text (or asking for the message back). */
  private async stopWith({ run, ctx }: Opened, stop: SeamStop): Promise<Ended> {
    const { job } = run;
    const { chatId, placeholderId } = ctx;
    run.status.clear();
    if (stop.restoreComposer) {
      await this.edits.dropRound(chatId, placeholderId);
      this.core.prefillComposer(job.text);
      if (job.pendingAttachments.length > 0) this.core.set({ pendingAttachments: job.pendingAttachments });
      return ended({ end: true, keepQueue: false, notSent: true, chatId, placeholderId: null });
    }
    if (stop.restoreAttachments && job.pendingAttachments.length > 0) {
      const staged = this.core.state.pendingAttachments.filter((p) => !job.pendingAttachments.some((a) => a.fileId === p.fileId));
      this.core.set({ pendingAttachments: [...job.pendingAttachments, ...staged] });
    }
    if (stop.alert) this.core.set({ sendAlert: stop.alert });
    await this.core.writeFinal(chatId, placeholderId, stop.replyText);
    return ended({ end: true, keepQueue: stop.keepQueue, chatId, placeholderId });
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
    const body = isDiskFull(err) ? c.t("alert.diskFullBody", { path }) : c.t("alert.folderAccessBody", { path });
    const alert = { title: c.t("alert.folderAccessTitle"), body };
    c.returnToComposer(job, alert);
    c.folderAlert = alert;
  }

  private statusFor(): StatusLine {
    this.core.statusLine?.close();
    this.core.statusLine = new StatusLine((t) => this.core.set({ sendStatus: t }), this.core.deps.timers);
    return this.core.statusLine;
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
      this.core.set({ sendAlert: failureAlert(this.core, this.inUserWords(err), "alert.sendFailedTitle") });
    }
    return { end: true, keepQueue: false, chatId, placeholderId };
  }

  /** A failure's own text, or the user's words for a network failure or a bare refusal code of the HTTP bridge. */
  private inUserWords(err: unknown): Pick<NetworkFailure, "text" | "detail"> {
    if (isDiskFull(err)) return { text: this.core.t("alert.diskFullReplyBody"), detail: errorMessage(err) };
    const refusal = bridgeRefusalKey(err);
    if (refusal) return { text: this.core.t(refusal) };
    return failureWords(err, (key, values) => this.core.t(key, values), errorMessage);
  }
}
