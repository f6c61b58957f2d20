// Web search settings: one record per inference route (local model server or hosted), kept in
// the web view's local storage, with their defaults, normalisation, migration from the single
// older record, the client search presets, the endpoint key a consent is tied to, and the check
// of a client search URL.
import { safeLocalGet, safeLocalSet } from "../settings/storage";
import { isLocalOrPrivateHost } from "../net/hosts";

export type SearchMode = "off" | "client" | "server";
export type SearchDepth = "expert" | "research";
export type SearchRoute = "local" | "remote";
export type RawPromptConsent = "ask" | "allow_redacted" | "deny";

export interface SearchSettings {
  version: 1;
  mode: SearchMode;
  searchExperienceDefault: SearchDepth;
  decideToSearchEnabled: boolean;
  decideUseTinyModel: boolean;
  decideHeuristicBias: number;
  rewriteStrategy: string;
  parallelQueryCount: number;
  injectMode: "snippets_markdown" | "full_text" | "rag_chunks";
  maxSnippetChars: number;
  maxInjectChars: number;
  cacheTtlMinutes: number;
  rateLimitPerMinute: number;
  rewriteLlmBaseUrl: string;
  rewriteModel: string;
  serverSearchUrl: string;
  serverSearchAuthHeader: string;
  clientSearchUrl: string;
  clientSearchHttpMethod: "GET" | "POST";
  clientSearchAux: string;
  clientSearchBodyTemplate: string;
  clientSearchHeadersJson: string;
  clientSearchApiKey: string;
  serverOrchestratorUrl: string;
  serverOrchestratorAuthHeader: string;
  observabilityLangSmithEndpoint: string;
  observabilityLangSmithApiKey: string;
  observabilityLangFuseEndpoint: string;
  observabilityLangFusePublicKey: string;
  observabilityLangFuseSecretKey: string;
  searchRawPromptConsent: RawPromptConsent;
  searchRawPromptConsentEndpointKey: string;
  previewSearchQueriesBeforeRun: boolean;
}

export const SEARCH_SETTINGS_KEY = "velmora.search.settings.v2";
export const LEGACY_SEARCH_SETTINGS_KEY = "velmora.search.settings.v1";

const OBSERVABILITY = [
  "observabilityLangSmithEndpoint",
  "observabilityLangSmithApiKey",
  "observabilityLangFuseEndpoint",
  "observabilityLangFusePublicKey",
  "observabilityLangFuseSecretKey",
] as const;

const LEGACY_FIELDS = ["huggingfaceModel", "huggingfaceApiKey", "rewriteOllamaBaseUrl", "enabled", "experienceMode", "cacheTtlMs", "piiRedactionEnabled"];

