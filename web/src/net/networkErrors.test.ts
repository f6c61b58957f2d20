import { describe, expect, test } from "vitest";
import { describeNetworkFailure } from "./networkErrors";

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
