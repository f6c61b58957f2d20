import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fakeSearchCarrier, type SeenRequest } from "../test/fakeSearchCarrier";
import { clientSearch, serverSearch } from "./backends";
import { RateLimiters, SearchCache, cacheLifetimeMs } from "./cache";
import { resetSearchState, runSearchAugmentation } from "./augmentation";
import { setGatewayFacts, setSearchHttp } from "./http";
import { hitsFromSearchJson } from "./normalize";
import { defaultSearchSettings, type SearchSettings } from "./settings";
import { redactPii } from "./text";
import { failureWords } from "../net/networkErrors";
import { loadLocale, translate, type Locale } from "../i18n/translate";

const GATEWAY = "https://gw.velmora.test";
beforeEach(() => {
  setGatewayFacts({ apiBase: () => GATEWAY, accessToken: () => "session-token-1", csrfToken: () => null, hostedActive: () => false, identificationHeaders: (h) => h });
  resetSearchState();
});
afterEach(() => {
  setSearchHttp(null);
  setGatewayFacts(null);
});

describe("hits from a search service's JSON", () => {
  const item = { url: "https://a.example/1", title: "A", snippet: "s" };
  it.each([
    ["a bare array", [item], 1],
    ["results", { results: [{ link: "https://a.example/1", name: "A", description: "s" }] }, 1],
    ["hits", { hits: [item, { title: "no url" }] }, 1],
    ["items", { items: [item, "junk"] }, 1],
    ["documents", { documents: [{ url: "https://a.example/1", title: "A", body: "s", text: "full" }] }, 1],
    ["web.results", { web: { results: [item, item] } }, 2],
    ["webPages.value", { webPages: { value: [{ url: "https://a.example/1", name: "A", snippet: "s" }] } }, 1],
    ["data.organic_results", { data: { organic_results: [{ link: "https://a.example/1", title: "A", content: "s" }] } }, 1],
    ["an error text", { error: "quota", results: [item] }, 0],
    ["a message without web or results", { message: "rate limited", hits: [item] }, 0],
    ["results present but not a list", { results: {}, hits: [item] }, 0],
    ["nothing known", { foo: [item] }, 0],
  ])("%s", (_n, body, count) => {
    const hits = hitsFromSearchJson(body);
    expect(hits).toHaveLength(count);
    for (const h of hits) {
      expect(h.url).toBe("https://a.example/1");
      expect(h.title).toBe("A");
      expect(h.snippet).toBe("s");
    }
  });
});

describe("redactPii", () => {
  it.each([
    ["call 555-123-4567 or mail jo.doe+x@mail.example.org today", "call [redacted-phone] or mail [redacted-email] today"],
    ["card 4111 1111 1111 1111 expires", "card [redacted-number] expires"],
    ["ssn 123-45-6789 here", "ssn [redacted-ssn] here"],
    ["+1 (555) 123-4567", "[redacted-phone]"],
    ["rust 1.75 release notes 2024", "rust 1.75 release notes 2024"],
  ])("%s", (input, out) => {
    expect(redactPii(input)).toBe(out);
  });
});

describe("cache lifetime and rate limiters", () => {
  it.each([
    [0.1, 15_000],
    [2, 120_000],
    [500, 7_200_000],
    [Number.NaN, 15_000],
  ])("%s minutes live %s ms", (min, ms) => expect(cacheLifetimeMs(min)).toBe(ms));

  it("expires entries after their lifetime and drops the oldest when full", () => {
    let now = 0;
    const c = new SearchCache<number>(() => now);
    c.set("a", 1);
    now = 15_000;
    expect(c.get("a", 15_000)).toBe(1);
    now = 15_001;
    expect(c.get("a", 15_000)).toBeUndefined();
    for (let i = 0; i < 97; i++) c.set(`k${i}`, i);
    expect(c.get("k0", 1e9)).toBeUndefined();
    expect(c.get("k96", 1e9)).toBe(96);
  });

  it("admits per rolling minute, at least one", () => {
    let now = 0;
    const r = new RateLimiters(() => now);
    expect([r.admit(2), r.admit(2), r.admit(2)]).toEqual([true, true, false]);
    expect([r.admit(0), r.admit(0)]).toEqual([true, false]);
    now = 59_999;
    expect(r.admit(2)).toBe(false);
    now = 60_000;
    expect(r.admit(2)).toBe(true);
  });
});

