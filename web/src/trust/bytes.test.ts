// The trust code's byte helpers and quote decoding, input by input: hex, base64 in both
// alphabets with and without padding, strict UTF-8, comparisons of every byte, the quote's JSON
// wrapper, and the fetch of one trust document through each of its two roads.
import { afterEach, describe, expect, test, vi } from "vitest";
import { bytesEqual, concatBytes, decodeBase64Flexible, encodeBase64, encodeBase64Url, fromUtf8, hexOrNull, isRecord, normHex, str, toHex, utf8 } from "./bytes";
import { attestedEpochOfBundle, decodeEpochEvidenceQuote, decodeJsonText, epochUsageSigningKey } from "./epochQuote";
import { configureTrustPorts, resetTrustPorts } from "./ports";
import { fetchTrustDocument, isSameOrigin, trustLink } from "./signedDocs";

const b = (...xs: number[]) => new Uint8Array(xs);

describe("hex", () => {
  test.each([
    ["", []],
    ["00ff", [0, 255]],
    ["0aFf", [10, 255]],
    ["0", null],
    ["abc", null],
    ["0g", null],
    [" 00", null],
    ["00 ", null],
    ["zz00", null],
    ["00zz", null],
  ])("%j reads as %j", (text, bytes) => {
    const got = hexOrNull(text);
    expect(got === null ? null : [...got]).toEqual(bytes);
  });
  test("every byte value is written as two lower-case digits", () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(toHex(b(0, 1, 15, 16, 255))).toBe("00010f10ff");
    expect([...hexOrNull(toHex(all))!]).toEqual([...all]);
  });
});

describe("base64", () => {
  test.each([
    ["", []],
    ["AA==", [0]],
    ["AA", [0]],
    ["AAE=", [0, 1]],
    ["AAEC", [0, 1, 2]],
    ["+/8=", [251, 255]],
    ["-_8", [251, 255]],
    [" AA E C\n", [0, 1, 2]],
    ["AAEC====", [0, 1, 2]],
    ["A", null],
    ["AAAAA", null],
    ["AA=A", null],
    ["AA*A", null],
    ["AA\u00e9A", null],
    ["AA\u0100A", null],
    ["AA\u0080A", null],
    ["AA\u007fA", null],
    ["=AA", null],
  ])("%j reads as %j", (text, bytes) => {
    const got = decodeBase64Flexible(text);
    expect(got === null ? null : [...got]).toEqual(bytes);
  });
  test.each([
    [[], "", ""],
    [[0], "AA==", "AA"],
    [[0, 1], "AAE=", "AAE"],
    [[0, 1, 2], "AAEC", "AAEC"],
    [[251, 255], "+/8=", "-_8"],
    [[251, 239, 190], "++++", "----"],
    [[255, 255, 255, 255], "/////w==", "_____w"],
  ])("%j is written %j, in the URL alphabet %j", (bytes, std, url) => {
    expect(encodeBase64(Uint8Array.from(bytes))).toBe(std);
    expect(encodeBase64Url(Uint8Array.from(bytes))).toBe(url);
    expect([...decodeBase64Flexible(std)!]).toEqual(bytes);
    expect([...decodeBase64Flexible(url)!]).toEqual(bytes);
  });
  test("every length and byte value goes there and back", () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => (i * 7) & 255);
    for (let n = 0; n <= 9; n++) expect([...decodeBase64Flexible(encodeBase64Url(all.subarray(0, n)))!]).toEqual([...all.subarray(0, n)]);
    expect([...decodeBase64Flexible(encodeBase64(all))!]).toEqual([...all]);
  });
});