export function defaultSearchSettings(route: SearchRoute): SearchSettings {
  return {
    version: 1,
    mode: route === "remote" ? "server" : "off",
    searchExperienceDefault: "expert",
    decideToSearchEnabled: true,
    decideUseTinyModel: false,
    decideHeuristicBias: 0.45,
    rewriteStrategy: "heuristic_multi",
    parallelQueryCount: 3,
    injectMode: "snippets_markdown",
    maxSnippetChars: 360,
    maxInjectChars: 6000,
    cacheTtlMinutes: 2,
    rateLimitPerMinute: 20,
    rewriteLlmBaseUrl: "",
    rewriteModel: "llama3.2:1b",
    serverSearchUrl: "",
    serverSearchAuthHeader: "",
    clientSearchUrl: "",
    clientSearchHttpMethod: "POST",
    clientSearchAux: "",
    clientSearchBodyTemplate: JSON.stringify({ q: "{{query}}", num_results: 5 }),
    clientSearchHeadersJson: "{}",
    clientSearchApiKey: "",
    serverOrchestratorUrl: "",
    serverOrchestratorAuthHeader: "",
    observabilityLangSmithEndpoint: "",
    observabilityLangSmithApiKey: "",
    observabilityLangFuseEndpoint: "",
    observabilityLangFusePublicKey: "",
    observabilityLangFuseSecretKey: "",
    searchRawPromptConsent: "ask",
    searchRawPromptConsentEndpointKey: "",
    previewSearchQueriesBeforeRun: false,
  };
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** Lays a stored record over the route's defaults and applies the fixed rules. */
export function normalizeSearchSettings(stored: unknown, route: SearchRoute): SearchSettings {
  const raw = isRecord(stored) ? stored : {};
  const out = { ...defaultSearchSettings(route), ...raw } as SearchSettings & Record<string, unknown>;
  out.version = 1;
  for (const f of LEGACY_FIELDS) delete out[f];

  const depthOf = (v: string): SearchDepth => (v === "research" ? "research" : "expert");
  if (typeof raw.searchExperienceDefault === "string") out.searchExperienceDefault = depthOf(raw.searchExperienceDefault);
  else if (typeof raw.experienceMode === "string") out.searchExperienceDefault = depthOf(raw.experienceMode);
  else out.searchExperienceDefault = "expert";
  if (!["ask", "allow_redacted", "deny"].includes(out.searchRawPromptConsent as string)) out.searchRawPromptConsent = "ask";
  if (typeof raw.decideHeuristicBias === "number" && Number.isFinite(raw.decideHeuristicBias)) {
    out.decideHeuristicBias = Math.min(1, Math.max(0, raw.decideHeuristicBias));
  }
  const ttl = raw.cacheTtlMinutes;
  if (!(typeof ttl === "number" && Number.isFinite(ttl) && ttl > 0)) {
    const legacyMs = raw.cacheTtlMs;
    out.cacheTtlMinutes =
      typeof legacyMs === "number" && Number.isFinite(legacyMs) && legacyMs > 0
        ? Math.max(0.25, Math.round((legacyMs / 60_000) * 1000) / 1000)
        : defaultSearchSettings(route).cacheTtlMinutes;
  }
  if (raw.enabled === false) out.mode = "off";
  if (out.mode === "off" && out.searchExperienceDefault === "research") out.searchExperienceDefault = "expert";
  out.rewriteStrategy = "heuristic_multi";
  out.rewriteLlmBaseUrl = "";
  out.rewriteModel = "llama3.2:1b";
  out.decideUseTinyModel = false;
  for (const f of OBSERVABILITY) out[f] = "";
  return out;
}

interface StoredDocument {
  local: SearchSettings;
  remote: SearchSettings;
  /** Routes present in storage (a route with nothing stored gets its defaults on reads). */
  stored: { local: boolean; remote: boolean };
}

function parse(key: string): unknown {
  const text = safeLocalGet(key);
  if (text === null) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

function writeDocument(local: SearchSettings, remote: SearchSettings): void {
  safeLocalSet(SEARCH_SETTINGS_KEY, JSON.stringify({ version: 2, local, remote }));
}

/** Reads the stored document, migrating the older single record once. */
export function loadSearchDocument(): StoredDocument {
  try {
    const v2 = parse(SEARCH_SETTINGS_KEY);
    if (isRecord(v2) && v2.version === 2) {
      return {
        local: isRecord(v2.local) ? normalizeSearchSettings(v2.local, "local") : defaultSearchSettings("local"),
        remote: isRecord(v2.remote) ? normalizeSearchSettings(v2.remote, "remote") : defaultSearchSettings("remote"),
        stored: { local: isRecord(v2.local), remote: isRecord(v2.remote) },
      };
    }
    const v1 = parse(LEGACY_SEARCH_SETTINGS_KEY);
    if (isRecord(v1) && v1.version === 1) {
      const local = normalizeSearchSettings(v1, "local");
      const remote = normalizeSearchSettings(v1, "remote");
      if (local.mode === "server") local.mode = "client";
      if (remote.mode === "off") remote.mode = "server";
      writeDocument(local, remote);
      return { local, remote, stored: { local: true, remote: true } };
    }
  } catch {
    /* unreadable storage: defaults below */
  }
  return { local: defaultSearchSettings("local"), remote: defaultSearchSettings("remote"), stored: { local: false, remote: false } };
}

const cache: Partial<Record<SearchRoute, SearchSettings>> = {};
const listeners = new Set<() => void>();

/** The route's settings (cached until the next save). */
export function readSearchSettings(route: SearchRoute): SearchSettings {
  const hit = cache[route];
  if (hit) return hit;
  const doc = loadSearchDocument();
  cache.local = doc.local;
  cache.remote = doc.remote;
  return doc[route];
}

/** The settings a send uses: the route's record, with server mode's block cap. */
export function effectiveSearchSettings(route: SearchRoute): SearchSettings {
  const s = { ...readSearchSettings(route) };
  if (s.mode === "server") s.maxInjectChars = 6000;
  return s;
}

export function subscribeSearchSettings(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function saveRoute(route: SearchRoute, record: SearchSettings): void {
  const doc = loadSearchDocument();
  doc[route] = record;
  writeDocument(doc.local, doc.remote);
  delete cache.local;
  delete cache.remote;
  for (const l of [...listeners]) {
    try {
      l();
    } catch {
      /* a listener's failure stays its own */
    }
  }
}

/** Stores a whole record for a route (normalised first) and answers what was stored. */
export function saveSearchSettings(route: SearchRoute, record: SearchSettings): SearchSettings {
  const normalized = normalizeSearchSettings(record, route);
  saveRoute(route, normalized);
  return normalized;
}

/** Merges a patch into the route's stored record and saves it. */
export function patchSearchSettings(route: SearchRoute, patch: Partial<SearchSettings>): SearchSettings {
  return saveSearchSettings(route, { ...readSearchSettings(route), ...patch });
}

export function resetSearchSettings(route: SearchRoute): SearchSettings {
  saveRoute(route, defaultSearchSettings(route));
  return effectiveSearchSettings(route);
}

/** Recommended Standard values. */
export const EXPERT_RECOMMENDED: Partial<SearchSettings> = {
  searchExperienceDefault: "expert",
  parallelQueryCount: 3,
  rewriteStrategy: "heuristic_multi",
  maxSnippetChars: 420,
  maxInjectChars: 8000,
};

// ---------------------------------------------------------------------------------------------
// Presets of the client search fields

export type PresetId = "custom" | "brave" | "brave_dev_proxy";

export interface SearchPreset {
  id: Exclude<PresetId, "custom">;
  method: "GET" | "POST";
  url: string;
  body: string;
  headers: string;
  aux: string;
}

/** Host of the direct search API preset. */
export const BRAVE_SEARCH_HOST = "https://api.search.brave.com";

export const SEARCH_PRESETS: readonly SearchPreset[] = [
  {
    id: "brave",
    method: "GET",
    url: `${BRAVE_SEARCH_HOST}/res/v1/web/search?q={{query}}&count=10&safesearch=moderate`,
    body: "{}",
    headers: JSON.stringify({ "X-Subscription-Token": "{{apiKey}}", Accept: "application/json" }),
    aux: "",
  },
  {
    id: "brave_dev_proxy",
    method: "GET",
    url: "/api/brave-search?q={{query}}&count=10&safesearch=moderate",
    body: "{}",
    headers: "{}",
    aux: "",
  },
];

function canonicalJson(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text));
  } catch {
    return text.trim();
  }
}

