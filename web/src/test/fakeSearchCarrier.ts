// A fake network carrier for the search code: records every request and answers from a handler.
import type { HttpGetRequest, HttpPostRequest, SearchHttp } from "../search/http";

export interface SeenRequest {
  method: "GET" | "POST";
  url: string;
  headers: Record<string, string>;
  body?: string;
  allowPrivate?: boolean;
}

export type Answer = { status?: number; contentType?: string; body?: string; bytes?: Uint8Array } | Error;

export function fakeSearchCarrier(handler: (req: SeenRequest) => Answer | Promise<Answer>): SearchHttp & { seen: SeenRequest[] } {
  const seen: SeenRequest[] = [];
  const run = async (req: SeenRequest, signal?: AbortSignal) => {
    seen.push(req);
    if (signal?.aborted) throw new DOMException("Aborted", "AbortError");
    const answer = Promise.resolve(handler(req));
    // Like the native carrier, a cancel ends the wait at once.
    const a = signal
      ? await new Promise<Answer>((resolve, reject) => {
          signal.addEventListener("abort", () => reject(new DOMException("Aborted", "AbortError")), { once: true });
          answer.then(resolve, reject);
        })
      : await answer;
    if (a instanceof Error) throw a;
    return { status: a.status ?? 200, contentType: a.contentType ?? "application/json", body: a.body ?? "", bytes: a.bytes };
  };
  return {
    seen,
    async get(r: HttpGetRequest) {
      const a = await run({ method: "GET", url: r.url, headers: r.headers ?? {}, ...(r.allowPrivate !== undefined ? { allowPrivate: r.allowPrivate } : {}) }, r.signal);
      return { status: a.status, contentType: a.contentType, bytes: a.bytes ?? new TextEncoder().encode(a.body) };
    },
    async post(r: HttpPostRequest) {
      return run({ method: "POST", url: r.url, headers: r.headers, body: r.body }, r.signal);
    },
  };
}