describe("UTF-8, comparisons and small helpers", () => {
  test("UTF-8 both ways; invalid bytes are refused", () => {
    expect([...utf8("é中")]).toEqual([0xc3, 0xa9, 0xe4, 0xb8, 0xad]);
    expect(fromUtf8(b(0xc3, 0xa9))).toBe("é");
    expect(() => fromUtf8(b(0xc3))).toThrow();
    expect(() => fromUtf8(b(0xff))).toThrow();
  });
  test.each([
    [b(), b(), true],
    [b(1, 2, 3), b(1, 2, 3), true],
    [b(1, 2, 3), b(1, 2, 4), false],
    [b(0, 2, 3), b(1, 2, 3), false],
    [b(1, 2), b(1, 2, 0), false],
    [b(1, 2, 0), b(1, 2), false],
  ])("%j and %j are equal: %s", (x, y, eq) => {
    expect(bytesEqual(x, y)).toBe(eq);
  });
  test("pieces are joined in order", () => {
    expect([...concatBytes(b(1), b(), b(2, 3))]).toEqual([1, 2, 3]);
    expect(concatBytes()).toEqual(b());
  });
  test.each([
    [" AbC ", "abc", "AbC"],
    ["", "", ""],
    [5, "", ""],
    [null, "", ""],
  ])("%j: digest text %j, text %j", (v, hexText, text) => {
    expect(normHex(v)).toBe(hexText);
    expect(str(v)).toBe(text);
  });
  test.each([
    [{}, true],
    [{ a: 1 }, true],
    [[], false],
    [null, false],
    ["x", false],
    [undefined, false],
  ])("%j is a record: %s", (v, yes) => {
    expect(isRecord(v)).toBe(yes);
  });
});

describe("the quote's JSON wrapper", () => {
  const wrap = (v: unknown) => encodeBase64Url(utf8(JSON.stringify(v)));
  test.each([
    ["base64 JSON", wrap({ a: 1 }), { a: 1 }],
    ["with blanks around it", ` ${wrap([1])} `, [1]],
    ["not base64", "*", undefined],
    ["not JSON", encodeBase64Url(utf8("{")), undefined],
    ["not UTF-8", encodeBase64Url(b(0x22, 0xff, 0x22)), undefined],
    ["not text", 7, undefined],
  ])("%s", (_n, text, want) => {
    expect(decodeJsonText(text)).toEqual(want);
  });
  test.each([
    ["version 2 of SEV-SNP", { v: 2, kind: "sev-snp" }, true],
    ["version 1", { v: 1, kind: "sev-snp" }, false],
    ["another kind", { v: 2, kind: "tdx" }, false],
    ["a list", [{ v: 2, kind: "sev-snp" }], false],
  ])("an epoch-evidence quote of %s: %s", (_n, q, yes) => {
    expect(decodeEpochEvidenceQuote(wrap(q)) !== null).toBe(yes);
  });
  test.each([
    ["an attested usage key, trimmed", { epoch: { usage_signing_public: " k1 " } }, "k1"],
    ["a blank usage key", { epoch: { usage_signing_public: "  " } }, null],
    ["no epoch", {}, null],
    ["an epoch that is not a record", { epoch: "e" }, null],
  ])("%s", (_n, claims, key) => {
    const bundle = { attestation: { cpu_tee: { quote: wrap({ v: 2, kind: "sev-snp", claims }) } } };
    expect(epochUsageSigningKey(bundle)).toBe(key);
    expect(attestedEpochOfBundle(bundle) === null).toBe(!(typeof (claims as { epoch?: unknown }).epoch === "object"));
  });
  test("a bundle without attestation or quote has no attested epoch", () => {
    expect(attestedEpochOfBundle({})).toBeNull();
    expect(attestedEpochOfBundle({ attestation: {} })).toBeNull();
    expect(attestedEpochOfBundle({ attestation: { cpu_tee: { quote: wrap({ v: 2, kind: "sev-snp" }) } } })).toBeNull();
  });
});

