import { afterEach, describe, expect, it, vi } from "vitest";
import {
  LEGACY_SEARCH_SETTINGS_KEY,
  SEARCH_PRESETS,
  SEARCH_SETTINGS_KEY,
  ClientSearchUrlBlockedError,
  checkClientSearchUrl,
  credentialHeader,
  defaultSearchSettings,
  effectiveSearchSettings,
  isLoopbackHost,
  normalizeSearchSettings,
  resetSearchSettings,
  saveSearchSettings,
  forgetSearchSettingsCache,
  loadSearchDocument,
  patchSearchSettings,
  presetFields,
  presetInEffect,
  readSearchSettings,
  searchEndpointKey,
  searchEndpointLabel,
  subscribeSearchSettings,
} from "./settings";

afterEach(() => {
  localStorage.clear();
  forgetSearchSettingsCache();
});

describe("stored search settings", () => {
  it.each([
    ["nothing stored", null, null, { local: { mode: "off" }, remote: { mode: "server" } }],
    [
      "legacy record migrates to both routes",
      null,
      { version: 1, mode: "server", cacheTtlMs: 90000 },
      { local: { mode: "client", cacheTtlMinutes: 1.5 }, remote: { mode: "server", cacheTtlMinutes: 1.5 } },
    ],
    [
      "legacy record switched off keeps local off, remote searches on the server",
      null,
      { version: 1, mode: "client", enabled: false, experienceMode: "research" },
      { local: { mode: "off", searchExperienceDefault: "expert" }, remote: { mode: "server", searchExperienceDefault: "expert" } },
    ],
    [
      "pinned fields and clamps on read",
      { version: 2, local: { mode: "client", rewriteStrategy: "chat_api", decideHeuristicBias: 7, searchRawPromptConsent: "sure", observabilityLangSmithApiKey: "k" }, remote: "junk" },
      null,
      {
        local: { mode: "client", rewriteStrategy: "heuristic_multi", decideHeuristicBias: 1, searchRawPromptConsent: "ask", observabilityLangSmithApiKey: "" },
        remote: { mode: "server" },
      },
    ],
    ["research with mode off reads as expert", { version: 2, local: { mode: "off", searchExperienceDefault: "research" } }, null, { local: { searchExperienceDefault: "expert" } }],
    ["unreadable JSON counts as absent", "{not json", null, { local: { mode: "off" }, remote: { mode: "server" } }],
  ])("%s", (_name, v2, v1, expected) => {
    if (v2 !== null) localStorage.setItem(SEARCH_SETTINGS_KEY, typeof v2 === "string" ? v2 : JSON.stringify(v2));
    if (v1 !== null) localStorage.setItem(LEGACY_SEARCH_SETTINGS_KEY, JSON.stringify(v1));
    const doc = loadSearchDocument();
    for (const route of ["local", "remote"] as const) {
      const want = (expected as Record<string, Record<string, unknown> | undefined>)[route];
      if (want) expect(doc[route]).toMatchObject(want);
      expect(doc[route].searchExperienceDefault).toMatch(/^(expert|research)$/);
      expect("cacheTtlMs" in doc[route]).toBe(false);
    }
    if (v1 !== null) {
      const saved = JSON.parse(localStorage.getItem(SEARCH_SETTINGS_KEY)!);
      expect(saved.version).toBe(2);
      expect(saved.local.version).toBe(1);
    }
  });

  it("a stored chat_api strategy changes in storage only with the next save", () => {
    localStorage.setItem(SEARCH_SETTINGS_KEY, JSON.stringify({ version: 2, local: { rewriteStrategy: "chat_api" } }));
    expect(readSearchSettings("local").rewriteStrategy).toBe("heuristic_multi");
    expect(localStorage.getItem(SEARCH_SETTINGS_KEY)).toContain("chat_api");
    patchSearchSettings("local", { maxSnippetChars: 400 });
    expect(localStorage.getItem(SEARCH_SETTINGS_KEY)).not.toContain("chat_api");
  });

  it("a patch setting research while off is saved as expert; saves clear the cache and tell listeners", () => {
    let calls = 0;
    const stop = subscribeSearchSettings(() => calls++);
    expect(readSearchSettings("local").mode).toBe("off");
    const saved = patchSearchSettings("local", { searchExperienceDefault: "research" });
    expect(saved.searchExperienceDefault).toBe("expert");
    patchSearchSettings("remote", { clientSearchUrl: "http://127.0.0.1:9/s" });
    expect(readSearchSettings("remote").clientSearchUrl).toBe("http://127.0.0.1:9/s");
    expect(readSearchSettings("local").searchExperienceDefault).toBe("expert");
    expect(calls).toBe(2);
    stop();
  });
});

