// Requests of the Quorvel API-key service on the gateway.
import { getStoredAccessToken, hydrateAccessTokenFromSecureStore, readCsrfTokenFromDocument } from "../../bridge/authTokenStorage";
import { gatewayBaseUrl } from "../identity/gateway";
import { clientOriginHeaders, clientVersionRequestHeaders } from "../identity/headers";
import { withTimeout } from "../../timing/signals";

export interface ApiKeyRecord {
  keyId: string;
  label: string;
  prefix: string;
  lastUsedAt: number | null;
  revokedAt: number | null;
}

export interface ApiKeyList {
  keys: ApiKeyRecord[];
  activeCount: number;
  maxActiveKeys: number;
  monthlyQuota: number;
  usedThisMonth: number;
}

export const API_KEYS_TIMEOUT_MS = 30_000;

export async function apiKeysFetch<T>(path: string, init: RequestInit = {}): Promise<T> {
  await hydrateAccessTokenFromSecureStore();
  const headers = new Headers(init.headers ?? undefined);
  for (const [k, v] of Object.entries({ ...clientVersionRequestHeaders(), ...clientOriginHeaders() })) headers.set(k, v);
  if (init.body !== undefined && !headers.has("Content-Type")) headers.set("Content-Type", "application/json");
  const token = getStoredAccessToken();
  if (token && !headers.has("Authorization")) headers.set("Authorization", `Bearer ${token}`);
  const method = (init.method ?? "GET").toUpperCase();
  const csrf = readCsrfTokenFromDocument();
  if (!["GET", "HEAD", "OPTIONS"].includes(method) && csrf) headers.set("X-CSRF-Token", csrf);
  const signal = withTimeout(init.signal ?? undefined, API_KEYS_TIMEOUT_MS);
  let res: Response;
  try {
    res = await fetch(`${gatewayBaseUrl()}${path}`, { ...init, headers, credentials: "include", signal });
  } catch (e) {
    const name = (e as { name?: string } | null)?.name ?? "";
    const msg = e instanceof Error ? e.message : String(e);
    if (name === "TimeoutError" || name === "AbortError" || /abort|timeout/i.test(msg)) throw new Error("quorvel_keys_timeout");
    throw new Error("quorvel_keys_network");
  }
  let body: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(await res.text());
    if (parsed && typeof parsed === "object") body = parsed as Record<string, unknown>;
  } catch {
    body = {};
  }
  if (res.status < 200 || res.status > 299) {
    throw new Error(typeof body.error === "string" && body.error ? body.error : `quorvel_keys_${res.status}`);
  }
  return body as T;
}

export const listApiKeys = () => apiKeysFetch<ApiKeyList>("/api/quorvel/keys");
export const createApiKey = (label: string) =>
  apiKeysFetch<{ apiKey: string }>("/api/quorvel/keys", { method: "POST", body: JSON.stringify({ label }) });
export const revokeApiKey = (keyId: string) =>
  apiKeysFetch<unknown>(`/api/quorvel/keys/${encodeURIComponent(keyId)}/revoke`, { method: "POST", body: JSON.stringify({ reason: "user_revoke" }) });

const ERROR_KEYS: Record<string, string> = {
  key_limit_reached: "settings.apiKeysLimitReached",
  label_required: "settings.apiKeysLabelRequired",
  mint_rate_limited: "settings.apiKeysRateLimited",
  quorvel_disabled: "settings.apiKeysUnavailable",
  unauthorized: "settings.apiKeysUnauthorized",
  quorvel_keys_network: "settings.apiKeysNetworkError",
  quorvel_keys_timeout: "settings.apiKeysTimeoutError",
};

export const apiKeyErrorKey = (code: string): string => ERROR_KEYS[code] ?? "settings.apiKeysError";

export function apiKeyLoadErrorKey(code: string): string {
  if (code === "quorvel_disabled") return "settings.apiKeysUnavailable";
  if (code === "unauthorized") return "settings.apiKeysUnauthorized";
  return "settings.apiKeysError";
}
