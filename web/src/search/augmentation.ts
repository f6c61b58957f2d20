// Runs the searches decided on for one message and turns their hits into the block the model
// reads: rate limit, cache, the queries in parallel, merge and numbering, and at research depth
// the page enrichment.
import { numberSourceHits, truncateForContext, webSearchResultsBlock } from "./webSources";
import { logDiagnostic } from "../transport/runtimePorts";
import { clientSearch, serverSearch } from "./backends";
import { SearchCache, RateLimiters, cacheLifetimeMs, type Clock } from "./cache";
import { fetchUrlContent, htmlToText, isPublicFetchUrl } from "./fetchUrl";
import { isAbortError } from "./http";
import { failureWords, type FailureTexts } from "../net/networkErrors";
import { isWebLink, type SearchHit } from "./normalize";
import type { SearchSettings } from "./settings";
import { redactPii, shortenText } from "./text";

export type SearchProgressStep = "skipped" | "rewrite" | "expert_prep" | "cache_hit" | "fetching" | "merge" | "done" | "error";
export type QueryState = "pending" | "searching" | "done" | "failed";

export interface SendStatusEvent {
  phase: string;
  detail?: string;
  mode?: string;
}

export interface SearchAugmentation {
  skipped: boolean;
  reason?: string;
  contextBlock: string;
  queriesUsed: string[];
  hits: SearchHit[];
  error?: string;
  researchPagesAttempted?: number;
  researchPagesFetched?: number;
}

export interface AugmentationInput {
  userText: string;
  settings: SearchSettings;
  signal?: AbortSignal;
  forceSearch: boolean;
  prefetchedQueries: string[];
  researchMode: boolean;
  onStatus?: (e: SendStatusEvent) => void;
  onSearchQueryProgress?: (list: Array<{ query: string; status: QueryState }>) => void;
  onProgress?: (step: SearchProgressStep, detail?: string) => void;
  /** The interface's texts: a failed query is told in its language. */
  t?: FailureTexts;
}

let clock: Clock = () => Date.now();
let cache = new SearchCache<SearchAugmentation>(() => clock());
let limiters = new RateLimiters(() => clock());

/** Test aid: a fresh cache and limiters on the given clock. */
export function resetSearchState(now: Clock = () => Date.now()): void {
  clock = now;
  cache = new SearchCache<SearchAugmentation>(() => clock());
  limiters = new RateLimiters(() => clock());
}

function log(level: "info" | "warn", step: string, data: unknown): void {
  let json = "";
  try {
    json = JSON.stringify(data);
  } catch {
    json = "";
  }
  logDiagnostic(level, `[Velmora/search] ${step}`, json);
}

const RESEARCH_PAGES = 8;
const RESEARCH_BYTES = 512_000;
const RESEARCH_TEXT = 24_000;
const RESEARCH_TIMEOUT = 12_000;
const RESEARCH_WORKERS = 4;

/** Hits numbered from 1, links other than http(s) dropped. */
export function numberHits(groups: ReadonlyArray<ReadonlyArray<SearchHit>>): SearchHit[] {
  const web = groups.map((g) => g.filter((h) => isWebLink(h.url)));
  return numberSourceHits(web).map((h) => ({ ...h, title: h.title ?? "", snippet: h.snippet ?? "" })) as SearchHit[];
}

