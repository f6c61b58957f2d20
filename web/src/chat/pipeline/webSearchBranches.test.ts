// The web-search step of a send against stand-ins for the search back ends: what each search
// result means for the send (its alerts, its pause, the block and hits handed on, a stop), the
// failures, the links of the message, and the model call with the web tools.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as search from "../../search";
import { setSearchHttp } from "../../search/http";
import { loadLocale, translate, type Locale } from "../../i18n/translate";
import { ServerAnsweredError } from "../../net/networkErrors";
import { fakeSearchCarrier } from "../../test/fakeSearchCarrier";
import type { EngineCore } from "./engineCore";
import type { AlertRecord, SendContext } from "./types";
import { WebSearchStep, type SearchPlan } from "./webSearch";
import { askQueriesPreview, askSearchConsent } from "../../search/SearchDialogs";
import { parseUserMeta } from "../store/messageMeta";
import { resetSearchSettings } from "../../search/settings";

vi.mock("../../search", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../search")>();
  return { ...real, runSendSearch: vi.fn(), researchAdmission: vi.fn(), runToolLoop: vi.fn(), fetchMessageLinks: vi.fn(real.fetchMessageLinks) };
});

// The two questions the search asks the user, answered here without the dialogs.
vi.mock("../../search/SearchDialogs", () => ({
  askSearchConsent: vi.fn(async () => "allow_once"),
  askQueriesPreview: vi.fn(async () => "run"),
}));

const runSendSearch = vi.mocked(search.runSendSearch);
const researchAdmission = vi.mocked(search.researchAdmission);
const runToolLoop = vi.mocked(search.runToolLoop);
const fetchMessageLinks = vi.mocked(search.fetchMessageLinks);

interface World {
  step: WebSearchStep;
  ctx: SendContext;
  alerts: Array<[string, AlertRecord | null]>;
  statuses: Array<string | null>;
  logs: Array<{ level: string; message: string; detail?: string }>;
  state: { searchQueryProgress: search.QueryProgress[]; urlFetchProgress: search.UrlFetchStatus[]; activeId: string | null };
  clears: Array<{ fn: () => void; ms: number; cleared: boolean }>;
  updates: Array<{ chatId: string; messageId: string; content: string }>;
  reloads: string[];
}

function world(
  opts: { ext?: Record<string, unknown>; activeId?: string | null; updateFails?: boolean; messages?: SendContext["messages"]; text?: string; locale?: Locale } = {},
): World {
  const locale = opts.locale ?? "en";
  const w = {
    alerts: [],
    statuses: [],
    logs: [],
    state: { searchQueryProgress: [], urlFetchProgress: [], activeId: opts.activeId === undefined ? "c1" : opts.activeId },
    clears: [],
    updates: [],
    reloads: [],
  } as unknown as World;
  const core = {
    // A method reading the core itself, as the engine's own: a call detached from the core fails.
    t(this: EngineCore, k: string, v?: Record<string, unknown>) {
      return translate(this.deps.locale(), k, v as never);
    },
    log: (level: string, message: string, detail?: string) => w.logs.push({ level, message, ...(detail !== undefined ? { detail } : {}) }),
    get state() {
      return w.state;
    },
    set: (patch: Partial<World["state"]>) => Object.assign(w.state, patch),
    ext: opts.ext ?? {},
    deps: {
      now: () => Date.UTC(2026, 11, 24, 9),
      locale: () => locale,
      timers: {
        setTimeout: (fn: () => void, ms: number) => {
          const entry = { fn, ms, cleared: false };
          w.clears.push(entry);
          return entry;
        },
        clearTimeout: (handle: { cleared: boolean }) => {
          handle.cleared = true;
        },
      },
      store: {
        updateMessageContent: async (chatId: string, messageId: string, content: string) => {
          if (opts.updateFails) throw new Error("disk full");
          w.updates.push({ chatId, messageId, content });
        },
      },
    },
    reloadMessages: async (chatId: string) => {
      w.reloads.push(chatId);
      return [];
    },
  } as unknown as EngineCore;
  w.step = new WebSearchStep(core);
  w.ctx = {
    chatId: "c1",
    placeholderId: "p1",
    text: opts.text ?? "what changed in the rules this year?",
    job: { pendingAttachments: [{ fileName: "notes.pdf" }] },
    history: [],
    messages: opts.messages ?? [{ id: "u1", role: "user", content: "what changed", timestamp: 1 }],
    model: "m",
    baseUrl: "http://127.0.0.1:11434",
    transport: "local",
    signal: new AbortController().signal,
    setStatus: (text: string | null) => w.statuses.push(text),
    setAlert: (kind: string, alert: AlertRecord | null) => w.alerts.push([kind, alert]),
  } as unknown as SendContext;
  return w;
}

