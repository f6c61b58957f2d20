// How the interface reaches a local model server for probes, model lists and
// model details. Inside the desktop program these requests are carried by the
// native side (guarded GET with private hosts allowed, and the POST bridge):
// a request made by the web view itself would carry the page's origin, which a
// default Ollama install refuses, and plain-http LAN addresses would be mixed
// content for the page. Outside the desktop program the web view's fetch is used.

import { isDesktopRuntime } from "../../bridge/desktopBridge";
import { nativeInvoke } from "../runtimePorts";
import { anySignal } from "../../timing/signals";

export interface LocalHttpResponse {
  status: number;
  /** A response header by (case-insensitive) name; null when absent or not known. */
  header(name: string): string | null;
  text: string;
}

export interface LocalHttpClient {
  get(url: string, options: { timeoutMs?: number; signal?: AbortSignal }): Promise<LocalHttpResponse>;
  postJson(url: string, body: unknown, options: { signal?: AbortSignal }): Promise<LocalHttpResponse>;
}

/** A transport failure (no HTTP answer at all): refused connection, time-out, reset. */
export class LocalNetworkError extends TypeError {
  constructor(detail: string) {
    super(`network request failed (${detail})`);
    this.name = "LocalNetworkError";
  }
}

function abortError(): DOMException {
  return new DOMException("Aborted", "AbortError");
}

/** Resolves or rejects with `work`, or rejects with an abort error as soon as `signal` aborts. */
export function raceAbort<T>(work: Promise<T>, signal?: AbortSignal): Promise<T> {
  if (!signal) return work;
  if (signal.aborted) return Promise.reject(abortError());
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(abortError());
    signal.addEventListener("abort", onAbort, { once: true });
    work.then(
      (v) => {
        signal.removeEventListener("abort", onAbort);
        resolve(v);
      },
      (e: unknown) => {
        signal.removeEventListener("abort", onAbort);
        reject(e);
      },
    );
  });
}

function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return typeof err === "string" ? err : String(err);
}

function decodeBase64Utf8(b64: string): string {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new TextDecoder().decode(bytes);
}

const noHeaders = () => null;

/** The native carrier: `vrim_client_http_get` (private hosts allowed) and `vrim_client_http_post`. */
export function nativeLocalHttpClient(invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>): LocalHttpClient {
  return {
    async get(url, { timeoutMs, signal }) {
      const req: Record<string, unknown> = { url, allowPrivate: true };
      if (timeoutMs !== undefined) req.timeoutMs = Math.max(0, Math.round(timeoutMs));
      const call = invoke("vrim_client_http_get", { req }).then(
        (r) => {
          const res = r as { status: number; bodyBase64: string };
          return { status: res.status, header: noHeaders, text: decodeBase64Utf8(res.bodyBase64 ?? "") };
        },
        (err: unknown) => {
          throw new LocalNetworkError(errorText(err));
        },
      );
      return raceAbort(call, signal);
    },
    async postJson(url, body, { signal }) {
      const call = invoke("vrim_client_http_post", {
        req: { url, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) },
      }).then(
        (r) => {
          const res = r as { status: number; body: string };
          return { status: res.status, header: noHeaders, text: res.body ?? "" };
        },
        (err: unknown) => {
          throw new LocalNetworkError(errorText(err));
        },
      );
      return raceAbort(call, signal);
    },
  };
}

function combinedSignal(timeoutMs: number | undefined, signal: AbortSignal | undefined): AbortSignal | undefined {
  if (timeoutMs === undefined) return signal;
  const timeout = new AbortController();
  const timer = setTimeout(() => timeout.abort(), timeoutMs);
  const both = anySignal(signal, timeout.signal);
  if (both.aborted) clearTimeout(timer);
  else both.addEventListener("abort", () => clearTimeout(timer), { once: true });
  return both;
}

/** The web view's own fetch (outside the desktop program, and in tests against loopback servers). */
export function fetchLocalHttpClient(fetchImpl: typeof fetch = (...a) => fetch(...a)): LocalHttpClient {
  const wrap = async (res: Response): Promise<LocalHttpResponse> => ({
    status: res.status,
    header: (name) => res.headers.get(name),
    text: await res.text(),
  });
  return {
    async get(url, { timeoutMs, signal }) {
      const s = combinedSignal(timeoutMs, signal);
      const res = await fetchImpl(url, { method: "GET", credentials: "omit", ...(s ? { signal: s } : {}) });
      return wrap(res);
    },
    async postJson(url, body, { signal }) {
      const res = await fetchImpl(url, {
        method: "POST",
        credentials: "omit",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        ...(signal ? { signal } : {}),
      });
      return wrap(res);
    },
  };
}

let configured: LocalHttpClient | null = null;

/** Replaces the carrier (tests, or a frame that wants another one). Null restores the default. */
export function setLocalHttpClient(client: LocalHttpClient | null): void {
  configured = client;
}

export function localHttpClient(): LocalHttpClient {
  if (configured) return configured;
  const invoke = nativeInvoke();
  if (invoke && isDesktopRuntime()) return nativeLocalHttpClient((cmd, args) => invoke(cmd, args));
  return fetchLocalHttpClient();
}
