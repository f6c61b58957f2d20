// The model's web tools: their definitions, running one tool call on the device, the loop that
// feeds tool results back to the model, the review of planned queries, and the guidance put in
// front of the user's message.
import { appendWebSourcesBlock, webSearchResultsBlock } from "./webSources";
import { formatClientCalendarHint, insertPromptBlock, repairQueryDates } from "./calendarHint";
import { clientSearch, serverSearch } from "./backends";
import { isGreeting } from "./decide";
import { fetchUrlContent, htmlToText, type UrlFetchStatus } from "./fetchUrl";
import { abortError, decodeUtf8 } from "./http";
import type { SearchHit } from "./normalize";
import type { QueryState } from "./augmentation";
import type { SearchDepth, SearchSettings } from "./settings";
import { previewText, redactPii } from "./text";

export interface ToolCall {
  id?: string;
  type?: "function";
  function: { name: string; arguments?: string };
}

export interface ToolResult {
  tool_call_id: string;
  name: string;
  content: string;
}

export interface LoopMessage {
  role: string;
  content: string;
  tool_calls?: ToolCall[];
  tool_call_id?: string;
  name?: string;
}

export type QueriesPreviewChoice = "proceed" | "skip_search" | "edit_message";

export interface QueriesPreviewRequest {
  queries: string[];
  tier: SearchDepth;
  userTextPreview: string;
  prepFailed: boolean;
  failureReason?: string;
  failureDetail?: string;
}

export type QueriesPreviewPrompt = (req: QueriesPreviewRequest) => Promise<QueriesPreviewChoice>;

export interface ToolContext {
  settings: SearchSettings;
  preferClientSearch: boolean;
  research: boolean;
  signal?: AbortSignal;
  onQueryProgress?: (entry: { query: string; status: QueryState }) => void;
  onUrlFetchProgress?: (entry: UrlFetchStatus) => void;
  collectedHits: SearchHit[];
  webSearchCount: { used: number; max: number };
  fetchUrlCount: { used: number; max: number };
  queriesPreviewPrompt?: QueriesPreviewPrompt;
  userTextForPreview: string;
  previewTier: SearchDepth;
  now?: () => Date;
}

export const SEND_LIMITS = { rounds: 6, webSearch: 6, fetchUrl: 8 };

export function webSearchTools(research: boolean): unknown[] {
  const search = {
    type: "function",
    function: {
      name: "web_search",
      description: research
        ? "Live web search executed by Velmora on the client (you do have internet via this tool). Prefer primary, academic, or official sources. Call again with refined queries if needed."
        : "Live web search executed by Velmora on the client (you do have internet via this tool). Prefer focused queries. Call again if you need more coverage.",
      parameters: {
        type: "object",
        properties: {
          query: { type: "string", description: "Search query string (will be PII-redacted before the provider call)." },
          count: { type: "integer", minimum: 1, maximum: 10, description: "Optional max hits to return (1–10)." },
        },
        required: ["query"],
        additionalProperties: false,
      },
    },
  };
  if (!research) return [search];
  return [
    search,
    {
      type: "function",
      function: {
        name: "fetch_url",
        description: "Fetch a public http(s) page via Velmora’s client (live network). Return extracted text for evidence. Use after search to read primary sources.",
        parameters: {
          type: "object",
          properties: { url: { type: "string", description: "Absolute http or https URL to fetch." } },
          required: ["url"],
          additionalProperties: false,
        },
      },
    },
  ];
}

const json = (v: unknown) => JSON.stringify(v);