const settings = (route: "local" | "remote", patch: Partial<search.SearchSettings> = {}) => ({ ...search.effectiveSearchSettings(route), ...patch });
const plan = (patch: Partial<SearchPlan> = {}): SearchPlan => ({
  route: "local",
  settings: settings("local", { mode: "client", clientSearchUrl: "http://127.0.0.1:9100/search" }),
  on: true,
  tools: false,
  team: false,
  usable: false,
  depth: "expert",
  chatSwitchOn: true,
  ...patch,
});
const result = (patch: Partial<search.SendSearchResult> = {}): search.SendSearchResult => ({ augmentation: null, injected: "", orchestratorMarkdownInjected: false, ...patch });
const augmentation = (patch: Record<string, unknown>) => ({ hits: [], queriesUsed: [], ...patch }) as unknown as search.SearchAugmentation;
const hit = (n: number) => ({ title: `Hit ${n}`, url: `https://a.example/${n}`, snippet: `about ${n}`, rank: n, source: "web" });

beforeEach(() => {
  runSendSearch.mockReset();
  researchAdmission.mockReset();
  runToolLoop.mockReset();
});
afterEach(() => setSearchHttp(null));

const NO_RESULTS = (error: string) => ({ title: "Web search did not return results", body: `${error} The assistant will continue without retrieved pages.` });
const NO_SOURCES = { title: "Research ran without web sources", body: translate("en", "search.researchNoSourcesBody") };
const QUOTA = { title: "Research limit reached", body: "quota" };
const PAGES = { title: "Pages could not be read", body: "pages" };
const SKIPPED = { title: "Web search skipped", body: translate("en", "alert.searchConsentDeniedBody") };

describe("what a search result means for the send", () => {
  it.each<[string, Partial<search.SendSearchResult>, Partial<SearchPlan>, unknown[], Record<string, unknown>]>([
    ["nothing found, nothing to say", {}, {}, [], { hits: [], settleMs: 0 }],
    ["hits: the block and the hits go on, with the pause after hits", { injected: "BLOCK", augmentation: augmentation({ hits: [hit(1), hit(2)], queriesUsed: ["q"] }) }, {}, [], {
      injected: "BLOCK",
      hits: [
        { title: "Hit 1", url: "https://a.example/1", snippet: "about 1" },
        { title: "Hit 2", url: "https://a.example/2", snippet: "about 2" },
      ],
      settleMs: 150,
    }],
    ["queries ran without a hit: the shorter pause", { augmentation: augmentation({ queriesUsed: ["q"] }) }, {}, [], { hits: [], settleMs: 110 }],
    ["the orchestrator's block: its own pause", { injected: "BLOCK", orchestratorMarkdownInjected: true, augmentation: augmentation({}) }, {}, [], { injected: "BLOCK", hits: [], settleMs: 120 }],
    ["an orchestrator block without a search record", { injected: "BLOCK", orchestratorMarkdownInjected: true }, {}, [], { injected: "BLOCK", hits: [], settleMs: 120 }],
    ["the search failed without a hit: the no-results alert with its error", { augmentation: augmentation({ error: "HTTP 500", queriesUsed: ["q"] }) }, {}, [["search", NO_RESULTS("HTTP 500")]], { hits: [], settleMs: 110 }],
    ["an error beside hits says nothing", { injected: "BLOCK", augmentation: augmentation({ error: "one query failed", hits: [hit(1)], queriesUsed: ["q", "r"] }) }, {}, [], { settleMs: 150 }],
    ["consent refused: the skipped alert", { skippedReason: "raw_prompt_consent_denied" }, {}, [["search", SKIPPED]], { hits: [], settleMs: 0 }],
    ["a quota refusal: its alert", { quotaAlert: QUOTA }, {}, [["search", QUOTA]], { settleMs: 0 }],
    ["pages that could not be read: their alert", { researchPageFetchAlert: PAGES }, {}, [["search", PAGES]], { settleMs: 0 }],
    ["a quota refusal outranks the pages' alert", { quotaAlert: QUOTA, researchPageFetchAlert: PAGES }, {}, [["search", QUOTA]], {}],
    ["research that injected nothing: the no-sources alert", {}, { depth: "research" }, [["search", NO_SOURCES]], {}],
    ["research that injected a block says nothing", { injected: "BLOCK" }, { depth: "research" }, [], {}],
    ["research refused by quota: only the quota alert", { quotaAlert: QUOTA }, { depth: "research" }, [["search", QUOTA]], {}],
    ["research skipped for a reason: no no-sources alert", { skippedReason: "continue_reply" }, { depth: "research" }, [], {}],
    ["research whose search failed: only the no-results alert", { augmentation: augmentation({ error: "HTTP 500" }) }, { depth: "research" }, [["search", NO_RESULTS("HTTP 500")]], {}],
  ])("%s", async (_n, r, p, alerts, outcome) => {
    const w = world();
    runSendSearch.mockResolvedValue(result(r));
    const out = await w.step.beforeModel(w.ctx, plan(p));
    expect(w.alerts).toEqual(alerts);
    expect(out).toMatchObject(outcome);
    if (!r.injected) expect(out).not.toHaveProperty("injected");
  });

  it("an edit asked for from the queries' preview stops the send and gives the message back", async () => {
    const w = world();
    runSendSearch.mockResolvedValue(result({ skippedReason: "preview_edit_message" }));
    expect(await w.step.beforeModel(w.ctx, plan())).toEqual({ stop: { replyText: "", keepQueue: false, restoreComposer: true } });
    expect(w.alerts).toEqual([]);
  });
});

