// The model's part of a send: an agent team that answers instead of one model call, the model
// call with its idle watchdog (with the web tools, the confidential route or a local server),
// and what a failed call leaves: the reply text kept or the failure's text, the alert and the
// diagnostics line, the content guard's notice.
import { cutShortNotice, streamTimeoutErrorText, streamTimeoutHintText, timeoutNotice, hasTimeoutNotice } from "../../i18n/replyNotices";
import { isConfidentialReplyCutShort } from "../../confidential/cutShort";
import { writeAssistantMeta } from "../store/messageMeta";
import { isMeaningfulText, markTruncated } from "./replyCompleteness";
import { errorReplyText } from "../store/replyText";
import { StreamIdleWatchdog, isChatStreamTimeoutError } from "../../transport/guards/idleWatchdog";
import { isGuardBlockedError, isGuardNotConfiguredError } from "../../transport/guardBlockedError";
import { bridgeRefusalKey, describeNetworkFailure, networkFailure, type NetworkFailure } from "../../net/networkErrors";
import { formatClientCalendarHint, insertPromptBlock } from "../../search/calendarHint";
import { modelLabel } from "../../models/capabilities";
import { answerOnly, type ReplyGrowth } from "../../models/thinking";
import { GuardedUpdates } from "./guardedUpdates";
import { anySignal } from "../../timing/signals";
import { TaskBudget, TaskClock } from "../../timing/tasks";
import { guardAlertTitle, guardBlockedText, guardBlockRecord, guardNotConfiguredText } from "./guardBlock";
import type { AfterReply } from "./afterReply";
import { ALERT_BODY_MAX, errorMessage, isAbortError, shortenKeepingLines, shortenText, type EngineCore } from "./engineCore";
import type { StatusLine } from "./statusLine";
import type { AlertRecord, SendContext, SendJob } from "./types";
import { collapseSampling, threadCollapseCount } from "./threadQuality";
import type { WebSearchStep } from "./webSearch";
import type { JobOutcome } from "./jobRunner";
import type { Prompted } from "./sendRoad";
import { stashForSignIn } from "./jobRunner";
import type { Locale } from "../../i18n/translate";
import { webSearchTools, type LoopMessage, type ToolCall } from "../../search";

/**
 * The confidential reply's text used in one task of the page while its chat is not shown
 * (characters added), and the work counted for each update besides what it added.
 */
export const CONFIDENTIAL_TASK_TEXT = 64 * 1024;
const UPDATE_WORK = 512;
/** The time one task of the page spends reading the confidential reply while its chat is shown. */
export const CONFIDENTIAL_SHOWN_TASK_MS = 12;

function hostOf(baseUrl: string): string {
  const base = baseUrl.trim();
  try {
    return new URL(base).host;
  } catch {
    return base.slice(0, 120);
  }
}

/** Texts of the confidential route's own failures, in both interface languages. */
const ROUTE_TEXTS: Record<Locale, { cryptoTitle: string; cryptoBody: string; rejectedOnce: string; signInOnDesktop: string; sessionEnded: string }> = {
  en: {
    cryptoTitle: "Confidential mode unavailable",
    cryptoBody: "Confidential crypto bridge unavailable.",
    rejectedOnce: "Request was rejected once; your session is still active. Try sending again.",
    signInOnDesktop: "Sign in on the desktop: the desktop program cannot use web session cookies for confidential (Vrim) requests.",
    sessionEnded: "Your session has expired or is invalid. Sign in again to continue chatting.",
  },
  "zh-CN": {
    cryptoTitle: "机密模式不可用",
    cryptoBody: "机密加密桥不可用。",
    rejectedOnce: "请求被拒绝了一次；您的会话仍然有效。请重新发送。",
    signInOnDesktop: "请在桌面程序中登录：桌面程序无法为机密（Vrim）请求使用网页会话 Cookie。",
    sessionEnded: "您的会话已过期或无效。请重新登录以继续聊天。",
  },
};

function routeTexts(locale: Locale) {
  return ROUTE_TEXTS[locale] ?? ROUTE_TEXTS.en;
}

/** The gateway refused the request for the account's session (not a local server's own 401). */
function isSessionRefused(err: unknown): boolean {
  if (!err || typeof err !== "object") return errorMessage(err) === "unauthorized";
  const e = err as { name?: unknown; status?: unknown };
  return e.name === "ChatUnauthorizedError" || e.status === 401 || errorMessage(err) === "unauthorized";
}

