// The search that runs before the model is called (when the model does not take tools): skip
// rules, the need-to-search decision, the query with the user's consent, the optional review,
// then the gateway's orchestrator or the searches of this device.
import { extractSourcesFromText, webSearchResultsBlock } from "./webSources";
import { NetworkFailureError, ServerAnsweredError } from "../net/networkErrors";
import { englishTexts } from "../i18n/translate";
import { gatewayHeaders, quotaRefusal, researchAdmission } from "./backends";
import { augmentationQualifies, researchEnrichment, researchPageAlert, runSearchAugmentation, type QueryState, type SearchAugmentation, type SearchProgressStep, type SendStatusEvent } from "./augmentation";
import { decideSearch, decideSkipStatusKey, isContinueRequest, trivialSkip, type SkipReason } from "./decide";
import { gatewayFacts, gatewayRoot, isAbortError, abortError, searchHttp } from "./http";
import type { SearchHit } from "./normalize";
import { searchEndpointKey, searchEndpointLabel, type SearchDepth, type SearchSettings } from "./settings";
import { previewText, redactPii, shortenText } from "./text";
import type { QueriesPreviewPrompt } from "./tools";
import { queriesForLog, secretsOf, settingsSnapshot, traceMilestone, tracePhase, traceStage } from "./sendTrace";

export type ConsentChoice = "deny" | "allow_once" | "allow_always";
export type ConsentPrompt = (req: { endpointKey: string; endpointLabel: string; preview: string; reason: string; reasonDetail?: string; timeoutMs: number }) => Promise<ConsentChoice>;

type T = (key: string, vars?: Record<string, string | number>) => string;

export interface SendSearchRequest {
  userText: string;
  settings: SearchSettings;
  effectiveTier: SearchDepth;
  signal?: AbortSignal;
  conversationId: string;
  localInference: boolean;
  /** The orchestrator URL (none on the local route and in client mode). */
  orchestratorUrl?: string | null;
  orchestratorAuthHeader?: string;
  consentPrompt?: ConsentPrompt;
  queriesPreviewPrompt?: QueriesPreviewPrompt;
  onSettingsPatch?: (patch: Partial<SearchSettings>) => void;
  onStatus?: (text: string) => void;
  onSendStatus?: (e: SendStatusEvent) => void;
  onSearchQueryProgress?: (list: Array<{ query: string; status: QueryState }>) => void;
  t: T;
  continuePrompts?: readonly string[];
}

export interface SendSearchResult {
  augmentation: SearchAugmentation | null;
  injected: string;
  skippedReason?: SkipReason | string;
  quotaAlert?: { title: string; body: string };
  researchPageFetchAlert?: { title: string; body: string };
  orchestratorMarkdownInjected: boolean;
}

const skipped = (reason: SkipReason | string): SendSearchResult => ({ augmentation: null, injected: "", skippedReason: reason, orchestratorMarkdownInjected: false });

/** The orchestrator URL of a send on the remote route in server mode. */
export function orchestratorUrlFor(settings: SearchSettings, localRoute: boolean): string | null {
  if (settings.mode !== "server" || localRoute) return null;
  const own = settings.serverOrchestratorUrl.trim();
  if (own) return own;
  const root = gatewayRoot();
  return root ? `${root}/api/search/orchestrate` : "/api/search/orchestrate";
}

export function quotaAlertFor(code: string, retryAfterMs: number | undefined, t: T): { title: string; body: string } {
  const hours = retryAfterMs !== undefined && retryAfterMs > 0 ? Math.max(1, Math.ceil(retryAfterMs / 3_600_000)) : null;
  if (code === "expert_quota_exceeded") {
    return { title: t("alert.expertQuotaTitle"), body: shortenText(hours ? t("alert.expertQuotaBodyRetry", { hours }) : t("alert.expertQuotaBody"), 480) };
  }
  return { title: t("alert.researchQuotaTitle"), body: shortenText(t("alert.researchQuotaBody", { hours: hours ?? 1 }), 480) };
}

export { researchAdmission };

function progressLine(step: SearchProgressStep, detail: string | undefined, t: T): string | null {
  switch (step) {
    case "rewrite":
      return t("status.search.rewrite");
    case "fetching":
      return detail ? t("status.search.fetchingDetail", { detail }) : t("status.search.fetching");
    case "merge":
      return t("status.search.merge");
    case "cache_hit": {
      if (detail === undefined) return t("status.search.cacheHitGeneric");
      return detail === "0" ? t("status.search.cacheHitNone") : t("status.search.cacheHit", { count: detail });
    }
    case "done": {
      if (detail === undefined) return t("status.search.done");
      const n = Number(detail);
      if (n === 0) return t("status.search.doneNone");
      return n === 1 ? t("status.search.doneCount", { count: n }) : t("status.search.doneCountPlural", { count: n });
    }
    case "error":
      return detail ? t("status.search.errorDetail", { detail: shortenText(detail, 160) }) : t("status.search.error");
    case "expert_prep":
      return detail ? t("status.search.expertPrepDetail", { detail }) : t("status.search.expertPrep");
    default:
      return null;
  }
}

