// What an agent team needs of the confidential route: one-shot completions, a streamed reply,
// and (for a model that takes tools) one streamed round with tools.
import type { LoopMessage, SearchHit, SearchSettings, StreamOnce } from "../search";
import type { QueriesPreviewPrompt } from "../search/tools";
import type { UrlFetchStatus, QueryState } from "../search";

export interface ChannelRequest {
  messages: Array<{ role: string; content: string }>;
  maxTokens: number;
  conversationId: string;
  sendId?: string;
  signal: AbortSignal;
}

export interface TeamChannel {
  /** The engine's model. */
  model: string;
  /** The model takes tools (not an embedding model). */
  toolCapable: boolean;
  complete(req: ChannelRequest): Promise<string>;
  /** `onDelta`'s `added`, when given, is what `text` adds to the text of the call before. */
  stream(req: ChannelRequest & { onDelta(text: string, added?: string): void | Promise<void>; onStatus?(text: string): void }): Promise<string>;
  /** One round with tools, for the research worker's tool loop. */
  streamWithTools(req: Omit<ChannelRequest, "messages"> & { messages: LoopMessage[]; tools: unknown[]; toolChoice: unknown }): ReturnType<StreamOnce>;
}

/** Web search for the research worker: only when web search is on for the send. */
export interface ResearchTools {
  userText: string;
  depth: "expert" | "research";
  settings: SearchSettings;
  preferClientSearch: boolean;
  orchestratorUrl?: string;
  orchestratorCredential?: string;
  queriesPreviewPrompt?: QueriesPreviewPrompt;
  onQueryProgress?(entry: { query: string; status: QueryState }): void;
  onUrlFetchProgress?(entry: UrlFetchStatus): void;
  /** The orchestrator's search (server search) of one query: its context text and hits. */
  serverSearch?(query: string, signal: AbortSignal): Promise<{ contextMarkdown: string; hits: SearchHit[] }>;
  /** Research depth's admission; a refusal fails the research worker. */
  admission?(signal: AbortSignal): Promise<{ ok: true } | { ok: false; code: string; retryAfterMs?: number }>;
}