describe("client search URL guard", () => {
  it.each([
    ["/api/brave-search?q={{query}}", "GET", null],
    ["http://127.0.0.1:8080/search", "POST", null],
    ["http://localhost:3000/s?q={{query}}&k={{apiKey}}", "GET", null],
    ["https://search.example.com/s?q={{query}}", "GET", null],
    ["http://[::1]:8080/s", "POST", null],
    ["   ", "POST", "empty"],
    ["http://192.168.1.5/search", "POST", "blocked_host"],
    ["http://10.0.0.1/search", "POST", "blocked_host"],
    ["http://nas.local/search", "POST", "blocked_host"],
    ["ftp://example.com/search", "POST", "scheme_not_allowed"],
    ["http://user:pw@example.com/search", "POST", "credentials_in_url"],
    ["http://exa mple.com/s", "POST", "invalid_url"],
    ["//evil.example.com/s", "GET", "invalid_url"],
  ])("%s (%s) -> %s", (url, method, reason) => {
    expect(checkClientSearchUrl(url, method as "GET" | "POST")).toBe(reason);
  });
});

describe("endpoint key, label and presets", () => {
  it("names the endpoint a consent belongs to", () => {
    const s = defaultSearchSettings("remote");
    expect(searchEndpointKey(s)).toBe("server::default-orchestrator::gateway");
    expect(searchEndpointLabel(s)).toBe("Velmora search server");
    const c = { ...s, mode: "client" as const, clientSearchUrl: " https://s.example.com:8443/q ", clientSearchAux: "x" };
    expect(searchEndpointKey(c)).toBe("client::POST::https://s.example.com:8443/q::x");
    expect(searchEndpointLabel(c)).toBe("s.example.com:8443");
    expect(searchEndpointKey({ ...s, mode: "off" })).toBe("off");
  });

  it("finds the preset in effect from the fields, whatever their JSON spacing", () => {
    const brave = SEARCH_PRESETS.find((p) => p.id === "brave")!;
    const fields = presetFields(brave);
    expect(presetInEffect(fields)).toBe("brave");
    expect(presetInEffect({ ...fields, clientSearchHeadersJson: JSON.stringify(JSON.parse(brave.headers), null, 2) })).toBe("brave");
    expect(presetInEffect({ ...fields, clientSearchAux: "other" })).toBe("custom");
    expect(presetInEffect(defaultSearchSettings("local"))).toBe("custom");
  });
});

