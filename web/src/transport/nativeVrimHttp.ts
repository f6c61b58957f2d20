// The interface side of the native HTTP bridge: one POST with its whole reply, and a streamed
// POST whose body arrives as text pieces on a per-call channel and can be stopped with an abort
// signal. Also the opt-in debug log of the confidential stream.
import { Channel, bridgeErrorText, invoke, isDesktopRuntime } from "../bridge/desktopBridge";

export interface NativePostRequest {
  url: string;
  headers: Record<string, string>;
  body: string;
}

export interface NativePostResult {
  status: number;
  contentType: string | null;
  body: string;
}

export interface NativeStreamResult {
  status: number;
  contentType: string | null;
  textChunks: AsyncIterable<string>;
}

export type VrimHttpPostStreamEvent =
  | { type: "started"; data: { status: number; contentType?: string | null } }
  | { type: "chunk"; data: string }
  | { type: "done"; data?: undefined };

export interface StreamDebugRecord {
  /** One capital letter "A" to "E" that groups records when reading the log. */
  kind: "A" | "B" | "C" | "D" | "E";
  /** Module name, a colon and the step, e.g. "vrim-stream-consumer:finishTranscript". */
  location: string;
  message: string;
  data: Record<string, unknown>;
}

const DEBUG_KEY = "velmora.debugVrimStream";
const DEBUG_INGEST_KEY = "velmora.debugVrimStreamIngest";
const ABORTED = /aborted/i;

function abortError(): DOMException {
  return new DOMException("Aborted", "AbortError");
}

function asError(err: unknown): Error {
  return err instanceof Error ? err : new Error(bridgeErrorText(err));
}

function matchesAborted(err: unknown): boolean {
  return ABORTED.test(err instanceof Error ? err.message : bridgeErrorText(err));
}

