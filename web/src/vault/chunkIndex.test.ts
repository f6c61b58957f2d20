import { describe, expect, it } from "vitest";
import { buildChunkIndex, parseChunkIndex, queryTerms, retrieveChunks, scoreChunk, serializeChunkIndex, type ChunkIndex } from "./chunkIndex";

const index = (texts: Array<[string, string, number]>): ChunkIndex => ({
  fileId: "f",
  ingestVersion: 1,
  chunks: texts.map(([blockId, text, charStart], i) => ({ chunkId: `c${i}`, blockId, text, charStart, charEnd: charStart + text.length })),
});

describe("chunk index", () => {
  it("cuts a block into 1,200-unit pieces with their offsets, and skips blocks without chunk ids", () => {
    const text = "a".repeat(2500);
    const built = buildChunkIndex({
      fileId: "f1",
      blocks: [
        { blockId: "txt-0", kind: "text_native", text: `  ${text}\n`, textConfidence: 1, chunkIds: ["txt-0-c0"] },
        { blockId: "pdf-1", kind: "scan", text: "not indexed", textConfidence: 0, chunkIds: [] },
      ],
    });
    expect(built.chunks.map((c) => [c.chunkId, c.text.length, c.charStart, c.charEnd])).toEqual([
      ["txt-0-c0", 1200, 0, 1200],
      ["txt-0-c1", 1200, 1200, 2400],
      ["txt-0-c2", 100, 2400, 2500],
    ]);
    expect(serializeChunkIndex(built)).toBe(JSON.stringify({ fileId: "f1", ingestVersion: 1, chunks: built.chunks }, null, 2));
    expect(parseChunkIndex(serializeChunkIndex(built))).toEqual(built);
  });

  it.each([
    ['{"ingestVersion":2,"chunks":[]}'],
    ['{"ingestVersion":1}'],
    ["[1]"],
  ])("refuses %s as an invalid chunk index", (text) => {
    expect(() => parseChunkIndex(text)).toThrow("invalid chunk index");
  });

  it.each([
    ["How is VAT computed?", ["how", "is", "vat", "computed"]],
    ["a ?!", []],
    ["Ünïcode", ["code"]],
    ["合同期限是多久", ["合同期限是多久"]],
    ["ひらがなabc", ["abc"]],
  ])("terms of %s", (q, terms) => {
    expect(queryTerms(q)).toEqual(terms);
  });

  it.each([
    ["the vat is computed yearly", 3 + 1 + 1],
    ["computed and vat", 4],
    ["this", 1],
    ["nothing here", 0],
  ])("scores %s for the VAT question", (text, score) => {
    expect(scoreChunk(text, queryTerms("How is VAT computed?"))).toBe(score);
  });

  it("ranks by score, then by offset, then by index order; no terms gives the first eight", () => {
    const idx = index([
      ["b", "unrelated", 0],
      ["b", "tax rate", 1200],
      ["a", "the rate of tax", 2400],
      ["c", "rate tax", 0],
      ["d", "rate", 0],
    ]);
    expect(retrieveChunks("tax rate", idx).map((c) => c.chunkId)).toEqual(["c3", "c1", "c2", "c4"]);
    const many = index(Array.from({ length: 10 }, (_, i) => ["x", `t${i}`, i] as [string, string, number]));
    expect(retrieveChunks("?", many).map((c) => c.chunkId)).toEqual(["c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"]);
    expect(retrieveChunks("zzzz", many)).toEqual([]);
    expect(retrieveChunks("anything", null)).toEqual([]);
  });
});
