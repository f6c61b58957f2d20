// The signed-document primitives, input by input: the signature text, the Ed25519 check over
// every byte it covers, the same-origin rule and the links kept from fetched data.
import { afterEach, describe, expect, test } from "vitest";
import { ed25519 } from "@noble/curves/ed25519";
import { toHex } from "./bytes";
import { configureTrustPorts, resetTrustPorts } from "./ports";
import { fetchTrustDocument, hexToBytes, isSameOrigin, parseDetachedSignatureText, trustLink, verifyDetachedEd25519 } from "./signedDocs";

afterEach(() => resetTrustPorts());

describe("detached signature text", () => {
  const sig = "ab".repeat(64);
  test.each([
    [sig, sig],
    [` ${sig.toUpperCase()}\n`, sig],
    [sig.slice(2), null],
    [sig + "ab", null],
    [sig.slice(0, 127) + "g", null],
    [`${sig.slice(0, 64)} ${sig.slice(64)}`, null],
    ["", null],
  ])("%j reads as %j", (text, want) => {
    expect(parseDetachedSignatureText(text)).toBe(want);
  });
  test("hex with white space inside reads; odd or non-hex text is refused", () => {
    expect([...hexToBytes(" 0a\n ff ")]).toEqual([10, 255]);
    expect(() => hexToBytes("abc")).toThrow("ed25519_bad_hex");
    expect(() => hexToBytes("zz")).toThrow("ed25519_bad_hex");
  });
});

describe("Ed25519 over the exact bytes", () => {
  const secret = new Uint8Array(32).fill(3);
  const key = toHex(ed25519.getPublicKey(secret));
  const doc = new TextEncoder().encode('{"epoch":7}');
  const sig = toHex(ed25519.sign(doc, secret));
  const flipHex = (hex: string, byte: number) => {
    const b = hexToBytes(hex);
    b[byte] = b[byte]! ^ 1;
    return toHex(b);
  };

  test("the signed document verifies; each changed byte of document, signature or key does not", async () => {
    expect(await verifyDetachedEd25519(doc, sig, key)).toBe(true);
    for (let i = 0; i < doc.length; i++) {
      const other = doc.slice();
      other[i] = other[i]! ^ 1;
      expect(await verifyDetachedEd25519(other, sig, key), `document byte ${i}`).toBe(false);
    }
    for (let i = 0; i < 64; i++) expect(await verifyDetachedEd25519(doc, flipHex(sig, i), key), `signature byte ${i}`).toBe(false);
    for (let i = 0; i < 32; i++) expect(await verifyDetachedEd25519(doc, sig, flipHex(key, i)), `key byte ${i}`).toBe(false);
  });

  test.each([
    ["a signature one byte short", () => [doc, sig.slice(2), key]],
    ["a signature one byte long", () => [doc, sig + "00", key]],
    ["a key one byte short", () => [doc, sig, key.slice(2)]],
    ["a key that is not hex", () => [doc, sig, "x".repeat(64)]],
    ["a document one byte longer", () => [new Uint8Array([...doc, 32]), sig, key]],
  ] as [string, () => [Uint8Array, string, string]][])("%s is refused", async (_name, args) => {
    expect(await verifyDetachedEd25519(...args())).toBe(false);
  });

  test("without the web view's cryptography nothing verifies", async () => {
    configureTrustPorts({ subtle: () => null });
    expect(await verifyDetachedEd25519(doc, sig, key)).toBe(false);
  });
});

describe("same origin", () => {
  test.each([
    ["velmora://localhost", "/trust/manifest.json", true],
    ["velmora://localhost", "velmora://localhost/trust/manifest.json", true],
    ["velmora://localhost", "velmora://localhost.example/x", false],
    ["velmora://localhost", "velmora://localhost", false],
    ["velmora://localhost", "https://www.velmora.app/x", false],
    ["null", "null/x", false],
    ["", "/x", true],
    ["velmora://localhost", "//evil.test/trust/manifest.json", false],
    ["velmora://localhost", "/\\evil.test/trust/manifest.json", false],
    ["", "https://a.test/x", false],
  ])("page %s, %s: %s", (origin, url, want) => {
    configureTrustPorts({ origin: () => origin });
    expect(isSameOrigin(url)).toBe(want);
  });
});

describe("links kept from fetched data", () => {
  test.each([
    [" https://github.test/r ", "https://github.test/r"],
    ["http://a.test/", "http://a.test/"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    [42, null],
    [null, null],
  ])("%j: %j", (text, want) => {
    expect(trustLink(text)).toBe(want);
  });
});

describe("fetching a trust document", () => {
  const limits = { maxBytes: 65_536, timeoutMs: 10_000 };
  test.each([
    [199, false],
    [200, true],
    [299, true],
    [300, false],
  ])("in the program, another origin goes through the guarded GET; HTTP %i is ok: %s", async (status, ok) => {
    const calls: unknown[] = [];
    configureTrustPorts({
      isDesktop: () => true,
      origin: () => "velmora://localhost",
      invoke: async (cmd, args) => (calls.push([cmd, args]), { status, bodyBase64: "aGk=" }),
      fetch: (async () => {
        throw new Error("not the web view's fetch");
      }) as typeof fetch,
    });
    const got = await fetchTrustDocument("https://www.velmora.test/doc.json", "application/json", limits);
    expect({ ok: got.ok, status: got.status, text: new TextDecoder().decode(got.bytes) }).toEqual({ ok, status, text: "hi" });
    expect(calls).toEqual([["vrim_client_http_get", { req: { url: "https://www.velmora.test/doc.json", maxBytes: 65_536, timeoutMs: 10_000 } }]]);
  });

  test.each([
    [200, "doc", true],
    [204, "", true],
    [0, "doc", true],
    [0, "", false],
    [404, "no", false],
    [199, "doc", false],
    [300, "doc", false],
  ])("the embedded copy through the web view: HTTP %i with %j is ok: %s", async (status, body, ok) => {
    const seen: Array<[string, RequestInit | undefined]> = [];
    configureTrustPorts({
      isDesktop: () => true,
      origin: () => "velmora://localhost",
      invoke: async () => {
        throw new Error("not the guarded GET");
      },
      fetch: (async (url: string, init?: RequestInit) => {
        seen.push([url, init]);
        return { status, arrayBuffer: async () => new TextEncoder().encode(body).buffer } as Response;
      }) as typeof fetch,
    });
    const got = await fetchTrustDocument("/trust/doc.json", "text/plain", limits);
    expect(got.ok).toBe(ok);
    expect(seen[0]![0]).toBe("/trust/doc.json");
    expect(seen[0]![1]).toMatchObject({ headers: { Accept: "text/plain" }, cache: "no-store" });
  });
});