export function presetInEffect(s: Pick<SearchSettings, "clientSearchHttpMethod" | "clientSearchUrl" | "clientSearchBodyTemplate" | "clientSearchHeadersJson" | "clientSearchAux">): PresetId {
  for (const p of SEARCH_PRESETS) {
    if (
      p.method === s.clientSearchHttpMethod &&
      p.url === s.clientSearchUrl.trim() &&
      canonicalJson(p.body) === canonicalJson(s.clientSearchBodyTemplate) &&
      canonicalJson(p.headers) === canonicalJson(s.clientSearchHeadersJson) &&
      p.aux === s.clientSearchAux.trim()
    ) {
      return p.id;
    }
  }
  return "custom";
}

export function presetFields(p: SearchPreset): Pick<SearchSettings, "clientSearchHttpMethod" | "clientSearchUrl" | "clientSearchBodyTemplate" | "clientSearchHeadersJson" | "clientSearchAux"> {
  return {
    clientSearchHttpMethod: p.method,
    clientSearchUrl: p.url,
    clientSearchBodyTemplate: p.body,
    clientSearchHeadersJson: p.headers,
    clientSearchAux: p.aux,
  };
}

// ---------------------------------------------------------------------------------------------
// Endpoint key and label

export function searchEndpointKey(s: SearchSettings): string {
  if (s.mode === "server") {
    return `server::${s.serverOrchestratorUrl.trim() || "default-orchestrator"}::${s.serverSearchUrl.trim() || "gateway"}`;
  }
  if (s.mode === "client") return `client::${s.clientSearchHttpMethod}::${s.clientSearchUrl.trim()}::${s.clientSearchAux.trim()}`;
  return "off";
}