describe("the record's defaults and normalisation", () => {
  it("each route's defaults are the documented ones", () => {
    const local = {
      version: 1,
      mode: "off",
      searchExperienceDefault: "expert",
      decideToSearchEnabled: true,
      decideUseTinyModel: false,
      decideHeuristicBias: 0.45,
      rewriteStrategy: "heuristic_multi",
      parallelQueryCount: 3,
      injectMode: "snippets_markdown",
      maxSnippetChars: 360,
      maxInjectChars: 6000,
      cacheTtlMinutes: 2,
      rateLimitPerMinute: 20,
      rewriteLlmBaseUrl: "",
      rewriteModel: "llama3.2:1b",
      serverSearchUrl: "",
      serverSearchAuthHeader: "",
      clientSearchUrl: "",
      clientSearchHttpMethod: "POST",
      clientSearchAux: "",
      clientSearchBodyTemplate: '{"q":"{{query}}","num_results":5}',
      clientSearchHeadersJson: "{}",
      clientSearchApiKey: "",
      serverOrchestratorUrl: "",
      serverOrchestratorAuthHeader: "",
      observabilityLangSmithEndpoint: "",
      observabilityLangSmithApiKey: "",
      observabilityLangFuseEndpoint: "",
      observabilityLangFusePublicKey: "",
      observabilityLangFuseSecretKey: "",
      searchRawPromptConsent: "ask",
      searchRawPromptConsentEndpointKey: "",
      previewSearchQueriesBeforeRun: false,
    };
    expect(defaultSearchSettings("local")).toEqual(local);
    expect(defaultSearchSettings("remote")).toEqual({ ...local, mode: "server" });
  });

  it.each([
    ["a stored depth", { mode: "client", searchExperienceDefault: "research" }, { searchExperienceDefault: "research" }],
    ["an unknown depth", { mode: "client", searchExperienceDefault: "deep" }, { searchExperienceDefault: "expert" }],
    ["the legacy depth when none is stored", { mode: "client", experienceMode: "research" }, { searchExperienceDefault: "research" }],
    ["the legacy depth when the stored one is no text", { mode: "client", searchExperienceDefault: 3, experienceMode: "research" }, { searchExperienceDefault: "research" }],
    ["a stored depth over the legacy one", { mode: "client", searchExperienceDefault: "expert", experienceMode: "research" }, { searchExperienceDefault: "expert" }],
    ["a depth that is no text, without a legacy one", { mode: "client", searchExperienceDefault: 3 }, { searchExperienceDefault: "expert" }],
    ["a legacy depth that is no text", { mode: "client", experienceMode: 1 }, { searchExperienceDefault: "expert" }],
    ["consent allow_redacted", { searchRawPromptConsent: "allow_redacted" }, { searchRawPromptConsent: "allow_redacted" }],
    ["consent deny", { searchRawPromptConsent: "deny" }, { searchRawPromptConsent: "deny" }],
    ["a bias below 0", { decideHeuristicBias: -2 }, { decideHeuristicBias: 0 }],
    ["a bias inside", { decideHeuristicBias: 0.3 }, { decideHeuristicBias: 0.3 }],
    ["a bias that is no finite number is kept as stored", { decideHeuristicBias: Infinity }, { decideHeuristicBias: Infinity }],
    ["a bias given as text is kept as stored", { decideHeuristicBias: "0.9" }, { decideHeuristicBias: "0.9" }],
    ["a lifetime above 0", { cacheTtlMinutes: 0.5, cacheTtlMs: 90_000 }, { cacheTtlMinutes: 0.5 }],
    ["a lifetime of 0 falls back to the legacy one", { cacheTtlMinutes: 0, cacheTtlMs: 90_000 }, { cacheTtlMinutes: 1.5 }],
    ["a negative lifetime", { cacheTtlMinutes: -1 }, { cacheTtlMinutes: 2 }],
    ["an endless lifetime", { cacheTtlMinutes: Infinity }, { cacheTtlMinutes: 2 }],
    ["a lifetime given as text", { cacheTtlMinutes: "5" }, { cacheTtlMinutes: 2 }],
    ["a legacy lifetime rounded to three decimals", { cacheTtlMs: 20_000 }, { cacheTtlMinutes: 0.333 }],
    ["a short legacy lifetime kept at a quarter minute", { cacheTtlMs: 1000 }, { cacheTtlMinutes: 0.25 }],
    ["a legacy lifetime of 0", { cacheTtlMs: 0 }, { cacheTtlMinutes: 2 }],
    ["an endless legacy lifetime", { cacheTtlMs: Infinity }, { cacheTtlMinutes: 2 }],
    ["a legacy lifetime given as text", { cacheTtlMs: "90000" }, { cacheTtlMinutes: 2 }],
    ["legacy enabled true changes nothing", { mode: "client", enabled: true }, { mode: "client" }],
    [
      "the pinned fields",
      { rewriteStrategy: "chat_api", rewriteLlmBaseUrl: "http://127.0.0.1:11434", rewriteModel: "big", decideUseTinyModel: true, observabilityLangFuseSecretKey: "sk" },
      { rewriteStrategy: "heuristic_multi", rewriteLlmBaseUrl: "", rewriteModel: "llama3.2:1b", decideUseTinyModel: false, observabilityLangFuseSecretKey: "" },
    ],
  ])("%s", (_name, stored, expected) => {
    const out = normalizeSearchSettings(stored, "local");
    expect(out).toMatchObject(expected);
    expect(out.version).toBe(1);
  });

  it("the legacy fields are dropped from what is read and saved", () => {
    const legacy = { huggingfaceModel: "m", huggingfaceApiKey: "hf", rewriteOllamaBaseUrl: "http://127.0.0.1:11434", enabled: true, experienceMode: "expert", cacheTtlMs: 60_000, piiRedactionEnabled: true };
    for (const field of Object.keys(legacy)) expect(normalizeSearchSettings(legacy, "remote"), field).not.toHaveProperty(field);
  });
});

