// Which addresses count as local model servers, the four well-known servers on
// loopback, the configured base and the chosen endpoint.

import { isLocalOrPrivateHost } from "../../net/hosts";
import {
  checkLocalChatApiBase,
  normalizeLocalChatApiBase,
  readLocalChatApiBase,
  writeLocalChatApiBase,
  type LocalBaseRejection,
} from "../../settings/chatSettings";
import { safeStorage } from "../runtimePorts";

/** Which chat API a server speaks. */
export type LocalChatApi = "ollama" | "openai";

export interface KnownLocalServer {
  endpointId: string;
  label: string;
  baseUrl: string;
  api: LocalChatApi;
}

/** Probed in this order. */
export const KNOWN_LOCAL_SERVERS: readonly KnownLocalServer[] = [
  { endpointId: "ollama-11434", label: "Ollama", baseUrl: "http://127.0.0.1:11434", api: "ollama" },
  { endpointId: "vllm-8000", label: "vLLM", baseUrl: "http://127.0.0.1:8000", api: "openai" },
  { endpointId: "lmstudio-1234", label: "LM Studio", baseUrl: "http://127.0.0.1:1234", api: "openai" },
  { endpointId: "llamacpp-8080", label: "llama.cpp server", baseUrl: "http://127.0.0.1:8080", api: "openai" },
];

export interface LocalEndpoint {
  endpointId: string;
  label: string;
  baseUrl: string;
}

export const LOCAL_CHAT_ENDPOINT_ID_KEY = "velmora.localChatEndpointId";
export const DISCOVERY_SEEN_KEY = "velmora.localInference.discoverySeen";

export function normalizeLocalBaseUrl(text: string | null | undefined): string | null {
  return normalizeLocalChatApiBase(text) ?? null;
}

export function validateLocalBaseUrl(url: string): { ok: true; url: string } | { ok: false; reason: LocalBaseRejection } {
  return checkLocalChatApiBase(url);
}

export function readLocalBaseUrl(): string | null {
  return readLocalChatApiBase() ?? null;
}

export function writeLocalBaseUrl(text: string | null): void {
  writeLocalChatApiBase(text);
}

export function isLocalInferenceHost(host: string): boolean {
  return isLocalOrPrivateHost(host);
}

export function isLocalInferenceUrl(url: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    return false;
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return false;
  if (parsed.username !== "" || parsed.password !== "") return false;
  if (parsed.port !== "") {
    const n = Number(parsed.port);
    if (!Number.isInteger(n) || n < 1 || n > 65535) return false;
  }
  return isLocalInferenceHost(parsed.hostname);
}

export function readLocalChatEndpointId(): string | null {
  const v = safeStorage.get(LOCAL_CHAT_ENDPOINT_ID_KEY)?.trim();
  return v ? v : null;
}

export function writeLocalChatEndpointId(id: string | null): void {
  const v = id?.trim();
  if (v) safeStorage.set(LOCAL_CHAT_ENDPOINT_ID_KEY, v);
  else safeStorage.remove(LOCAL_CHAT_ENDPOINT_ID_KEY);
}

/** Whether the discovery sheet was shown; a failed read counts as shown. */
export function discoverySeen(): boolean {
  try {
    return globalThis.localStorage.getItem(DISCOVERY_SEEN_KEY) === "1";
  } catch {
    return true;
  }
}

export function markDiscoverySeen(): void {
  safeStorage.set(DISCOVERY_SEEN_KEY, "1");
}

const stripSlash = (u: string): string => u.replace(/\/+$/, "");

export function knownServerForBase(baseUrl: string): KnownLocalServer | undefined {
  const b = stripSlash(baseUrl.trim());
  return KNOWN_LOCAL_SERVERS.find((s) => s.baseUrl === b);
}

/** The label shown for a base: the known server's, else the URL's host, else "Local". */
export function endpointLabel(baseUrl: string): string {
  const known = knownServerForBase(baseUrl);
  if (known) return known.label;
  try {
    return new URL(baseUrl).host || "Local";
  } catch {
    return "Local";
  }
}

/**
 * The chat API to speak to a server. A server identified as Ollama gets
 * Ollama's chat API; one identified as vLLM, or listed only as a generic
 * server (LM Studio and llama.cpp answer that way), the OpenAI-compatible API.
 * Without a detected provider, the known server on that base decides, and
 * anything else is taken for Ollama.
 */
export function localChatApi(baseUrl: string, modelProvider?: string | null): LocalChatApi {
  if (modelProvider === "ollama") return "ollama";
  if (modelProvider === "vllm" || modelProvider === "local") return "openai";
  return knownServerForBase(baseUrl)?.api ?? "ollama";
}
