import { beforeAll, describe, expect, test } from "vitest";
import en from "../i18n/locales/en.json";
import { loadLocale, translate, type Locale } from "../i18n/translate";
import { describeNetworkFailure, failureWords, networkFailure, NetworkFailureError, type NetworkFailureKind } from "./networkErrors";

beforeAll(() => loadLocale("zh-CN"));

const textsOf = (locale: Locale) => (key: string, values?: Record<string, string | number>) => translate(locale, key, values);
const abort = Object.assign(new Error("aborted"), { name: "AbortError" });
const serverError = Object.assign(new Error("POST http://127.0.0.1:11434/api/chat: 500 model crashed"), { status: 500 });

// Each kind of failure a request meets, and what each language says of it: English quotes the
// error where its text names it; Chinese says it in words and keeps the raw text for "Details".
const CASES: Array<[NetworkFailureKind, unknown, string, string]> = [
  ["cancelled", abort, "Chat request was cancelled.", "聊天请求已取消。"],
  ["unreachable", new Error("Request error: could not reach the server at 127.0.0.1:9"), "Chat request could not reach the server at 127.0.0.1:9", "聊天请求无法连接到服务器。请检查网络连接后重试。"],
  ["offline", new TypeError("Failed to fetch"), "Chat request couldn't connect. Check your internet connection and try again. A VPN, firewall, or work network may be blocking access.", "聊天请求无法连接。请检查网络连接后重试。VPN、防火墙或工作网络可能阻止了访问。"],
  ["certificate", new Error("SEC_ERROR_UNKNOWN_ISSUER"), "Chat request failed because of an SSL/TLS certificate problem: SEC_ERROR_UNKNOWN_ISSUER", "聊天请求失败：服务器的 SSL/TLS 证书有问题，连接不安全。"],
  ["blocked", new Error("blocked by CORS policy"), "Chat request was blocked by browser security (CORS). The server must allow this origin: blocked by CORS policy. If you use Brave Search from the app UI, use the “Brave (local dev proxy)” preset with BRAVE_SEARCH_API_KEY in .env.local, or call search from your own backend (Server mode).", "聊天请求被浏览器安全机制（CORS）拦截：服务器必须允许此来源。若在应用界面中使用 Brave Search，请选用“Brave（本地开发代理）”预设并在 .env.local 中设置 BRAVE_SEARCH_API_KEY，或通过您自己的后端调用搜索（服务器模式）。"],
  ["httpStatus", serverError, "Chat request failed: POST http://127.0.0.1:11434/api/chat: 500 model crashed", "聊天请求失败：服务器返回了错误。请稍后重试。"],
  ["httpStatus", new Error("HTTP 502"), "Chat request failed: HTTP 502", "聊天请求失败：服务器返回了错误。请稍后重试。"],
  // A port is no status: "host:443:" names where the request went.
  ["failed", new Error("tls: tcp quorvel.velmora.app:443: failed to lookup address information"), "Chat request failed: tls: tcp quorvel.velmora.app:443: failed to lookup address information", "聊天请求失败。请重试。"],
  ["failed", "  ", "Chat request failed: Unknown error", "聊天请求失败。请重试。"],
];

describe("a failed request in the interface language", () => {
  test.each(CASES)("%s: %s", (kind, error, english, chinese) => {
    const inEnglish = networkFailure(translate("en", "net.label.chatRequest"), error, textsOf("en"));
    const inChinese = networkFailure(translate("zh-CN", "net.label.chatRequest"), error, textsOf("zh-CN"));
    expect([inEnglish.kind, inEnglish.text]).toEqual([kind, english]);
    expect([inChinese.kind, inChinese.text]).toEqual([kind, chinese]);
    // The English text is the one-line text logs and callers read.
    expect(describeNetworkFailure("Chat request", error)).toBe(english);
    // Where the words leave the raw text out, it is kept for "Details" (a cancel has none).
    const raw = typeof error === "string" ? "Unknown error" : (error as Error).message;
    expect(inEnglish.detail).toBe(kind === "offline" ? raw : undefined);
    expect(inChinese.text).not.toContain(raw);
    expect(inChinese.detail).toBe(kind === "cancelled" ? undefined : raw);
  });

  test("the English table holds the texts the logs are written in", () => {
    const table = en as Record<string, string>;
    const kinds = Object.keys(table).filter((k) => k.startsWith("net.failure."));
    expect(kinds.length).toBe(7);
    for (const k of kinds) {
      const kind = k.slice("net.failure.".length);
      const error = CASES.find(([c]) => c === kind)?.[1];
      expect(describeNetworkFailure("Chat request", error)).toBe(networkFailure("Chat request", error, textsOf("en")).text);
    }
  });

  test("a thrown failure keeps its English message and is told in the language of the screen that shows it, the key scrubbed", () => {
    const err = new NetworkFailureError({ key: "net.label.webSearch", values: { method: "GET" } }, new Error("GET https://s.example/?key=SECRET: 503 down"), textsOf("en"), (t) => t.split("SECRET").join("[REDACTED]"));
    expect(err.message).toBe("Web search (GET) failed: GET https://s.example/?key=[REDACTED]: 503 down");
    expect(failureWords(err, textsOf("zh-CN"))).toEqual({ kind: "httpStatus", text: "网页搜索（GET）失败：服务器返回了错误。请稍后重试。", detail: "GET https://s.example/?key=[REDACTED]: 503 down" });
    expect(failureWords(err, textsOf("en")).text).toBe(err.message);
    // Anything else is told by its own text.
    expect(failureWords(new Error("search_session_unauthorized"), textsOf("zh-CN"))).toEqual({ text: "search_session_unauthorized" });
  });
});
