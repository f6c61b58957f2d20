import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fakeSearchCarrier } from "../test/fakeSearchCarrier";
import { setGatewayFacts, setSearchHttp } from "./http";
import { defaultSearchSettings } from "./settings";
import { ROUNDS_EXHAUSTED_TEXT, executeToolCall, injectMainModelSearchToolsGuidance, runToolLoop, withWebSources, type StreamOnceResult, type ToolCall, type ToolContext } from "./tools";

const NOW = new Date(2026, 11, 18, 9, 0, 0);
let carrier: ReturnType<typeof fakeSearchCarrier>;

beforeEach(() => {
  setGatewayFacts({ apiBase: () => "https://gw.velmora.test", accessToken: () => null, hostedActive: () => false, csrfToken: () => null });
  carrier = fakeSearchCarrier((r) => {
    const q = JSON.parse(r.body ?? "{}").q as string;
    if (q === "nothing") return { body: "[]" };
    if (q === "broken") return { status: 502, body: "upstream" };
    return { body: JSON.stringify([{ url: `https://${q.replace(/\W+/g, "-")}.example/1`, title: `${q} one` }, { url: `https://${q.replace(/\W+/g, "-")}.example/2`, title: `${q} two` }]) };
  });
  setSearchHttp(carrier);
});
afterEach(() => {
  setSearchHttp(null);
  setGatewayFacts(null);
});

function context(over: Partial<ToolContext> = {}): ToolContext {
  return {
    settings: { ...defaultSearchSettings("local"), mode: "client", clientSearchUrl: "http://127.0.0.1:9100/search" },
    preferClientSearch: true,
    research: false,
    collectedHits: [],
    webSearchCount: { used: 0, max: 6 },
    fetchUrlCount: { used: 0, max: 8 },
    userTextForPreview: "what is new in the latest release",
    previewTier: "expert",
    now: () => NOW,
    ...over,
  };
}

const call = (name: string, args: unknown, id = "c1"): ToolCall => ({ id, type: "function", function: { name, arguments: typeof args === "string" ? args : JSON.stringify(args) } });
const content = (c: string) => {
  try {
    return JSON.parse(c) as Record<string, unknown>;
  } catch {
    return c;
  }
};

describe("executeToolCall", () => {
  it.each([
    ["an unknown tool", call("shell", {}), { error: "unknown_tool", name: "shell" }],
    ["an unnamed tool", call("", {}), { error: "unknown_tool", name: "" }],
    ["arguments that are not JSON", call("web_search", "{query:"), { error: "invalid_arguments_json" }],
    ["arguments that are an array", call("web_search", "[1]"), { error: "empty_query" }],
    ["no hits", call("web_search", { query: "nothing" }), { error: "no_hits", query: "nothing" }],
    ["a failing service", call("web_search", { query: "broken" }), { error: "search_failed", query: "broken" }],
    ["fetch_url at Standard depth", call("fetch_url", { url: "https://a.example/" }), { error: "fetch_url_requires_research", detail: "Full-page fetch is available only in Research depth." }],
    ["fetch_url without a URL", call("fetch_url", {}), { error: "empty_url" }],
    ["fetch_url of a private host", call("fetch_url", { url: "http://localhost:8080/" }), { error: "url_not_allowed", url: "http://localhost:8080/" }],
  ])("%s", async (_n, c, expected) => {
    const ctx = context({ research: c.function.name === "fetch_url" && !String(expected.error).includes("research") });
    const r = await executeToolCall(c, ctx);
    expect(content(r.content)).toMatchObject(expected);
    expect(r.name).toBe(c.function.name || "unknown");
  });

  // On the local route too: a page the search fetched can steer the model to the user's own
  // network (the cloud's metadata service, a router's admin page).
  it("a URL the model chose is held to the public rule: private addresses are refused, public ones fetched without the private leave", async () => {
    const fetched = fakeSearchCarrier(() => ({ contentType: "text/plain", body: "page text" }));
    setSearchHttp(fetched);
    for (const url of ["http://169.254.169.254/latest/meta-data/", "http://192.168.1.1/admin", "http://localhost/", "http://printer.local/"]) {
      const r = await executeToolCall(call("fetch_url", { url }), context({ research: true }));
      expect(content(r.content)).toMatchObject({ error: "url_not_allowed", url });
    }
    expect(fetched.seen).toEqual([]);
    const ok = await executeToolCall(call("fetch_url", { url: "https://docs.example/page" }), context({ research: true }));
    expect(String(ok.content)).toContain("page text");
    expect(fetched.seen.map((s) => [s.url, s.allowPrivate])).toEqual([["https://docs.example/page", false]]);
  });

  it("repairs the day in a query and redacts it before the search", async () => {
    await executeToolCall(call("web_search", { query: "news 2026-12-1 for jo@example.com" }), context());
    expect(JSON.parse(carrier.seen[0]!.body!).q).toBe("news 2026-12-18 for [redacted-email]");
  });
});