const client = (over: Partial<SearchSettings> = {}): SearchSettings => ({
  ...defaultSearchSettings("local"),
  mode: "client",
  clientSearchUrl: "http://127.0.0.1:9100/search",
  ...over,
});

describe("client search", () => {
  it("fills GET and POST templates and allows private addresses only for loopback hosts", async () => {
    const carrier = fakeSearchCarrier(() => ({ body: JSON.stringify({ results: [{ url: "https://a.example/", title: "A" }] }) }));
    setSearchHttp(carrier);
    const key = "k&y\"1";
    await clientSearch("a b", client({ clientSearchHttpMethod: "GET", clientSearchUrl: "http://127.0.0.1:9100/s?q={{query}}&x={{extra}}", clientSearchAux: "e", clientSearchApiKey: key, clientSearchHeadersJson: '{"X-Key":"{{apiKey}}","N":3}' }));
    await clientSearch('say "hi"', client({ clientSearchApiKey: key, clientSearchBodyTemplate: '{"query":"{{query}}","key":"{{apiKey}}"}' }));
    await clientSearch("q", client({ clientSearchBodyTemplate: "not json {{query}}" }));
    const [get, post, fallback] = carrier.seen as [SeenRequest, SeenRequest, SeenRequest];
    expect(get.url).toBe("http://127.0.0.1:9100/s?q=a%20b&x=e");
    expect(get.headers).toEqual({ "X-Key": key });
    expect(get.allowPrivate).toBe(true);
    expect(JSON.parse(post.body!)).toEqual({ query: 'say "hi"', key });
    expect(post.headers["Content-Type"]).toBe("application/json");
    expect(JSON.parse(fallback.body!)).toEqual({ q: "q" });
  });

  it("refuses header values with a line break before sending, and keeps the API key out of errors", async () => {
    const key = "sk-secret-123456";
    const carrier = fakeSearchCarrier((r) => (r.url.includes("down") ? new TypeError(`could not connect to ${r.url}`) : { status: 500, body: `bad key ${key}` }));
    setSearchHttp(carrier);
    await expect(clientSearch("q", client({ clientSearchHeadersJson: '{"X-A":"v\\r\\nX-Injected: 1"}' }))).rejects.toThrow(/line break/);
    expect(carrier.seen).toHaveLength(0);
    const getUrl = "http://127.0.0.1:9100/s?q={{query}}&key={{apiKey}}";
    const errors = await Promise.all([
      clientSearch("q", client({ clientSearchHttpMethod: "GET", clientSearchUrl: getUrl, clientSearchApiKey: key })).catch((e: Error) => e.message),
      clientSearch("q", client({ clientSearchHttpMethod: "GET", clientSearchUrl: "http://127.0.0.1:9100/down?key={{apiKey}}", clientSearchApiKey: key })).catch((e: Error) => e.message),
    ]);
    expect(errors[0]).toMatch(/^Web search returned HTTP 500 — bad key/);
    for (const e of errors) expect(e).not.toContain(key);
  });

  it("a blocked URL fails before any request", async () => {
    const carrier = fakeSearchCarrier(() => ({ body: "[]" }));
    setSearchHttp(carrier);
    await expect(clientSearch("q", client({ clientSearchUrl: "http://192.168.0.2/s" }))).rejects.toThrow("client_search_url_blocked:blocked_host");
    expect(carrier.seen).toHaveLength(0);
  });
});