export async function researchEnrichment(
  hitsIn: SearchHit[],
  settings: SearchSettings,
  queries: string[],
  options: { signal?: AbortSignal; onStatus?: (e: SendStatusEvent) => void },
): Promise<SearchAugmentation> {
  const hits = hitsIn.map((h, i) => ({ ...h, refIndex: h.refIndex || i + 1 }));
  // A page a search hit names is held to the public rule on every hop, whatever the route: the
  // search's answer may name a service of the user's own network.
  const candidates = hits.filter((h) => !h.fullText && isPublicFetchUrl(h.url, false)).slice(0, RESEARCH_PAGES);
  let next = 0;
  let fetched = 0;
  const worker = async () => {
    while (next < candidates.length) {
      const hit = candidates[next++]!;
      options.onStatus?.({ phase: "fetch_page", detail: hit.title || hit.url });
      const r = await fetchUrlContent(hit.url, {
        ...(options.signal ? { signal: options.signal } : {}),
        allowPrivateFetch: false,
        maxBytes: RESEARCH_BYTES,
        timeoutMs: RESEARCH_TIMEOUT,
        maxPlainTextChars: RESEARCH_TEXT,
      });
      let text = (r.plainText ?? "").trim();
      if (r.error || !text) continue;
      if (text.startsWith("<")) text = htmlToText(text, RESEARCH_TEXT);
      if (text.length > RESEARCH_TEXT) text = `${text.slice(0, RESEARCH_TEXT - 1)}…`;
      hit.fullText = text;
      fetched++;
    }
  };
  await Promise.all(Array.from({ length: RESEARCH_WORKERS }, worker));
  options.onStatus?.({ phase: "process_pages" });
  const attempted = candidates.length;
  for (const h of hits) h.fetchOk = attempted === 0 || !!h.fullText;
  const block =
    fetched > 0
      ? truncateForContext(webSearchResultsBlock(hits, { injectMode: "full_text", maxSnippetChars: 2400 }), 96_000)
      : truncateForContext(webSearchResultsBlock(hits, { maxSnippetChars: settings.maxSnippetChars }), 12_000);
  const out: SearchAugmentation = {
    skipped: false,
    contextBlock: block,
    queriesUsed: queries,
    hits,
    researchPagesAttempted: attempted,
    researchPagesFetched: fetched,
  };
  if (attempted > 0 && fetched === 0 && hits.some((h) => h.snippet)) out.reason = "research_pages_downgraded";
  return out;
}

type T = (key: string, vars?: Record<string, string | number>) => string;

export function researchPageAlert(a: SearchAugmentation, t: T): { title: string; body: string } | null {
  const attempted = a.researchPagesAttempted ?? 0;
  const fetchedCount = a.researchPagesFetched ?? 0;
  if (attempted === 0 || fetchedCount >= attempted) return null;
  if (fetchedCount === 0) {
    return a.hits.some((h) => h.snippet)
      ? { title: t("search.researchPageFetch.allFailedDowngradeTitle"), body: t("search.researchPageFetch.allFailedDowngradeBody") }
      : { title: t("search.researchPageFetch.allFailedTitle"), body: t("search.researchPageFetch.allFailedBody") };
  }
  return {
    title: t("search.researchPageFetch.partialFailedTitle", { count: attempted - fetchedCount }),
    body: t("search.researchPageFetch.partialFailedBody"),
  };
}

function cacheKey(s: SearchSettings, input: AugmentationInput, queries: string[]): string {
  // The credentials are part of the key: a result fetched with one key is never served to another.
  return JSON.stringify([
    s.mode,
    s.clientSearchHttpMethod,
    s.clientSearchUrl,
    s.clientSearchAux,
    s.clientSearchHeadersJson,
    s.serverSearchUrl,
    input.forceSearch,
    input.researchMode,
    s.parallelQueryCount,
    s.injectMode,
    s.maxInjectChars,
    input.prefetchedQueries.length > 0 ? input.prefetchedQueries : null,
    queries,
    s.clientSearchApiKey,
    s.clientSearchBodyTemplate,
    s.serverSearchAuthHeader,
    s.serverOrchestratorAuthHeader,
  ]);
}

function doneProgress(input: AugmentationInput, a: SearchAugmentation): void {
  if (a.hits.length === 0 && a.error) input.onProgress?.("error", shortenText(a.error, 220));
  else input.onProgress?.("done", String(a.hits.length));
}