describe("when the search before the model runs", () => {
  it.each<[string, Partial<SearchPlan>, { afterTeamFallback?: boolean }, boolean]>([
    ["search off", { on: false }, {}, false],
    ["the model takes the tools", { tools: true }, {}, false],
    ["an agent team searches itself", { team: true }, {}, false],
    ["an agent team fell back to one reply", { team: true }, { afterTeamFallback: true }, true],
    ["search on, no tools, no team", {}, {}, true],
  ])("%s", async (_n, p, opts, runs) => {
    const w = world();
    runSendSearch.mockResolvedValue(result());
    const out = await w.step.beforeModel(w.ctx, plan(p), opts);
    expect(runSendSearch).toHaveBeenCalledTimes(runs ? 1 : 0);
    if (!runs) expect(out).toBeNull();
  });

  it.each<[string, Partial<SearchPlan>, { afterTeamFallback?: boolean }, Record<string, unknown>]>([
    ["the local route", {}, {}, { localInference: true, orchestratorUrl: null, conversationId: "task-search:c1", effectiveTier: "expert" }],
    [
      "the remote route in server mode, at research depth, after a team's fallback",
      { route: "remote", settings: settings("remote", { mode: "server", serverOrchestratorUrl: "https://orch.example/run" }), depth: "research", team: true },
      { afterTeamFallback: true },
      { localInference: false, orchestratorUrl: "https://orch.example/run", conversationId: "task-search:c1:agent-fallback", effectiveTier: "research" },
    ],
  ])("the request on %s", async (_n, p, opts, want) => {
    const w = world();
    runSendSearch.mockResolvedValue(result());
    await w.step.beforeModel(w.ctx, plan(p), opts);
    const req = runSendSearch.mock.calls[0]![0];
    expect(req).toMatchObject({ userText: "what changed in the rules this year?", signal: w.ctx.signal, continuePrompts: [translate("en", "chat.output.continueUserPrompt")], ...want });
  });

  it("the search asks the user through the send's dialogs, patches the route's own settings and speaks the screen's language", async () => {
    const w = world();
    runSendSearch.mockResolvedValue(result());
    await w.step.beforeModel(w.ctx, plan({ route: "remote", settings: settings("remote", { mode: "server" }) }));
    const req = runSendSearch.mock.calls[0]![0];
    const consent = { endpointLabel: "Search", preview: "rules", reason: "r" };
    expect(await req.consentPrompt!(consent as never)).toBe("allow_once");
    expect(vi.mocked(askSearchConsent)).toHaveBeenLastCalledWith(consent);
    const preview = { queries: ["rules"] };
    expect(await req.queriesPreviewPrompt!(preview as never)).toBe("run");
    expect(vi.mocked(askQueriesPreview)).toHaveBeenLastCalledWith(preview);
    req.onSettingsPatch!({ searchRawPromptConsent: "allow_redacted" });
    expect(search.readSearchSettings("remote").searchRawPromptConsent).toBe("allow_redacted");
    expect(search.readSearchSettings("local").searchRawPromptConsent).not.toBe("allow_redacted");
    expect(req.t("status.searchFailedPrefix", { detail: "x" })).toBe("Search failed: x");
    resetSearchSettings("remote");
  });

  it("the search's status lines, send phases and query reports reach the send", async () => {
    const w = world();
    runSendSearch.mockImplementation(async (req) => {
      req.onStatus?.("Preparing the search…");
      req.onSendStatus?.({ phase: "mode", mode: "expert" });
      req.onSendStatus?.({ phase: "no such phase" } as never);
      req.onSearchQueryProgress?.([{ query: "rules 2026", status: "searching" }]);
      req.onSearchQueryProgress?.([{ query: "rules 2026", status: "done" }]);
      return result();
    });
    await w.step.beforeModel(w.ctx, plan());
    expect(w.statuses).toEqual(["Preparing the search…", "Using Standard search"]);
    expect(w.state.searchQueryProgress).toEqual([{ query: "rules 2026", status: "done" }]);
    expect(w.clears.map((c) => c.ms)).toEqual([2_800]);
  });
});