/** Pictures sent with the request (those of the user's message). */
function imageCount(ctx: SendContext): number {
  return ctx.history.reduce((n, m) => n + (m.images?.length ?? 0), 0);
}

/** The server did not answer at all, or went away: nothing listens, the connection broke or timed out. */
export function isUnreachable(err: unknown): boolean {
  const text = errorMessage(err);
  return /could not connect|couldn't connect|failed to connect|connection refused|connection reset|could not reach|couldn't reach|empty reply from server|recv failure|transfer closed|connection timed out|couldn't resolve|could not resolve/i.test(
    text,
  );
}

/** Ends the send from inside the model call (a cancel): the run answers this outcome. */
export class JobEnd extends Error {
  constructor(readonly outcome: JobOutcome) {
    super("job ended");
  }
}

/** The alert of a failed send: its words, and the raw text behind "Details" where the words leave it out. */
export function failureAlert(core: EngineCore, said: Pick<NetworkFailure, "text" | "detail">, titleKey = "alert.chatRequestFailedTitle"): AlertRecord {
  const alert: AlertRecord = { title: core.t(titleKey), body: shortenText(said.text, ALERT_BODY_MAX) };
  return said.detail ? { ...alert, detail: said.detail } : alert;
}

export class ModelCall {
  constructor(
    private readonly core: EngineCore,
    private readonly after: AfterReply,
    private readonly search: WebSearchStep,
  ) {}

  /**
   * The agent team's run: undefined when it answered (the reply is stored), null when the send
   * goes on as a single reply, an outcome when the send ends.
   */
  async team({ run, ctx }: Prompted): Promise<JobOutcome | null | undefined> {
    const { job, status } = run;
    const { chatId, placeholderId } = ctx;
    const missing = await this.withoutCryptoPort(ctx, status);
    if (missing) return missing;
    const writer = this.core.writer!;
    const guardStream = this.core.ext.contentGuardEnabled?.() !== false ? this.core.ext.contentGuardStream : undefined;
    const show = (text: string, added?: ReplyGrowth) => {
      this.core.streamedText = text;
      this.core.updateView(chatId, placeholderId, text, false, added);
      void writer.write(text, false, added);
    };
    // With the content guard on, the team's updates are checked before they are shown (see call).
    const guarded = guardStream ? new GuardedUpdates((text) => guardStream(ctx, answerOnly(text)), show) : null;
    let result = await this.core.ext.agentTeam!.run(ctx, (text, added) => (guarded ? guarded.offer(text, added) : show(text, added)));
    if (guarded) {
      // The last update is checked before the answer is taken; a check that failed on the way
      // ends the run as its failure.
      if (result.kind === "done") {
        try {
          await guarded.settle();
        } catch (error) {
          result = { kind: "failed", error };
        }
      } else {
        const failure = guarded.failed();
        guarded.close();
        if (failure && result.kind === "failed") result = { kind: "failed", error: failure.error };
      }
    }
    if (result.kind === "fallback") {
      this.core.streamedText = "";
      return null;
    }
    if (result.kind === "refused") {
      status.clear();
      ctx.setAlert("agentTeams", result.alert);
      await this.core.writeFinal(chatId, placeholderId, errorReplyText(shortenText(result.alert.body, ALERT_BODY_MAX)));
      // The messages queued behind it wait for the next send.
      return { end: true, keepQueue: true, chatId, placeholderId };
    }
    if (result.kind === "failed") {
      await writer.settleQuietly();
      const partial = this.core.streamedText;
      if (isAbortError(result.error, ctx.signal)) {
        // A stop keeps the text streamed so far as it is (not in its streaming form, which says
        // the reply was interrupted by a crash or a failure), as for one model call.
        if (isMeaningfulText(partial)) await this.core.writeFinal(chatId, placeholderId, partial);
        throw result.error;
      }
      if (isGuardBlockedError(result.error) || isGuardNotConfiguredError(result.error)) {
        status.clear();
        await this.storeGuardNotice(result.error, ctx, job, partial);
        return undefined;
      }
      // Reply text already streamed is kept, marked cut off; before any text the send failed.
      if (isMeaningfulText(partial)) {
        await this.core.writeFinal(chatId, placeholderId, markTruncated(partial));
        this.core.set({ sendAlert: failureAlert(this.core, this.failureInUserWords(result.error, ctx)) });
        return { end: true, keepQueue: false, chatId, placeholderId };
      }
      throw result.error;
    }
    await this.after.finishReply(ctx, job, result.text, status);
    return undefined;
  }

