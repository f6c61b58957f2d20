// Credentials and personal data in the search code, input by input: which keys are replaced in
// the trace and in which forms, which settings fields never reach it, which header a credential
// becomes, which search addresses are refused, and the redaction and shortening of query text.
import { afterEach, describe, expect, test, vi } from "vitest";
import { clientSearchGetUrl, clientSearchHeaders, withoutApiKey } from "./backends";
import { checkClientSearchUrl, credentialHeader, defaultSearchSettings } from "./settings";
import { previewText, redactPii, shortenText } from "./text";
import { queriesForLog, redactKeys, secretsOf, setSendTraceSink, settingsSnapshot, traceMilestone, tracePhase, traceStage } from "./sendTrace";

afterEach(() => setSendTraceSink(null));

describe("keys in the trace", () => {
  test.each([
    ["a key of 8 characters, twice", "k=abcdefgh&again=abcdefgh", ["abcdefgh"], "k=[REDACTED_API_KEY]&again=[REDACTED_API_KEY]"],
    ["a key of 7 characters is left (too short to tell apart)", "k=abcdefg", ["abcdefg"], "k=abcdefg"],
    ["the URL-encoded form", "k=a%2Fb%3Dc%26d1234", ["a/b=c&d1234"], "k=[REDACTED_API_KEY]"],
    ["both forms in one text", "a/b=c&d1234 a%2Fb%3Dc%26d1234", ["a/b=c&d1234"], "[REDACTED_API_KEY] [REDACTED_API_KEY]"],
    ["several keys, an empty one among them", "one=11111111 two=22222222", ["", "11111111", "22222222"], "one=[REDACTED_API_KEY] two=[REDACTED_API_KEY]"],
    ["a key that is part of the replacement is replaced once", "x REDACTED y", ["REDACTED"], "x [REDACTED_API_KEY] y"],
    ["no keys", "k=abcdefgh", [], "k=abcdefgh"],
  ])("%s", (_name, text, keys, out) => {
    expect(redactKeys(text, keys)).toBe(out);
  });

  test("the credentials of a settings record, trimmed, without empty ones", () => {
    const s = { ...defaultSearchSettings("local"), clientSearchApiKey: " key-one-1 ", serverSearchAuthHeader: "", serverOrchestratorAuthHeader: "Bearer orch-token " };
    expect(secretsOf(s)).toEqual(["key-one-1", "Bearer orch-token"]);
    expect(secretsOf({ ...s, clientSearchApiKey: "  ", serverSearchAuthHeader: "srv-secret" })).toEqual(["srv-secret", "Bearer orch-token"]);
  });

  test("settings are logged without any credential field or header template", () => {
    const s = {
      ...defaultSearchSettings("local"),
      clientSearchApiKey: "key-one-1",
      serverSearchAuthHeader: "srv-secret",
      serverOrchestratorAuthHeader: "orch-secret",
      clientSearchHeadersJson: '{"X-Token":"hdr-secret"}',
    };
    const snap = settingsSnapshot(s);
    const text = JSON.stringify(snap);
    for (const secret of ["key-one-1", "srv-secret", "orch-secret", "hdr-secret"]) expect(text).not.toContain(secret);
    expect(snap.clientSearchApiKeySet).toBe(true);
    expect(settingsSnapshot({ ...s, clientSearchApiKey: "" }).clientSearchApiKeySet).toBe(false);
    expect(Object.keys(snap)).toContain("clientSearchUrl");
  });

  test("stage and phase records drop every header field and replace the keys in each text", () => {
    const lines: Array<[string, unknown]> = [];
    setSendTraceSink((line, data) => lines.push([line, data]));
    const data = { url: "https://s.test/?k=secret-key-1", headers: { a: 1 }, Header: "x", requestHeaders: "y", status: 200, body: "secret-key-1", headerBytes: 120 };
    traceStage("7_client_search_http", data, ["secret-key-1"]);
    tracePhase("queries", data, ["secret-key-1"]);
    const clean = { url: "https://s.test/?k=[REDACTED_API_KEY]", status: 200, body: "[REDACTED_API_KEY]", headerBytes: 120 };
    traceStage("7_client_search_http", { url: "https://s.test/?k=secret-key-1" });
    tracePhase("queries");
    expect(lines).toEqual([
      ["[Velmora send-debug] 7_client_search_http", clean],
      ["[Velmora send-debug] [search-pipeline] queries", clean],
      ["[Velmora send-debug] 7_client_search_http", { url: "https://s.test/?k=secret-key-1" }],
      ["[Velmora send-debug] [search-pipeline] queries", {}],
    ]);
  });

  test("the model request's messages are keyed out and cut at 48,000 characters", () => {
    const lines: unknown[] = [];
    setSendTraceSink((_line, data) => lines.push(data));
    const long = "x".repeat(48_001);
    const atLimit = "y".repeat(48_000);
    traceStage("10_main_model_request", { messages: [{ role: "user", content: "use secret-key-1" }, { role: "assistant", content: long }, { role: "tool", content: { a: 1 } }, { role: "user", content: atLimit }] }, ["secret-key-1"]);
    traceStage("9_other", { messages: [{ role: "user", content: "secret-key-1" }] }, ["secret-key-1"]);
    expect(lines).toEqual([
      {
        messages: [
          { role: "user", content: "use [REDACTED_API_KEY]" },
          { role: "assistant", content: `${"x".repeat(48_000)}…(truncated for log)` },
          { role: "tool", content: "" },
          { role: "user", content: atLimit },
        ],
      },
      { messages: [{ role: "user", content: "secret-key-1" }] },
    ]);
  });

  test("a milestone is stamped with the local date and time, each field two digits", () => {
    const lines: string[] = [];
    setSendTraceSink((line) => lines.push(line));
    traceMilestone("send started", new Date(2026, 0, 5, 7, 8, 9));
    traceMilestone("send done", new Date(2026, 11, 31, 23, 59, 58));
    expect(lines).toEqual(["[Velmora send-debug] [2026-01-05 07:08:09] send started", "[Velmora send-debug] [2026-12-31 23:59:58] send done"]);
  });

  test("lines go to the console's debug level, with their data when there is some, as first loaded and once restored", async () => {
    vi.resetModules();
    const fresh = await import("./sendTrace");
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    try {
      for (const round of ["first", "restored"]) {
        debug.mockClear();
        fresh.traceMilestone("m", new Date(2026, 0, 1, 0, 0, 0));
        fresh.traceStage("s", { status: 1 });
        expect(debug.mock.calls, round).toEqual([["[Velmora send-debug] [2026-01-01 00:00:00] m"], ["[Velmora send-debug] s", { status: 1 }]]);
        debug.mockImplementation(() => {
          throw new Error("no console");
        });
        expect(() => fresh.traceMilestone("m"), round).not.toThrow();
        expect(() => fresh.tracePhase("p", { a: 1 }), round).not.toThrow();
        debug.mockImplementation(() => {});
        fresh.setSendTraceSink(() => {});
        fresh.setSendTraceSink(null);
      }
      const snap = JSON.stringify(
        fresh.settingsSnapshot({
          ...defaultSearchSettings("local"),
          clientSearchApiKey: "key-one-1",
          serverSearchAuthHeader: "srv-secret",
          serverOrchestratorAuthHeader: "orch-secret",
          clientSearchHeadersJson: '{"X-Token":"hdr-secret"}',
        }),
      );
      for (const secret of ["key-one-1", "srv-secret", "orch-secret", "hdr-secret"]) expect(snap).not.toContain(secret);
    } finally {
      debug.mockRestore();
    }
  });

  test("the query list is joined and cut at 180 characters", () => {
    expect(queriesForLog(["a", "b"])).toBe("a · b");
    expect(queriesForLog(["q".repeat(180)])).toBe("q".repeat(180));
    expect(queriesForLog(["q".repeat(181)])).toBe(`${"q".repeat(179)}…`);
  });
});