describe("a search that fails", () => {
  it("says so on the status line (cut to 110) and in the alert, logs it, and the send goes on", async () => {
    const w = world();
    const long = `the search service is down ${"x".repeat(150)}`;
    runSendSearch.mockRejectedValue(new Error(long));
    expect(await w.step.beforeModel(w.ctx, plan())).toBeNull();
    expect(w.statuses).toEqual([`Search failed: ${long.slice(0, 109)}…`]);
    expect(w.alerts).toEqual([["search", { title: "Search could not run", body: `${long} Your message will still be sent, but without web search context.` }]]);
    expect(w.logs).toEqual([{ level: "warn", message: "search augmentation failed", detail: long }]);
  });

  it("a server's refusal in the screen's language, its own text kept as the detail", async () => {
    await loadLocale("zh-CN");
    const w = world({ locale: "zh-CN" });
    const refusal = new ServerAnsweredError("Web search returned HTTP 502", 502);
    runSendSearch.mockRejectedValue(refusal);
    await w.step.beforeModel(w.ctx, plan());
    const words = refusal.words((k, v) => translate("zh-CN", k, v as never));
    expect(words.detail).toBe("Web search returned HTTP 502");
    expect(w.alerts).toEqual([
      ["search", { title: translate("zh-CN", "alert.searchCouldNotRunTitle"), body: translate("zh-CN", "alert.searchCouldNotRunBody", { detail: words.text }), detail: "Web search returned HTTP 502" }],
    ]);
  });

  it("a stop ends the send: the abort goes on to it, nothing is shown", async () => {
    const w = world();
    const run = new AbortController();
    w.ctx.signal = run.signal;
    run.abort();
    runSendSearch.mockRejectedValue(new DOMException("Aborted", "AbortError"));
    await expect(w.step.beforeModel(w.ctx, plan())).rejects.toThrow("Aborted");
    expect(w.alerts).toEqual([]);
    expect(w.statuses).toEqual([]);
  });
});

