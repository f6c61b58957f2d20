// The plain PDF reader's parts, input by input: where a stream starts and ends, which streams
// are compressed and go through the budget, and the text-showing operators with each string
// form they carry.
import { describe, expect, test } from "vitest";
import { gzipSync, zlibSync } from "fflate";
import { DecompressionBudget, DecompressionLimitError } from "./inflate";
import { decodeHexString, fallbackPdfText, latin1, sectionBytes, streamSections, textOperators } from "./pdfFallback";

const bytesOf = (parts: (string | Uint8Array)[]) => {
  const chunks = parts.map((p) => (typeof p === "string" ? Uint8Array.from(p, (c) => c.charCodeAt(0)) : p));
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) out.set(c, (at += c.length) - c.length);
  return out;
};
const flate = (data: Uint8Array | string, pack: (d: Uint8Array) => Uint8Array = zlibSync) => [
  "1 0 obj << /Filter /FlateDecode /Length 9 >> stream\n",
  pack(typeof data === "string" ? new TextEncoder().encode(data) : data),
  "\nendstream endobj\n",
];

describe("stream sections", () => {
  test.each([
    ["LF", "<< /L 3 >> stream\nabc\nendstream", "abc"],
    ["CRLF", "<< /L 3 >>stream\r\nabc\r\nendstream", "abc"],
    ["no line end before endstream", "<< >> stream\nabcendstream", "abc"],
    ["white space before the keyword", "<< >>  \n stream\nabc\nendstream", "abc"],
  ])("%s", (_name, text, body) => {
    const [s] = streamSections(text);
    expect(text.slice(s!.start, s!.end)).toBe(body);
  });
  test("a name that ends in stream is no stream; an open stream ends the list; later streams are found", () => {
    expect(streamSections("/Type /octet-stream\nabc\nendstream")).toEqual([]);
    expect(streamSections("<< >> stream\nabc")).toEqual([]);
    expect(streamSections("<< >> stream\na\nendstream << >> stream\nbb\nendstream").map((s) => s.end - s.start)).toEqual([1, 2]);
  });
  test("the filter counts only within 400 characters before the stream", () => {
    const near = streamSections(`<< /Filter /FlateDecode ${" ".repeat(370)}>> stream\nx\nendstream`);
    const far = streamSections(`/FlateDecode${" ".repeat(400)}<< >> stream\nx\nendstream`);
    expect([near[0]!.flate, far[0]!.flate]).toEqual([true, false]);
  });
});

describe("compressed streams and the budget", () => {
  test.each([
    ["zlib", zlibSync],
    ["gzip", gzipSync],
  ] as const)("a %s stream is unpacked", (_name, pack) => {
    const pdf = bytesOf(flate("BT (Hello) Tj ET", pack));
    const [s] = streamSections(latin1(pdf));
    expect(latin1(sectionBytes(pdf, s!, new DecompressionBudget()))).toBe("BT (Hello) Tj ET");
  });
  test("a stream that is not really compressed is read as it is; an uncompressed one is never unpacked", () => {
    const pdf = bytesOf(["<< /Filter /FlateDecode >> stream\nplain words\nendstream"]);
    const [s] = streamSections(latin1(pdf));
    expect(latin1(sectionBytes(pdf, s!, new DecompressionBudget()))).toBe("plain words");
    const budget = new DecompressionBudget(5);
    const raw = bytesOf(["<< >> stream\n", zlibSync(new Uint8Array(100)), "\nendstream"]);
    const [plain] = streamSections(latin1(raw));
    expect(sectionBytes(raw, plain!, budget)).toHaveLength(plain!.end - plain!.start);
    expect(budget.remaining).toBe(5);
  });
  test("every compressed stream takes from one budget, and the limit error ends the reading", () => {
    const pdf = bytesOf([...flate(new Uint8Array(600)), ...flate(new Uint8Array(600))]);
    const budget = new DecompressionBudget(1_200);
    fallbackPdfText(pdf, budget);
    expect(budget.remaining).toBe(0);
    expect(() => fallbackPdfText(pdf, new DecompressionBudget(1_199))).toThrow(DecompressionLimitError);
  });
});

describe("text operators", () => {
  test.each([
    ["a literal", "(Hello world) Tj", ["Hello world"]],
    ["escapes", "(a\\(b\\) c\\\\d\\ne\\tf\\rg) Tj", ["a(b) c\\d\ne\tf\rg"]],
    ["a hex string", "<48 69> Tj", ["Hi"]],
    ["an array", "[(Hel) -20 (lo) <2021>] TJ", ["Hel", "lo", " !"]],
    ["other operators", "(skip) Tf (x) '", []],
  ])("%s", (_name, content, pieces) => {
    expect(textOperators(content)).toEqual(pieces);
  });
  test.each([
    ["UTF-16BE with its mark", "FEFF00480069", "Hi"],
    ["UTF-16LE with its mark", "FFFE48006900", "Hi"],
    ["UTF-16BE without a mark", "004800690021", "Hi!"],
    ["UTF-16LE without a mark", "480069002100", "Hi!"],
    ["UTF-8", "C3A9", "é"],
    ["Latin-1", "E9", "é"],
    ["odd digits", "486", "H"],
  ])("%s", (_name, hex, text) => {
    expect(decodeHexString(hex)).toBe(text);
  });
  test("the text of compressed and plain content, and the page count", () => {
    const pdf = bytesOf(["<< /Type /Page >> << /Type /Pages >> << /Type /Page >>\n", ...flate("BT (inside) Tj ET"), "BT (outside) Tj ET"]);
    expect(fallbackPdfText(pdf, new DecompressionBudget())).toEqual({ text: "inside outside", pageCount: 2 });
    expect(fallbackPdfText(bytesOf(["no pages"]), new DecompressionBudget()).pageCount).toBe(1);
  });
});
