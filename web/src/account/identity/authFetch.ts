// The request every account API call uses and the reader of its replies.
import { describeNetworkFailure } from "../../net/networkErrors";
import { hydrateAccessTokenFromSecureStore, getStoredAccessToken, readCsrfTokenFromDocument } from "../../bridge/authTokenStorage";
import { clientOriginHeaders, clientVersionRequestHeaders } from "./headers";
import { gatewayBaseUrl } from "./gateway";

export class AuthRequestError extends Error {
  readonly status: number;
  readonly userId?: string;
  readonly serverMessage?: string;

  constructor(message: string, status: number, userId?: string, serverMessage?: string) {
    super(message);
    this.name = "AuthRequestError";
    this.status = status;
    if (userId !== undefined) this.userId = userId;
    if (serverMessage !== undefined) this.serverMessage = serverMessage;
  }
}

const SAFE_METHODS = new Set(["GET", "HEAD", "OPTIONS"]);

export async function authFetch(url: string, init: RequestInit = {}): Promise<Response> {
  await hydrateAccessTokenFromSecureStore();
  const headers = new Headers(init.headers ?? undefined);
  for (const [k, v] of Object.entries(clientVersionRequestHeaders())) headers.set(k, v);
  for (const [k, v] of Object.entries(clientOriginHeaders())) headers.set(k, v);
  const token = getStoredAccessToken();
  if (token && !headers.has("Authorization")) headers.set("Authorization", `Bearer ${token}`);
  const method = (init.method ?? "GET").toUpperCase();
  if (!SAFE_METHODS.has(method)) {
    const csrf = readCsrfTokenFromDocument();
    if (csrf) headers.set("X-CSRF-Token", csrf);
  }
  try {
    return await fetch(url, { ...init, headers, credentials: "include" });
  } catch (e) {
    throw new AuthNetworkError(`${describeNetworkFailure("Sign-in", e)} ${gatewayReachabilityHint()}`, `${method} ${url}: ${errorText(e)}`);
  }
}

/** An account request that reached no server: `raw` is what the request itself said (no advice). */
export class AuthNetworkError extends Error {
  constructor(
    message: string,
    readonly raw: string,
  ) {
    super(message);
    this.name = "AuthNetworkError";
  }
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message || e.name;
  return typeof e === "string" ? e : String(e);
}

const nonBlank = (v: unknown): string | undefined => (typeof v === "string" && v.trim() !== "" ? v.trim() : undefined);

/** The error code of an error reply, in order: `error` text, `error.code`, `error.message`, `message`. */
export function authErrorCodeFromBody(body: unknown, fallback: string): string {
  if (body && typeof body === "object" && !Array.isArray(body)) {
    const b = body as Record<string, unknown>;
    const err = b.error;
    const fromText = nonBlank(err);
    if (fromText) return fromText;
    if (err && typeof err === "object") {
      const e = err as Record<string, unknown>;
      const code = nonBlank(e.code) ?? nonBlank(e.message);
      if (code) return code;
    }
    const msg = nonBlank(b.message);
    if (msg) return msg;
  }
  return fallback;
}

function serverMessageFromBody(body: unknown): string | undefined {
  if (!body || typeof body !== "object" || Array.isArray(body)) return undefined;
  const b = body as Record<string, unknown>;
  const msg = nonBlank(b.message);
  if (msg) return msg;
  if (b.error && typeof b.error === "object") return nonBlank((b.error as Record<string, unknown>).message);
  return undefined;
}

export async function readAuthJson<T = unknown>(response: Response): Promise<T> {
  const text = await response.text();
  let body: unknown = undefined;
  if (text.trim() !== "") {
    try {
      body = JSON.parse(text);
    } catch {
      throw new Error(text.slice(0, 200));
    }
  }
  const status = response.status;
  if (status < 200 || status > 299) {
    let code = authErrorCodeFromBody(body, `HTTP ${status}`);
    const serverMessage = serverMessageFromBody(body);
    if (code === "register_failed" && serverMessage) code = serverMessage;
    const userId =
      body && typeof body === "object" && typeof (body as Record<string, unknown>).userId === "string"
        ? ((body as Record<string, unknown>).userId as string)
        : undefined;
    throw new AuthRequestError(code, status, userId, serverMessage);
  }
  if (body === undefined) throw new Error(`HTTP ${status}: empty response`);
  return body as T;
}

export function gatewayReachabilityHint(): string {
  const base = gatewayBaseUrl();
  if (base !== "") return `If this keeps happening, open ${base} in a browser to check whether Velmora is reachable.`;
  return "No gateway is configured for this build; the local sign-in service is not running.";
}