describe("the links in the message", () => {
  const linkText = "compare good.example/notes with bad.example/gone";
  const WITH_FILE = `${linkText}\n\n<!-- velmora-user-meta: {"attachments":[{"fileId":"f1","fileName":"a.pdf"}]} -->\n`;
  const carrier = () => setSearchHttp(fakeSearchCarrier((r) => (r.url.includes("good") ? { contentType: "text/html", body: "<p>Release notes</p>" } : { status: 404 })));

  it("with the web tools the model fetches them itself: nothing is fetched here", async () => {
    const w = world({ text: linkText });
    fetchMessageLinks.mockClear();
    expect(await w.step.linkedDocuments(w.ctx, plan({ tools: true }))).toBeNull();
    expect(fetchMessageLinks).not.toHaveBeenCalled();
  });

  it("a message without links gives nothing and stores nothing", async () => {
    const w = world({ text: "no links here" });
    expect(await w.step.linkedDocuments(w.ctx, plan())).toBeNull();
    expect(w.updates).toEqual([]);
  });

  it.each<[string, string | null, string[]]>([
    ["the open chat: stored in the user's message and read again", "c1", ["c1"]],
    ["a chat not open: stored, not read again", "other", []],
  ])("a failed link: its alert and log line; the statuses are kept on %s", async (_n, activeId, reloads) => {
    carrier();
    const w = world({ text: linkText, activeId, messages: [{ id: "u0", role: "user", content: "old", timestamp: 0 }, { id: "a0", role: "assistant", content: "A", timestamp: 1 }, { id: "u1", role: "user", content: WITH_FILE, timestamp: 2 }] });
    const out = await w.step.linkedDocuments(w.ctx, plan());
    expect(out!.block).toContain("Release notes");
    expect(w.alerts.map(([k, a]) => [k, a?.title])).toEqual([["urlFetch", "1 linked document(s) could not be fetched"]]);
    expect(w.logs.map((l) => l.message)).toEqual(["url fetch failed"]);
    expect(w.logs[0]!.detail).toMatch(/^bad\.example: /);
    expect(w.updates.map((u) => [u.chatId, u.messageId])).toEqual([["c1", "u1"]]);
    const kept = parseUserMeta(w.updates[0]!.content);
    expect(kept.body).toBe(linkText);
    expect(kept.meta.attachments).toEqual([{ fileId: "f1", fileName: "a.pdf" }]);
    expect(kept.meta.urlFetches!.map((f) => [f.displayUrl, f.status])).toEqual([
      ["good.example/notes", "ok"],
      ["bad.example/gone", "failed"],
    ]);
    expect(w.reloads).toEqual(reloads);
    expect(w.state.urlFetchProgress.map((s) => s.status)).toEqual(["ok", "failed"]);
    expect(w.statuses).toEqual(["Fetching link: good.example/notes…", "Fetching link: bad.example/gone…"]);
  });

  it("links that all load: no alert, no log", async () => {
    setSearchHttp(fakeSearchCarrier(() => ({ contentType: "text/html", body: "<p>Fine</p>" })));
    const w = world({ text: "see good.example/notes" });
    const out = await w.step.linkedDocuments(w.ctx, plan());
    expect(out).toEqual({ block: expect.stringContaining("Fine"), images: [] });
    expect(w.alerts).toEqual([]);
    expect(w.logs).toEqual([]);
  });

  it("links that all fail: the all-failed alert; links that give no text give no block", async () => {
    setSearchHttp(fakeSearchCarrier(() => ({ status: 404 })));
    const w = world({ text: "see bad.example/gone" });
    await w.step.linkedDocuments(w.ctx, plan());
    expect(w.alerts.map(([k, a]) => [k, a?.title])).toEqual([["urlFetch", "Could not fetch linked documents"]]);
    fetchMessageLinks.mockResolvedValueOnce({ contextMarkdown: "", visionImages: [], statusLines: [], warnings: [], detectedUrls: ["https://a.example/"], urlFetches: [] });
    expect(await w.step.linkedDocuments(w.ctx, plan())).toEqual({ block: null, images: [] });
  });

  it("statuses that cannot be stored are logged; without a user message none are stored", async () => {
    carrier();
    const w = world({ text: linkText, updateFails: true });
    await w.step.linkedDocuments(w.ctx, plan());
    expect(w.logs.map((l) => [l.message, l.detail])).toContainEqual(["storing link statuses failed", "disk full"]);
    const none = world({ text: linkText, messages: [{ id: "a0", role: "assistant", content: "A", timestamp: 1 }] });
    await none.step.linkedDocuments(none.ctx, plan());
    expect(none.updates).toEqual([]);
  });

  it("a fetch that fails as a whole is logged by host only, and the send goes on", async () => {
    const w = world({ text: linkText });
    fetchMessageLinks.mockRejectedValueOnce(new Error("request to https://user:pw@bad.example/private/path?q=1 failed; http://c.example:8080/x too"));
    expect(await w.step.linkedDocuments(w.ctx, plan())).toBeNull();
    expect(w.logs).toEqual([{ level: "warn", message: "client tools URL fetch failed", detail: "request to user:pw@bad.example failed; c.example:8080 too" }]);
  });

  it("the fetch is told the route (private addresses on the local route only), the attached files and the extractor", async () => {
    const extract = async () => null;
    for (const [route, allowPrivate] of [["local", true], ["remote", false]] as const) {
      const w = world({ text: linkText, ext: { extractLinkedDocument: extract } });
      fetchMessageLinks.mockResolvedValueOnce({ contextMarkdown: "", visionImages: [], statusLines: [], warnings: [], detectedUrls: [], urlFetches: [] });
      await w.step.linkedDocuments(w.ctx, plan({ route }));
      expect(fetchMessageLinks.mock.lastCall![1]).toMatchObject({ allowPrivateFetch: allowPrivate, attachmentFileNames: ["notes.pdf"], extract, signal: w.ctx.signal });
    }
  });
});

