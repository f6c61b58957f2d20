// The page's own SHA-256 against Node's: every length around the block and padding edges, and
// the same bytes split into parts at every kind of place.
import { createHash } from "node:crypto";
import { describe, expect, test } from "vitest";
import { sha256Of } from "./sha256";

const bytesOf = (n: number, salt = 0) => Uint8Array.from({ length: n }, (_, i) => (i * 131 + salt * 17 + (i >> 8)) & 255);
const hex = (b: Uint8Array) => Buffer.from(b).toString("hex");
const nodeSha = (b: Uint8Array) => createHash("sha256").update(b).digest("hex");

describe("sha256Of", () => {
  test("the standard's own examples", () => {
    expect(hex(sha256Of(new TextEncoder().encode("abc")))).toBe("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    expect(hex(sha256Of())).toBe("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  });

  test.each([0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 22_528, 70_001])("%i bytes in one part", (n) => {
    const b = bytesOf(n);
    expect(hex(sha256Of(b))).toBe(nodeSha(b));
  });

  // A frame's chain input: a short prefix, the chain, the number and flag, then the ciphertext.
  test.each([
    ["a frame's parts", [35, 32, 8, 1, 22_000]],
    ["empty parts between", [0, 10, 0, 0, 54, 0]],
    ["parts that each fill the held block exactly", [60, 4, 64, 1, 63]],
    ["one-byte parts across a block and the padding", Array.from({ length: 130 }, () => 1)],
    ["a part longer than a block after a held one", [5, 300, 7, 129]],
  ])("%s: as the bytes joined", (_name, lengths) => {
    const parts = lengths.map((n, i) => bytesOf(n, i));
    const joined = new Uint8Array(lengths.reduce((a, b) => a + b, 0));
    let at = 0;
    for (const p of parts) {
      joined.set(p, at);
      at += p.length;
    }
    expect(hex(sha256Of(...parts))).toBe(nodeSha(joined));
  });

  test("parts that are views into a larger buffer are read from their own offset", () => {
    const buffer = bytesOf(500);
    const part = buffer.subarray(37, 237);
    expect(hex(sha256Of(part))).toBe(nodeSha(buffer.slice(37, 237)));
  });
});