describe("a search server that answers with an error status", () => {
  const key = "sk-secret-123456";
  const textsOf = (locale: Locale) => (k: string, values?: Record<string, string | number>) => translate(locale, k, values);
  beforeEach(async () => {
    await loadLocale("zh-CN");
  });

  it.each([
    ["the client search", () => clientSearch("q", client({ clientSearchHttpMethod: "GET", clientSearchUrl: "http://127.0.0.1:9100/s?q={{query}}&key={{apiKey}}", clientSearchApiKey: key })), "Web search returned HTTP 502 — bad key [REDACTED_API_KEY]"],
    ["the server search", () => serverSearch("q", { ...defaultSearchSettings("remote"), serverSearchUrl: "http://127.0.0.1:9100/api/search" }), `Server search returned HTTP 502 — bad key ${key}`],
  ])("%s keeps its English text and is told in Chinese words with that text behind Details", async (_name, run, english) => {
    setSearchHttp(fakeSearchCarrier(() => ({ status: 502, body: `bad key ${key}` })));
    const err = await run().then(
      () => undefined,
      (e: unknown) => e,
    );
    expect((err as Error).message).toBe(english);
    expect(failureWords(err, textsOf("en"))).toEqual({ kind: "httpStatus", text: english });
    expect(failureWords(err, textsOf("zh-CN"))).toEqual({ kind: "httpStatus", text: "服务器返回了错误。请稍后重试。", detail: english });
  });
});

describe("server search credentials", () => {
  it("a gateway reached over plain http on a network host never gets the token", async () => {
    setGatewayFacts({ apiBase: () => "http://gw.velmora.test", accessToken: () => "session-token-1", csrfToken: () => null, hostedActive: () => false, identificationHeaders: (h) => h });
    const carrier = fakeSearchCarrier(() => ({ body: "[]" }));
    setSearchHttp(carrier);
    await serverSearch("q", defaultSearchSettings("remote"));
    expect(carrier.seen[0]!.url).toBe("http://gw.velmora.test/api/search");
    expect(JSON.stringify(carrier.seen[0]!.headers)).not.toContain("session-token-1");
  });


  it.each([
    ["the gateway's own search", "", "", { Authorization: "Bearer session-token-1" }],
    ["a user-set URL with its own bearer", "https://search.example.com/s", "Bearer own", { Authorization: "Bearer own" }],
    ["a user-set URL with a key", "https://search.example.com/s", "abc", { "X-Api-Key": "abc" }],
    ["a user-set URL without a credential", "https://search.example.com/s", "", {}],
    ["a look-alike origin", "https://gw.velmora.test.evil.example/api/search", "", {}],
  ])("%s", async (_n, url, cred, expected) => {
    const carrier = fakeSearchCarrier(() => ({ body: "[]" }));
    setSearchHttp(carrier);
    await serverSearch("q", { ...defaultSearchSettings("remote"), serverSearchUrl: url, serverSearchAuthHeader: cred });
    const seen = carrier.seen[0]!;
    expect(seen.url).toBe(url || `${GATEWAY}/api/search`);
    const auth = Object.fromEntries(Object.entries(seen.headers).filter(([k]) => /authorization|x-api-key/i.test(k)));
    expect(auth).toEqual(expected);
    expect(JSON.stringify(seen.headers)).toContain(cred ? cred : "application/json");
    if (url) expect(JSON.stringify(seen.headers)).not.toContain("session-token-1");
  });
});

