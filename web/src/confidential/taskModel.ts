// The background task model (titles, follow-up questions, ...) over the confidential route, for
// the engine the user chose once its trust is verified; the provider fills and clears the slot.
import { usesHostedApi } from "../account/identity/gateway";
import type { ChatMessageInput, Sampling } from "../models/requestOptions";
import type { ConfidentialCryptoPort } from "./cryptoPort";
import { matchHostedModel } from "./modelIds";
import type { RouteDeps } from "./route";
import { loadConfidentialClient as loadClient, type ConfidentialClient as Client } from "./loadClient";

export interface TaskModelConfidentialDeps {
  apiBase: string;
  engineId: string;
  tlsClientCertSha256: string;
  kid: string;
  crypto: ConfidentialCryptoPort;
  engineModels?: string[];
  /** Transport replacements (tests). */
  routeDeps?: RouteDeps;
}

export interface HostedTaskRequest {
  model: string;
  messages: ChatMessageInput[];
  conversationId?: string;
  signal?: AbortSignal;
  maxTokens?: number;
  sampling?: Sampling | null;
  preferLocalOllama?: boolean;
  onDelta?: (text: string) => void | Promise<void>;
}

let slot: TaskModelConfidentialDeps | null = null;
let hostedApi: () => boolean = usesHostedApi;

export function setTaskModelConfidentialDeps(deps: TaskModelConfidentialDeps | null): void {
  slot = deps;
}

/** Tests: whether the interface counts as using the hosted API. */
export function setUsesHostedApiForTests(fn: (() => boolean) | null): void {
  hostedApi = fn ?? usesHostedApi;
}

function optionsFor(req: HostedTaskRequest, deps: TaskModelConfidentialDeps, client: Client) {
  const conversationId = req.conversationId?.trim() || `task:${globalThis.crypto.randomUUID()}`;
  return {
    apiBase: deps.apiBase,
    engineId: deps.engineId,
    tlsClientCertSha256: deps.tlsClientCertSha256,
    kid: deps.kid,
    crypto: deps.crypto,
    model: matchHostedModel(req.model, deps.engineModels ?? []),
    conversationId,
    messages: client.toVrimChatMessages(req.messages),
    ...(req.signal ? { signal: req.signal } : {}),
    ...(req.sampling ? { sampling: req.sampling } : {}),
    maxTokens: req.maxTokens ?? 512,
    enableThinking: false,
  };
}

function applicable(req: HostedTaskRequest): TaskModelConfidentialDeps | null {
  if (req.preferLocalOllama || !hostedApi() || !slot || !slot.engineId.trim()) return null;
  return slot;
}

/** Whether a hosted background request would run now (the chosen engine's slot is filled). */
export function hostedTaskModelReady(): boolean {
  return applicable({ model: "", messages: [] }) !== null;
}

export async function completeHostedTaskModelViaVrim(req: HostedTaskRequest): Promise<string | null> {
  const deps = applicable(req);
  if (!deps) return null;
  const client = await loadClient();
  return client.completeConfidentialChat(optionsFor(req, deps, client), deps.routeDeps);
}

export async function streamHostedTaskModelViaVrim(req: HostedTaskRequest): Promise<boolean> {
  const deps = applicable(req);
  if (!deps) return false;
  const client = await loadClient();
  await client.streamConfidentialChat({ ...optionsFor(req, deps, client), ...(req.onDelta ? { onDelta: req.onDelta } : {}) }, deps.routeDeps);
  return true;
}