describe("the client search key in requests and texts", () => {
  const settings = (over: Record<string, string> = {}) => ({ ...defaultSearchSettings("local"), clientSearchApiKey: "k/y=1", clientSearchAux: 'a"b', ...over });
  test("an error text never carries the key, plain or URL-encoded, whatever its length", () => {
    expect(withoutApiKey("bad key k/y=1 in https://s.test/?key=k%2Fy%3D1", settings())).toBe("bad key [REDACTED_API_KEY] in https://s.test/?key=[REDACTED_API_KEY]");
    expect(withoutApiKey("k/y=1", settings({ clientSearchApiKey: "" }))).toBe("k/y=1");
    expect(withoutApiKey("plain key abc", settings({ clientSearchApiKey: "abc" }))).toBe("plain key [REDACTED_API_KEY]");
  });
  test("the GET address takes each placeholder URL-encoded", () => {
    expect(clientSearchGetUrl(settings({ clientSearchUrl: " https://s.test/?q={{query}}&k={{apiKey}}&x={{extra}}&q2={{query}} " }), "a&b c")).toBe(
      "https://s.test/?q=a%26b%20c&k=k%2Fy%3D1&x=a%22b&q2=a%26b%20c",
    );
  });
  test("header templates take the key and the extra value as JSON string content; anything but an object gives none", () => {
    expect(clientSearchHeaders(settings({ clientSearchHeadersJson: '{"X-Key":"{{apiKey}}","X-Extra":"{{extra}}","n":1}' }))).toEqual({ "X-Key": "k/y=1", "X-Extra": 'a"b' });
    for (const json of ["", "[]", "null", '"x"', "{bad"]) expect(clientSearchHeaders(settings({ clientSearchHeadersJson: json })), json).toEqual({});
  });
});

