// The two search back-ends and the research admission, input by input: which credential goes
// with which address, the request each sends, which answers fail and with which text (never
// carrying the key), and how the admission reads each status. The gateway's own endpoints are
// reached over real HTTP on the fake gateway world; status edges use a recording carrier.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startGatewayWorld, type GatewayWorld } from "../../../tests/fakes/gateway/index.mjs";
import * as searchRoutes from "../../../tests/fakes/gateway/routes/search.mjs";
import { fakeSearchCarrier, type Answer, type SeenRequest } from "../test/fakeSearchCarrier";
import { clientSearch, clientSearchHeaders, clientSearchPostBody, gatewayHeaders, quotaRefusal, researchAdmission, serverSearch, withoutApiKey } from "./backends";
import { fetchSearchHttp, setGatewayFacts, setSearchHttp, type GatewayFacts, type HttpGetRequest } from "./http";
import { ClientSearchUrlBlockedError, defaultSearchSettings, type SearchSettings } from "./settings";
import { redactKeys, setSendTraceSink } from "./sendTrace";

const GATEWAY = "https://gw.velmora.test";
const facts = (over: Partial<GatewayFacts> = {}): Partial<GatewayFacts> => ({
  apiBase: () => `${GATEWAY}/v1`,
  accessToken: () => "session-token-1",
  csrfToken: () => null,
  hostedActive: () => false,
  identificationHeaders: (h) => ({ ...h, "X-Velmora-Client-Version": "9.9.9" }),
  refresh: async () => {},
  ...over,
});
const PAGE = (path: string) => new URL(path, window.location.href).toString();
const aborted = () => {
  const c = new AbortController();
  c.abort();
  return c.signal;
};
const hitsBody = JSON.stringify([{ url: "https://a.example/1", title: "A", snippet: "s" }]);

/** A carrier that answers every request from `answer` and keeps the whole requests. */
function carrier(answer: (req: SeenRequest) => Answer | Promise<Answer> = () => ({ body: hitsBody })) {
  const c = fakeSearchCarrier(answer);
  const gets: HttpGetRequest[] = [];
  const get = c.get.bind(c);
  c.get = (r) => {
    gets.push(r);
    return get(r);
  };
  setSearchHttp(c);
  return Object.assign(c, { gets });
}

beforeEach(() => {
  setGatewayFacts(facts());
  setSendTraceSink(() => {});
});
afterEach(() => {
  setSendTraceSink(null);
  setSearchHttp(null);
  setGatewayFacts(null);
});

const server = (over: Partial<SearchSettings> = {}): SearchSettings => ({ ...defaultSearchSettings("remote"), ...over });
const client = (over: Partial<SearchSettings> = {}): SearchSettings => ({ ...defaultSearchSettings("local"), mode: "client", clientSearchUrl: "http://127.0.0.1:9100/search", ...over });
const failure = (p: Promise<unknown>) => p.then(() => null, (e: unknown) => e as Error);

describe("the gateway's headers", () => {
  it.each([
    ["the gateway, no credential", `${GATEWAY}/api/search`, "", { token: "session-token-1" }, { Authorization: "Bearer session-token-1" }],
    ["the gateway, no token", `${GATEWAY}/api/search`, "", { token: null }, {}],
    ["the gateway, a key of the user's", `${GATEWAY}/api/search`, "key-1", { token: "session-token-1" }, { "X-Api-Key": "key-1" }],
    ["the gateway, a bearer of the user's", `${GATEWAY}/api/search`, "Bearer own-1", { token: "session-token-1" }, { Authorization: "Bearer own-1" }],
    ["another address, no credential", "https://search.example.com/s", "", { token: "session-token-1" }, {}],
    ["another address, a key", "https://search.example.com/s", "key-1", { token: "session-token-1" }, { "X-Api-Key": "key-1" }],
  ])("%s", async (_name, url, credential, { token }, auth) => {
    setGatewayFacts(facts({ accessToken: () => token }));
    const h = await gatewayHeaders(url, credential);
    expect(h).toEqual({ "Content-Type": "application/json", "X-Velmora-Client-Version": "9.9.9", ...auth });
  });

  it.each([
    ["the gateway", `${GATEWAY}/api/search`, "csrf-1", "csrf-1"],
    ["another address", "https://search.example.com/s", "csrf-1", undefined],
    ["the gateway, none known", `${GATEWAY}/api/search`, null, undefined],
    ["the gateway, a user credential", `${GATEWAY}/api/search`, "csrf-1", "csrf-1"],
  ])("the CSRF token goes to %s only", async (name, url, csrf, sent) => {
    setGatewayFacts(facts({ csrfToken: () => csrf }));
    const h = await gatewayHeaders(url, name.includes("credential") ? "key-1" : "");
    expect(h["X-CSRF-Token"]).toBe(sent);
  });

  it.each([
    [true, "", ["refresh", "token"]],
    [false, "", ["token"]],
    [true, "key-1", []],
  ])("hosted session %s, credential %j: %j", async (hosted, credential, steps) => {
    const seen: string[] = [];
    setGatewayFacts(
      facts({
        hostedActive: () => hosted,
        refresh: async () => {
          seen.push("refresh");
        },
        accessToken: () => {
          seen.push("token");
          return "fresh-token";
        },
      }),
    );
    await gatewayHeaders(`${GATEWAY}/api/search`, credential);
    expect(seen).toEqual(steps);
  });
});