export async function runSearchAugmentation(input: AugmentationInput): Promise<SearchAugmentation> {
  let settings = input.settings;
  if (input.researchMode) {
    settings = { ...settings, injectMode: "full_text", parallelQueryCount: 6, maxInjectChars: Math.max(settings.maxInjectChars, 96_000) };
  }
  if (settings.mode === "off") {
    input.onProgress?.("skipped", "disabled");
    return { skipped: true, reason: "disabled", contextBlock: "", queriesUsed: [], hits: [] };
  }
  log("info", "search.pipeline.start", { mode: settings.mode, research: input.researchMode });
  if (!limiters.admit(settings.rateLimitPerMinute)) {
    input.onProgress?.("skipped", "rate_limit");
    log("warn", "search.rate_limited", { limit: settings.rateLimitPerMinute });
    return { skipped: true, reason: "rate_limit", contextBlock: "", queriesUsed: [], hits: [] };
  }
  input.onProgress?.("rewrite");
  let queries = input.prefetchedQueries.map((q) => q.trim()).filter(Boolean).slice(0, Math.max(1, settings.parallelQueryCount));
  input.onProgress?.("expert_prep", `${queries.length} prefetched`);
  log("info", "search.prefetched_queries", { count: queries.length });
  if (queries.length === 0) {
    const q = redactPii(input.userText).trim();
    queries = q ? [q] : [];
  }
  const key = cacheKey(settings, input, queries);
  const lifetime = cacheLifetimeMs(settings.cacheTtlMinutes);
  const cached = cache.get(key, lifetime);
  if (cached) {
    input.onProgress?.("cache_hit", String(cached.hits.length));
    log("info", "search.cache_hit", { hits: cached.hits.length });
    return cached;
  }
  input.onProgress?.("fetching", `${queries.length} ${queries.length === 1 ? "query" : "queries"}`);
  const states = queries.map((query) => ({ query, status: "searching" as QueryState }));
  input.onSearchQueryProgress?.(states.map((s) => ({ ...s })));
  const errors: Array<string | undefined> = queries.map(() => undefined);
  const lists = await Promise.all(
    queries.map(async (q, i) => {
      const redacted = redactPii(q);
      input.onStatus?.({ phase: "search_query", detail: redacted });
      try {
        const hits = settings.mode === "server" ? await serverSearch(redacted, settings, input.signal) : await clientSearch(redacted, settings, input.signal);
        states[i]!.status = "done";
        return hits;
      } catch (err) {
        if (isAbortError(err) || input.signal?.aborted) throw err;
        states[i]!.status = "failed";
        const message = err instanceof Error ? err.message : String(err);
        log("warn", "search.query_failed", { index: i, error: message });
        errors[i] = input.t ? failureWords(err, input.t, () => message).text : message;
        return [];
      } finally {
        input.onSearchQueryProgress?.(states.map((s) => ({ ...s })));
      }
    }),
  );
  input.onSearchQueryProgress?.(states.map((s) => ({ ...s })));
  const firstError = errors.find((e) => e !== undefined);
  input.onProgress?.("merge");
  const hits = numberHits(lists);
  let result: SearchAugmentation;
  if (input.researchMode && hits.length > 0) {
    result = await researchEnrichment(hits, settings, queries, {
      ...(input.signal ? { signal: input.signal } : {}),
      ...(input.onStatus ? { onStatus: input.onStatus } : {}),
    });
  } else {
    const block = hits.length > 0 ? truncateForContext(webSearchResultsBlock(hits, { maxSnippetChars: settings.maxSnippetChars, injectMode: settings.injectMode }), settings.maxInjectChars) : "";
    result = { skipped: false, contextBlock: block, queriesUsed: queries, hits };
    if (hits.length === 0) {
      result.reason = firstError !== undefined ? "fetch_failed" : "no_hits";
      if (firstError !== undefined) result.error = firstError;
    }
  }
  cache.set(key, result);
  doneProgress(input, result);
  log("info", "search.pipeline.done", { hits: result.hits.length, reason: result.reason ?? null });
  return result;
}

/** Whether an outcome's block may be given to the model. */
export function augmentationQualifies(a: SearchAugmentation | null | undefined): boolean {
  return !!a && !a.skipped && a.hits.length > 0 && a.contextBlock.trim() !== "" && !["fetch_failed", "no_hits", "rate_limit"].includes(a.reason ?? "");
}
