// The research worker's web search for a send with web search on: the confidential route's search
// settings, the chat's depth, the server search (orchestrator) and the research admission.
import { effectiveSearchSettings, researchAdmission, serverSearch } from "../search";
import type { SendContext } from "../chat/pipeline/types";
import { webSearchResultsBlock } from "../search/webSources";
import type { ResearchTools } from "./channel";

export async function researchToolsFor(ctx: SendContext, searchOn: (chatId: string) => Promise<boolean>, depth: () => "expert" | "research" | string): Promise<ResearchTools | undefined> {
  if (ctx.job.skipSearch || !(await searchOn(ctx.chatId).catch(() => true))) return undefined;
  const settings = effectiveSearchSettings("remote");
  if (settings.mode === "off") return undefined;
  const research = depth() === "research";
  const orchestrator = settings.serverOrchestratorUrl.trim() || settings.serverSearchUrl.trim();
  return {
    userText: ctx.text,
    depth: research ? "research" : "expert",
    settings,
    preferClientSearch: settings.mode === "client",
    ...(orchestrator ? { orchestratorUrl: orchestrator } : {}),
    serverSearch: async (query, signal) => {
      const hits = await serverSearch(query, settings, signal);
      return { contextMarkdown: webSearchResultsBlock(hits.map((h) => ({ title: h.title, url: h.url, snippet: h.snippet ?? "" }))), hits };
    },
    admission: async (signal) => {
      const r = await researchAdmission(settings.serverOrchestratorAuthHeader, signal);
      return r.kind === "refused" ? { ok: false, code: r.code ?? "research_quota_exceeded", ...(r.retryAfterMs !== undefined ? { retryAfterMs: r.retryAfterMs } : {}) } : { ok: true };
    },
  };
}
