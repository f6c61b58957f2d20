import { afterEach, describe, expect, test, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { logStreamDebug, nativeVrimHttpPost, nativeVrimHttpPostStream, newStreamRequestId } from "./nativeVrimHttp";

const REQ = { url: "https://gw.test/v1/vrim/chat", headers: { Authorization: "Bearer t" }, body: "{}" };

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete (window as { __VELMORA_INTERNALS__?: unknown }).__VELMORA_INTERNALS__;
  delete (window as { __VELMORA_DESKTOP__?: unknown }).__VELMORA_DESKTOP__;
});

// The native stream command as the fake shell sees it: the test sends events on the call's
// channel and settles the command when it likes.
function nativeStream(shell: FakeShell) {
  let channelId = -1;
  let index = 0;
  let args: Record<string, unknown> = {};
  let settle!: { resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const called = new Promise<void>((calledResolve) => {
    shell.on("vrim_client_http_post_stream", (a) => {
      args = a;
      channelId = (a.onEvent as { id: number }).id;
      calledResolve();
      return new Promise((resolve, reject) => (settle = { resolve, reject }));
    });
  });
  const cancels = () => shell.calls.filter((c) => c.cmd === "vrim_client_http_post_stream_cancel");
  shell.on("vrim_client_http_post_stream_cancel", () => null);
  return {
    called,
    args: () => args,
    cancels,
    send(message: unknown) {
      shell.fire(channelId, { index: index++, message });
    },
    finish() {
      shell.fire(channelId, { index: index++, end: true });
      settle.resolve(null);
    },
    fail(text: string) {
      settle.reject(text);
    },
  };
}

async function collect(chunks: AsyncIterable<string>): Promise<{ texts: string[]; error: unknown }> {
  const texts: string[] = [];
  try {
    for await (const t of chunks) texts.push(t);
    return { texts, error: null };
  } catch (e) {
    return { texts, error: e };
  }
}

describe("nativeVrimHttpPostStream", () => {
  test("started, chunks and done; sends the request with a fresh id and the channel", async () => {
    const shell = installFakeShell();
    const native = nativeStream(shell);
    const pending = nativeVrimHttpPostStream(REQ);
    await native.called;
    native.send({ type: "started", data: { status: 200, contentType: "text/event-stream" } });
    const result = await pending;
    expect(result.status).toBe(200);
    expect(result.contentType).toBe("text/event-stream");
    native.send({ type: "chunk", data: "data: a\n" });
    native.send({ type: "chunk", data: "" });
    native.send({ type: "chunk", data: "data: é\n" });
    native.send({ type: "done" });
    native.finish();
    expect(await collect(result.textChunks)).toEqual({ texts: ["data: a\n", "data: é\n"], error: null });

    const args = native.args();
    expect(args.req).toEqual(REQ);
    expect(typeof args.requestId).toBe("string");
    expect((args.requestId as string).length).toBeGreaterThan(8);
    expect(JSON.stringify(args.onEvent)).toMatch(/^"__CHANNEL__:\d+"$/);
    expect(native.cancels()).toHaveLength(0);
  });

  test("a missing content type is null and statuses outside 2xx are ordinary", async () => {
    const shell = installFakeShell();
    const native = nativeStream(shell);
    const pending = nativeVrimHttpPostStream(REQ);
    await native.called;
    native.send({ type: "started", data: { status: 404 } });
    native.send({ type: "chunk", data: "<html>" });
    native.send({ type: "done" });
    native.finish();
    const result = await pending;
    expect([result.status, result.contentType]).toEqual([404, null]);
    expect((await collect(result.textChunks)).texts).toEqual(["<html>"]);
  });

  test("an already aborted signal throws at once without calling the native side", async () => {
    const shell = installFakeShell();
    const controller = new AbortController();
    controller.abort();
    await expect(nativeVrimHttpPostStream(REQ, controller.signal)).rejects.toMatchObject({
      name: "AbortError",
      message: "Aborted",
    });
    expect(shell.calls).toHaveLength(0);
  });

  test("abort after some chunks: queued chunks, then AbortError; exactly one cancel with the id", async () => {
    const shell = installFakeShell();
    const native = nativeStream(shell);
    const controller = new AbortController();
    const pending = nativeVrimHttpPostStream(REQ, controller.signal);
    await native.called;
    native.send({ type: "started", data: { status: 200, contentType: null } });
    const result = await pending;
    native.send({ type: "chunk", data: "one" });
    native.send({ type: "chunk", data: "two" });
    controller.abort();
    native.fail("aborted"); // the native side answers the cancel
    const { texts, error } = await collect(result.textChunks);
    expect(texts).toEqual(["one", "two"]);
    expect(error).toMatchObject({ name: "AbortError" });
    await Promise.resolve();
    expect(native.cancels()).toEqual([
      { cmd: "vrim_client_http_post_stream_cancel", args: { requestId: native.args().requestId } },
    ]);
    controller.abort();
    expect(native.cancels()).toHaveLength(1);
  });

  test.each([
    { name: "after the first piece", readFirst: true },
    { name: "before reading any piece", readFirst: false },
  ])("a reader that stops $name cancels the native stream once, and a later abort adds none", async ({ readFirst }) => {
    const shell = installFakeShell();
    const native = nativeStream(shell);
    const controller = new AbortController();
    const pending = nativeVrimHttpPostStream(REQ, controller.signal);
    await native.called;
    native.send({ type: "started", data: { status: 200, contentType: null } });
    native.send({ type: "chunk", data: "aaaa" });
    const result = await pending;
    const reader = result.textChunks[Symbol.asyncIterator]();
    if (readFirst) expect(await reader.next()).toEqual({ done: false, value: "aaaa" });
    await reader.return?.();
    expect(native.cancels()).toEqual([
      { cmd: "vrim_client_http_post_stream_cancel", args: { requestId: native.args().requestId } },
    ]);
    native.fail("aborted");
    controller.abort();
    await reader.return?.();
    await Promise.resolve();
    expect(native.cancels()).toHaveLength(1);
  });

  test("a reader that leaves after the last piece has arrived sends no cancel", async () => {
    const shell = installFakeShell();
    const native = nativeStream(shell);
    const pending = nativeVrimHttpPostStream(REQ);
    await native.called;
    native.send({ type: "started", data: { status: 200, contentType: null } });
    native.send({ type: "chunk", data: "all" });
    native.send({ type: "done" });
    const result = await pending;
    for await (const piece of result.textChunks) if (piece === "all") break;
    native.finish();
    expect(native.cancels()).toHaveLength(0);
  });

  test("abort before the response headers rejects the start and cancels once", async () => {
    const shell = installFakeShell();
    const native = nativeStream(shell);
    const controller = new AbortController();
    const pending = nativeVrimHttpPostStream(REQ, controller.signal);
    await native.called;
    controller.abort();
    native.fail("aborted");
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    await Promise.resolve();
    expect(native.cancels()).toHaveLength(1);
  });

  test.each([
    { name: "native 'aborted' without a signal", text: "Aborted", errorName: "AbortError", message: "Aborted" },
    { name: "transport failure", text: "Could not connect to server", errorName: "Error", message: "Could not connect to server" },
    { name: "malformed body", text: "vrim_stream_invalid_utf8", errorName: "Error", message: "vrim_stream_invalid_utf8" },
  ])("failure before start: $name", async ({ text, errorName, message }) => {
    const shell = installFakeShell();
    const native = nativeStream(shell);
    const pending = nativeVrimHttpPostStream(REQ);
    await native.called;
    native.fail(text);
    await expect(pending).rejects.toMatchObject({ name: errorName, message });
    expect(native.cancels()).toHaveLength(0);
  });

  test("failure after start ends the pieces with that error", async () => {
    const shell = installFakeShell();
    const native = nativeStream(shell);
    const pending = nativeVrimHttpPostStream(REQ);
    await native.called;
    native.send({ type: "started", data: { status: 200, contentType: "text/plain" } });
    native.send({ type: "chunk", data: "ab" });
    const result = await pending;
    native.fail("vrim_stream_invalid_utf8");
    const { texts, error } = await collect(result.textChunks);
    expect(texts).toEqual(["ab"]);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe("vrim_stream_invalid_utf8");
  });

  test("events that arrive out of order are read in order", async () => {
    const shell = installFakeShell();
    const native = nativeStream(shell);
    const pending = nativeVrimHttpPostStream(REQ);
    await native.called;
    const id = (native.args().onEvent as { id: number }).id;
    shell.fire(id, { index: 1, message: { type: "chunk", data: "x" } });
    shell.fire(id, { index: 0, message: { type: "started", data: { status: 200, contentType: null } } });
    shell.fire(id, { index: 2, message: { type: "done" } });
    shell.fire(id, { index: 3, end: true });
    const result = await pending;
    native.finish();
    expect((await collect(result.textChunks)).texts).toEqual(["x"]);
  });
});

describe("nativeVrimHttpPost", () => {
  test("passes the request and completes an absent content type with null", async () => {
    const shell = installFakeShell();
    shell.on("vrim_client_http_post", () => ({ status: 500, body: "oops" }));
    await expect(nativeVrimHttpPost(REQ)).resolves.toEqual({ status: 500, contentType: null, body: "oops" });
    expect(shell.calls[0]).toEqual({ cmd: "vrim_client_http_post", args: { req: REQ } });
  });

  test("rejects with the command's text", async () => {
    const shell = installFakeShell();
    shell.on("vrim_client_http_post", () => {
      throw "operation timed out after 600000 milliseconds";
    });
    await expect(nativeVrimHttpPost(REQ)).rejects.toBe("operation timed out after 600000 milliseconds");
  });
});

describe("newStreamRequestId", () => {
  test("a UUID when the page has one, else the time-and-random form", () => {
    expect(newStreamRequestId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    vi.spyOn(globalThis.crypto, "randomUUID").mockImplementation(() => {
      throw new Error("not in this context");
    });
    const id = newStreamRequestId();
    expect(id).toMatch(/^vrim-stream-\d{13}-[0-9a-z]{1,8}$/);
    expect(newStreamRequestId()).not.toBe(id);
  });
});

describe("logStreamDebug", () => {
  const record = { kind: "C" as const, location: "vrim-stream-consumer:finishTranscript", message: "frames", data: { n: 1 } };

  test("writes nothing unless the switch reads exactly 1", () => {
    const shell = installFakeShell();
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    for (const v of [null, "true", " 1"]) {
      if (v === null) localStorage.removeItem("velmora.debugVrimStream");
      else localStorage.setItem("velmora.debugVrimStream", v);
      logStreamDebug(record);
    }
    expect(debug).not.toHaveBeenCalled();
    expect(shell.calls).toHaveLength(0);
  });

  test("console, a diagnostics line cut at 2,000 characters, and the ingest POST", async () => {
    const shell = installFakeShell();
    shell.on("desktop_append_diagnostics_line", () => null);
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const fetchMock = vi.fn(() => Promise.resolve(new Response("")));
    vi.stubGlobal("fetch", fetchMock);
    vi.spyOn(Date, "now").mockReturnValue(Date.UTC(2026, 0, 2, 3, 4, 5, 6));
    localStorage.setItem("velmora.debugVrimStream", "1");
    localStorage.setItem("velmora.debugVrimStreamIngest", "  http://127.0.0.1:7777/ingest ");
    logStreamDebug({ ...record, data: { big: "y".repeat(3000) } });

    expect(debug).toHaveBeenCalledWith("[Velmora vrim-debug]", expect.objectContaining({ timestamp: Date.UTC(2026, 0, 2, 3, 4, 5, 6) }));
    const line = shell.calls[0]?.args.line as string;
    expect(line.startsWith("[2026-01-02T03:04:05.006Z] INFO [vrim-debug] vrim-stream-consumer:finishTranscript frames | {\"big\":\"yyy")).toBe(true);
    expect(line.length).toBe(line.indexOf(" | ") + 3 + 2000);
    expect(fetchMock).toHaveBeenCalledWith("http://127.0.0.1:7777/ingest", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Debug-Session-Id": "vrim-stream" },
      body: expect.stringContaining('"location":"vrim-stream-consumer:finishTranscript"'),
    });
  });
});