describe("the stored document", () => {
  it.each([
    ["a version 2 document", { version: 2, local: { mode: "client" }, remote: {} }, null, { local: "client", remote: "server" }, { local: true, remote: true }],
    ["a route that is no record", { version: 2, local: [], remote: { mode: "off" } }, null, { local: "off", remote: "off" }, { local: false, remote: true }],
    ["a document of another version", { version: 3, local: { mode: "client" }, remote: { mode: "client" } }, null, { local: "off", remote: "server" }, { local: false, remote: false }],
    ["a legacy record in client mode", null, { version: 1, mode: "client" }, { local: "client", remote: "client" }, { local: true, remote: true }],
    ["a legacy record of another version", null, { version: 2, mode: "client" }, { local: "off", remote: "server" }, { local: false, remote: false }],
    ["a legacy list", null, [{ version: 1 }], { local: "off", remote: "server" }, { local: false, remote: false }],
  ])("%s", (_name, v2, v1, modes, stored) => {
    if (v2 !== null) localStorage.setItem("velmora.search.settings.v2", JSON.stringify(v2));
    if (v1 !== null) localStorage.setItem("velmora.search.settings.v1", JSON.stringify(v1));
    const doc = loadSearchDocument();
    expect({ local: doc.local.mode, remote: doc.remote.mode }).toEqual(modes);
    expect(doc.stored).toEqual(stored);
  });

  it("a fresh load reads and migrates the documented keys and drops the legacy fields", async () => {
    vi.resetModules();
    const fresh = await import("./settings");
    localStorage.setItem(
      "velmora.search.settings.v1",
      JSON.stringify({ version: 1, mode: "client", huggingfaceModel: "m", huggingfaceApiKey: "hf", rewriteOllamaBaseUrl: "http://127.0.0.1:11434", enabled: true, experienceMode: "expert", cacheTtlMs: 30_000, piiRedactionEnabled: false }),
    );
    const doc = fresh.loadSearchDocument();
    expect(doc.local).toMatchObject({ mode: "client", cacheTtlMinutes: 0.5 });
    for (const field of ["huggingfaceModel", "huggingfaceApiKey", "rewriteOllamaBaseUrl", "enabled", "experienceMode", "cacheTtlMs", "piiRedactionEnabled"]) expect(doc.remote).not.toHaveProperty(field);
    const saved = JSON.parse(localStorage.getItem("velmora.search.settings.v2")!);
    expect(saved).toMatchObject({ version: 2, local: { mode: "client" }, remote: { mode: "client" } });
    localStorage.setItem("velmora.search.settings.v2", JSON.stringify({ version: 2, local: { mode: "client", maxSnippetChars: 99 } }));
    expect(fresh.loadSearchDocument().local.maxSnippetChars).toBe(99);
    const observability = ["observabilityLangSmithEndpoint", "observabilityLangSmithApiKey", "observabilityLangFuseEndpoint", "observabilityLangFusePublicKey", "observabilityLangFuseSecretKey"];
    const pinned = fresh.normalizeSearchSettings(Object.fromEntries(observability.map((f) => [f, "set"])), "local") as unknown as Record<string, unknown>;
    for (const f of observability) expect(pinned[f], f).toBe("");
    expect(fresh.EXPERT_RECOMMENDED).toEqual({ searchExperienceDefault: "expert", parallelQueryCount: 3, rewriteStrategy: "heuristic_multi", maxSnippetChars: 420, maxInjectChars: 8000 });
    const ids = fresh.SEARCH_PRESETS.map((p) => p.id);
    expect(ids).toEqual(["brave", "brave_dev_proxy"]);
    const [brave, proxy] = fresh.SEARCH_PRESETS;
    expect(brave).toMatchObject({ method: "GET", body: "{}", aux: "" });
    expect(new URL(brave!.url).pathname).toBe("/res/v1/web/search");
    expect(new URL(brave!.url).search).toBe("?q={{query}}&count=10&safesearch=moderate");
    expect(new URL(brave!.url).origin).toBe(fresh.BRAVE_SEARCH_HOST);
    expect(JSON.parse(brave!.headers)).toEqual({ "X-Subscription-Token": "{{apiKey}}", Accept: "application/json" });
    expect(proxy).toEqual({ id: "brave_dev_proxy", method: "GET", url: "/api/brave-search?q={{query}}&count=10&safesearch=moderate", body: "{}", headers: "{}", aux: "" });
    const e = new fresh.ClientSearchUrlBlockedError("blocked_port");
    expect([e.name, e.message, e.reason]).toEqual(["ClientSearchUrlBlockedError", "client_search_url_blocked:blocked_port", "blocked_port"]);
  });

  it("a send in server mode caps the block at 6000 characters; other modes keep theirs", () => {
    localStorage.setItem(SEARCH_SETTINGS_KEY, JSON.stringify({ version: 2, local: { mode: "client", maxInjectChars: 9000 }, remote: { mode: "server", maxInjectChars: 9000 } }));
    expect(effectiveSearchSettings("local").maxInjectChars).toBe(9000);
    expect(effectiveSearchSettings("remote").maxInjectChars).toBe(6000);
    expect(readSearchSettings("remote").maxInjectChars).toBe(9000);
  });

  it("a reset stores the route's defaults and answers the settings a send uses; a stopped listener hears nothing", () => {
    let calls = 0;
    const stop = subscribeSearchSettings(() => calls++);
    saveSearchSettings("remote", { ...defaultSearchSettings("remote"), maxInjectChars: 9000, clientSearchUrl: "https://s.test/" });
    saveSearchSettings("local", { ...defaultSearchSettings("local"), mode: "client" });
    expect(calls).toBe(2);
    stop();
    expect(resetSearchSettings("remote")).toEqual(defaultSearchSettings("remote"));
    expect(calls).toBe(2);
    const saved = JSON.parse(localStorage.getItem(SEARCH_SETTINGS_KEY)!);
    expect(saved.remote).toEqual(defaultSearchSettings("remote"));
    expect(saved.local.mode).toBe("client");
  });

  it("forgetting the cache reads storage again", () => {
    expect(readSearchSettings("local").mode).toBe("off");
    localStorage.setItem(SEARCH_SETTINGS_KEY, JSON.stringify({ version: 2, local: { mode: "client" } }));
    expect(readSearchSettings("local").mode).toBe("off");
    forgetSearchSettingsCache();
    expect(readSearchSettings("local").mode).toBe("client");
  });
});

