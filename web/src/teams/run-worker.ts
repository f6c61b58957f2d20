// One specialist of an agent team: its system prompt and task, the research worker's gathering
// (the tool loop for a model that takes tools, else a fetched plan URL and a server search), and
// the one-shot completion that writes its summary.
import { describeNetworkFailure } from "../net/networkErrors";
import { isSupportedLocale, translate } from "../i18n/translate";
import { formatClientCalendarHint } from "../search/calendarHint";
import { fetchUrlContent, injectMainModelSearchToolsGuidance, runToolLoop, webSearchTools, type SearchHit } from "../search";
import type { ResearchTools, TeamChannel } from "./channel";
import type { PlanWorker, WorkerRole } from "./plan";

export const WORKER_MAX_TOKENS = 2048;
export const WORKER_MAX_CHARS = 8192;
export const WORKER_TOOL_LIMITS = { rounds: 3, webSearch: 3, fetchUrl: 2 };

const ROLE_PROMPTS: Record<WorkerRole, string> = {
  research:
    "You are a research specialist on a confidential team. Gather facts and stay concise. When Supporting context includes numbered sources, cite them with inline `[n]` markers that match those numbers (e.g. `[1]`, `[2, 3]`). If there is no numbered source list, do not use `[n]` markers at all. Do not invent citation numbers or append a Sources/References bibliography. Reply in plain markdown — no JSON.",
  analysis:
    "You are an analysis specialist on a confidential team. Structure comparisons, trade-offs, and recommendations clearly. Base claims on the brief and any supporting context — do not invent simulated, extrapolated, or hypothetical “future” news when live sources are missing. Reply in plain markdown — no JSON.",
  critique:
    "You are a critique specialist on a confidential team. Surface blind spots, risks, and edge cases constructively. Do not invent news or treat the client calendar year as hypothetical. Reply in plain markdown — no JSON.",
};

export interface WorkerResult {
  id: string;
  role: WorkerRole;
  brief: string;
  ok: boolean;
  content: string;
  error?: string;
  searchHits?: SearchHit[];
  refusal?: { code: string; retryAfterMs?: number };
}

export interface WorkerRequest {
  worker: PlanWorker;
  channel: TeamChannel;
  conversationId: string;
  sendId: string;
  signal: AbortSignal;
  now: Date;
  locale: string;
  researchTools?: ResearchTools;
  /** The subject of the run (for the server search's query). */
  topicQuery: string;
  onStatus?(kind: "fetch_url" | "search_query", detail: string): void;
}

const isAbort = (e: unknown, signal: AbortSignal) => signal.aborted || (e as { name?: string } | null)?.name === "AbortError";