export { progressLine as searchProgressLine };

/** The status line of a send status event. */
export function sendStatusLine(e: SendStatusEvent, t: T): string | null {
  switch (e.phase) {
    case "mode": {
      const names: Record<string, string> = { expert: "status.inference.modeExpert", fast: "status.inference.modeFast", research: "status.inference.modeResearch", auto: "status.inference.modeAuto" };
      const mode = e.mode ?? e.detail ?? "";
      return t("status.inference.mode", { mode: names[mode] ? t(names[mode]!) : mode });
    }
    case "search_query":
      return e.detail ? t("status.inference.searchQuery", { detail: shortenText(e.detail, 22) }) : t("status.inference.searchQueryGeneric");
    case "fetch_page":
      return e.detail ? t("status.inference.fetchPage", { detail: shortenText(e.detail, 120) }) : t("status.inference.fetchPageGeneric");
    case "fetch_url":
      return e.detail ? t("status.inference.fetchUrl", { detail: shortenText(e.detail, 120) }) : t("status.inference.fetchUrlGeneric");
    case "process_pages":
      return t("status.inference.processPages");
    case "thinking":
      return t("status.inference.thinking");
    case "streaming":
      return t("status.inference.streaming");
    default:
      return null;
  }
}

interface OrchestratorReply {
  contextMarkdown: string;
  queries: string[];
  results: Array<{ title: string; url: string; snippet?: string }>;
}