describe("server search", () => {
  it.each([
    ["the gateway's own search", server(), `${GATEWAY}/api/search`, { Authorization: "Bearer session-token-1" }],
    ["an address of the user's, trimmed", server({ serverSearchUrl: "  https://search.example.com/s  " }), "https://search.example.com/s", {}],
    ["a same-origin path", server({ serverSearchUrl: "/api/search" }), PAGE("/api/search"), {}],
    ["a same-origin path naming an address", server({ serverSearchUrl: "/proxy?u=https://s.test/" }), PAGE("/proxy?u=https://s.test/"), {}],
    ["an address that does not resolve, as written", server({ serverSearchUrl: "//[" }), "//[", {}],
    ["the search credential first", server({ serverSearchAuthHeader: " key-s ", serverOrchestratorAuthHeader: "Bearer orch" }), `${GATEWAY}/api/search`, { "X-Api-Key": "key-s" }],
    ["else the orchestrator's", server({ serverSearchAuthHeader: "  ", serverOrchestratorAuthHeader: " Bearer orch " }), `${GATEWAY}/api/search`, { Authorization: "Bearer orch" }],
    ["client mode with an address", client({ serverSearchUrl: "https://search.example.com/s" }), "https://search.example.com/s", {}],
  ])("%s", async (_name, settings, url, auth) => {
    const c = carrier();
    const hits = await serverSearch("rust news", settings);
    expect(hits.map((h) => h.url)).toEqual(["https://a.example/1"]);
    expect(c.seen).toHaveLength(1);
    const seen = c.seen[0]!;
    expect(seen).toMatchObject({ method: "POST", url, body: JSON.stringify({ query: "rust news" }) });
    expect(Object.fromEntries(Object.entries(seen.headers).filter(([k]) => /authorization|api-key/i.test(k)))).toEqual(auth);
    expect(seen.headers["Content-Type"]).toBe("application/json");
  });

  it.each([
    ["client mode without an address", client(), facts()],
    ["client mode with a blank address", client({ serverSearchUrl: "   " }), facts()],
    ["no gateway built in", server(), facts({ apiBase: () => "" })],
  ])("%s searches nothing", async (_name, settings, f) => {
    setGatewayFacts(f);
    const c = carrier();
    expect(await serverSearch("q", settings)).toEqual([]);
    expect(c.seen).toHaveLength(0);
  });

  it.each([
    [199, "x", "Server search returned HTTP 199 — x"],
    [200, hitsBody, null],
    [299, hitsBody, null],
    [300, "", "Server search returned HTTP 300"],
    [500, "  \n  ", "Server search returned HTTP 500"],
    [502, `  ${"b".repeat(205)}  `, `Server search returned HTTP 502 — ${"b".repeat(200)}`],
    [200, "<html>", "Server search response was not valid JSON."],
  ])("HTTP %i with body %j: %s", async (status, body, text) => {
    carrier(() => ({ status, body }));
    const err = await failure(serverSearch("q", server()));
    expect(err?.message ?? null).toBe(text);
  });

  it("a transport failure is described as the server search's; a cancel stays a cancel", async () => {
    carrier(() => new TypeError("Failed to fetch"));
    expect((await failure(serverSearch("q", server())))?.message).toMatch(/^Server search couldn't connect\./);

    let answer = () => {};
    const c = carrier(() => new Promise<Answer>((resolve) => (answer = () => resolve({ body: hitsBody }))));
    expect(await failure(serverSearch("q", server(), aborted()))).toMatchObject({ name: "AbortError" });
    expect(c.seen).toHaveLength(0);
    const ctl = new AbortController();
    const pending = failure(serverSearch("q", server(), ctl.signal));
    // Cancelled once the request is out; the answer that comes after it changes nothing.
    await vi.waitFor(() => expect(c.seen).toHaveLength(1));
    ctl.abort();
    answer();
    expect(await pending).toMatchObject({ name: "AbortError" });
    expect(c.seen).toHaveLength(1);
  });
});

describe("client search requests", () => {
  it.each([
    ["a loopback address", "http://127.0.0.1:9100/s?q={{query}}", "http://127.0.0.1:9100/s?q=a%20b", true],
    ["localhost", "http://localhost:9100/s?q={{query}}", "http://localhost:9100/s?q=a%20b", true],
    ["a public address", "https://api.search.test/s?q={{query}}", "https://api.search.test/s?q=a%20b", false],
    ["a same-origin path", "/api/brave-search?q={{query}}", PAGE("/api/brave-search?q=a%20b"), true],
  ])("GET to %s: the filled address, 15 s, private addresses only for loopback", async (_name, template, url, allowPrivate) => {
    const c = carrier();
    await clientSearch("a b", client({ clientSearchHttpMethod: "GET", clientSearchUrl: template, clientSearchHeadersJson: '{"Accept":"application/json"}' }));
    expect(c.gets).toEqual([{ url, headers: { Accept: "application/json" }, timeoutMs: 15_000, allowPrivate }]);
  });

  it.each([
    ["no type given", "{}", { "Content-Type": "application/json" }],
    ["a type of the user's", '{"Content-Type":"application/x-ndjson"}', { "Content-Type": "application/x-ndjson" }],
    ["other headers only", '{"Accept":"application/json"}', { Accept: "application/json", "Content-Type": "application/json" }],
    ["the lower-case spelling", '{"content-type":"text/plain"}', { "content-type": "text/plain" }],
  ])("POST with %s", async (_name, headersJson, headers) => {
    const c = carrier();
    await clientSearch("q", client({ clientSearchUrl: "  http://127.0.0.1:9100/search  ", clientSearchHeadersJson: headersJson }));
    expect(c.seen).toEqual([{ method: "POST", url: "http://127.0.0.1:9100/search", headers, body: JSON.stringify({ q: "q", num_results: 5 }) }]);
  });

  it.each([
    ["GET", "GET"],
    ["get", "POST"],
    ["POST", "POST"],
  ])("method %s is sent as %s", async (method, sent) => {
    const c = carrier();
    await clientSearch("q", client({ clientSearchHttpMethod: method as "GET" }));
    expect(c.seen[0]!.method).toBe(sent);
  });

  it.each([
    ['{"X-A\\nB":"v"}', 'Web search header "X-A B" contains a line break and was not sent.'],
    ['{"X-A":"v\\r\\nX-Injected: 1"}', 'Web search header "X-A" contains a line break and was not sent.'],
    ['{"X-A":"v\\u0000w"}', 'Web search header "X-A" contains a line break and was not sent.'],
    ['{"X-\\r\\u0000A":"v"}', 'Web search header "X-  A" contains a line break and was not sent.'],
  ])("headers %s are refused before sending", async (headersJson, text) => {
    const c = carrier();
    expect((await failure(clientSearch("q", client({ clientSearchHeadersJson: headersJson }))))?.message).toBe(text);
    expect(c.seen).toHaveLength(0);
  });

  it("no address searches nothing; a blocked one and a cancelled signal fail before any request", async () => {
    const c = carrier();
    expect(await clientSearch("q", client({ clientSearchUrl: "   " }))).toEqual([]);
    const blocked = await failure(clientSearch("q", client({ clientSearchUrl: "http://192.168.0.2/s" }), aborted()));
    expect(blocked).toBeInstanceOf(ClientSearchUrlBlockedError);
    expect((blocked as ClientSearchUrlBlockedError).reason).toBe("blocked_host");
    expect(await failure(clientSearch("q", client(), aborted()))).toMatchObject({ name: "AbortError" });
    expect(c.seen).toHaveLength(0);
  });

  it("a cancel during the request stays a cancel", async () => {
    for (const method of ["GET", "POST"] as const) {
      let answer = () => {};
      const c = carrier(() => new Promise<Answer>((resolve) => (answer = () => resolve({ body: hitsBody }))));
      const ctl = new AbortController();
      const pending = failure(clientSearch("q", client({ clientSearchHttpMethod: method }), ctl.signal));
      await vi.waitFor(() => expect(c.seen).toHaveLength(1));
      ctl.abort();
      answer();
      expect(await pending, method).toMatchObject({ name: "AbortError" });
      expect(c.seen).toHaveLength(1);
    }
  });
});

describe("client search failures never carry the key", () => {
  const KEY = "sk-live-7/8=9";
  const withKey = (over: Partial<SearchSettings> = {}) => client({ clientSearchApiKey: KEY, ...over });
  const GET = { clientSearchHttpMethod: "GET" as const, clientSearchUrl: "http://127.0.0.1:9100/s?q={{query}}&key={{apiKey}}" };

  it.each([
    [199, "bad", "Web search returned HTTP 199 — bad"],
    [200, hitsBody, null],
    [299, hitsBody, null],
    [300, "", "Web search returned HTTP 300"],
    [401, `invalid key ${KEY}`, "Web search returned HTTP 401 — invalid key [REDACTED_API_KEY]"],
    [403, `key=${encodeURIComponent(KEY)} refused`, "Web search returned HTTP 403 — key=[REDACTED_API_KEY] refused"],
    [200, `not json ${KEY}`, "Web search response was not valid JSON."],
  ])("HTTP %i with body %j: %s", async (status, body, text) => {
    for (const over of [{}, GET]) {
      carrier(() => ({ status, body }));
      expect((await failure(clientSearch("q", withKey(over))))?.message ?? null).toBe(text);
    }
  });

  it.each([
    ["GET", GET, new TypeError(`Failed to fetch http://127.0.0.1:9100/s?q=q&key=${encodeURIComponent(KEY)}`), /^Web search \(GET\) couldn't connect\./],
    ["POST", {}, new Error(`connection reset by ${KEY}`), /^Web search \(POST\) failed: connection reset by \[REDACTED_API_KEY\]$/],
    ["GET", GET, new Error(`upstream said: Web search returned nothing for ${KEY}`), /^Web search \(GET\) failed: upstream said: Web search returned nothing for \[REDACTED_API_KEY\]$/],
    ["POST", {}, new Error(`could not reach the server: ${KEY}`), /^Web search \(POST\) \[REDACTED_API_KEY\]$/],
  ])("a transport failure of %s is described with its label and without the key", async (_m, over, err, text) => {
    carrier(() => err);
    const msg = (await failure(clientSearch("q", withKey(over))))?.message ?? "";
    expect(msg).toMatch(text);
    expect(msg).not.toContain(KEY);
  });

  it.each([
    ["the key, plain and URL-encoded", "k/y=1 and k%2Fy%3D1", "k/y=1", "[REDACTED_API_KEY] and [REDACTED_API_KEY]"],
    ["no key set", "k/y=1", "", "k/y=1"],
    ["a key whose encoding is itself", "bad KEY", "KEY", "bad [REDACTED_API_KEY]"],
  ])("%s", (_name, text, key, out) => {
    expect(withoutApiKey(text, client({ clientSearchApiKey: key }))).toBe(out);
  });

  it("a key found inside the replacement text is not replaced a second time", () => {
    expect(redactKeys("x REDACTED y", ["REDACTED"])).toBe("x [REDACTED_API_KEY] y");
  });
});

describe("client search templates", () => {
  it.each([
    ["the key and the extra value as JSON content", '{"K":"{{apiKey}}","E":"{{extra}}"}', "k\"1", "a\\b", { K: 'k"1', E: "a\\b" }],
    ["without a key the placeholder stays", '{"K":"{{apiKey}}","E":"{{extra}}"}', "", "", { K: "{{apiKey}}", E: "" }],
    ["only string values", '{"A":"1","N":2,"O":{"x":"y"},"L":["z"]}', "", "", { A: "1" }],
    ["an array is no header object", '["a"]', "", "", {}],
    ["a text is no header object", '"ab"', "", "", {}],
    ["an empty template", "", "", "", {}],
  ])("headers: %s", (_name, json, key, aux, out) => {
    expect(clientSearchHeaders(client({ clientSearchHeadersJson: json, clientSearchApiKey: key, clientSearchAux: aux }))).toEqual(out);
  });

  it.each([
    ["every placeholder", '{"q":"{{query}}","k":"{{apiKey}}","x":"{{extra}}"}', "k1", "e1", { q: 'say "hi"', k: "k1", x: "e1" }],
    ["a key left unset", '{"q":"{{query}}","k":"{{apiKey}}"}', "", "", { q: 'say "hi"', k: "{{apiKey}}" }],
    ["not JSON once filled", "{{query}}", "", "", { q: 'say "hi"' }],
  ])("POST body: %s", (_name, template, key, aux, out) => {
    expect(JSON.parse(clientSearchPostBody(client({ clientSearchBodyTemplate: template, clientSearchApiKey: key, clientSearchAux: aux }), 'say "hi"'))).toEqual(out);
  });
});

describe("the trace of a search", () => {
  it("server search records the address and the status, a credential in the address replaced", async () => {
    const lines: Array<[string, unknown]> = [];
    setSendTraceSink((line, data) => lines.push([line, data]));
    carrier(() => ({ status: 200, body: hitsBody }));
    await serverSearch("q", server({ serverSearchUrl: "  https://s.test/q?token=srv-secret-9  ", serverSearchAuthHeader: "srv-secret-9" }));
    expect(lines).toEqual([["[Velmora send-debug] 7_server_search_http", { url: "https://s.test/q?token=[REDACTED_API_KEY]", status: 200 }]]);
  });

  it.each([
    ["GET", { clientSearchHttpMethod: "GET" as const, clientSearchUrl: "http://127.0.0.1:9100/s?q={{query}}&key={{apiKey}}" }, "http://127.0.0.1:9100/s?q=a%20b&key=[REDACTED_API_KEY]"],
    ["POST", { clientSearchUrl: " http://127.0.0.1:9100/search?v={{extra}} " }, "http://127.0.0.1:9100/search?v={{extra}}"],
  ])("%s records the method, the address without the key, and the status", async (method, over, url) => {
    const lines: Array<[string, unknown]> = [];
    setSendTraceSink((line, data) => lines.push([line, data]));
    carrier(() => ({ status: 200, body: hitsBody }));
    await clientSearch("a b", client({ clientSearchApiKey: "sk-trace-key-1", ...over }));
    expect(lines).toEqual([["[Velmora send-debug] 7_client_search_http", { method, url, status: 200 }]]);
  });
});

describe("quota refusals", () => {
  it("a fresh load knows both quota codes", async () => {
    vi.resetModules();
    const fresh = await import("./backends");
    for (const code of ["expert_quota_exceeded", "research_quota_exceeded"]) expect(fresh.quotaRefusal(429, JSON.stringify({ error: code }))).toEqual({ code });
    expect(fresh.quotaRefusal(429, JSON.stringify({ error: "" }))).toBeNull();
  });

  it.each([
    [429, { error: "research_quota_exceeded", retryAfterMs: 60_000, quota: { used: 3 } }, { code: "research_quota_exceeded", retryAfterMs: 60_000, quota: { used: 3 } }],
    [403, { error: "expert_quota_exceeded" }, { code: "expert_quota_exceeded" }],
    [429, { error: "expert_quota_exceeded", retryAfterMs: "60000", quota: null }, { code: "expert_quota_exceeded" }],
    [429, { error: "expert_quota_exceeded", quota: [1] }, { code: "expert_quota_exceeded" }],
    [429, { error: "expert_quota_exceeded", quota: "lots" }, { code: "expert_quota_exceeded" }],
    [429, { error: "rate_limited" }, null],
    [429, { error: 5 }, null],
    [429, {}, null],
    [401, { error: "research_quota_exceeded" }, null],
    [500, { error: "research_quota_exceeded" }, null],
    [429, "not json", null],
  ])("HTTP %i %j", (status, body, out) => {
    expect(quotaRefusal(status, typeof body === "string" ? body : JSON.stringify(body))).toEqual(out);
  });
});

describe("the gateway world over HTTP", () => {
  let world: GatewayWorld;
  beforeAll(async () => {
    world = await startGatewayWorld({ routeModules: { search: searchRoutes } });
  });
  afterAll(() => world.close());
  beforeEach(() => {
    setSearchHttp(fetchSearchHttp());
    setGatewayFacts(facts({ apiBase: () => `${world.urls.gateway}/v1`, csrfToken: () => "csrf-9" }));
  });
  afterEach(() => world.command("search.admit", {}));
  const admits = () => world.requests("gateway", "/api/search/admit$");

  it("server search posts the query with the session's token and reads the gateway's hits", async () => {
    const before = world.requests("gateway", "/api/search$").length;
    const hits = await serverSearch("zig release", server());
    expect(hits.map((h) => h.title)).toEqual(["zig release — gateway source 1", "zig release — gateway source 2"]);
    const req = world.requests("gateway", "/api/search$").slice(before);
    expect(req).toHaveLength(1);
    expect(JSON.parse(req[0]!.body)).toEqual({ query: "zig release" });
    expect(req[0]!.headers).toMatchObject({ authorization: "Bearer session-token-1", "x-csrf-token": "csrf-9", "content-type": "application/json" });
  });

  it.each([
    ["the default answer", null, { kind: "admitted", quota: { remaining: 5 } }],
    ["2xx without a quota", { status: 201, body: {} }, { kind: "admitted" }],
    ["2xx that is not an object", { status: 200, body: "yes" }, { kind: "admitted" }],
    ["404", { status: 404, body: {} }, { kind: "skipped" }],
    ["405", { status: 405, body: {} }, { kind: "skipped" }],
    ["300", { status: 300, body: {} }, { kind: "refused", status: 300 }],
    ["400", { status: 400, body: {} }, { kind: "refused", status: 400 }],
    ["403 quota", { status: 403, body: { error: "expert_quota_exceeded", retryAfterMs: 5000 } }, { kind: "refused", status: 403, code: "expert_quota_exceeded", retryAfterMs: 5000 }],
    ["429 quota", { status: 429, body: { error: "research_quota_exceeded", quota: { left: 0 } } }, { kind: "refused", status: 429, code: "research_quota_exceeded", quota: { left: 0 } }],
    ["429 without a quota code", { status: 429, body: { error: "slow_down" } }, { kind: "refused", status: 429 }],
    ["499", { status: 499, body: {} }, { kind: "refused", status: 499 }],
    ["500", { status: 500, body: {} }, { kind: "skipped" }],
    ["503", { status: 503, body: { error: "research_quota_exceeded" } }, { kind: "skipped" }],
  ])("admission answering %s", async (_name, admit, result) => {
    if (admit) await world.command("search.admit", admit);
    const before = admits().length;
    expect(await researchAdmission("")).toStrictEqual(result);
    const req = admits().slice(before);
    expect(req).toHaveLength(1);
    expect(JSON.parse(req[0]!.body)).toEqual({ mode: "research" });
    expect(req[0]!.headers).toMatchObject({ authorization: "Bearer session-token-1", "x-csrf-token": "csrf-9", "content-type": "application/json" });
  });

  it.each([
    ["a credential of the user's", "Bearer own-2", "session-token-1", { authorization: "Bearer own-2" }],
    ["a key of the user's without a session", "key-2", null, { "x-api-key": "key-2" }],
    ["a blank credential with a session", "   ", "session-token-1", { authorization: "Bearer session-token-1" }],
  ])("admission with %s", async (_name, credential, token, headers) => {
    setGatewayFacts(facts({ apiBase: () => `${world.urls.gateway}/v1`, accessToken: () => token }));
    const before = admits().length;
    expect((await researchAdmission(credential)).kind).toBe("admitted");
    expect(admits().slice(before)[0]!.headers).toMatchObject(headers);
  });

  it.each([
    ["no gateway", () => "", "session-token-1", ""],
    ["neither a credential nor a session", null, null, "  "],
  ])("with %s the admission is skipped unasked", async (_name, apiBase, token, credential) => {
    setGatewayFacts(facts({ ...(apiBase ? { apiBase } : { apiBase: () => `${world.urls.gateway}/v1` }), accessToken: () => token }));
    const c = carrier();
    expect(await researchAdmission(credential)).toEqual({ kind: "skipped" });
    expect(c.seen).toHaveLength(0);
  });

  it("an unanswered admission is skipped; a cancelled one stays cancelled", async () => {
    await world.command("world.hang-up", { path: "^/api/search/admit" });
    try {
      expect(await researchAdmission("")).toEqual({ kind: "skipped" });
    } finally {
      await world.command("world.hang-up", { path: null });
    }
    expect(await failure(researchAdmission("", aborted()))).toMatchObject({ name: "AbortError" });
    // A carrier that reports a cancel for a signal the caller did not cancel.
    setSearchHttp(fakeSearchCarrier(() => Object.assign(new Error("Aborted"), { name: "AbortError" })));
    expect(await failure(researchAdmission(""))).toMatchObject({ name: "AbortError" });
  });

  it.each([
    [199, { kind: "refused", status: 199 }],
    [200, { kind: "admitted" }],
    [299, { kind: "admitted" }],
  ])("an answer of HTTP %i that is not JSON", async (status, result) => {
    setSearchHttp(fakeSearchCarrier(() => ({ status, body: "<html>" })));
    expect(await researchAdmission("")).toStrictEqual(result);
  });
});
