// One confidential chat request: the OpenAI-style payload, encrypted and signed for the chosen
// engine through the crypto port, and the HTTP request that carries the envelope to the gateway.
import { mergeClientVersionHeaders } from "../account/identity/headers";
import { toOpenAiV1Base } from "../account/identity/gateway";
import { resolveChatApiBearer } from "../account/session/tokens";
import { readCsrfTokenFromDocument } from "../bridge/authTokenStorage";
import {
  clampPenalty,
  decideThinking,
  outputBudget,
  toChatMessages,
  type ChatMessageInput,
  type Sampling,
  type WireChatMessage,
} from "../models/requestOptions";
import type { ConfidentialCryptoPort, VrimEnvelope } from "./cryptoPort";
import type { StatusLine } from "./replyStream";
import type { ReplyGrowth } from "../models/thinking";

export type ConfidentialPhase = "encrypting" | "reverifying_epoch" | "sending";

export interface ConfidentialChatOptions {
  apiBase: string;
  engineId: string;
  tlsClientCertSha256: string;
  kid: string;
  model: string;
  messages: WireChatMessage[];
  conversationId: string;
  crypto: ConfidentialCryptoPort;
  signal?: AbortSignal;
  maxTokens?: number | null;
  sampling?: Sampling | null;
  enableThinking?: boolean | null;
  researchActive?: boolean;
  agentTeamsActive?: boolean;
  tools?: unknown[];
  tool_choice?: string;
  agentTeamSendId?: string;
  onPhase?: (phase: ConfidentialPhase) => void;
  onStatus?: (line: StatusLine) => void;
  /** The reply so far; `added`, when given, is what it adds to the text of the call before (see `ReplyGrowth`). */
  onDelta?: (text: string, added?: ReplyGrowth) => void | Promise<void>;
  /** Asked before each frame of the reply is read: a wait for the page's next task, or null to go on. */
  pace?: () => Promise<void> | null;
  forceTrustRefresh?: boolean;
  /** The access token (by default the token store's, refreshed when close to expiry). */
  accessToken?: () => Promise<string>;
}

export interface BuiltVrimChatRequest {
  url: string;
  headers: Record<string, string>;
  body: string;
  clientSession: number;
  requestEnvelope: VrimEnvelope;
  gatewayBase: string;
}

export const toVrimChatMessages = (messages: readonly ChatMessageInput[]): WireChatMessage[] => toChatMessages(messages);

export function buildVrimChatPayload(o: ConfidentialChatOptions): Record<string, unknown> {
  const payload: Record<string, unknown> = { model: o.model, messages: o.messages };
  const hasTools = Array.isArray(o.tools) && o.tools.length > 0;
  if (hasTools) {
    payload.tools = o.tools;
    payload.tool_choice = o.tool_choice ?? "auto";
  }
  if (o.maxTokens !== null) payload.max_tokens = o.maxTokens ?? outputBudget("chat");
  if (o.sampling?.frequencyPenalty !== undefined) payload.frequency_penalty = clampPenalty(o.sampling.frequencyPenalty);
  if (o.sampling?.presencePenalty !== undefined) payload.presence_penalty = clampPenalty(o.sampling.presencePenalty);
  payload.enable_thinking = decideThinking(o.enableThinking, o.messages as ChatMessageInput[], {
    ...(o.researchActive !== undefined ? { researchActive: o.researchActive } : {}),
    ...(o.agentTeamsActive !== undefined ? { agentTeamsActive: o.agentTeamsActive } : {}),
    toolsActive: hasTools,
  });
  return payload;
}

export async function buildVrimChatRequest(o: ConfidentialChatOptions): Promise<BuiltVrimChatRequest> {
  const v1 = toOpenAiV1Base(o.apiBase);
  const gatewayBase = v1.slice(0, -"/v1".length);
  const payload = buildVrimChatPayload(o);
  o.onPhase?.(o.forceTrustRefresh ? "reverifying_epoch" : "encrypting");
  const meta: Record<string, unknown> = { conversation_id: o.conversationId, model: o.model };
  const teamId = (o.agentTeamSendId ?? "").trim();
  if (teamId) meta.agent_team_send_id = teamId;
  // The access token is looked up while the request is sealed (neither waits for the other).
  const tokenLookup = (o.accessToken ?? resolveChatApiBearer)();
  tokenLookup.catch(() => {});
  const enc = await o.crypto.encryptRequest({
    gatewayBaseUrl: gatewayBase,
    engineId: o.engineId,
    tlsClientCertSha256: o.tlsClientCertSha256,
    kid: o.kid,
    payload,
    meta,
    forceTrustRefresh: o.forceTrustRefresh === true,
  });
  const headers: Record<string, string> = mergeClientVersionHeaders({ "Content-Type": "application/vrim+json" });
  try {
    const token = await tokenLookup;
    if (token) headers.Authorization = `Bearer ${token}`;
    const csrf = readCsrfTokenFromDocument();
    if (csrf) headers["X-CSRF-Token"] = csrf;
  } catch (err) {
    // The session was opened by the encryption: it must not outlive a failed token lookup.
    await o.crypto.freeSession(enc.clientSession).catch(() => {});
    throw err;
  }
  o.onPhase?.("sending");
  return {
    url: `${v1}/vrim/chat/completions`,
    headers,
    body: JSON.stringify(enc.envelope),
    clientSession: enc.clientSession,
    requestEnvelope: enc.requestEnvelope,
    gatewayBase,
  };
}
