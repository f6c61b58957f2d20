// The signed reply transcript's own rules, each varied input by input: the canonical text the
// header signature covers, the base64url it accepts, the header's version and signature, and
// the frame chain.
import { createHash } from "node:crypto";
import { describe, expect, test } from "vitest";
import { ed25519 } from "@noble/curves/ed25519";
import { encodeBase64Url } from "../trust/bytes";
import { configureTrustPorts, resetTrustPorts } from "../trust/ports";
import {
  ResponseTranscriptVerifier,
  TRANSCRIPT_FRAME_DOMAIN,
  TranscriptError,
  canonicalFlatJson,
  decodeBase64Url,
  transcriptHeaderBytes,
  type TranscriptHeader,
} from "./transcript";

describe("canonical text of the header", () => {
  test.each([
    ["quote and backslash", 'a"b\\c', '"a\\"b\\\\c"'],
    ["the named control escapes", "\b\f\n\r\t", '"\\b\\f\\n\\r\\t"'],
    ["other controls, at both ends of the range", "\u0000\u0001\u001f", '"\\u0000\\u0001\\u001f"'],
    ["space, DEL and non-ASCII stay as they are", " \u007fé漢", '" \u007fé漢"'],
  ])("%s", (_name, value, written) => {
    expect(canonicalFlatJson({ k: value })).toBe(`{"k":${written}}`);
  });

  test("members are sorted by UTF-16 code units, whatever order they come in", () => {
    expect(canonicalFlatJson({ vrim_transcript: "1", request_nonce: "n", engine_id: "e", epoch_id: "p", content_alg: "c" })).toBe(
      '{"content_alg":"c","engine_id":"e","epoch_id":"p","request_nonce":"n","vrim_transcript":"1"}',
    );
    expect(canonicalFlatJson({ b: "", a: "", B: "", é: "", "\u{1F600}": "", "\uFFFF": "" })).toBe('{"B":"","a":"","b":"","é":"","\u{1F600}":"","\uFFFF":""}');
  });
});

describe("base64url", () => {
  test.each([
    ["AAAA", [0, 0, 0]],
    ["_-8", [255, 239]],
    ["AA==", [0]],
    ["", []],
  ])("%j reads", (text, bytes) => {
    expect([...decodeBase64Url(text)]).toEqual(bytes);
  });
  test.each(["A+B/", "AA AA", "=AA", "AA=A", "AAA===", "AA\n", "A", "AAAAA"])("%j is refused", (text) => {
    expect(() => decodeBase64Url(text)).toThrow("invalid base64url");
  });
});

// chain(s+1) by Node's digest, over the bytes joined (not the reader's own code).
const chainAfter = (chain: Uint8Array, seq: number, final: boolean, ciphertext: Uint8Array): Uint8Array => {
  const seqBytes = Buffer.alloc(8);
  seqBytes.writeBigUInt64BE(BigInt(seq));
  return new Uint8Array(
    createHash("sha256")
      .update(Buffer.concat([Buffer.from(TRANSCRIPT_FRAME_DOMAIN), Buffer.from([0]), chain, seqBytes, Buffer.from([final ? 1 : 0]), ciphertext]))
      .digest(),
  );
};

describe("header and frames", () => {
  const seed = new Uint8Array(32).fill(7);
  const publicKey = ed25519.getPublicKey(seed);
  const fields = { vrim_transcript: "1.0", request_nonce: "nonce-1", engine_id: "engine-a", epoch_id: "epoch-7", content_alg: "chacha20poly1305" };
  const signed = (f: Omit<TranscriptHeader, "sig">): TranscriptHeader => ({
    ...f,
    sig: encodeBase64Url(ed25519.sign(transcriptHeaderBytes({ ...f, sig: "" }), seed)),
  });
  const code = async (p: Promise<unknown>) => p.then(() => "ok", (e: unknown) => (e instanceof TranscriptError ? e.code : String(e)));

  test("another version is refused by name", async () => {
    await expect(ResponseTranscriptVerifier.begin(signed({ ...fields, vrim_transcript: "2.0" }), publicKey, {})).rejects.toThrow("unsupported transcript version: 2.0");
  });

  test("a key the platform refuses to import is a failed signature check", async () => {
    const real = globalThis.crypto.subtle;
    configureTrustPorts({ subtle: () => ({ ...real, importKey: async () => Promise.reject(new Error("bad key")), digest: real.digest.bind(real) }) as SubtleCrypto });
    try {
      expect(await code(ResponseTranscriptVerifier.begin(signed(fields), publicKey, {}))).toBe("invalid_header_signature");
    } finally {
      resetTrustPorts();
    }
  });

  test.each([
    ["the signed header", signed(fields), publicKey, "ok"],
    ["another version, signed", signed({ ...fields, vrim_transcript: "2.0" }), publicKey, "unsupported_version"],
    ["a field changed after signing", { ...signed(fields), engine_id: "engine-b" }, publicKey, "invalid_header_signature"],
    ["another key", signed(fields), ed25519.getPublicKey(new Uint8Array(32).fill(8)), "invalid_header_signature"],
    ["a key one byte short", signed(fields), publicKey.subarray(0, 31), "invalid_header_signature"],
  ] as const)("%s: %s", async (_name, header, key, want) => {
    expect(await code(ResponseTranscriptVerifier.begin(header, key, {}))).toBe(want);
  });

  test("frames follow the chain in order to a final one; the count is in the truncation text", async () => {
    const header = signed(fields);
    const v = await ResponseTranscriptVerifier.begin(header, publicKey, { request_nonce: "nonce-1", engine_id: "engine-a", epoch_id: "epoch-7" });
    let chain: Uint8Array = new Uint8Array(await crypto.subtle.digest("SHA-256", transcriptHeaderBytes(header) as BufferSource));
    const frame = async (seq: number, final: boolean, bytes: number[]) => {
      chain = chainAfter(chain, seq, final, new Uint8Array(bytes));
      return { seq, final, ciphertext: encodeBase64Url(new Uint8Array(bytes)), chain: encodeBase64Url(chain) };
    };
    expect([...(await v.accept(await frame(0, false, [1, 2])))]).toEqual([1, 2]);
    expect([...(await v.accept(await frame(1, false, [3])))]).toEqual([3]);
    expect(() => v.finish()).toThrow("transcript ended after 2 frames without a final frame");
    expect(await code(v.accept({ ...(await frame(3, true, [4])) }))).toBe("out_of_order");
    const { chain: _chain, ...unchained } = await frame(2, true, [5]);
    expect(await code(v.accept(unchained))).toBe("chain_mismatch");
  });

  test("after the final frame the transcript is complete; without Web Crypto no header can be checked", async () => {
    const header = signed(fields);
    const v = await ResponseTranscriptVerifier.begin(header, publicKey, {});
    const first = new Uint8Array(await crypto.subtle.digest("SHA-256", transcriptHeaderBytes(header) as BufferSource));
    const chain = chainAfter(first, 0, true, new Uint8Array([9]));
    await v.accept({ seq: 0, final: true, ciphertext: encodeBase64Url(new Uint8Array([9])), chain: encodeBase64Url(chain) });
    expect(v.isComplete).toBe(true);
    expect(() => v.finish()).not.toThrow();
    configureTrustPorts({ subtle: () => null });
    try {
      expect(await code(ResponseTranscriptVerifier.begin(header, publicKey, {}))).toBe("invalid_header_signature");
    } finally {
      resetTrustPorts();
    }
  });
});