describe("presets, endpoint keys and labels, field by field", () => {
  const brave = () => presetFields(SEARCH_PRESETS.find((p) => p.id === "brave")!);
  it.each([
    ["the preset's own fields", {}, "brave"],
    ["the URL and aux with spaces around", { clientSearchUrl: `  ${SEARCH_PRESETS[0]!.url}  `, clientSearchAux: "   " }, "brave"],
    ["another method", { clientSearchHttpMethod: "POST" as const }, "custom"],
    ["another URL", { clientSearchUrl: SEARCH_PRESETS[0]!.url.replace("count=10", "count=5") }, "custom"],
    ["another body", { clientSearchBodyTemplate: '{"a":1}' }, "custom"],
    ["a body that is not JSON", { clientSearchBodyTemplate: "{" }, "custom"],
    ["other headers", { clientSearchHeadersJson: '{"Accept":"application/json"}' }, "custom"],
    ["another aux", { clientSearchAux: "x" }, "custom"],
  ])("%s: %s", (_name, over, id) => {
    expect(presetInEffect({ ...brave(), ...over })).toBe(id);
  });

  it.each([
    ["server, both addresses trimmed", { mode: "server", serverOrchestratorUrl: " https://o.test/run ", serverSearchUrl: " https://s.test/q " }, "server::https://o.test/run::https://s.test/q", "o.test"],
    ["server, blank addresses", { mode: "server", serverOrchestratorUrl: "   ", serverSearchUrl: "  " }, "server::default-orchestrator::gateway", "Velmora search server"],
    ["server, an orchestrator that is no URL", { mode: "server", serverOrchestratorUrl: `orchestrator ${"x".repeat(60)}` }, `server::orchestrator ${"x".repeat(60)}::gateway`, `orchestrator ${"x".repeat(35)}`],
    ["client, trimmed", { mode: "client", clientSearchHttpMethod: "GET", clientSearchUrl: " https://c.test:8443/s ", clientSearchAux: " a " }, "client::GET::https://c.test:8443/s::a", "c.test:8443"],
    ["client, no address", { mode: "client", clientSearchUrl: "  " }, "client::POST::::", "configured search API"],
    ["client, a path", { mode: "client", clientSearchUrl: "/api/brave-search" }, "client::POST::/api/brave-search::", "/api/brave-search"],
    ["off", { mode: "off", clientSearchUrl: "https://c.test/" }, "off", "search"],
  ])("%s", (_name, over, key, label) => {
    const s = { ...defaultSearchSettings("local"), ...over } as ReturnType<typeof defaultSearchSettings>;
    expect(searchEndpointKey(s)).toBe(key);
    expect(searchEndpointLabel(s)).toBe(label);
  });
});

