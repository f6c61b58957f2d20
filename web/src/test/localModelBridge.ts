// Test stand-ins for the native HTTP bridge as the local transports use it:
// the streaming POST and the POST over real HTTP (loopback fake servers), and
// command handlers for a fake shell that carry GET and POST natively, that is,
// without the page's origin.

import type { NativePost, NativePostStream } from "../transport/runtimePorts";
import type { FakeShell } from "./fakeShell";

function abortError(): DOMException {
  return new DOMException("Aborted", "AbortError");
}

/** The streaming POST over fetch: status, content type and the body as text pieces. */
export const fetchPostStream: NativePostStream = async (req, signal) => {
  if (signal?.aborted) throw abortError();
  const controller = new AbortController();
  const onAbort = () => controller.abort();
  signal?.addEventListener("abort", onAbort, { once: true });
  let res: Response;
  try {
    res = await fetch(req.url, { method: "POST", headers: req.headers, body: req.body, signal: controller.signal });
  } catch (err) {
    if (signal?.aborted) throw abortError();
    throw err;
  }
  const reader = res.body!.getReader();
  const decoder = new TextDecoder();
  async function* chunks(): AsyncGenerator<string> {
    try {
      for (;;) {
        let step: ReadableStreamReadResult<Uint8Array>;
        try {
          step = await reader.read();
        } catch (err) {
          if (signal?.aborted || controller.signal.aborted) throw abortError();
          throw err;
        }
        if (step.done) break;
        const text = decoder.decode(step.value, { stream: true });
        if (text) yield text;
      }
      const tail = decoder.decode();
      if (tail) yield tail;
    } finally {
      signal?.removeEventListener("abort", onAbort);
      controller.abort();
    }
  }
  return { status: res.status, contentType: res.headers.get("content-type"), textChunks: chunks() };
};

export const fetchPost: NativePost = async (req) => {
  const res = await fetch(req.url, { method: "POST", headers: req.headers, body: req.body });
  return { status: res.status, contentType: res.headers.get("content-type"), body: await res.text() };
};

/**
 * Registers `vrim_client_http_get` and `vrim_client_http_post` on a fake shell,
 * answered over real HTTP with no Origin header, as the native side sends them.
 */
export function installNativeHttpHandlers(shell: FakeShell): void {
  shell.on("vrim_client_http_get", async (args) => {
    const req = args.req as { url: string; timeoutMs?: number; allowPrivate?: boolean; headers?: Record<string, string> };
    const timeout = Math.min(30_000, Math.max(2_000, req.timeoutMs ?? 15_000));
    let res: Response;
    try {
      res = await fetch(req.url, { headers: req.headers ?? {}, signal: AbortSignal.timeout(timeout) });
    } catch (err) {
      throw err instanceof Error && err.name === "TimeoutError" ? "timeout" : `error sending request for url (${req.url})`;
    }
    const bytes = new Uint8Array(await res.arrayBuffer());
    let bin = "";
    for (const b of bytes) bin += String.fromCharCode(b);
    return { status: res.status, contentType: res.headers.get("content-type"), bodyBase64: btoa(bin) };
  });
  shell.on("vrim_client_http_post", async (args) => {
    const req = args.req as { url: string; headers: Record<string, string>; body: string };
    try {
      return await fetchPost(req);
    } catch {
      throw `error sending request for url (${req.url})`;
    }
  });
}

/**
 * Registers `vrim_client_http_post_stream` and its cancel on a fake shell, answered over real
 * HTTP: a `started` event, `chunk` events of whole characters and a `done` event on the call's
 * channel; a cancel ends the call with "aborted".
 */
export function installNativeStreamHandlers(shell: FakeShell): void {
  const running = new Map<string, AbortController>();
  shell.on("vrim_client_http_post_stream", async (args) => {
    const req = args.req as { url: string; headers: Record<string, string>; body: string };
    const requestId = String(args.requestId);
    const channelId = (args.onEvent as { id: number }).id;
    let index = 0;
    const send = (message: unknown) => shell.fire(channelId, { index: index++, message });
    const controller = new AbortController();
    running.set(requestId, controller);
    try {
      const res = await fetch(req.url, { method: "POST", headers: req.headers, body: req.body, signal: controller.signal });
      send({ type: "started", data: { status: res.status, contentType: res.headers.get("content-type") } });
      const reader = res.body!.getReader();
      const decoder = new TextDecoder();
      for (;;) {
        const step = await reader.read();
        if (step.done) break;
        const text = decoder.decode(step.value, { stream: true });
        if (text) send({ type: "chunk", data: text });
      }
      send({ type: "done" });
      shell.fire(channelId, { index: index++, end: true });
      return null;
    } catch (err) {
      throw controller.signal.aborted ? "aborted" : `error sending request for url (${req.url}): ${String(err)}`;
    } finally {
      running.delete(requestId);
    }
  });
  shell.on("vrim_client_http_post_stream_cancel", (args) => {
    running.get(String(args.requestId))?.abort();
    return null;
  });
}