async function runWebSearch(query: string, count: unknown, ctx: ToolContext): Promise<{ content: string; hits: SearchHit[] }> {
  const q = redactPii(query.trim()).trim();
  if (!q) return { content: json({ error: "empty_query" }), hits: [] };
  const n = typeof count === "number" && Number.isFinite(count) ? Math.min(10, Math.max(1, Math.floor(count))) : 8;
  ctx.onQueryProgress?.({ query: q, status: "searching" });
  try {
    const useClient = ctx.preferClientSearch || ctx.settings.mode === "client" || ctx.settings.mode !== "server";
    const found = useClient ? await clientSearch(q, ctx.settings, ctx.signal) : await serverSearch(q, ctx.settings, ctx.signal);
    const hits = found
      .filter((h) => /^https?:\/\//i.test(h.url.trim()))
      .slice(0, n)
      .map((h, i) => ({ ...h, refIndex: i + 1, fetchOk: true }));
    if (hits.length === 0) {
      ctx.onQueryProgress?.({ query: q, status: "failed" });
      return { content: json({ error: "no_hits", query: q }), hits: [] };
    }
    ctx.onQueryProgress?.({ query: q, status: "done" });
    const offset = ctx.collectedHits.length;
    const numbered = hits.map((h) => ({ ...h, refIndex: offset + h.refIndex }));
    const block = webSearchResultsBlock(numbered, { maxSnippetChars: ctx.settings.maxSnippetChars, injectMode: ctx.settings.injectMode, ...(ctx.now ? { now: ctx.now() } : {}) });
    return { content: block || json({ query: q, hits: numbered }), hits };
  } catch (err) {
    if (ctx.signal?.aborted) throw abortError();
    ctx.onQueryProgress?.({ query: q, status: "failed" });
    return { content: json({ error: "search_failed", detail: err instanceof Error ? err.message : String(err), query: q }), hits: [] };
  }
}

async function runFetchUrl(url: string, ctx: ToolContext): Promise<string> {
  const u = url.trim();
  if (!u) return json({ error: "empty_url" });
  ctx.onUrlFetchProgress?.({ url: u, displayUrl: u, status: "fetching" });
  try {
    const r = await fetchUrlContent(u, {
      ...(ctx.signal ? { signal: ctx.signal } : {}),
      // A URL the model chose is held to the public rule on every hop, on the local route too:
      // a page the search fetched may name a service of the user's own network.
      allowPrivateFetch: false,
      maxPlainTextChars: 24_000,
      timeoutMs: 12_000,
      maxBytes: 512_000,
    });
    if (r.error) {
      ctx.onUrlFetchProgress?.({ url: u, displayUrl: u, status: "failed", error: r.error });
      return json({ error: r.error, url: u });
    }
    let text = (r.plainText ?? "").trim();
    if (!text && r.bytes && r.bytes.length > 0) {
      const decoded = decodeUtf8(r.bytes);
      text = /^\s*</.test(decoded) ? htmlToText(decoded, 24_000) : decoded.slice(0, 24_000);
    }
    if (!text) {
      ctx.onUrlFetchProgress?.({ url: u, displayUrl: u, status: "failed", error: "no_extractable_text" });
      return json({ error: "no_extractable_text", url: u, contentType: r.contentType });
    }
    ctx.onUrlFetchProgress?.({ url: u, displayUrl: u, status: "ok", charCount: text.length });
    return `# Fetched page\n\nURL: ${u}\n\n${text}`;
  } catch (err) {
    if (ctx.signal?.aborted) throw abortError();
    const detail = err instanceof Error ? err.message : String(err);
    ctx.onUrlFetchProgress?.({ url: u, displayUrl: u, status: "failed", error: detail });
    return json({ error: "fetch_failed", detail, url: u });
  }
}

export async function executeToolCall(call: ToolCall, ctx: ToolContext): Promise<ToolResult> {
  const id = call.id || "call_unknown";
  const name = call.function?.name ?? "";
  if (name !== "web_search" && name !== "fetch_url") {
    return { tool_call_id: id, name: name || "unknown", content: json({ error: "unknown_tool", name }) };
  }
  let args: Record<string, unknown> = {};
  try {
    const parsed = JSON.parse(call.function.arguments || "{}") as unknown;
    if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) args = parsed as Record<string, unknown>;
  } catch {
    return { tool_call_id: id, name, content: json({ error: "invalid_arguments_json" }) };
  }
  if (name === "web_search") {
    if (ctx.webSearchCount.used >= ctx.webSearchCount.max) {
      return { tool_call_id: id, name, content: json({ error: "web_search_cap_exceeded", max: ctx.webSearchCount.max }) };
    }
    ctx.webSearchCount.used++;
    const query = repairQueryDates(typeof args.query === "string" ? args.query : "", ctx.now ? ctx.now() : new Date());
    const offset = ctx.collectedHits.length;
    const r = await runWebSearch(query, args.count, ctx);
    for (const h of r.hits) ctx.collectedHits.push({ ...h, refIndex: offset + h.refIndex });
    return { tool_call_id: id, name, content: r.content };
  }
  if (!ctx.research) {
    return { tool_call_id: id, name, content: json({ error: "fetch_url_requires_research", detail: "Full-page fetch is available only in Research depth." }) };
  }
  if (ctx.fetchUrlCount.used >= ctx.fetchUrlCount.max) {
    return { tool_call_id: id, name, content: json({ error: "fetch_url_cap_exceeded", max: ctx.fetchUrlCount.max }) };
  }
  ctx.fetchUrlCount.used++;
  return { tool_call_id: id, name, content: await runFetchUrl(typeof args.url === "string" ? args.url : "", ctx) };
}