describe("credential headers and loopback hosts, edge by edge", () => {
  it.each([
    ["token bearer x", { "X-Api-Key": "token bearer x" }],
    ["BEARER abc", { Authorization: "BEARER abc" }],
  ])("%j becomes %j", (value, header) => {
    expect(credentialHeader(value)).toEqual(header);
  });

  it.each([
    ["localhost", true],
    ["LOCALHOST", true],
    ["app.localhost", true],
    ["localhost.evil.test", false],
    ["127.0.0.1", true],
    ["127.10.200.1", true],
    ["127.0.10.1", true],
    ["127.0.0.10", true],
    ["127.0.0.1.evil.test", false],
    ["a127.0.0.1", false],
    ["127.1", false],
    ["[::1]", true],
    ["::1", true],
    ["10.0.0.1", false],
  ])("%s is loopback: %s", (host, yes) => {
    expect(isLoopbackHost(host)).toBe(yes);
  });

  it.each([
    ["{{query}}://api.search.test/s", "GET", "scheme_not_allowed"],
    ["{{query}}://api.search.test/s", "POST", "invalid_url"],
    ["{{apiKey}}://api.search.test/s", "GET", "scheme_not_allowed"],
    ["{{extra}}://api.search.test/s", "GET", "scheme_not_allowed"],
    ["https://{{query}}@api.search.test/s", "GET", "credentials_in_url"],
    ["https://{{extra}}@api.search.test/s", "GET", "credentials_in_url"],
    ["https://api.search.test:0/s", "GET", "blocked_port"],
    ["https://api.search.test:1/s", "GET", null],
    ["https://api.search.test:65535/s", "POST", null],
    ["http://127.0.0.1.evil.test/s", "GET", null],
    ["http://[fd00::1]/s", "GET", "blocked_host"],
  ] as const)("%s (%s): %s", (url, method, reason) => {
    expect(checkClientSearchUrl(url, method)).toBe(reason);
  });
});
