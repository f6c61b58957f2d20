// Web search in a send: whether the model gets the web tools or the search runs before the model
// is called, the search's alerts and status lines, and the links a user wrote into the message.
import { localChatApi } from "../../transport/local/endpoints";
import {
  effectiveSearchSettings,
  fetchMessageLinks,
  injectMainModelSearchToolsGuidance,
  patchSearchSettings,
  researchAdmission,
  runSendSearch,
  runToolLoop,
  sendStatusLine,
  urlFetchFailureAlert,
  urlFetchLogLine,
  withWebSources,
  quotaAlertFor,
  orchestratorUrlFor,
  SEND_LIMITS,
  mergeQueryProgress,
  readResearchPromptId,
  researchPromptText,
  mergeUrlProgress,
  queriesSettled,
  PROGRESS_CLEAR_MS,
  type LoopMessage,
  type QueryProgress,
  type SearchDepth,
  type SearchRoute,
  type SearchSettings,
  type StreamOnce,
  type UrlFetchStatus,
} from "../../search";
import { askQueriesPreview, askSearchConsent } from "../../search/SearchDialogs";
import { parseUserMeta, writeUserMeta } from "../store/messageMeta";
import { errorMessage, isAbortError, shortenText, type EngineCore } from "./engineCore";
import { failureWords } from "../../net/networkErrors";
import type { TranslateValues } from "../../i18n/translate";
import type { SearchOutcome, SendContext, SendJob } from "./types";

export interface SearchPlan {
  route: SearchRoute;
  settings: SearchSettings;
  /** Search runs for this send (by the tools or before the model). */
  on: boolean;
  /** The model gets `web_search` (and at research depth `fetch_url`). */
  tools: boolean;
  /** An agent team answers this send (the search before the model is not run for it). */
  team: boolean;
  /** The model could take the tools (used when a team falls back to one reply). */
  usable: boolean;
  depth: SearchDepth;
  /** The chat's own search switch (a draft's as chosen, a stored chat's from the store). */
  chatSwitchOn: boolean;
}

export class WebSearchStep {
  private clearQueries: unknown = null;

  constructor(private readonly core: EngineCore) {}

  /** Merges query reports into the shown list; a list whose queries all ended goes 2.8 s later. */
  private reportQueries(updates: readonly QueryProgress[]): void {
    const c = this.core;
    const timers = c.deps.timers;
    if (this.clearQueries !== null) {
      timers.clearTimeout(this.clearQueries);
      this.clearQueries = null;
    }
    const list = mergeQueryProgress(c.state.searchQueryProgress, updates);
    c.set({ searchQueryProgress: list });
    if (queriesSettled(list)) {
      this.clearQueries = timers.setTimeout(() => {
        this.clearQueries = null;
        c.set({ searchQueryProgress: [] });
      }, PROGRESS_CLEAR_MS);
    }
  }

  private reportLinks(updates: readonly UrlFetchStatus[]): void {
    const c = this.core;
    c.set({ urlFetchProgress: mergeUrlProgress(c.state.urlFetchProgress, updates) });
  }

  private researchAllowed(route: SearchRoute): boolean {
    return route === "remote" && (this.core.ext.researchSearchAllowed?.() ?? false);
  }

  private async pinnedDepth(chatId: string): Promise<SearchDepth | null> {
    const c = this.core;
    if (c.drafts.has(chatId)) return c.draftSearchMode.get(chatId) ?? null;
    try {
      return (await c.deps.store.getChatSearchExperience(chatId)) ?? null;
    } catch {
      return null;
    }
  }

  /** Decides how this send searches; shows the setup alert where the local route has no search URL. */
  async plan(ctx: SendContext, job: SendJob): Promise<SearchPlan> {
    const c = this.core;
    const route: SearchRoute = ctx.transport === "local" ? "local" : "remote";
    const settings = effectiveSearchSettings(route);
    const allowed = this.researchAllowed(route);
    // Both of the chat's search settings are asked for at once (the store answers in order).
    const [pin, enabled] = await Promise.all([
      this.pinnedDepth(ctx.chatId),
      c.drafts.has(ctx.chatId) ? !c.draftSearchOff.has(ctx.chatId) : c.deps.store.getChatSearchEnabled(ctx.chatId).catch(() => true),
    ]);
    const depth: SearchDepth = pin ? (pin === "research" && allowed ? "research" : "expert") : settings.searchExperienceDefault === "research" && allowed ? "research" : "expert";
    let on = !job.skipSearch && settings.mode !== "off" && enabled;
    if (on && route === "local" && !settings.clientSearchUrl.trim()) {
      ctx.setAlert("search", { title: c.t("alert.localSearchNeedsEndpointTitle"), body: c.t("alert.localSearchNeedsEndpointBody") });
      on = false;
    }
    // An agent team runs its own searches; when it falls back to one reply, that reply gets the
    // tools where they can be used.
    const team = route === "remote" && (c.ext.agentTeam?.wanted(ctx) ?? false);
    const carriesTools = route === "remote" || localChatApi(ctx.baseUrl, c.deps.route.modelProviderFor(ctx.model)) === "openai";
    // An embedding model (named so before any "@" suffix) answers no tool calls.
    const embedding = /embedding/i.test(ctx.model.split("@")[0]!);
    const usable = on && !!ctx.model && !embedding && carriesTools;
    return { route, settings, on, tools: usable && !team, team, usable, depth, chatSwitchOn: enabled };
  }