describe("one trust document", () => {
  afterEach(() => {
    resetTrustPorts();
    vi.useRealTimers();
  });
  const limits = { maxBytes: 1000, timeoutMs: 5_000 };

  test.each([
    [200, true],
    [299, true],
    [199, false],
    [300, false],
    [404, false],
  ])("inside the desktop program another origin goes through the guarded GET; status %i is ok: %s", async (status, ok) => {
    const calls: unknown[] = [];
    configureTrustPorts({
      isDesktop: () => true,
      origin: () => "velmora://localhost",
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        return { status, bodyBase64: encodeBase64(utf8("doc")) };
      },
    });
    const got = await fetchTrustDocument("https://www.test/doc.json", "application/json", limits);
    expect([got.ok, got.status, fromUtf8(got.bytes)]).toEqual([ok, status, "doc"]);
    expect(calls).toEqual([["vrim_client_http_get", { req: { url: "https://www.test/doc.json", maxBytes: 1000, timeoutMs: 5_000 } }]]);
  });

  test("a guarded GET without a body, or with a body that is not base64, gives no bytes", async () => {
    for (const bodyBase64 of [undefined, null, "*"]) {
      configureTrustPorts({ isDesktop: () => true, origin: () => "velmora://localhost", invoke: async () => ({ status: 200, bodyBase64 }) });
      expect((await fetchTrustDocument("https://www.test/d", "text/plain", limits)).bytes).toEqual(new Uint8Array());
    }
  });

  test.each([
    ["status 200", 200, "doc", true],
    ["status 299", 299, "doc", true],
    ["status 404", 404, "doc", false],
    ["status 0 with a body (an embedded file)", 0, "doc", true],
    ["status 0 without a body", 0, "", false],
  ])("the page's own origin, or outside the desktop, goes through the web view: %s", async (_n, status, body, ok) => {
    const seen: { url: string; init: RequestInit }[] = [];
    configureTrustPorts({
      isDesktop: () => true,
      origin: () => "velmora://localhost",
      invoke: async () => Promise.reject(new Error("not this road")),
      fetch: (async (url: string, init: RequestInit) => {
        seen.push({ url, init });
        return { status, arrayBuffer: async () => utf8(body).buffer } as unknown as Response;
      }) as typeof fetch,
    });
    const got = await fetchTrustDocument("velmora://localhost/doc.json", "application/json", limits);
    expect([got.ok, got.status, fromUtf8(got.bytes)]).toEqual([ok, status, body]);
    expect(seen[0]!.init).toMatchObject({ headers: { Accept: "application/json" }, cache: "no-store" });
    expect(seen[0]!.init.signal).toBeInstanceOf(AbortSignal);
    configureTrustPorts({ isDesktop: () => false });
    await fetchTrustDocument("https://www.test/doc.json", "text/plain", limits);
    expect(seen[1]!.url).toBe("https://www.test/doc.json");
    expect(seen[1]!.init).toMatchObject({ headers: { Accept: "text/plain" } });
  });

  test("the web view's fetch is aborted after the time limit, and a finished one leaves no timer", async () => {
    vi.useFakeTimers();
    let signal: AbortSignal | undefined;
    configureTrustPorts({
      isDesktop: () => false,
      fetch: ((_url: string, init: RequestInit) => {
        signal = init.signal ?? undefined;
        return new Promise((_r, reject) => signal!.addEventListener("abort", () => reject(new DOMException("Aborted", "AbortError"))));
      }) as typeof fetch,
    });
    const p = fetchTrustDocument("https://www.test/doc.json", "application/json", limits);
    const outcome = p.then(
      () => "ok",
      (e: Error) => e.name,
    );
    await vi.advanceTimersByTimeAsync(4_999);
    expect(signal!.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe("AbortError");
    configureTrustPorts({ fetch: (async () => new Response("doc")) as typeof fetch });
    await fetchTrustDocument("https://www.test/doc.json", "application/json", limits);
    expect(vi.getTimerCount()).toBe(0);
  });

  test.each([
    ["https://www.test/x", "https://www.test/x"],
    [" http://a.test/ ", "http://a.test/"],
    ["javascript:alert(1)", null],
    ["velmora://localhost/x", null],
    ["", null],
    [5, null],
  ])("the link %j is kept as %j", (text, want) => {
    expect(trustLink(text)).toBe(want);
  });

  test("an origin of \"null\" is never the page's own", () => {
    configureTrustPorts({ origin: () => "null" });
    expect(isSameOrigin("null/x")).toBe(false);
    configureTrustPorts({ origin: () => "velmora://localhost" });
    expect(isSameOrigin("velmora://localhost/x")).toBe(true);
  });
});
