// The two search back-ends (the gateway's server search and the user's client search URL) and
// the research admission call.
import { NetworkFailureError, ServerAnsweredError } from "../net/networkErrors";
import { englishTexts } from "../i18n/translate";
import { hitsFromSearchJson, type SearchHit } from "./normalize";
import { ClientSearchUrlBlockedError, checkClientSearchUrl, credentialHeader, isLoopbackHost, type SearchSettings } from "./settings";
import { secretsOf, traceStage } from "./sendTrace";
import { abortError, gatewayFacts, gatewayRoot, isAbortError, mayCarryAccessToken, searchHttp, decodeUtf8 } from "./http";

const CLIENT_GET_TIMEOUT_MS = 15_000;

function httpFailure(label: string, status: number, body: string): Error {
  const cut = body.trim().slice(0, 200);
  return new ServerAnsweredError(`${label} returned HTTP ${status}${cut ? ` — ${cut}` : ""}`, status);
}

function parseJson(text: string, label: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    throw new Error(`${label} response was not valid JSON.`);
  }
}

function isAbsoluteHttp(url: string): boolean {
  return /^https?:\/\//i.test(url);
}

/** Resolves a same-origin path against the page (outside the desktop program). */
function pageUrl(url: string): string {
  if (isAbsoluteHttp(url)) return url;
  try {
    return new URL(url, window.location.href).toString();
  } catch {
    return url;
  }
}

/** Headers with the session's bearer token, sent only to the gateway's own origin. */
async function gatewayHeaders(url: string, credential: string, extra: Record<string, string> = {}): Promise<Record<string, string>> {
  const g = gatewayFacts();
  const headers: Record<string, string> = g.identificationHeaders({ "Content-Type": "application/json", ...extra });
  const own = credentialHeader(credential);
  if (Object.keys(own).length > 0) Object.assign(headers, own);
  else if (mayCarryAccessToken(url)) {
    if (g.hostedActive()) await g.refresh();
    const token = g.accessToken();
    if (token) headers.Authorization = `Bearer ${token}`;
  }
  const csrf = g.csrfToken();
  if (csrf && mayCarryAccessToken(url)) headers["X-CSRF-Token"] = csrf;
  return headers;
}

export { gatewayHeaders };

/** The gateway's server search (or the URL the settings name). */
export async function serverSearch(query: string, settings: SearchSettings, signal?: AbortSignal): Promise<SearchHit[]> {
  if (signal?.aborted) throw abortError();
  let url = settings.serverSearchUrl.trim();
  if (!url && settings.mode === "server") {
    const root = gatewayRoot();
    url = root ? `${root}/api/search` : "";
  }
  if (!url) return [];
  const headers = await gatewayHeaders(url, settings.serverSearchAuthHeader.trim() || settings.serverOrchestratorAuthHeader.trim());
  let res;
  try {
    res = await searchHttp().post({ url: pageUrl(url), headers, body: JSON.stringify({ query }), ...(signal ? { signal } : {}) });
  } catch (err) {
    if (isAbortError(err)) throw err;
    throw new NetworkFailureError({ key: "net.label.serverSearch" }, err, englishTexts);
  }
  traceStage("7_server_search_http", { url, status: res.status }, secretsOf(settings));
  if (res.status < 200 || res.status > 299) throw httpFailure("Server search", res.status, res.body);
  return hitsFromSearchJson(parseJson(res.body, "Server search"));
}

/** Puts a value into a JSON text as string content (escaped, without the surrounding quotes). */
function jsonContent(value: string): string {
  return JSON.stringify(value).slice(1, -1);
}

function fillJsonTemplate(template: string, settings: SearchSettings): string {
  let out = template;
  if (settings.clientSearchApiKey) out = out.split("{{apiKey}}").join(jsonContent(settings.clientSearchApiKey));
  out = out.split("{{extra}}").join(jsonContent(settings.clientSearchAux));
  return out;
}

/** The extra request headers of client search: string values of the filled JSON object. */
export function clientSearchHeaders(settings: SearchSettings): Record<string, string> {
  const out: Record<string, string> = {};
  try {
    const parsed = JSON.parse(fillJsonTemplate(settings.clientSearchHeadersJson || "{}", settings)) as unknown;
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return out;
    for (const [k, v] of Object.entries(parsed as Record<string, unknown>)) if (typeof v === "string") out[k] = v;
  } catch {
    /* invalid JSON: no extra headers */
  }
  return out;
}

/** Refuses header values with CR or LF before anything is sent. */
function checkHeaderValues(headers: Record<string, string>): void {
  for (const [k, v] of Object.entries(headers)) {
    if (/[\r\n\0]/.test(k) || /[\r\n\0]/.test(v)) throw new Error(`Web search header "${k.replace(/[\r\n\0]/g, " ")}" contains a line break and was not sent.`);
  }
}

/** Removes the API key from a text (error texts and log lines never carry it). */
export function withoutApiKey(text: string, settings: SearchSettings): string {
  const key = settings.clientSearchApiKey;
  if (!key) return text;
  let out = text.split(key).join("[REDACTED_API_KEY]");
  const encoded = encodeURIComponent(key);
  if (encoded !== key) out = out.split(encoded).join("[REDACTED_API_KEY]");
  return out;
}

