// The search cache's key, one input at a time: a result is served again only for the same
// settings, credentials, queries and modes; changing any one of them searches afresh, and the
// settings that do not change what is fetched do not. The lifetime at its edges.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fakeSearchCarrier } from "../test/fakeSearchCarrier";
import { augmentationQualifies, researchPageAlert, resetSearchState, runSearchAugmentation, type AugmentationInput } from "./augmentation";
import { setGatewayFacts, setSearchHttp } from "./http";
import { defaultSearchSettings, type SearchSettings } from "./settings";

const GATEWAY = "https://gw.velmora.test";
let now = 1_000_000;
let searches = 0;

beforeEach(() => {
  setGatewayFacts({ apiBase: () => GATEWAY, accessToken: () => "session-token-1", csrfToken: () => null, hostedActive: () => false, identificationHeaders: (h) => h });
  now = 1_000_000;
  resetSearchState(() => now);
  searches = 0;
  setSearchHttp(
    fakeSearchCarrier((r) => {
      if (/search/.test(r.url)) searches++;
      return { body: JSON.stringify([{ url: "https://a.example/", title: "A", snippet: "alpha" }]) };
    }),
  );
});
afterEach(() => {
  setSearchHttp(null);
  setGatewayFacts(null);
});

const base: SearchSettings = {
  ...defaultSearchSettings("local"),
  mode: "client",
  clientSearchUrl: "http://127.0.0.1:9100/search",
  rateLimitPerMinute: 1000,
};
const input = (settings: SearchSettings, over: Partial<AugmentationInput> = {}): AugmentationInput => ({
  userText: "rust release",
  settings,
  forceSearch: true,
  prefetchedQueries: ["rust release"],
  researchMode: false,
  ...over,
});

type Row = [string, Partial<SearchSettings>, Partial<AugmentationInput>];

describe("the cache key", () => {
  const searchedAgain: Row[] = [
    ["the search mode", { mode: "server" }, {}],
    ["the HTTP method", { clientSearchHttpMethod: "GET", clientSearchUrl: "http://127.0.0.1:9100/search?q={{query}}" }, {}],
    ["the search address", { clientSearchUrl: "http://127.0.0.1:9100/search2" }, {}],
    ["the extra value", { clientSearchAux: "x" }, {}],
    ["the headers", { clientSearchHeadersJson: '{"X-A":"1"}' }, {}],
    ["the API key", { clientSearchApiKey: "key-2" }, {}],
    ["the body template", { clientSearchBodyTemplate: JSON.stringify({ q: "{{query}}", num_results: 6 }) }, {}],
    ["the server search address", { serverSearchUrl: "http://127.0.0.1:9100/search-other" }, {}],
    ["the server search credential", { serverSearchAuthHeader: "Bearer other" }, {}],
    ["the orchestrator credential", { serverOrchestratorAuthHeader: "Bearer orch" }, {}],
    ["the number of parallel queries", { parallelQueryCount: 4 }, {}],
    ["the inject mode", { injectMode: "full_text" }, {}],
    ["the inject limit", { maxInjectChars: 6001 }, {}],
    ["a forced search", {}, { forceSearch: false }],
    ["research depth", {}, { researchMode: true }],
    ["the queries", {}, { prefetchedQueries: ["rust releases"] }],
    ["another query beside it", {}, { prefetchedQueries: ["rust release", "rust 2024"] }],
    ["no prefetched query: the message itself", {}, { prefetchedQueries: [], userText: "rust release" }],
  ];
  it.each(searchedAgain)("%s changed: searched afresh, and the first result is still served for the first settings", async (_n, settingsOver, inputOver) => {
    const { serverSearchAuthHeader, serverSearchUrl, ...rest } = base;
    void serverSearchAuthHeader;
    void serverSearchUrl;
    // The server address and credential are read only in server mode: that row runs on both sides of it.
    const first = settingsOver.serverSearchUrl !== undefined || settingsOver.serverSearchAuthHeader !== undefined ? { ...rest, mode: "server" as const, serverSearchUrl: "", serverSearchAuthHeader: "" } : base;
    await runSearchAugmentation(input(first));
    expect(searches).toBe(1);
    await runSearchAugmentation(input({ ...first, ...settingsOver }, inputOver));
    const after = searches;
    expect(after).toBeGreaterThan(1);
    await runSearchAugmentation(input(first));
    await runSearchAugmentation(input({ ...first, ...settingsOver }, inputOver));
    expect(searches).toBe(after);
  });

  const servedFromCache: Row[] = [
    ["the snippet length", { maxSnippetChars: 100 }, {}],
    ["the rate limit", { rateLimitPerMinute: 999 }, {}],
    ["the cache lifetime", { cacheTtlMinutes: 5 }, {}],
    ["the message text beside prefetched queries", {}, { userText: "something else" }],
  ];
  it.each(servedFromCache)("%s changed: served from the cache", async (_n, settingsOver, inputOver) => {
    const progress: string[] = [];
    await runSearchAugmentation(input(base));
    const again = await runSearchAugmentation(input({ ...base, ...settingsOver }, { ...inputOver, onProgress: (step, detail) => progress.push(`${step}:${detail ?? ""}`) }));
    expect(searches).toBe(1);
    expect(again.hits.map((h) => h.url)).toEqual(["https://a.example/"]);
    expect(progress).toContain("cache_hit:1");
  });

  it.each([
    [0.25, 15_000],
    [2, 120_000],
  ])("a lifetime of %s minutes: served at %i ms, searched afresh one ms later", async (minutes, ms) => {
    const settings = { ...base, cacheTtlMinutes: minutes };
    await runSearchAugmentation(input(settings));
    now += ms;
    await runSearchAugmentation(input(settings));
    expect(searches).toBe(1);
    now += 1;
    await runSearchAugmentation(input(settings));
    expect(searches).toBe(2);
  });
});