  private statusOf(ctx: SendContext) {
    return (e: { phase: string; detail?: string; mode?: string }) => {
      const line = sendStatusLine(e, (k, v) => this.core.t(k, v));
      if (line) ctx.setStatus(line);
    };
  }

  /**
   * The search before the model call (when the tools are not used); after an agent team fell back
   * to one reply, the search that reply needs when it cannot use the tools.
   */
  async beforeModel(ctx: SendContext, plan: SearchPlan, opts: { afterTeamFallback?: boolean } = {}): Promise<SearchOutcome | null> {
    const c = this.core;
    if (!plan.on || plan.tools || (plan.team && !opts.afterTeamFallback)) return null;
    const t = (key: string, values?: TranslateValues) => c.t(key, values);
    const local = plan.route === "local";
    try {
      const r = await runSendSearch({
        userText: ctx.text,
        settings: plan.settings,
        effectiveTier: plan.depth,
        signal: ctx.signal,
        conversationId: `task-search:${ctx.chatId}${opts.afterTeamFallback ? ":agent-fallback" : ""}`,
        localInference: local,
        orchestratorUrl: orchestratorUrlFor(plan.settings, local),
        consentPrompt: (q) => askSearchConsent(q),
        queriesPreviewPrompt: (q) => askQueriesPreview(q),
        onSettingsPatch: (p) => patchSearchSettings(plan.route, p),
        onStatus: (text) => ctx.setStatus(text),
        onSendStatus: this.statusOf(ctx),
        onSearchQueryProgress: (list) => this.reportQueries(list),
        t: (k, v) => c.t(k, v),
        continuePrompts: [c.t("chat.output.continueUserPrompt")],
      });
      if (r.skippedReason === "raw_prompt_consent_denied") {
        ctx.setAlert("search", { title: t("alert.searchConsentDeniedTitle"), body: t("alert.searchConsentDeniedBody") });
      }
      if (r.skippedReason === "preview_edit_message") return { stop: { replyText: "", keepQueue: false, restoreComposer: true } };
      if (r.quotaAlert) ctx.setAlert("search", r.quotaAlert);
      else if (r.researchPageFetchAlert) ctx.setAlert("search", r.researchPageFetchAlert);
      const a = r.augmentation;
      if (a && a.hits.length === 0 && a.error) {
        ctx.setAlert("search", { title: t("alert.webSearchNoResultsTitle"), body: t("alert.webSearchNoResultsBody", { error: a.error }) });
      } else if (plan.depth === "research" && !r.injected && !r.quotaAlert && !r.skippedReason) {
        ctx.setAlert("search", { title: t("search.researchNoSourcesTitle"), body: t("search.researchNoSourcesBody") });
      }
      const ran = !!a && (a.queriesUsed.length > 0 || r.orchestratorMarkdownInjected);
      const settleMs = r.orchestratorMarkdownInjected ? 120 : ran ? (a!.hits.length > 0 ? 150 : 110) : 0;
      return {
        ...(r.injected ? { injected: r.injected } : {}),
        hits: (a?.hits ?? []).map((h) => ({ title: h.title, url: h.url, snippet: h.snippet })),
        settleMs,
      };
    } catch (err) {
      if (isAbortError(err, ctx.signal)) throw err;
      c.log("warn", "search augmentation failed", errorMessage(err));
      const said = failureWords(err, t, errorMessage);
      ctx.setStatus(t("status.searchFailedPrefix", { detail: shortenText(said.text, 110) }));
      const alert = { title: t("alert.searchCouldNotRunTitle"), body: t("alert.searchCouldNotRunBody", { detail: said.text }) };
      ctx.setAlert("search", said.detail ? { ...alert, detail: said.detail } : alert);
      return null;
    }
  }

  /** At research depth, the chosen research prompt, put in front of the message after the search block. */
  researchPrompt(ctx: SendContext, plan: SearchPlan): string | null {
    if (plan.depth !== "research") return null;
    return researchPromptText(this.core.ext.researchPromptCatalog?.() ?? [], readResearchPromptId(ctx.chatId));
  }