describe("runSearchAugmentation", () => {
  const run = (settings: SearchSettings, queries = ["rust release"]) =>
    runSearchAugmentation({ userText: "x", settings, forceSearch: true, prefetchedQueries: queries, researchMode: false });

  it("merges hits of parallel queries, drops non-web links and fragments, and numbers from 1", async () => {
    const carrier = fakeSearchCarrier((r) => {
      const q = JSON.parse(r.body!).q as string;
      return {
        body: JSON.stringify(
          q === "one"
            ? [{ url: "https://a.example/p#x", title: "A" }, { url: "javascript:alert(1)", title: "bad" }]
            : [{ url: "https://a.example/p#y", title: "A again" }, { url: "https://b.example/", title: "B" }],
        ),
      };
    });
    setSearchHttp(carrier);
    const a = await run(client(), ["one", "two"]);
    expect(a.hits.map((h) => [h.refIndex, h.url])).toEqual([
      [1, "https://a.example/p"],
      [2, "https://b.example/"],
    ]);
    expect(a.contextBlock).toMatch(/^### Web search results/);
    expect(a.contextBlock).toContain("2. **B** — https://b.example/");
  });

  it("research reads only the pages of hits at public addresses, each held to the public rule", async () => {
    const carrier = fakeSearchCarrier((r) =>
      r.method === "POST"
        ? {
            body: JSON.stringify([
              { url: "http://192.168.1.1/admin", title: "Router" },
              { url: "http://169.254.169.254/latest/meta-data/", title: "Metadata" },
              { url: "https://pub.example/a", title: "Public" },
            ]),
          }
        : { contentType: "text/plain", body: "public page text ".repeat(20) },
    );
    setSearchHttp(carrier);
    await runSearchAugmentation({ userText: "x", settings: client(), forceSearch: true, prefetchedQueries: ["routers"], researchMode: true });
    expect(carrier.seen.filter((s) => s.method === "GET").map((s) => [s.url, s.allowPrivate])).toEqual([["https://pub.example/a", false]]);
  });

  it("caches per credential and serves a cached failure only for the same settings", async () => {
    let fail = true;
    const carrier = fakeSearchCarrier(() => (fail ? { status: 401, body: "no" } : { body: JSON.stringify([{ url: "https://a.example/", title: "A" }]) }));
    setSearchHttp(carrier);
    const first = await run(client({ clientSearchApiKey: "old-key" }));
    expect(first.reason).toBe("fetch_failed");
    expect(first.error).toMatch(/^Web search returned HTTP 401 — no/);
    fail = false;
    expect((await run(client({ clientSearchApiKey: "old-key" }))).reason).toBe("fetch_failed");
    const fixed = await run(client({ clientSearchApiKey: "new-key" }));
    expect(fixed.hits).toHaveLength(1);
    expect(carrier.seen).toHaveLength(2);
  });

  it("skips on the rate limit and when off", async () => {
    setSearchHttp(fakeSearchCarrier(() => ({ body: "[]" })));
    expect((await run({ ...client(), mode: "off" })).reason).toBe("disabled");
    const limited = client({ rateLimitPerMinute: 1 });
    expect((await run(limited, ["a"])).reason).toBe("no_hits");
    expect((await run(limited, ["b"])).reason).toBe("rate_limit");
  });
});

describe("send-flow trace", () => {
  it("never carries headers or credentials", async () => {
    const { setSendTraceSink } = await import("./sendTrace");
    const { runSendSearch } = await import("./sendSearch");
    const lines: string[] = [];
    setSendTraceSink((line, data) => lines.push(`${line} ${JSON.stringify(data ?? null)}`));
    try {
      const key = "sk-very-secret-key";
      setSearchHttp(fakeSearchCarrier(() => ({ body: "[]" })));
      await runSendSearch({
        userText: "what is the latest kernel release notes today",
        settings: client({
          clientSearchHttpMethod: "GET",
          clientSearchUrl: "http://127.0.0.1:9100/s?q={{query}}&key={{apiKey}}",
          clientSearchApiKey: key,
          clientSearchHeadersJson: '{"X-Token":"hdr-secret-value"}',
          serverOrchestratorAuthHeader: "Bearer orch-secret-1",
          searchRawPromptConsent: "allow_redacted",
        }),
        effectiveTier: "expert",
        conversationId: "task-search:c",
        localInference: true,
        t: (k) => k,
      });
      const all = lines.join("\n");
      expect(all).toContain("7_client_search_http");
      expect(all).toContain("[REDACTED_API_KEY]");
      for (const secret of [key, "hdr-secret-value", "orch-secret-1", "X-Token"]) expect(all).not.toContain(secret);
    } finally {
      setSendTraceSink(null);
    }
  });
});
