import { afterEach, describe, expect, it } from "vitest";
import {
  LEGACY_SEARCH_SETTINGS_KEY,
  SEARCH_PRESETS,
  SEARCH_SETTINGS_KEY,
  checkClientSearchUrl,
  defaultSearchSettings,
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