describe("the model call with the web tools", () => {
  const loopResult = (text: string) => ({ text, hits: [], toolCalls: 0 }) as unknown as Awaited<ReturnType<typeof search.runToolLoop>>;

  it.each<[string, { code?: string; retryAfterMs?: number }, string, string]>([
    ["a research quota refusal", { code: "research_quota_exceeded" }, "Research limit reached", translate("en", "alert.researchQuotaBody", { hours: 1 })],
    ["a refusal without a code counts as the research quota", {}, "Research limit reached", translate("en", "alert.researchQuotaBody", { hours: 1 })],
    ["a Standard quota refusal", { code: "expert_quota_exceeded" }, "Standard search unavailable", translate("en", "alert.expertQuotaBody")],
  ])("research refused: %s is the alert and the reply's error, no model call", async (_n, refusal, title, body) => {
    const w = world();
    researchAdmission.mockResolvedValue({ kind: "refused", status: 429, ...refusal });
    const out = await w.step.withTools(w.ctx, plan({ depth: "research", tools: true }), [], async () => ({ text: "", toolCalls: [] }) as never);
    expect(out).toEqual({ text: `**Error** — ${body}`, error: true });
    expect(w.alerts).toEqual([["search", { title, body }]]);
    expect(runToolLoop).not.toHaveBeenCalled();
  });

  it.each<[string, SearchPlan["depth"], boolean]>([
    ["research depth asks for admission first", "research", true],
    ["Standard depth does not", "expert", false],
  ])("%s", async (_n, depth, asked) => {
    const w = world();
    researchAdmission.mockResolvedValue({ kind: "admitted" });
    runToolLoop.mockResolvedValue(loopResult("Answer."));
    const p = plan({ depth, tools: true, settings: settings("remote", { mode: "server", serverSearchAuthHeader: "", serverOrchestratorAuthHeader: "Bearer orch" }) });
    expect(await w.step.withTools(w.ctx, p, [{ role: "user", content: "q" }], async () => ({}) as never)).toEqual({ text: "Answer." });
    expect(researchAdmission.mock.calls).toEqual(asked ? [["Bearer orch", w.ctx.signal]] : []);
    const guided = search.injectMainModelSearchToolsGuidance([{ role: "user", content: "q" }], { research: asked, now: new Date(Date.UTC(2026, 11, 24, 9)), locale: "en" });
    expect(runToolLoop.mock.calls[0]![0].messages).toEqual(guided);
    expect(runToolLoop.mock.calls[0]![0].context.research).toBe(asked);
    expect(w.statuses).toEqual(["Model may search and fetch pages…"]);
  });

  it.each<[string, Partial<SearchPlan>, boolean]>([
    ["the local route prefers the client search", { route: "local" }, true],
    ["the remote route in client mode too", { route: "remote", settings: settings("remote", { mode: "client" }) }, true],
    ["the remote route in server mode does not", { route: "remote", settings: settings("remote", { mode: "server" }) }, false],
  ])("%s", async (_n, p, preferClient) => {
    const w = world();
    runToolLoop.mockResolvedValue(loopResult("Answer."));
    await w.step.withTools(w.ctx, plan({ tools: true, ...p }), [], async () => ({}) as never);
    const opts = runToolLoop.mock.calls[0]![0];
    expect(opts.context.preferClientSearch).toBe(preferClient);
    expect(opts).toMatchObject({ maxRounds: 6, signal: w.ctx.signal });
    expect(opts.context).toMatchObject({ webSearchCount: { used: 0, max: 6 }, fetchUrlCount: { used: 0, max: 8 }, userTextForPreview: w.ctx.text, previewTier: "expert" });
    expect(await opts.context.queriesPreviewPrompt!({ queries: ["q"] } as never)).toBe("run");
    expect(opts.context.now!().toISOString()).toBe("2026-12-24T09:00:00.000Z");
  });

  it("the tools' progress: lists and status lines while a query searches or a page loads; the sources list ends the reply", async () => {
    const w = world();
    runToolLoop.mockImplementation(async (opts) => {
      const ctx = opts.context;
      ctx.onQueryProgress!({ query: "rules 2026", status: "searching" });
      ctx.onQueryProgress!({ query: "rules 2026", status: "done" });
      ctx.onUrlFetchProgress!({ url: "https://a.example/rules", displayUrl: "a.example/rules", status: "fetching" });
      ctx.onUrlFetchProgress!({ url: "https://a.example/rules", displayUrl: "a.example/rules", status: "ok" });
      return { ...loopResult("Answer [1]."), hits: [{ title: "Rules", url: "https://a.example/rules", snippet: "", rank: 1, source: "web" }] } as never;
    });
    const out = await w.step.withTools(w.ctx, plan({ tools: true }), [], async () => ({}) as never);
    expect(w.statuses).toEqual(["Model may search and fetch pages…", "Searching web for «rules 2026»…", "Fetching link: https://a.example/rules…"]);
    expect(w.state.searchQueryProgress).toEqual([{ query: "rules 2026", status: "done" }]);
    expect(w.state.urlFetchProgress).toEqual([{ url: "https://a.example/rules", displayUrl: "a.example/rules", status: "ok" }]);
    expect(out.text).toBe(search.withWebSources("Answer [1].", [{ title: "Rules", url: "https://a.example/rules", snippet: "", rank: 1, source: "web" }] as never));
    expect(out.text).not.toBe("Answer [1].");
  });
});