function scripted(rounds: StreamOnceResult[]) {
  const choices: unknown[] = [];
  const seen: number[] = [];
  return {
    choices,
    seen,
    streamOnce: async (messages: unknown[], choice: unknown) => {
      choices.push(choice);
      seen.push(messages.length);
      return rounds.shift() ?? { text: "done", toolCalls: [] };
    },
  };
}

describe("runToolLoop", () => {
  it("two searches then text: tool messages follow each call and numbering continues", async () => {
    const s = scripted([
      { text: "", toolCalls: [call("web_search", { query: "alpha" }, "a")] },
      { text: "", toolCalls: [call("web_search", { query: "beta" }, "b")] },
      { text: "Answer [3].", toolCalls: [], finishReason: "stop" },
    ]);
    const ctx = context();
    const r = await runToolLoop({ messages: [{ role: "user", content: "q" }], streamOnce: s.streamOnce, context: ctx });
    expect(s.choices).toEqual(["required", "auto", "auto"]);
    expect(r.rounds).toBe(3);
    expect(r.hits.map((h) => [h.refIndex, h.title])).toEqual([
      [1, "alpha one"],
      [2, "alpha two"],
      [3, "beta one"],
      [4, "beta two"],
    ]);
    const tools = r.messages.filter((m) => m.role === "tool");
    expect(tools.map((m) => m.tool_call_id)).toEqual(["a", "b"]);
    expect(tools[1]!.content).toContain("3. **beta one** — https://beta.example/1");
    expect(withWebSources(r.text, r.hits)).toBe("Answer [3].\n\n### Web sources\n[3] beta one — https://beta.example/1\n");
  });

  it("the seventh search of a turn gets the cap error without a request", async () => {
    const rounds = Array.from({ length: 7 }, (_v, i) => ({ text: "", toolCalls: [call("web_search", { query: `q${i}` }, `c${i}`)] }));
    const s = scripted([{ text: "", toolCalls: rounds.slice(0, 4).map((r) => r.toolCalls[0]!) }, { text: "", toolCalls: rounds.slice(4).map((r) => r.toolCalls[0]!) }]);
    const r = await runToolLoop({ messages: [], streamOnce: s.streamOnce, context: context() });
    const last = r.messages.filter((m) => m.role === "tool").at(-1)!;
    expect(content(last.content)).toEqual({ error: "web_search_cap_exceeded", max: 6 });
    expect(carrier.seen).toHaveLength(6);
  });

  it("a greeting is asked with tool choice auto and its searches are skipped", async () => {
    const s = scripted([{ text: "", toolCalls: [call("web_search", { query: "hello" })] }]);
    const r = await runToolLoop({ messages: [], streamOnce: s.streamOnce, context: context({ userTextForPreview: "hello!" }) });
    expect(s.choices[0]).toBe("auto");
    expect(content(r.messages.find((m) => m.role === "tool")!.content)).toMatchObject({ error: "greeting_no_search" });
    expect(carrier.seen).toHaveLength(0);
  });

  it("skipping in the preview once skips every later search of the turn without asking again", async () => {
    let asked = 0;
    const s = scripted([
      { text: "", toolCalls: [call("web_search", { query: "alpha" })] },
      { text: "", toolCalls: [call("web_search", { query: "beta" })] },
    ]);
    const ctx = context({
      settings: { ...context().settings, previewSearchQueriesBeforeRun: true },
      queriesPreviewPrompt: async () => {
        asked++;
        return "skip_search";
      },
    });
    const r = await runToolLoop({ messages: [], streamOnce: s.streamOnce, context: ctx });
    expect(asked).toBe(1);
    expect(r.messages.filter((m) => m.role === "tool").map((m) => content(m.content))).toEqual([
      { error: "user_skipped_search", detail: "User declined to send these search terms to the search engine." },
      { error: "user_skipped_search", detail: "User declined to send these search terms to the search engine." },
    ]);
    expect(carrier.seen).toHaveLength(0);
  });

  it("stops after the round limit, and a cancel ends the loop", async () => {
    const always = { streamOnce: async () => ({ text: "", toolCalls: [call("web_search", { query: "nothing" })] }) };
    const r = await runToolLoop({ messages: [], streamOnce: always.streamOnce, maxRounds: 2, context: context() });
    expect([r.text, r.finishReason, r.rounds]).toEqual([ROUNDS_EXHAUSTED_TEXT, "tool_calls", 2]);
    const stop = new AbortController();
    stop.abort();
    await expect(runToolLoop({ messages: [], streamOnce: always.streamOnce, signal: stop.signal, context: context() })).rejects.toThrow(/Abort/);
  });

  it("puts the guidance in front of the user's message", () => {
    const out = injectMainModelSearchToolsGuidance([{ role: "user", content: "Q?" }], { research: true, now: NOW });
    const text = out[0]!.content;
    expect(text).toMatch(/^Today's date \(client local\): 2026-12-18/);
    expect(text).toContain("- You have live web access via `web_search` and `fetch_url`.");
    expect(text.endsWith("\n\n---\n\nQ?")).toBe(true);
    expect(injectMainModelSearchToolsGuidance([{ role: "user", content: "Q" }], { research: false, now: NOW })[0]!.content).not.toContain("fetch_url");
  });
});