function readReply(o: Record<string, unknown>): OrchestratorReply {
  const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");
  const queries = Array.isArray(o.queries) ? o.queries.map(str).filter(Boolean) : [];
  const results = Array.isArray(o.results)
    ? o.results.flatMap((r) => {
        if (typeof r !== "object" || r === null) return [];
        const x = r as Record<string, unknown>;
        const title = str(x.title);
        const url = str(x.url);
        if (!title || !url || !/^https?:\/\//i.test(url)) return [];
        const snippet = str(x.snippet);
        return [snippet ? { title, url, snippet } : { title, url }];
      })
    : [];
  return { contextMarkdown: str(o.contextMarkdown), queries, results };
}

const ORCHESTRATOR_PROGRESS: Record<string, string> = { prepare: "process_pages", search: "search_query", enrich: "fetch_page", merge: "process_pages", format: "process_pages" };

class QuotaRefused {
  constructor(readonly code: string, readonly retryAfterMs?: number) {}
}

async function callOrchestrator(req: SendSearchRequest, url: string, queries: string[], mark: (detail?: string, all?: QueryState) => void): Promise<OrchestratorReply | QuotaRefused> {
  const own = (req.orchestratorAuthHeader ?? req.settings.serverOrchestratorAuthHeader).trim();
  const body = JSON.stringify({
    mode: req.effectiveTier,
    userText: req.userText,
    parallelQueryCount: req.effectiveTier === "research" ? 6 : 3,
    ...(queries.length > 0 ? { queries } : {}),
    stream: true,
  });
  const send = async () => {
    const headers = await gatewayHeaders(url, own);
    return searchHttp().post({ url, headers, body, ...(req.signal ? { signal: req.signal } : {}) });
  };
  let res;
  try {
    res = await send();
    if (res.status === 401) {
      if (!own) await gatewayFacts().refresh();
      res = await send();
    }
  } catch (err) {
    if (isAbortError(err) || req.signal?.aborted) throw abortError();
    throw new NetworkFailureError({ key: "net.label.standardSearch" }, err, englishTexts);
  }
  if (res.status === 401) throw new Error("search_session_unauthorized");
  if (res.status < 200 || res.status > 299) {
    const q = quotaRefusal(res.status, res.body);
    if (q) return new QuotaRefused(q.code, q.retryAfterMs);
    const cut = res.body.trim();
    throw new ServerAnsweredError(`Standard search server HTTP ${res.status}${cut ? ` — ${cut.slice(0, 240)}` : ""}`, res.status);
  }
  if (!(res.contentType ?? "").includes("application/x-ndjson")) {
    try {
      return readReply(JSON.parse(res.body) as Record<string, unknown>);
    } catch {
      throw new Error("Standard search server stream ended without a result");
    }
  }
  for (const raw of res.body.split("\n")) {
    if (req.signal?.aborted) throw abortError();
    const line = raw.trim();
    if (!line) continue;
    let o: Record<string, unknown>;
    try {
      o = JSON.parse(line) as Record<string, unknown>;
    } catch {
      continue;
    }
    if (o.type === "status" && typeof o.phase === "string") {
      const e: SendStatusEvent = { phase: o.phase };
      if (typeof o.detail === "string") e.detail = o.detail;
      if (typeof o.mode === "string") e.mode = o.mode;
      req.onSendStatus?.(e);
      if (e.detail) mark(e.detail);
    } else if (o.type === "progress" && typeof o.phase === "string") {
      const phase = ORCHESTRATOR_PROGRESS[o.phase];
      if (!phase) continue;
      const e: SendStatusEvent = { phase };
      const detail = typeof o.detail === "string" ? o.detail : "";
      if (o.phase === "search") {
        const after = detail.includes(": ") ? detail.slice(detail.indexOf(": ") + 2) : "";
        if (after) e.detail = after;
      } else if (detail && phase === "fetch_page") e.detail = detail;
      req.onSendStatus?.(e);
    } else if (o.type === "result") return readReply(o);
  }
  throw new Error("Standard search server stream ended without a result");
}

/** Runs the search of one send. Throws only on cancellation or an orchestrator error. */
export async function runSendSearch(req: SendSearchRequest): Promise<SendSearchResult> {
  const t = req.t;
  let settings = req.settings;
  if (req.localInference && settings.mode !== "off") settings = { ...settings, mode: "client" };
  const secrets = secretsOf(settings);
  traceMilestone("unified_send: search step");
  traceStage("1_user_prompt_received", { chars: req.userText.length, conversationId: req.conversationId });
  traceStage("search_settings_snapshot", settingsSnapshot(settings));
  if (settings.mode === "off") return skipped("disabled");
  const text = req.userText.trim();
  if (isContinueRequest(text, req.continuePrompts ?? [])) return skipped("continue_reply");
  const trivial = trivialSkip(text);
  if (trivial) return skipped(trivial);
  req.onSendStatus?.({ phase: "mode", mode: req.effectiveTier });
  if (settings.decideToSearchEnabled && !settings.previewSearchQueriesBeforeRun) {
    req.onStatus?.(t("status.search.decide"));
    const d = decideSearch(text, settings.decideHeuristicBias, req.continuePrompts ?? []);
    if (!d.search) {
      req.onStatus?.(t(decideSkipStatusKey(d.reason)));
      return skipped(d.reason);
    }
  }
  const research = req.effectiveTier === "research";
  req.onStatus?.(t(research ? "status.researchTaskPrep" : "status.expertTaskPrep"));

  // The query: the redacted message, with the user's consent.
  const query = redactPii(text).trim();
  if (!query) return skipped("empty_user_message");
  const endpointKey = searchEndpointKey(settings);
  if (settings.previewSearchQueriesBeforeRun) {
    if (settings.searchRawPromptConsent === "deny") return skipped("raw_prompt_consent_denied");
  } else if (settings.searchRawPromptConsent === "deny") {
    return skipped("raw_prompt_consent_denied");
  } else if (settings.searchRawPromptConsent === "allow_redacted") {
    if (settings.searchRawPromptConsentEndpointKey !== endpointKey) req.onSettingsPatch?.({ searchRawPromptConsent: "allow_redacted", searchRawPromptConsentEndpointKey: endpointKey });
  } else {
    if (!req.consentPrompt) return skipped("raw_prompt_consent_denied");
    const choice = await req.consentPrompt({
      endpointKey,
      endpointLabel: searchEndpointLabel(settings),
      preview: query,
      reason: "legacy_prep_disabled",
      timeoutMs: research ? 45_000 : 30_000,
    });
    if (req.signal?.aborted) throw abortError();
    if (choice === "deny") return skipped("raw_prompt_consent_denied");
    if (choice === "allow_always") req.onSettingsPatch?.({ searchRawPromptConsent: "allow_redacted", searchRawPromptConsentEndpointKey: endpointKey });
  }
  const queries = [query];

  traceStage("6_search_queries_final", { queries: queriesForLog(queries) }, secrets);
  if (settings.previewSearchQueriesBeforeRun) {
    if (!req.queriesPreviewPrompt) {
      tracePhase("preview_prompt_missing");
      return skipped("preview_prompt_missing");
    }
    const choice = await req.queriesPreviewPrompt({ queries, tier: req.effectiveTier, userTextPreview: previewText(text, 280), prepFailed: false });
    if (req.signal?.aborted) throw abortError();
    if (choice === "skip_search") return skipped("preview_skip_search");
    if (choice === "edit_message") return skipped("preview_edit_message");
  }

  const viaDevice = async (qs: string[]): Promise<SendSearchResult> => {
    const a = await runSearchAugmentation({
      userText: text,
      settings,
      ...(req.signal ? { signal: req.signal } : {}),
      forceSearch: true,
      prefetchedQueries: qs,
      researchMode: research,
      t,
      ...(req.onSendStatus ? { onStatus: req.onSendStatus } : {}),
      ...(req.onSearchQueryProgress ? { onSearchQueryProgress: req.onSearchQueryProgress } : {}),
      onProgress: (step, detail) => {
        const line = progressLine(step, detail, t);
        if (line) req.onStatus?.(line);
      },
    });
    const out: SendSearchResult = { augmentation: a, injected: augmentationQualifies(a) ? a.contextBlock : "", orchestratorMarkdownInjected: false };
    traceStage("8_search_pipeline_outcome", { skipped: a.skipped, reason: a.reason ?? null, hits: a.hits.length, error: a.error ?? null }, secrets);
    traceStage("9_search_injected_markdown_post_cap", { chars: out.injected.length });
    if (research) {
      const alert = researchPageAlert(a, t);
      if (alert) out.researchPageFetchAlert = alert;
    }
    return out;
  };

  const orchestrator = !req.localInference && (settings.mode === "server" || (settings.mode === "client" && req.orchestratorUrl)) ? req.orchestratorUrl : null;
  if (!orchestrator) return viaDevice(queries);

  // The orchestrator path.
  let states = queries.map((q) => ({ query: q, status: "pending" as QueryState }));
  req.onSearchQueryProgress?.(states);
  const mark = (detail?: string, all?: QueryState) => {
    if (all) states = states.map((s) => ({ ...s, status: all }));
    else {
      const i = states.findIndex((s) => s.query === detail);
      if (i < 0) return;
      states = states.map((s, j) => ({ ...s, status: j < i ? "done" : j === i ? "searching" : "pending" }));
    }
    req.onSearchQueryProgress?.(states);
  };
  let reply: OrchestratorReply | QuotaRefused;
  try {
    reply = await callOrchestrator(req, orchestrator, queries, mark);
  } catch (err) {
    if (isAbortError(err)) throw err;
    const message = err instanceof Error ? err.message : String(err);
    if (message !== "search_session_unauthorized" && err instanceof Error) throw err;
    throw new Error(message === "search_session_unauthorized" ? t("auth.errors.unauthorized") : message);
  }
  mark(undefined, "done");
  traceStage("2_expert_orchestrator_outcome", reply instanceof QuotaRefused ? { quota: reply.code } : { results: reply.results.length, markdownChars: reply.contextMarkdown.length }, secrets);
  if (reply instanceof QuotaRefused) {
    return { augmentation: null, injected: "", quotaAlert: quotaAlertFor(reply.code, reply.retryAfterMs, t), orchestratorMarkdownInjected: false };
  }
  const hitsOf = (r: OrchestratorReply): SearchHit[] =>
    r.results.length > 0
      ? r.results.map((h, i) => ({ title: h.title, url: h.url, snippet: h.snippet ?? "", refIndex: i + 1, fetchOk: true }))
      : extractSourcesFromText(r.contextMarkdown).map((h) => ({ title: h.title, url: h.url, snippet: "", refIndex: h.refIndex, fetchOk: true }));
  const hits = hitsOf(reply);
  if (research) {
    if (hits.length === 0) return { augmentation: null, injected: "", orchestratorMarkdownInjected: false };
    const a = await researchEnrichment(hits, settings, queries, {
      ...(req.signal ? { signal: req.signal } : {}),
      ...(req.onSendStatus ? { onStatus: req.onSendStatus } : {}),
    });
    req.onStatus?.(t("status.search.injecting"));
    const out: SendSearchResult = { augmentation: a, injected: a.contextBlock, orchestratorMarkdownInjected: false };
    const alert = researchPageAlert(a, t);
    if (alert) out.researchPageFetchAlert = alert;
    return out;
  }
  if (reply.contextMarkdown) {
    req.onStatus?.(t("status.search.injecting"));
    const a: SearchAugmentation = { skipped: false, contextBlock: reply.contextMarkdown, queriesUsed: reply.queries.length ? reply.queries : queries, hits };
    return { augmentation: a, injected: reply.contextMarkdown, orchestratorMarkdownInjected: true };
  }
  if (reply.results.length > 0) {
    const block = webSearchResultsBlock(hits, { maxSnippetChars: settings.maxSnippetChars });
    const a: SearchAugmentation = { skipped: false, contextBlock: block, queriesUsed: reply.queries.length ? reply.queries : queries, hits };
    return { augmentation: a, injected: block, orchestratorMarkdownInjected: false };
  }
  return viaDevice(reply.queries.length > 0 ? reply.queries : queries);
}