/** The plan's URLs for a worker: "url:" entries without the prefix, and plain http(s) texts. */
export function planUrls(refs: readonly string[]): string[] {
  return refs.map((r) => r.trim().replace(/^url:/i, "").trim()).filter((r) => /^https?:\/\//i.test(r));
}

export function workerMessages(worker: PlanWorker, now: Date, locale: string, extra = ""): Array<{ role: string; content: string }> {
  const task = `Task brief:\n${worker.brief}\n\nComplete your slice of the work in under 2048 tokens.${extra ? `\n\n${extra}` : ""}`;
  return [
    { role: "system", content: `${ROLE_PROMPTS[worker.role]}\n\n${formatClientCalendarHint(now, locale)}` },
    { role: "user", content: task },
  ];
}

/** The numbered list a research worker cites from. */
export function numberedSourcesBlock(hits: readonly SearchHit[]): string {
  const lines = [
    "### Numbered sources (cite with inline [n] only)",
    "Velmora owns this list. Cite claims with `[1]`, `[2]`, etc. Do not invent numbers or append a Sources/References bibliography.",
    "",
  ];
  hits.forEach((h, i) => {
    lines.push(`[${i + 1}] ${h.title || "Untitled"} — ${h.url}`);
    if (h.snippet) lines.push(`    ${h.snippet.slice(0, 280)}`);
  });
  return lines.join("\n");
}

/** The gathered search context under one heading naming its queries. */
export function webSearchSection(queries: readonly string[], contextMarkdown: string): string {
  return `### Web search (${queries.join(" · ")})\n${contextMarkdown.slice(0, 4000)}`;
}

/** The research worker's supporting context when its model takes no tools. */
async function gatherSupportingContext(req: WorkerRequest, tools: ResearchTools): Promise<{ text: string; hits: SearchHit[] }> {
  const parts: string[] = [];
  let hits: SearchHit[] = [];
  const url = planUrls(req.worker.context_refs)[0];
  if (url) {
    req.onStatus?.("fetch_url", url);
    // A URL the plan named (the model's choice) is held to the public rule on every hop.
    const page = await fetchUrlContent(url, { signal: req.signal, allowPrivateFetch: false });
    if (page.plainText?.trim()) parts.push(`### Fetched URL\n${page.plainText.slice(0, 4000)}`);
  }
  if (tools.orchestratorUrl && tools.serverSearch) {
    // One heading names every query that was sent, joined by " · " (a worker sends one).
    const queries = [req.topicQuery];
    const found: string[] = [];
    for (const query of queries) {
      req.onStatus?.("search_query", query);
      try {
        const r = await tools.serverSearch(query, req.signal);
        if (r.contextMarkdown.trim()) found.push(r.contextMarkdown);
        hits = [...hits, ...r.hits];
        tools.onQueryProgress?.({ query, status: "done" });
      } catch (e) {
        if (isAbort(e, req.signal)) throw e;
        tools.onQueryProgress?.({ query, status: "failed" });
      }
    }
    if (found.length > 0) parts.push(webSearchSection(queries, found.join("\n\n")));
  }
  if (hits.length > 0) parts.push(numberedSourcesBlock(hits));
  return { text: parts.join("\n\n"), hits };
}

export async function runWorker(req: WorkerRequest): Promise<WorkerResult> {
  const { worker, channel, signal } = req;
  const base = { id: worker.id, role: worker.role, brief: worker.brief };
  const conversationId = `${req.conversationId}:workers:${worker.id}`;
  const tools = worker.role === "research" ? req.researchTools : undefined;
  try {
    if (tools && channel.toolCapable) {
      if (tools.depth === "research" && tools.admission) {
        const admitted = await tools.admission(signal);
        if (!admitted.ok) return { ...base, ok: false, content: "", error: admitted.code, refusal: { code: admitted.code, ...(admitted.retryAfterMs !== undefined ? { retryAfterMs: admitted.retryAfterMs } : {}) } };
      }
      const urls = planUrls(worker.context_refs);
      const extra = urls.length > 0 ? `Optional URLs from the plan (fetch only if Research depth tools allow):\n${urls.map((u) => `- ${u}`).join("\n")}` : "";
      const research = tools.depth === "research";
      const messages = injectMainModelSearchToolsGuidance(workerMessages(worker, req.now, req.locale, extra), { research, now: req.now, locale: req.locale });
      const collected: SearchHit[] = [];
      const loop = await runToolLoop({
        messages,
        signal,
        maxRounds: WORKER_TOOL_LIMITS.rounds,
        toolChoice: "auto",
        streamOnce: (msgs, toolChoice) =>
          channel.streamWithTools({ messages: msgs, tools: webSearchTools(research), toolChoice, maxTokens: WORKER_MAX_TOKENS, conversationId, sendId: req.sendId, signal }),
        context: {
          settings: tools.settings,
          preferClientSearch: tools.preferClientSearch,
          research,
          signal,
          ...(tools.onQueryProgress ? { onQueryProgress: tools.onQueryProgress } : {}),
          ...(tools.onUrlFetchProgress ? { onUrlFetchProgress: tools.onUrlFetchProgress } : {}),
          collectedHits: collected,
          webSearchCount: { used: 0, max: WORKER_TOOL_LIMITS.webSearch },
          fetchUrlCount: { used: 0, max: research ? WORKER_TOOL_LIMITS.fetchUrl : 0 },
          ...(tools.queriesPreviewPrompt ? { queriesPreviewPrompt: tools.queriesPreviewPrompt } : {}),
          userTextForPreview: tools.userText,
          previewTier: tools.depth,
          now: () => req.now,
        },
      });
      return { ...base, ok: loop.text.trim() !== "", content: loop.text.trim().slice(0, WORKER_MAX_CHARS), searchHits: loop.hits };
    }
    let extra = "";
    let hits: SearchHit[] = [];
    if (tools) {
      const gathered = await gatherSupportingContext(req, tools);
      extra = gathered.text;
      hits = gathered.hits;
    }
    const text = await channel.complete({ messages: workerMessages(worker, req.now, req.locale, extra), maxTokens: WORKER_MAX_TOKENS, conversationId, sendId: req.sendId, signal });
    const content = text.trim().slice(0, WORKER_MAX_CHARS);
    return { ...base, ok: content !== "", content, ...(hits.length > 0 ? { searchHits: hits } : {}) };
  } catch (e) {
    if (isAbort(e, signal)) throw e;
    // Shown in the reply's team detail, in the interface's language.
    const t = (key: string, values?: Record<string, string | number>) => translate(isSupportedLocale(req.locale) ? req.locale : "en", key, values);
    return { ...base, ok: false, content: "", error: describeNetworkFailure(t("net.label.agentWorker", { role: worker.role }), e, t) };
  }
}