export class MainModelToolPreviewEditMessageError extends Error {
  constructor() {
    super("preview_edit_message");
    this.name = "MainModelToolPreviewEditMessageError";
  }
}

export class MainModelToolPreviewPromptMissingError extends Error {
  constructor() {
    super("preview_prompt_missing");
    this.name = "MainModelToolPreviewPromptMissingError";
  }
}

export async function confirmWebSearchQueriesBeforeProvider(
  calls: readonly ToolCall[],
  options: { preview: boolean; prompt?: QueriesPreviewPrompt; userText: string; tier: SearchDepth; signal?: AbortSignal; now?: Date },
): Promise<"proceed" | "skip_search"> {
  if (isGreeting(options.userText)) return "skip_search";
  if (!options.preview) return "proceed";
  const queries: string[] = [];
  for (const c of calls) {
    if (c.function?.name !== "web_search") continue;
    try {
      const a = JSON.parse(c.function.arguments || "{}") as unknown;
      if (typeof a === "object" && a !== null && typeof (a as { query?: unknown }).query === "string") {
        const q = redactPii((a as { query: string }).query).trim();
        if (q) queries.push(repairQueryDates(q, options.now ?? new Date()));
      }
    } catch {
      /* not a query */
    }
  }
  if (queries.length === 0) return "proceed";
  if (!options.prompt) throw new MainModelToolPreviewPromptMissingError();
  if (options.signal?.aborted) throw abortError();
  const choice = await options.prompt({ queries, tier: options.tier, userTextPreview: previewText(options.userText, 280), prepFailed: false });
  if (options.signal?.aborted) throw abortError();
  if (choice === "edit_message") throw new MainModelToolPreviewEditMessageError();
  return choice === "skip_search" ? "skip_search" : "proceed";
}

export interface StreamOnceResult {
  text: string;
  toolCalls: ToolCall[];
  finishReason?: string;
}

export type StreamOnce = (messages: LoopMessage[], toolChoice: unknown) => Promise<StreamOnceResult>;

export interface LoopResult {
  text: string;
  finishReason: string;
  rounds: number;
  hits: SearchHit[];
  messages: LoopMessage[];
}

export const ROUNDS_EXHAUSTED_TEXT = "Stopped: reached the maximum number of tool rounds for this turn. Please ask again with a narrower question.";

