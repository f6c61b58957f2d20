import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fakeSearchCarrier } from "../test/fakeSearchCarrier";
import { resetSearchState } from "./augmentation";
import { setGatewayFacts, setSearchHttp } from "./http";
import { runSendSearch, type SendSearchRequest } from "./sendSearch";
import { defaultSearchSettings, type SearchSettings } from "./settings";

const GATEWAY = "https://gw.velmora.test";
const t = (k: string, v?: Record<string, string | number>) => `${k}${v ? JSON.stringify(v) : ""}`;
let carrier: ReturnType<typeof fakeSearchCarrier>;

beforeEach(() => {
  resetSearchState();
  setGatewayFacts({ apiBase: () => GATEWAY, accessToken: () => "tok", hostedActive: () => false, csrfToken: () => null, identificationHeaders: (h) => h });
  carrier = fakeSearchCarrier(() => ({ body: JSON.stringify([{ url: "https://a.example/", title: "A", snippet: "about a" }]) }));
  setSearchHttp(carrier);
});
afterEach(() => {
  setSearchHttp(null);
  setGatewayFacts(null);
});

const clientSettings = (over: Partial<SearchSettings> = {}): SearchSettings => ({
  ...defaultSearchSettings("local"),
  mode: "client",
  clientSearchUrl: "http://127.0.0.1:9100/search",
  searchRawPromptConsent: "allow_redacted",
  ...over,
});

const request = (userText: string, over: Partial<SendSearchRequest> = {}): SendSearchRequest => ({
  userText,
  settings: clientSettings(),
  effectiveTier: "expert",
  conversationId: "task-search:c1",
  localInference: true,
  t,
  ...over,
});

describe("the search before the model call", () => {
  it.each([
    ["ok!!", {}, "short_ack"],
    ["hello there", {}, "conversational_heuristic"],
    ["write a song about my cat and her toys please", {}, "creative_heuristic"],
    ["tell me a fun fact about owls", {}, "short_non_factual"],
    ["what is the latest release of the kernel?", { settings: clientSettings({ mode: "off" }) }, "disabled"],
    ["what is the latest release of the kernel?", { settings: clientSettings({ searchRawPromptConsent: "deny" }) }, "raw_prompt_consent_denied"],
    ["what is the latest release of the kernel?", { settings: clientSettings({ searchRawPromptConsent: "ask" }), consentPrompt: async () => "deny" as const }, "raw_prompt_consent_denied"],
    ["what is the latest release of the kernel?", { settings: clientSettings({ previewSearchQueriesBeforeRun: true }) }, "preview_prompt_missing"],
    ["what is the latest release of the kernel?", { settings: clientSettings({ previewSearchQueriesBeforeRun: true }), queriesPreviewPrompt: async () => "edit_message" as const }, "preview_edit_message"],
  ])("%s is skipped without a request", async (text, over, reason) => {
    const r = await runSendSearch(request(text, over));
    expect(r.skippedReason).toBe(reason);
    expect(r.injected).toBe("");
    expect(carrier.seen).toHaveLength(0);
  });

  it("searches with the redacted message and stores an always-consent for the endpoint", async () => {
    const patches: Array<Partial<SearchSettings>> = [];
    const r = await runSendSearch(
      request("what is the latest release notes for jo@example.com's project?", {
        settings: clientSettings({ searchRawPromptConsent: "ask" }),
        consentPrompt: async (q) => {
          expect(q).toMatchObject({ endpointLabel: "127.0.0.1:9100", reason: "legacy_prep_disabled", timeoutMs: 30_000 });
          return "allow_always";
        },
        onSettingsPatch: (p) => patches.push(p),
      }),
    );
    expect(JSON.parse(carrier.seen[0]!.body!).q).toBe("what is the latest release notes for [redacted-email]'s project?");
    expect(r.injected).toMatch(/^### Web search results/);
    expect(r.augmentation?.hits).toHaveLength(1);
    expect(patches).toEqual([{ searchRawPromptConsent: "allow_redacted", searchRawPromptConsentEndpointKey: "client::POST::http://127.0.0.1:9100/search::" }]);
  });

  it("reads the orchestrator's NDJSON stream and uses its block unchanged", async () => {
    const lines = [
      { type: "status", phase: "search_query", detail: "what is the latest kernel release?" },
      { type: "progress", phase: "search", detail: "query: kernel" },
      { type: "progress", phase: "other" },
      { type: "result", contextMarkdown: "  Kernel 7.1 is out [1].  ", results: [{ title: "K", url: "https://kernel.example/" }, { title: "bad", url: "javascript:x" }] },
    ];
    carrier = fakeSearchCarrier(() => ({ contentType: "application/x-ndjson", body: lines.map((l) => JSON.stringify(l)).join("\n") }));
    setSearchHttp(carrier);
    const events: unknown[] = [];
    const r = await runSendSearch(
      request("what is the latest kernel release?", {
        settings: { ...defaultSearchSettings("remote"), searchRawPromptConsent: "allow_redacted" },
        localInference: false,
        orchestratorUrl: `${GATEWAY}/api/search/orchestrate`,
        onSendStatus: (e) => events.push(e),
      }),
    );
    expect(carrier.seen[0]!.headers.Authorization).toBe("Bearer tok");
    expect(JSON.parse(carrier.seen[0]!.body!)).toEqual({ mode: "expert", userText: "what is the latest kernel release?", parallelQueryCount: 3, queries: ["what is the latest kernel release?"], stream: true });
    expect(r.injected).toBe("Kernel 7.1 is out [1].");
    expect(r.orchestratorMarkdownInjected).toBe(true);
    expect(r.augmentation?.hits.map((h) => h.url)).toEqual(["https://kernel.example/"]);
    expect(events).toEqual([
      { phase: "mode", mode: "expert" },
      { phase: "search_query", detail: "what is the latest kernel release?" },
      { phase: "search_query", detail: "kernel" },
    ]);
  });

  it.each([
    [429, { error: "expert_quota_exceeded", retryAfterMs: 5_400_000 }, { quotaAlert: { title: "alert.expertQuotaTitle", body: 'alert.expertQuotaBodyRetry{"hours":2}' } }],
    [500, { oops: 1 }, /^Standard search server HTTP 500 — \{"oops":1\}$/],
    [401, {}, /^auth\.errors\.unauthorized$/],
  ])("an orchestrator answer of %s", async (status, body, expected) => {
    carrier = fakeSearchCarrier(() => ({ status, body: JSON.stringify(body) }));
    setSearchHttp(carrier);
    const run = runSendSearch(
      request("what is the latest kernel release?", { settings: { ...defaultSearchSettings("remote"), searchRawPromptConsent: "allow_redacted" }, localInference: false, orchestratorUrl: `${GATEWAY}/o` }),
    );
    if (expected instanceof RegExp) await expect(run).rejects.toThrow(expected);
    else expect(await run).toMatchObject(expected);
  });
});