describe("the query list's clearing", () => {
  it("goes 2.8 s after every query ended; a new report in the meantime cancels it", async () => {
    const w = world();
    runSendSearch.mockImplementation(async (req) => {
      req.onSearchQueryProgress?.([{ query: "a", status: "searching" }]);
      req.onSearchQueryProgress?.([{ query: "a", status: "failed" }]);
      req.onSearchQueryProgress?.([{ query: "b", status: "searching" }]);
      req.onSearchQueryProgress?.([{ query: "b", status: "done" }]);
      return result();
    });
    await w.step.beforeModel(w.ctx, plan());
    expect(w.clears.map((c) => [c.ms, c.cleared])).toEqual([
      [2_800, true],
      [2_800, false],
    ]);
    w.clears[1]!.fn();
    expect(w.state.searchQueryProgress).toEqual([]);
    runSendSearch.mockImplementation(async (req) => {
      req.onSearchQueryProgress?.([{ query: "c", status: "searching" }]);
      return result();
    });
    await w.step.beforeModel(w.ctx, plan());
    expect(w.clears).toHaveLength(2);
  });
});

describe("the research prompt", () => {
  const catalog = [
    { id: "default", title: "General", description: "", body: "DEFAULT BODY" },
    { id: "law", title: "Law", description: "", body: "LAW BODY" },
  ];
  it.each<[string, SearchPlan["depth"], boolean, string | null]>([
    ["at research depth, the chat's choice", "research", true, "LAW BODY"],
    ["at Standard depth, none", "expert", true, null],
  ])("%s", (_n, depth, withCatalog, want) => {
    localStorage.setItem("velmora.researchPrompt.v1:c1", "law");
    const w = world({ ext: withCatalog ? { researchPromptCatalog: () => catalog } : {} });
    expect(w.step.researchPrompt(w.ctx, plan({ depth }))).toBe(want);
    localStorage.clear();
  });
});
