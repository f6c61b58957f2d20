// The signed-document primitives, input by input: the signature text, the Ed25519 check over
// every byte it covers, the same-origin rule and the links kept from fetched data.
import { afterEach, describe, expect, test } from "vitest";
import { ed25519 } from "@noble/curves/ed25519";
import { toHex } from "./bytes";
import { configureTrustPorts, resetTrustPorts } from "./ports";
import { hexToBytes, isSameOrigin, parseDetachedSignatureText, trustLink, verifyDetachedEd25519 } from "./signedDocs";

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