/** A fresh id for one streamed request. */
export function newStreamRequestId(): string {
  try {
    const c = globalThis.crypto as Crypto | undefined;
    if (c && typeof c.randomUUID === "function") return c.randomUUID();
  } catch {
    // fall back below
  }
  return `vrim-stream-${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;
}

function readStorage(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes one debug record when the debug switch is on; never throws. */
export function logStreamDebug(record: StreamDebugRecord): void {
  if (readStorage(DEBUG_KEY) !== "1") return;
  const timestamp = Date.now();
  const full = { ...record, timestamp };
  try {
    console.debug("[Velmora vrim-debug]", full);
  } catch {
    // the console is optional
  }
  if (isDesktopRuntime()) {
    let data = "";
    try {
      data = JSON.stringify(record.data) ?? "";
    } catch {
      data = "";
    }
    const line = `[${new Date(timestamp).toISOString()}] INFO [vrim-debug] ${record.location} ${record.message} | ${data.slice(0, 2000)}`;
    invoke("desktop_append_diagnostics_line", { line }).catch(() => {});
  }
  const ingest = readStorage(DEBUG_INGEST_KEY)?.trim();
  if (ingest && typeof fetch === "function") {
    try {
      fetch(ingest, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Debug-Session-Id": "vrim-stream" },
        body: JSON.stringify(full),
      }).catch(() => {});
    } catch {
      // ignored
    }
  }
}

/** One POST through the native side; resolves with its status, content type and body text. */
export async function nativeVrimHttpPost(req: NativePostRequest): Promise<NativePostResult> {
  const r = (await invoke<{ status: number; contentType?: string | null; body: string }>("vrim_client_http_post", {
    req: { url: req.url, headers: req.headers, body: req.body },
  })) ?? { status: 0, body: "" };
  return { status: r.status, contentType: r.contentType ?? null, body: r.body };
}

/**
 * A streamed POST through the native side. Resolves once the response headers have arrived; the
 * body then comes as text pieces. Aborting the signal stops the native request (one cancel) and
 * ends the pieces with an "AbortError"; a reader that stops before the end also stops the native
 * request (one cancel).
 */
export async function nativeVrimHttpPostStream(req: NativePostRequest, signal?: AbortSignal): Promise<NativeStreamResult> {
  if (signal?.aborted) throw abortError();
  const requestId = newStreamRequestId();
  const queue: string[] = [];
  let failure: Error | null = null;
  let finished = false;
  let started: { status: number; contentType: string | null } | null = null;
  let waiters: Array<() => void> = [];
  let cancelSent = false;

  const wake = () => {
    const w = waiters;
    waiters = [];
    for (const f of w) f();
  };
  let resolveStart!: (v: { status: number; contentType: string | null }) => void;
  let rejectStart!: (e: Error) => void;
  const start = new Promise<{ status: number; contentType: string | null }>((res, rej) => {
    resolveStart = res;
    rejectStart = rej;
  });
  start.catch(() => {});

  const fail = (err: Error) => {
    if (failure) return;
    failure = err;
    finished = true;
    logStreamDebug({
      kind: ABORTED.test(err.message) ? "D" : "C",
      location: "native-vrim-http:stream",
      message: "native VRIM HTTP stream failed",
      data: {
        name: err.name,
        message: err.message.slice(0, 240),
        hadStarted: started !== null,
        queueLen: queue.length,
        signalAborted: signal?.aborted === true,
      },
    });
    if (!started) rejectStart(err);
    wake();
  };

  const sendCancel = () => {
    if (cancelSent) return;
    cancelSent = true;
    invoke("vrim_client_http_post_stream_cancel", { requestId }).catch(() => {});
  };

  const channel = new Channel<VrimHttpPostStreamEvent>((event) => {
    if (!event || typeof event !== "object") return;
    if (event.type === "started") {
      if (started) return;
      started = { status: event.data.status, contentType: event.data.contentType ?? null };
      resolveStart(started);
    } else if (event.type === "chunk") {
      if (typeof event.data === "string" && event.data !== "") {
        queue.push(event.data);
        wake();
      }
    } else if (event.type === "done") {
      finished = true;
      wake();
    }
  });

  const invocation = invoke("vrim_client_http_post_stream", {
    req: { url: req.url, headers: req.headers, body: req.body },
    requestId,
    onEvent: channel,
  }).then(
    () => {
      // The command has replied: every event was sent before it.
      if (!started) fail(new Error("native VRIM HTTP stream ended without a response"));
      finished = true;
      wake();
    },
    (err: unknown) => fail(matchesAborted(err) ? abortError() : asError(err)),
  );

  const onAbort = () => {
    fail(abortError());
    sendCancel();
  };
  signal?.addEventListener("abort", onAbort, { once: true });

  let head: { status: number; contentType: string | null };
  try {
    head = await start;
  } catch (err) {
    signal?.removeEventListener("abort", onAbort);
    if (signal?.aborted) sendCancel();
    throw err;
  }

  // A reader that stops before the stream has ended (a `break` out of its loop, a guard that
  // has seen enough) stops the native request too, so the server stops writing.
  const endedByReader = () => {
    signal?.removeEventListener("abort", onAbort);
    if (!finished && !failure) sendCancel();
  };

  async function* pieces(): AsyncGenerator<string> {
    try {
      for (;;) {
        while (queue.length > 0) yield queue.shift() as string;
        if (failure) throw failure;
        if (finished) break;
        await new Promise<void>((resolve) => waiters.push(resolve));
        if (failure) throw failure;
      }
      if (failure) throw failure;
      await invocation;
      if (failure) throw failure;
    } finally {
      endedByReader();
    }
  }

  const body = pieces();
  // Also a reader that ends the pieces before asking for the first one (the generator's own
  // clean-up does not run then).
  const textChunks: AsyncIterableIterator<string> = {
    next: () => body.next(),
    return: (value?: unknown) => {
      endedByReader();
      return body.return(value);
    },
    throw: (err: unknown) => {
      endedByReader();
      return body.throw(err);
    },
    [Symbol.asyncIterator]() {
      return this;
    },
  };

  return { status: head.status, contentType: head.contentType, textChunks };
}