function hostOrStart(text: string, empty: string): string {
  const t = text.trim();
  if (!t) return empty;
  try {
    return new URL(t).host;
  } catch {
    return t.slice(0, 48);
  }
}

export function searchEndpointLabel(s: SearchSettings): string {
  if (s.mode === "server") return hostOrStart(s.serverOrchestratorUrl, "Velmora search server");
  if (s.mode === "client") return hostOrStart(s.clientSearchUrl, "configured search API");
  return "search";
}

// ---------------------------------------------------------------------------------------------
// Client search URL guard

export type ClientUrlBlockReason = "empty" | "invalid_url" | "scheme_not_allowed" | "credentials_in_url" | "blocked_host" | "blocked_port";

export class ClientSearchUrlBlockedError extends Error {
  constructor(readonly reason: ClientUrlBlockReason) {
    super(`client_search_url_blocked:${reason}`);
    this.name = "ClientSearchUrlBlockedError";
  }
}

function isLoopbackHost(host: string): boolean {
  const h = host.toLowerCase().replace(/^\[|\]$/g, "");
  return h === "localhost" || h.endsWith(".localhost") || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h) || h === "::1";
}

export { isLoopbackHost };

/** Null when the URL may be used for client search, else why not. */
export function checkClientSearchUrl(url: string, method: "GET" | "POST"): ClientUrlBlockReason | null {
  const t = url.trim();
  if (!t) return "empty";
  if (t.startsWith("/") && !t.startsWith("//")) return null;
  const text = method === "GET" ? t.replace(/\{\{query\}\}/g, "test").replace(/\{\{apiKey\}\}/g, "key").replace(/\{\{extra\}\}/g, "x") : t;
  let u: URL;
  try {
    u = new URL(text);
  } catch {
    return "invalid_url";
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return "scheme_not_allowed";
  if (u.username || u.password) return "credentials_in_url";
  const host = u.hostname;
  if ((host === "" || isLocalOrPrivateHost(host)) && !isLoopbackHost(host)) return "blocked_host";
  if (u.port !== "") {
    const p = Number(u.port);
    if (!(p >= 1 && p <= 65535)) return "blocked_port";
  }
  return null;
}

/** The credential header a credential field stands for. */
export function credentialHeader(value: string): Record<string, string> {
  const v = value.trim();
  if (!v) return {};
  return /^bearer /i.test(v) ? { Authorization: v } : { "X-Api-Key": v };
}

/** Test aid: forgets the per-route cache. */
export function forgetSearchSettingsCache(): void {
  delete cache.local;
  delete cache.remote;
}