export async function runToolLoop(options: {
  messages: LoopMessage[];
  streamOnce: StreamOnce;
  signal?: AbortSignal;
  maxRounds?: number;
  toolChoice?: unknown;
  context: ToolContext;
  onAssistantToolCalls?: (calls: ToolCall[]) => void;
}): Promise<LoopResult> {
  const ctx = options.context;
  const max = options.maxRounds ?? SEND_LIMITS.rounds;
  const messages = [...options.messages];
  const greeting = isGreeting(ctx.userTextForPreview);
  let remembered: "proceed" | "skip_search" | null = null;
  let rounds = 0;
  let last: StreamOnceResult = { text: "", toolCalls: [] };
  while (rounds < max) {
    if (options.signal?.aborted) throw abortError();
    rounds++;
    const choice = options.toolChoice ?? (rounds === 1 && !greeting ? "required" : "auto");
    last = await options.streamOnce(messages, choice);
    if (last.toolCalls.length === 0) {
      return { text: last.text, finishReason: last.finishReason ?? "stop", rounds, hits: ctx.collectedHits, messages };
    }
    options.onAssistantToolCalls?.(last.toolCalls);
    messages.push({ role: "assistant", content: last.text || "", tool_calls: last.toolCalls });
    let decision: "proceed" | "skip_search" | null = remembered;
    if (decision === null) {
      decision = await confirmWebSearchQueriesBeforeProvider(last.toolCalls, {
        preview: ctx.settings.previewSearchQueriesBeforeRun,
        ...(ctx.queriesPreviewPrompt ? { prompt: ctx.queriesPreviewPrompt } : {}),
        userText: ctx.userTextForPreview,
        tier: ctx.previewTier,
        ...(options.signal ? { signal: options.signal } : {}),
      });
      if (ctx.settings.previewSearchQueriesBeforeRun && last.toolCalls.some((c) => c.function?.name === "web_search")) remembered = decision;
    }
    for (const call of last.toolCalls) {
      if (options.signal?.aborted) throw abortError();
      let result: ToolResult;
      if (decision === "skip_search" && call.function?.name === "web_search") {
        result = {
          tool_call_id: call.id || "call_unknown",
          name: "web_search",
          content: greeting
            ? json({ error: "greeting_no_search", detail: "User sent a greeting only. Do not search the web; reply with a short normal hello." })
            : json({ error: "user_skipped_search", detail: "User declined to send these search terms to the search engine." }),
        };
      } else result = await executeToolCall(call, ctx);
      messages.push({ role: "tool", content: result.content, tool_call_id: result.tool_call_id, name: result.name });
    }
  }
  return { text: last.text || ROUNDS_EXHAUSTED_TEXT, finishReason: last.finishReason ?? "tool_calls", rounds, hits: ctx.collectedHits, messages };
}

export function injectMainModelSearchToolsGuidance<M extends { role: string; content: string }>(messages: readonly M[], options: { research: boolean; now?: Date; locale?: string }): M[] {
  const tools = options.research ? "`web_search` and `fetch_url`" : "`web_search`";
  const lines = [
    formatClientCalendarHint(options.now ?? new Date(), options.locale ?? "en"),
    "Velmora web tools (this turn):",
    `- You have live web access via ${tools}. Velmora runs them on the client and returns results in follow-up tool messages.`,
    "- Call `web_search` only when the user asks for current events, “today”/“latest” news, live prices, or facts after your knowledge cutoff. Do **not** search for greetings, small talk, or “hi”/“hello” alone — just reply normally.",
    "- When you do search, prefer queries that include the **full** client date from the date line above (YYYY-MM-DD or “11 September 2026”), not the year alone and never drop a digit from the day (not “1 September” when today is the 11th). Do not claim you lack internet or cannot browse.",
    "- When copying numbers, dates, sizes, or IDs from the prompt or tool results, keep **every** digit (do not shorten 11→1, 200k→20k, etc.).",
  ];
  if (options.research) lines.push("- After search hits, use `fetch_url` on primary / official pages when you need full-page evidence.");
  lines.push(
    "- Prefer concrete search queries; cite returned sources with inline `[n]` when a numbered list is provided.",
    "- If `web_search` returns no_hits or search_failed, do not retry the same (or trivially rephrased) query; answer with what you have or say search failed.",
  );
  return insertPromptBlock(messages, lines.join("\n"));
}

/** The reply text with the "### Web sources" list of the turn's hits. */
export function withWebSources(text: string, hits: readonly SearchHit[]): string {
  return appendWebSourcesBlock(text, { hits: [...hits] });
}