  /** The links in the message, fetched and turned into a block (when the tools are not used), with their pictures. */
  async linkedDocuments(ctx: SendContext, plan: SearchPlan): Promise<{ block: string | null; images: { data: string; mime: string }[] } | null> {
    if (plan.tools) return null;
    const c = this.core;
    try {
      const out = await fetchMessageLinks(ctx.text, {
        attachmentFileNames: ctx.job.pendingAttachments.map((a) => a.fileName),
        signal: ctx.signal,
        allowPrivateFetch: plan.route === "local",
        onStatus: this.statusOf(ctx),
        onUrlFetchProgress: (list) => this.reportLinks(list),
        ...(c.ext.extractLinkedDocument ? { extract: c.ext.extractLinkedDocument } : {}),
      });
      if (out.detectedUrls.length === 0) return null;
      const alert = urlFetchFailureAlert(out.urlFetches, (k, v) => c.t(k, v));
      if (alert) {
        ctx.setAlert("urlFetch", alert);
        c.log("warn", "url fetch failed", urlFetchLogLine(out.urlFetches));
      }
      await this.storeLinkStatuses(ctx, out.urlFetches);
      return { block: out.contextMarkdown || null, images: out.visionImages };
    } catch (err) {
      if (isAbortError(err, ctx.signal)) throw err;
      c.log("warn", "client tools URL fetch failed", errorMessage(err).replace(/https?:\/\/([^/\s?#]+)[^\s]*/g, "$1"));
      return null;
    }
  }

  /** The links' final statuses, kept in the user's message (its address chips). */
  private async storeLinkStatuses(ctx: SendContext, list: readonly UrlFetchStatus[]): Promise<void> {
    const c = this.core;
    const user = [...ctx.messages].reverse().find((m) => m.role === "user");
    if (!user || list.length === 0) return;
    const { meta } = parseUserMeta(user.content);
    const content = writeUserMeta(user.content, {
      ...(meta.attachments ? { attachments: meta.attachments } : {}),
      urlFetches: list.map((f) => ({ ...f })),
    });
    try {
      await c.deps.store.updateMessageContent(ctx.chatId, user.id, content);
      if (c.state.activeId === ctx.chatId) await c.reloadMessages(ctx.chatId);
      // With another chat open, the run's copy of this one takes the stored message: the chat is
      // shown from that copy at the run's end, without reading it again.
      else if (c.snapshot?.chatId === ctx.chatId) c.snapshot = { chatId: ctx.chatId, messages: c.snapshot.messages.map((m) => (m.id === user.id ? { ...m, content } : m)) };
    } catch (err) {
      c.log("warn", "storing link statuses failed", errorMessage(err));
    }
  }

  /**
   * The model call with the web tools: admission at research depth, the guidance, then the loop.
   * Answers the final text with its "### Web sources" list, or an error text.
   */
  async withTools(
    ctx: SendContext,
    plan: SearchPlan,
    history: LoopMessage[],
    streamOnce: StreamOnce,
  ): Promise<{ text: string; error?: boolean }> {
    const c = this.core;
    const research = plan.depth === "research";
    if (research) {
      const admit = await researchAdmission(plan.settings.serverSearchAuthHeader || plan.settings.serverOrchestratorAuthHeader, ctx.signal);
      if (admit.kind === "refused") {
        const alert = quotaAlertFor(admit.code ?? "research_quota_exceeded", admit.retryAfterMs, (k, v) => c.t(k, v));
        ctx.setAlert("search", alert);
        return { text: `**Error** — ${shortenText(alert.body, 480)}`, error: true };
      }
    }
    const messages = injectMainModelSearchToolsGuidance(history, { research, now: new Date(c.deps.now()), locale: c.deps.locale() });
    ctx.setStatus(c.t("status.mainModelToolsReady"));
    const loop = await runToolLoop({
      messages,
      streamOnce,
      signal: ctx.signal,
      maxRounds: SEND_LIMITS.rounds,
      context: {
        settings: plan.settings,
        preferClientSearch: plan.route === "local" || plan.settings.mode === "client",
        research,
        signal: ctx.signal,
        onQueryProgress: (e) => {
          this.reportQueries([e]);
          if (e.status === "searching") {
            const line = sendStatusLine({ phase: "search_query", detail: e.query }, (k, v) => c.t(k, v));
            if (line) ctx.setStatus(line);
          }
        },
        onUrlFetchProgress: (e) => {
          this.reportLinks([e]);
          if (e.status === "fetching") {
            const line = sendStatusLine({ phase: "fetch_url", detail: e.url }, (k, v) => c.t(k, v));
            if (line) ctx.setStatus(line);
          }
        },
        collectedHits: [],
        webSearchCount: { used: 0, max: SEND_LIMITS.webSearch },
        fetchUrlCount: { used: 0, max: SEND_LIMITS.fetchUrl },
        queriesPreviewPrompt: (q) => askQueriesPreview(q),
        userTextForPreview: ctx.text,
        previewTier: plan.depth,
        now: () => new Date(c.deps.now()),
      },
    });
    return { text: withWebSources(loop.text, loop.hits) };
  }
}