describe("credential headers and search addresses", () => {
  test.each([
    ["plain-key", { "X-Api-Key": "plain-key" }],
    ["  Bearer tok  ", { Authorization: "Bearer tok" }],
    ["bearer tok", { Authorization: "bearer tok" }],
    ["Bearertok", { "X-Api-Key": "Bearertok" }],
    ["   ", {}],
  ])("%j becomes %j", (value, header) => {
    expect(credentialHeader(value)).toEqual(header);
  });

  test.each([
    ["", "GET", "empty"],
    ["/api/search?q={{query}}", "GET", null],
    ["//evil.test/x", "GET", "invalid_url"],
    ["https://api.search.test/s?q={{query}}&key={{apiKey}}", "GET", null],
    ["https://{{apiKey}}@api.search.test/s", "GET", "credentials_in_url"],
    ["ftp://api.search.test/", "GET", "scheme_not_allowed"],
    ["https://user:pw@api.search.test/", "GET", "credentials_in_url"],
    ["https://user@api.search.test/", "GET", "credentials_in_url"],
    ["http://192.168.1.20/search", "GET", "blocked_host"],
    ["http://printer.local/search", "GET", "blocked_host"],
    ["http://127.0.0.1:8080/search", "GET", null],
    ["http://localhost:8080/search", "GET", null],
    ["https://api.search.test:443/s", "GET", null],
    ["https://api.search.test:8443/s", "POST", null],
  ] as const)("%s (%s): %s", (url, method, reason) => {
    expect(checkClientSearchUrl(url, method)).toBe(reason);
  });
});

describe("query text", () => {
  test.each([
    ["1-555-123-4567", "[redacted-phone]"],
    ["+15551234567", "[redacted-phone]"],
    ["15551234567", "[redacted-phone]"],
    ["call +1 (555) 123-4567", "call [redacted-phone]"],
    ["order 2915551234567x", "order 2915551234567x"],
    ["555.123.4567 and 555 123 4567", "[redacted-phone] and [redacted-phone]"],
    ["(555)1234567", "[redacted-phone]"],
    ["card 4111-1111-1111-1111 expires", "card [redacted-number] expires"],
    ["card 4111 1111 1111 1111  twice spaced", "card [redacted-number]  twice spaced"],
    ["12 digits 4111 1111 1111 only", "12 digits 4111 1111 1111 only"],
    ["4111111111111111", "[redacted-number]"],
    ["MAIL@EXAMPLE.ORG", "[redacted-email]"],
  ])("%s", (input, out) => {
    expect(redactPii(input)).toBe(out);
  });
  test.each([
    ["  a \n\t b  ", 10, "a b"],
    ["abcdef", 6, "abcdef"],
    ["abcdefg", 6, "abcde…"],
    ["abc", 0, "…"],
  ])("shortenText(%j, %i) = %j", (text, max, out) => {
    expect(shortenText(text, max)).toBe(out);
  });
  test.each([
    ["  a \n b  ", 10, "a \n b"],
    ["abcdef", 6, "abcdef"],
    ["abcdefg", 6, "abcde…"],
  ])("previewText(%j, %i) = %j", (text, max, out) => {
    expect(previewText(text, max)).toBe(out);
  });
});