describe("what an outcome gives the model, and the research page alert", () => {
  const hit = { refIndex: 1, url: "https://a.example/", title: "A", snippet: "alpha" };
  const good = { skipped: false, contextBlock: "### Web search results\n1. A", queriesUsed: ["q"], hits: [hit] };
  it.each([
    ["a block with hits", good, true],
    ["nothing", null, false],
    ["skipped", { ...good, skipped: true }, false],
    ["no hits", { ...good, hits: [] }, false],
    ["a blank block", { ...good, contextBlock: "  \n" }, false],
    ["a failed fetch", { ...good, reason: "fetch_failed" }, false],
    ["no hits named as the reason", { ...good, reason: "no_hits" }, false],
    ["the rate limit", { ...good, reason: "rate_limit" }, false],
    ["pages downgraded to snippets", { ...good, reason: "research_pages_downgraded" }, true],
  ])("%s: %s", (_n, outcome, qualifies) => {
    expect(augmentationQualifies(outcome as never)).toBe(qualifies);
  });

  const t = (k: string, v?: Record<string, string | number>) => (v ? `${k}:${JSON.stringify(v)}` : k);
  it.each([
    ["no page tried", { researchPagesAttempted: 0, researchPagesFetched: 0 }, [hit], null],
    ["every page read", { researchPagesAttempted: 3, researchPagesFetched: 3 }, [hit], null],
    ["none read, snippets left", { researchPagesAttempted: 3, researchPagesFetched: 0 }, [hit], "search.researchPageFetch.allFailedDowngradeTitle"],
    ["none read, no snippets", { researchPagesAttempted: 3, researchPagesFetched: 0 }, [{ ...hit, snippet: "" }], "search.researchPageFetch.allFailedTitle"],
    ["some read", { researchPagesAttempted: 3, researchPagesFetched: 1 }, [hit], 'search.researchPageFetch.partialFailedTitle:{"count":2}'],
    ["nothing counted", {}, [hit], null],
  ])("%s", (_n, counts, hits, title) => {
    const alert = researchPageAlert({ ...good, hits, ...counts } as never, t);
    expect(alert?.title ?? null).toBe(title);
  });
});
