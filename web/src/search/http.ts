// How searches and page fetches reach the network. Inside the desktop program every request goes
// through the native side (the guarded GET and the POST bridge); outside it the web view's fetch
// is used. Tests replace the carrier and the gateway facts with their own.
import { isDesktopRuntime } from "../bridge/runtime";
import { getStoredAccessToken, isHostedSessionActive, readCsrfTokenFromDocument } from "../bridge/authTokenStorage";
import { gatewayBaseUrl } from "../account/identity/gateway";
import { mergeClientVersionHeaders } from "../account/identity/headers";
import { ensureFreshAccessToken } from "../account/session/tokens";
import { nativeInvoke } from "../transport/runtimePorts";
import { raceAbort } from "../transport/local/localHttp";

export interface HttpGetRequest {
  url: string;
  headers?: Record<string, string>;
  timeoutMs?: number;
  maxBytes?: number;
  allowPrivate?: boolean;
  signal?: AbortSignal;
}

export interface HttpGetResult {
  status: number;
  contentType: string | null;
  bytes: Uint8Array;
}

export interface HttpPostRequest {
  url: string;
  headers: Record<string, string>;
  body: string;
  signal?: AbortSignal;
}

export interface HttpPostResult {
  status: number;
  contentType: string | null;
  body: string;
}

/** A failure of the carrier itself (no HTTP answer): its text is the native error text. */
export class SearchTransportError extends TypeError {
  constructor(readonly detail: string) {
    super(detail);
    this.name = "SearchTransportError";
  }
}

export interface SearchHttp {
  get(req: HttpGetRequest): Promise<HttpGetResult>;
  post(req: HttpPostRequest): Promise<HttpPostResult>;
}

/** What the search code needs to know of the gateway and the signed-in session. */
export interface GatewayFacts {
  /** The gateway's API base (no trailing slash), or "" when none is built in. */
  apiBase(): string;
  accessToken(): string | null;
  /** Refreshes the access token when it is about to expire (hosted API only). */
  refresh(): Promise<void>;
  csrfToken(): string | null;
  hostedActive(): boolean;
  identificationHeaders(headers: Record<string, string>): Record<string, string>;
}

export function abortError(): DOMException {
  return new DOMException("Aborted", "AbortError");
}

export function isAbortError(err: unknown): boolean {
  return (err instanceof DOMException || err instanceof Error) && err.name === "AbortError";
}

const errorText = (err: unknown): string => (err instanceof Error ? err.message : typeof err === "string" ? err : String(err));

function decodeBase64(b64: string): Uint8Array {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

export function nativeSearchHttp(invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>): SearchHttp {
  return {
    get(req) {
      const r: Record<string, unknown> = { url: req.url, allowPrivate: req.allowPrivate === true, headers: req.headers ?? {} };
      if (req.timeoutMs !== undefined) r.timeoutMs = Math.max(0, Math.round(req.timeoutMs));
      if (req.maxBytes !== undefined) r.maxBytes = Math.max(0, Math.round(req.maxBytes));
      const call = invoke("vrim_client_http_get", { req: r }).then(
        (res) => {
          const v = res as { status: number; contentType?: string | null; bodyBase64?: string };
          return { status: v.status, contentType: v.contentType ?? null, bytes: decodeBase64(v.bodyBase64 ?? "") };
        },
        (err: unknown) => {
          throw new SearchTransportError(errorText(err));
        },
      );
      return raceAbort(call, req.signal);
    },
    post(req) {
      const call = invoke("vrim_client_http_post", { req: { url: req.url, headers: req.headers, body: req.body } }).then(
        (res) => {
          const v = res as { status: number; contentType?: string | null; body?: string };
          return { status: v.status, contentType: v.contentType ?? null, body: v.body ?? "" };
        },
        (err: unknown) => {
          throw new SearchTransportError(errorText(err));
        },
      );
      return raceAbort(call, req.signal);
    },
  };
}

export function fetchSearchHttp(fetchImpl: typeof fetch = (...a) => fetch(...a)): SearchHttp {
  return {
    async get(req) {
      const res = await fetchImpl(req.url, { method: "GET", headers: req.headers ?? {}, credentials: "omit", ...(req.signal ? { signal: req.signal } : {}) });
      const bytes = new Uint8Array(await res.arrayBuffer());
      if (req.maxBytes !== undefined && bytes.length > req.maxBytes) throw new SearchTransportError("response_too_large");
      return { status: res.status, contentType: res.headers.get("content-type"), bytes };
    },
    async post(req) {
      const res = await fetchImpl(req.url, { method: "POST", headers: req.headers, body: req.body, credentials: "omit", ...(req.signal ? { signal: req.signal } : {}) });
      return { status: res.status, contentType: res.headers.get("content-type"), body: await res.text() };
    },
  };
}

const defaultGateway: GatewayFacts = {
  apiBase: () => gatewayBaseUrl().replace(/\/+$/, ""),
  accessToken: () => getStoredAccessToken() ?? null,
  refresh: async () => {
    await ensureFreshAccessToken().catch(() => false);
  },
  csrfToken: () => readCsrfTokenFromDocument(),
  hostedActive: () => isHostedSessionActive(),
  identificationHeaders: (h) => mergeClientVersionHeaders(h),
};

let http: SearchHttp | null = null;
let gateway: GatewayFacts = defaultGateway;

export function setSearchHttp(carrier: SearchHttp | null): void {
  http = carrier;
}

export function setGatewayFacts(facts: Partial<GatewayFacts> | null): void {
  gateway = facts ? { ...defaultGateway, ...facts } : defaultGateway;
}

export function searchHttp(): SearchHttp {
  if (http) return http;
  const invoke = nativeInvoke();
  if (invoke && isDesktopRuntime()) return nativeSearchHttp((cmd, args) => invoke(cmd, args));
  return fetchSearchHttp();
}

export function gatewayFacts(): GatewayFacts {
  return gateway;
}

/** The API base without a trailing "/v1". */
export function gatewayRoot(): string {
  return gateway.apiBase().replace(/\/v1$/, "");
}

function originOf(url: string): string | null {
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:" ? u.origin : null;
  } catch {
    return null;
  }
}

/**
 * Whether the session's access token may be sent to this URL: only to the gateway's own origin.
 * A search or orchestrator URL the user set elsewhere gets its own credential, never the token.
 */
export function mayCarryAccessToken(url: string): boolean {
  const target = originOf(url);
  const own = originOf(gatewayRoot());
  if (target === null || own === null || target !== own) return false;
  // Over https only; plain http is the loopback gateway of a test world.
  const u = new URL(target);
  return u.protocol === "https:" || ["127.0.0.1", "localhost", "[::1]"].includes(u.hostname);
}

export function decodeUtf8(bytes: Uint8Array): string {
  return new TextDecoder("utf-8", { fatal: false }).decode(bytes);
}