  /**
   * Runs the model and stores the reply: an outcome when the run must end, "failed" when the call
   * failed and its reply says so (the after-reply work still follows), null when it answered.
   */
  async call({ run, ctx, plan, sources }: Prompted): Promise<JobOutcome | "failed" | null> {
    const { job, confidential, status, controller } = run;
    const { chatId, placeholderId, model } = ctx;
    if (confidential) {
      const missing = await this.withoutCryptoPort(ctx, status);
      if (missing) return missing;
    }
    const writer = this.core.writer!;
    const signal = controller.signal;
    const show = (text: string, added?: ReplyGrowth) => {
      this.core.streamedText = text;
      this.core.updateView(chatId, placeholderId, text, false, added);
      void writer.write(text, false, added);
    };
    // With the content guard on, each update is checked before it is shown, one check at a time;
    // the pieces that come during a check are checked together next. A check that fails ends the
    // reading of the stream, and the stream fails with it like a block from the transport.
    const guardStream = this.core.ext.contentGuardEnabled?.() !== false ? this.core.ext.contentGuardStream : undefined;
    const guardStop = guardStream ? new AbortController() : null;
    const readSignal = guardStop ? anySignal(signal, guardStop.signal) : signal;
    const guarded = guardStream
      ? new GuardedUpdates(
          (text) => guardStream(ctx, answerOnly(text)),
          show,
          () => guardStop?.abort(),
        )
      : null;
    const onDelta = guarded ? (text: string, added?: ReplyGrowth) => guarded.offer(text, added) : show;
    // The confidential reader reads every line that came and uses every frame whose decryption
    // came back as soon as it can, so a burst of frames would be read and used in one task of the
    // page. While the chat is not shown, nothing waits to be drawn and the reader waits for a task
    // of its own once a task's share of text is used. While it is shown, the reader's lines and
    // updates wait for the next task once a task has spent its time on them, and the view's
    // drawing waits while they do, so that each drawing still has every frame that came (drawn
    // between the slices, the open chat drew once per slice and lost its pace).
    const budget = confidential ? new TaskBudget(CONFIDENTIAL_TASK_TEXT, this.core.deps.nextTask) : null;
    const shownClock = confidential ? new TaskClock(CONFIDENTIAL_SHOWN_TASK_MS, this.core.deps.nextTask, this.core.deps.clock) : null;
    const pace = (): Promise<void> | null => (shownClock && this.core.state.activeId === chatId ? shownClock.spend() : null);
    const hold = shownClock ? () => shownClock.waiting : null;
    if (hold) this.core.holdDrawing = hold;
    let paced = 0;
    const confidentialDelta = (text: string, added?: ReplyGrowth): void | Promise<void> => {
      onDelta(text, added);
      const grown = Math.max(0, text.length - paced);
      paced = text.length;
      if (budget && this.core.state.activeId !== chatId) return budget.spend(grown + UPDATE_WORK) ?? undefined;
      return pace() ?? undefined;
    };
    /** The stream's result once its last update is checked and shown; a failed check's error wins. */
    const checked = async <T>(read: Promise<T>): Promise<T> => {
      try {
        const value = await read;
        await guarded?.settle();
        return value;
      } catch (err) {
        const failure = guarded?.failed();
        guarded?.close();
        throw failure ? failure.error : err;
      }
    };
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
            // The loop's finish reason is not read here: the reply is its text.
            const streamOnce = async (messages: LoopMessage[], toolChoice: unknown) => {
              this.core.streamedText = "";
              const onRoundDelta = (t: string, added?: ReplyGrowth) => {
                watch.bump();
                return confidential ? confidentialDelta(t, added) : onDelta(t, added);
              };
              if (confidential && this.core.ext.confidential) {
                const r = await this.core.ext.confidential.stream(ctx, {
                  chatId,
                  model,
                  history: messages,
                  signal: readSignal,
                  tools,
                  toolChoice: String(toolChoice),
                  ...thinkingInputs,
                  onDelta: onRoundDelta,
                  pace,
                  onStatus: (t) => {
                    watch.bump();
                    status.set(t);
                  },
                });
                await guarded?.settle();
                return { text: r.text, toolCalls: (r.toolCalls ?? []) as ToolCall[] };
              }
              const r = await this.core.deps.streamLocalChat({
                baseUrl: ctx.baseUrl,
                model,
                messages,
                preferLocalOllama: true,
                modelProvider: provider,
                signal: readSignal,
                locale: this.core.deps.locale(),
                tools,
                tool_choice: toolChoice,
                ...thinkingInputs,
                onDelta: onRoundDelta,
              });
              // Each round's last update is checked before the loop goes on.
              await guarded?.settle();
              return { text: r.text, toolCalls: r.toolCalls as ToolCall[] };
            };
            return checked(
              this.search.withTools(ctx, plan, ctx.history as LoopMessage[], streamOnce).then((out) => {
                // The loop's answer is shown unless it is the text its last round streamed (shown
                // as the pieces it grew by).
                if (out.text !== this.core.streamedText) onDelta(out.text);
                return { text: out.text };
              }),
            );
          }
          if (confidential && this.core.ext.confidential) {
            return checked(
              this.core.ext.confidential.stream(ctx, {
                chatId,
                model,
                history,
                signal: readSignal,
                sampling,
                ...thinkingInputs,
                onDelta: (t, added) => {
                  watch.bump();
                  return confidentialDelta(t, added);
                },
                pace,
                onStatus: (t) => {
                  watch.bump();
                  status.set(t);
                },
              }),
            );
          }
          return checked(
            this.core.deps.streamLocalChat({
              baseUrl: ctx.baseUrl,
              model,
              messages: history,
              preferLocalOllama: true,
              modelProvider: provider,
              sampling,
              signal: readSignal,
              locale: this.core.deps.locale(),
              ...thinkingInputs,
              ...(this.core.deps.route.visionKey() ? { visionLearnEndpointId: this.core.deps.route.visionKey() } : {}),
              onDelta: (t, added) => {
                watch.bump();
                return onDelta(t, added);
              },
            }),
          );
        },
        limit,
        controller,
      );
      replyText = this.core.streamedText || result.text;
    } catch (err) {
      // An answer that comes after the stream failed (or timed out) shows nothing.
      guarded?.close();
      return this.handleModelError(err, ctx, job, status, limit);
    } finally {
      if (hold && this.core.holdDrawing === hold) this.core.holdDrawing = null;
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
    await this.after.finishReply(ctx, job, replyText, status, sources);
    return null;
  }

  /** A failed call's reply and alert; "failed" unless the run ends. */
  private async handleModelError(err: unknown, ctx: SendContext, job: SendJob, status: StatusLine, limit: number): Promise<JobOutcome | "failed"> {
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
      return "failed";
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
      return "failed";
    }
    if (isGuardBlockedError(err) || isGuardNotConfiguredError(err)) {
      status.clear();
      await this.storeGuardNotice(err, ctx, job, partial);
      return "failed";
    }
    // The gateway refused the account's session. A local model server's 401 is about that
    // server, never the user's account: it is reported like any other failure below.
    if (ctx.transport === "hosted" && isSessionRefused(err)) return this.sessionRefused(err, ctx, job, status);
    // Anything else.
    // The user reads what went wrong in plain words; the request's particulars go to the log.
    const detail = this.requestFailureText(err, ctx);
    this.core.log("error", "Chat request failed", detail);
    const said = this.failureInUserWords(err, ctx);
    const alert = failureAlert(this.core, said);
    // A local server that did not answer: the alert is about that server and goes when it answers.
    const server = ctx.transport === "local" && ctx.baseUrl && isUnreachable(err) ? ctx.baseUrl : null;
    this.core.set({ sendAlert: server ? { ...alert, server } : alert });
    if (isMeaningfulText(partial)) await this.core.writeFinal(chatId, placeholderId, markTruncated(partial));
    else await this.core.writeFinal(chatId, placeholderId, errorReplyText(shortenKeepingLines(said.text, 500)));
    return "failed";
  }

  /**
   * No encrypted request goes out without the crypto port: the reply and the alert say so, the
   * run ends and the queue waits for the next send. Null when the port can be had.
   */
  private async withoutCryptoPort(ctx: SendContext, status: StatusLine): Promise<JobOutcome | null> {
    const ready = this.core.ext.confidential?.cryptoReady;
    if (!ready || (await ready().catch(() => false))) return null;
    status.clear();
    const words = routeTexts(this.core.deps.locale());
    this.core.set({ sendAlert: { title: words.cryptoTitle, body: this.core.t("alert.confidentialCryptoBody") } });
    await this.core.writeFinal(ctx.chatId, ctx.placeholderId, errorReplyText(words.cryptoBody));
    return { end: true, keepQueue: true, chatId: ctx.chatId, placeholderId: ctx.placeholderId };
  }

  /**
   * The session refused on the confidential route: the token is read again and the session
   * refreshed. When it holds, the reply asks the user to send again; when not, the user is signed
   * out and the message waits for the sign-in, which regenerates this reply.
   */
  private async sessionRefused(err: unknown, ctx: SendContext, job: SendJob, status: StatusLine): Promise<JobOutcome | "failed"> {
    const { chatId, placeholderId } = ctx;
    const words = routeTexts(this.core.deps.locale());
    status.clear();
    const refreshed = this.core.ext.session ? await this.core.ext.session.refresh().catch(() => false) : false;
    if (refreshed) {
      this.core.log("warn", "Chat request unauthorized; session refreshed", errorMessage(err));
      this.core.set({ sendAlert: { title: this.core.t("alert.chatRequestFailedTitle"), body: words.rejectedOnce } });
      await this.core.writeFinal(chatId, placeholderId, errorReplyText(words.rejectedOnce));
      return "failed";
    }
    this.core.log("warn", "Chat request unauthorized; signed out", errorMessage(err));
    this.core.ext.session?.signOut();
    await this.core.writeFinal(chatId, placeholderId, errorReplyText(words.sessionEnded));
    stashForSignIn(this.core, {
      text: job.text,
      skill: job.pendingSkill,
      attachments: job.pendingAttachments,
      chatId,
      skipAddUser: true,
      regenerateMessageId: placeholderId,
    });
    return { end: true, keepQueue: false, notSent: true, chatId, placeholderId };
  }

  /**
   * A guard block (or a guard the gateway has not set up) replaces the reply: the partial reply is
   * not kept; a block leaves its record in the reply's meta comment for the recovery bar.
   */
  async storeGuardNotice(err: unknown, ctx: SendContext, job: SendJob, partial: string): Promise<void> {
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
    const said = this.plainFailureWords(err, ctx);
    if (ctx.transport !== "hosted" || this.core.deps.hasAccessToken()) return said;
    return { ...said, text: `${said.text} ${routeTexts(this.core.deps.locale()).signInOnDesktop}` };
  }

  private plainFailureWords(err: unknown, ctx: SendContext): Pick<NetworkFailure, "text" | "detail"> {
    const host = hostOf(ctx.baseUrl);
    if (ctx.transport === "local" && host && isUnreachable(err)) return { text: this.core.t("alert.cannotReachModelTitle", { host }), detail: errorMessage(err) };
    const refusal = bridgeRefusalKey(err);
    if (refusal) return { text: this.core.t(refusal) };
    const t = (key: string, values?: Record<string, string | number>) => this.core.t(key, values);
    return networkFailure(t("net.label.chatRequest"), err, t);
  }

  /**
   * The diagnostics log's text of a failed model call: the English words and the request's
   * particulars (the gateway's host, the route, whether a token is held, the pictures sent), and
   * for a confidential request without a token what the user must do.
   */
  private requestFailureText(err: unknown, ctx: SendContext): string {
    const host = hostOf(ctx.baseUrl);
    const hosted = ctx.transport === "hosted";
    const token = this.core.deps.hasAccessToken();
    const parts = [describeNetworkFailure("Chat request", err)];
    if (host) parts.push(`gateway=${host}`);
    parts.push(`confidential=${hosted ? "yes" : "no"}`);
    parts.push(`bearerToken=${token ? "yes" : "no"}`);
    const images = imageCount(ctx);
    if (images > 0) parts.push(`visionImages=${images}`);
    if (hosted && !token) parts.push(ROUTE_TEXTS.en.signInOnDesktop);
    return parts.join(" ");
  }
}