export function clientSearchGetUrl(settings: SearchSettings, query: string): string {
  return settings.clientSearchUrl
    .trim()
    .split("{{query}}")
    .join(encodeURIComponent(query))
    .split("{{apiKey}}")
    .join(encodeURIComponent(settings.clientSearchApiKey))
    .split("{{extra}}")
    .join(encodeURIComponent(settings.clientSearchAux));
}

export function clientSearchPostBody(settings: SearchSettings, query: string): string {
  const filled = fillJsonTemplate(settings.clientSearchBodyTemplate, settings).split("{{query}}").join(jsonContent(query));
  try {
    JSON.parse(filled);
    return filled;
  } catch {
    return JSON.stringify({ q: query });
  }
}

/** The user's own search service. */
export async function clientSearch(query: string, settings: SearchSettings, signal?: AbortSignal): Promise<SearchHit[]> {
  const template = settings.clientSearchUrl.trim();
  if (!template) return [];
  const method = settings.clientSearchHttpMethod === "GET" ? "GET" : "POST";
  const blocked = checkClientSearchUrl(template, method);
  if (blocked) throw new ClientSearchUrlBlockedError(blocked);
  if (signal?.aborted) throw abortError();
  const headers = clientSearchHeaders(settings);
  checkHeaderValues(headers);
  try {
    let status: number;
    let body: string;
    if (method === "GET") {
      const url = clientSearchGetUrl(settings, query);
      let host = "";
      try {
        host = new URL(pageUrl(url)).hostname;
      } catch {
        host = "";
      }
      const res = await searchHttp().get({
        url: pageUrl(url),
        headers,
        timeoutMs: CLIENT_GET_TIMEOUT_MS,
        allowPrivate: isLoopbackHost(host),
        ...(signal ? { signal } : {}),
      });
      status = res.status;
      body = decodeUtf8(res.bytes);
    } else {
      if (!Object.keys(headers).some((k) => k.toLowerCase() === "content-type")) headers["Content-Type"] = "application/json";
      const res = await searchHttp().post({ url: pageUrl(template), headers, body: clientSearchPostBody(settings, query), ...(signal ? { signal } : {}) });
      status = res.status;
      body = res.body;
    }
    traceStage("7_client_search_http", { method, url: method === "GET" ? clientSearchGetUrl(settings, query) : template, status }, secretsOf(settings));
    if (status < 200 || status > 299) throw httpFailure("Web search", status, withoutApiKey(body, settings));
    return hitsFromSearchJson(parseJson(body, "Web search"));
  } catch (err) {
    if (isAbortError(err)) throw err;
    if (err instanceof ServerAnsweredError) throw new ServerAnsweredError(withoutApiKey(err.message, settings), err.status);
    if (err instanceof Error && /^Web search response/.test(err.message)) throw new Error(withoutApiKey(err.message, settings));
    throw new NetworkFailureError({ key: "net.label.webSearch", values: { method } }, err, englishTexts, (text) => withoutApiKey(text, settings));
  }
}

export type AdmissionResult =
  | { kind: "admitted"; quota?: unknown }
  | { kind: "skipped" }
  | { kind: "refused"; status: number; code?: string; retryAfterMs?: number; quota?: Record<string, unknown> };

const QUOTA_CODES = ["expert_quota_exceeded", "research_quota_exceeded"];

/** Reads a quota refusal out of a 429/403 body. */
export function quotaRefusal(status: number, body: string): { code: string; retryAfterMs?: number; quota?: Record<string, unknown> } | null {
  if (status !== 429 && status !== 403) return null;
  try {
    const j = JSON.parse(body) as Record<string, unknown>;
    if (typeof j.error !== "string" || !QUOTA_CODES.includes(j.error)) return null;
    const out: { code: string; retryAfterMs?: number; quota?: Record<string, unknown> } = { code: j.error };
    if (typeof j.retryAfterMs === "number") out.retryAfterMs = j.retryAfterMs;
    if (typeof j.quota === "object" && j.quota !== null && !Array.isArray(j.quota)) out.quota = j.quota as Record<string, unknown>;
    return out;
  } catch {
    return null;
  }
}

/** Asks the gateway whether a research search may run now. */
export async function researchAdmission(credential: string, signal?: AbortSignal): Promise<AdmissionResult> {
  const root = gatewayRoot();
  const g = gatewayFacts();
  if (!root) return { kind: "skipped" };
  const url = `${root}/api/search/admit`;
  if (!credential.trim() && !g.accessToken()) return { kind: "skipped" };
  const headers = await gatewayHeaders(url, credential);
  let res;
  try {
    res = await searchHttp().post({ url, headers, body: JSON.stringify({ mode: "research" }), ...(signal ? { signal } : {}) });
  } catch (err) {
    if (signal?.aborted || isAbortError(err)) throw abortError();
    return { kind: "skipped" };
  }
  if (res.status === 404 || res.status === 405) return { kind: "skipped" };
  if (res.status >= 200 && res.status <= 299) {
    try {
      const j = JSON.parse(res.body) as { quota?: unknown };
      return j.quota !== undefined ? { kind: "admitted", quota: j.quota } : { kind: "admitted" };
    } catch {
      return { kind: "admitted" };
    }
  }
  const q = quotaRefusal(res.status, res.body);
  if (q) return { kind: "refused", status: res.status, ...q };
  if (res.status >= 500) return { kind: "skipped" };
  return { kind: "refused", status: res.status };
}
