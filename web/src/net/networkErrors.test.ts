import { describe, expect, test, vi } from "vitest";
import { NetworkFailureError, ServerAnsweredError, bridgeRefusalKey, describeNetworkFailure, englishFailureTexts, networkFailure } from "./networkErrors";

describe("network failure text", () => {
  const abort = Object.assign(new Error("aborted"), { name: "AbortError" });
  test.each([
    [abort, "Chat request was cancelled."],
    [new Error("Request error: could not reach the server at x"), "Chat request could not reach the server at x"],
    [new TypeError("Failed to fetch"), "Chat request couldn't connect. Check your internet connection and try again. A VPN, firewall, or work network may be blocking access."],
    [new Error("SEC_ERROR_UNKNOWN_ISSUER"), "Chat request failed because of an SSL/TLS certificate problem: SEC_ERROR_UNKNOWN_ISSUER"],
    [new Error("certificate has expired"), "Chat request failed because of an SSL/TLS certificate problem: certificate has expired"],
    [new Error("blocked by CORS policy"), "Chat request was blocked by browser security (CORS). The server must allow this origin: blocked by CORS policy. If you use Brave Search from the app UI, use the “Brave (local dev proxy)” preset with BRAVE_SEARCH_API_KEY in .env.local, or call search from your own backend (Server mode)."],
    [new Error("empty assistant stream (cors)"), "Chat request failed: empty assistant stream (cors)"],
    ["  ", "Chat request failed: Unknown error"],
    [new Error("HTTP 500"), "Chat request failed: HTTP 500"],
    // What the rules read, one at a time: the kind of value, the separator before the reason,
    // the certificate words, and that only a TypeError names a connection failure.
    [null, "Chat request failed: null"],
    [42, "Chat request failed: 42"],
    [{ toString: () => "  boom " }, "Chat request failed: boom"],
    [new Error("Network:could not reach the server"), "Chat request could not reach the server"],
    [new Error("invalid server cert"), "Chat request failed because of an SSL/TLS certificate problem: invalid server cert"],
    [new Error("network down"), "Chat request failed: network down"],
  ] as [unknown, string][])("%s", (err, want) => {
    expect(describeNetworkFailure("Chat request", err)).toBe(want);
  });

  test("a value that cannot be written as text, and a function named like an abort", () => {
    const unprintable = { toString: () => { throw new Error("no text"); } };
    expect(describeNetworkFailure("Chat request", unprintable)).toBe("Chat request failed: Unknown error");
    const namedLikeAbort = Object.defineProperty(() => {}, "name", { value: "AbortError" });
    expect(describeNetworkFailure("Chat request", namedLikeAbort)).not.toContain("cancelled");
  });
});

// The text tables are built once, when the module loads. Other suites load it afresh inside their
// own tests, so the tables are also read here from a fresh load: a wrong entry must show in the
// rows that name it, whichever test loaded the module first.
async function freshModule() {
  vi.resetModules();
  return import("./networkErrors");
}

describe("the kind of a failure, one input at a time", () => {
  const withStatus = (status: unknown, message = "request failed") => Object.assign(new Error(message), { status });
  test.each([
    ["a status of 400", withStatus(400), "httpStatus"],
    ["a status of 399", withStatus(399), "failed"],
    ["a status of 599", withStatus(599), "httpStatus"],
    ["a status of 600", withStatus(600), "failed"],
    ["a status written as text", withStatus("500"), "failed"],
    ["a status on a plain object", { status: 503, message: "x" }, "httpStatus"],
    ["a status on a function", Object.assign(() => {}, { status: 503 }), "failed"],
    ["a status of 404 on a text that names none", withStatus(404, "not here"), "httpStatus"],
    ["a code after a colon and a blank", new Error("POST /api/chat: 500 boom"), "httpStatus"],
    ["after a colon and two blanks", new Error("POST /api/chat:  502"), "httpStatus"],
    ["a port after a colon", new Error("connect to host:443: refused"), "failed"],
    ["HTTP and a code", new Error("HTTP 502"), "httpStatus"],
    ["http, two blanks and a code", new Error("http  404 gone"), "httpStatus"],
    ["a code at the start", new Error("503 Service Unavailable"), "httpStatus"],
    ["four digits", new Error("HTTP 5000"), "failed"],
    ["a 3xx code", new Error("HTTP 302"), "failed"],
    ["a code inside a word", new Error("error x500 here"), "failed"],
    ["a code after HTTP without a blank", new Error("HTTP500"), "failed"],
  ] as [string, unknown, string][])("%s: %s", (_n, error, kind) => {
    expect(networkFailure("Chat request", error, englishFailureTexts).kind).toBe(kind);
  });

  test("the thrown failures name themselves", () => {
    expect(new ServerAnsweredError("x", 500).name).toBe("ServerAnsweredError");
    expect(new NetworkFailureError({ key: "net.label.webSearch" }, new Error("x"), englishFailureTexts).name).toBe("NetworkFailureError");
  });

  test.each([
    ["redirect_blocked", "chat.error.redirectBlocked"],
    ["url_not_allowed", "chat.error.urlNotAllowed"],
    ["timeout", "chat.error.bridgeTimeout"],
    ["response_too_large", "chat.error.responseTooLarge"],
    ["vrim_stream_invalid_utf8", "chat.error.invalidUtf8"],
    ["vrim_stream_request_id_required", "chat.error.requestNotStarted"],
    [" timeout ", "chat.error.bridgeTimeout"],
    ["Timeout", undefined],
    ["toString", undefined],
    ["timeout: 30 s", undefined],
  ])("the bridge's bare code %j has the text key %j", async (code, key) => {
    expect(bridgeRefusalKey(new Error(code))).toBe(key);
    expect((await freshModule()).bridgeRefusalKey(new Error(code))).toBe(key);
  });

  test.each([
    ["net.failure.cancelled", { label: "L" }, "L was cancelled."],
    ["net.failure.unreachable", { label: "L", detail: "D" }, "L D"],
    ["net.failure.offline", { label: "L" }, "L couldn't connect. Check your internet connection and try again. A VPN, firewall, or work network may be blocking access."],
    ["net.failure.certificate", { label: "L", detail: "D" }, "L failed because of an SSL/TLS certificate problem: D"],
    ["net.failure.blocked", { label: "L", detail: "D" }, "L was blocked by browser security (CORS). The server must allow this origin: D. If you use Brave Search from the app UI, use the “Brave (local dev proxy)” preset with BRAVE_SEARCH_API_KEY in .env.local, or call search from your own backend (Server mode)."],
    ["net.failure.httpStatus", { label: "L", detail: "D" }, "L failed: D"],
    ["net.failure.failed", { label: "L" }, "L failed: {{detail}}"],
    ["net.failure.unknown", { label: "L" }, "net.failure.unknown"],
  ] as const)("the English text of %s", async (key, values, text) => {
    expect(englishFailureTexts(key, values)).toBe(text);
    expect((await freshModule()).englishFailureTexts(key, values)).toBe(text);
  });
});
