// An agent team's channel over the confidential route of the chosen engine: thinking off, the
// team's send id on every request.
import { envelopeKeyId, type ConfidentialCryptoPort } from "../confidential/cryptoPort";
import { toVrimChatMessages } from "../confidential/request";
import { completeConfidentialChat, hostedModelId, streamConfidentialChat, type RouteDeps } from "../confidential/route";
import type { ChatMessageInput } from "../models/requestOptions";
import type { TeamChannel } from "./channel";

export interface ConfidentialChannelDeps {
  apiBase: string;
  engineId: string;
  model: string;
  crypto: ConfidentialCryptoPort;
  routeDeps?: RouteDeps;
}

export function confidentialTeamChannel(deps: ConfidentialChannelDeps): TeamChannel {
  const base = (req: { messages: ReadonlyArray<{ role: string; content: string }>; maxTokens: number; conversationId: string; sendId?: string; signal: AbortSignal }) => ({
    apiBase: deps.apiBase,
    engineId: deps.engineId,
    tlsClientCertSha256: "",
    kid: envelopeKeyId(),
    crypto: deps.crypto,
    model: hostedModelId(deps.model),
    messages: toVrimChatMessages(req.messages as ChatMessageInput[]),
    conversationId: req.conversationId,
    signal: req.signal,
    maxTokens: req.maxTokens,
    enableThinking: false,
    agentTeamsActive: true,
    ...(req.sendId ? { agentTeamSendId: req.sendId } : {}),
  });
  return {
    model: deps.model,
    toolCapable: !/embed/i.test(deps.model),
    complete: (req) => completeConfidentialChat(base(req), deps.routeDeps),
    stream: async (req) => {
      const r = await streamConfidentialChat({ ...base(req), onDelta: (t, added) => (typeof added === "string" ? req.onDelta(t, added) : req.onDelta(t)) }, deps.routeDeps);
      return r.text;
    },
    streamWithTools: async (req) => {
      const r = await streamConfidentialChat({ ...base(req), tools: req.tools, tool_choice: typeof req.toolChoice === "string" ? req.toolChoice : "auto" }, deps.routeDeps);
      return { text: r.text, toolCalls: r.toolCalls as never, ...(r.finishReason ? { finishReason: r.finishReason } : {}) };
    },
  };
}
