// The plain PDF reader's parts, input by input: where a stream starts and ends, which streams
// are compressed and go through the budget, and the text-showing operators with each string
// form they carry.
import { describe, expect, test } from "vitest";
import { gzipSync, zlibSync } from "fflate";
import { DecompressionBudget, DecompressionLimitError } from "./inflate";
import { decodeHexString, fallbackEmbeddedFiles, fallbackPdfText, latin1, sectionBytes, streamSections, textOperators } from "./pdfFallback";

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
    ["data that itself ends like a stream's start", "<< >> stream\n<<>>stream\nendstream", "<<>>stream"],
  ])("%s", (_name, text, body) => {
    const sections = streamSections(text);
    expect(sections.map((s) => text.slice(s.start, s.end))).toEqual([body]);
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
    ["backspace, form feed, an unknown escape and an escaped space", "(a\\bb\\fc\\qd\\ e) Tj", ["a\bb\fc" + "qd e"]],
    ["octal escapes of one, two and three digits", "(caf\\351 \\53\\0533 \\7 \\501) Tj", ["caf\u00e9 ++3 \u0007 A"]],
    ["a backslash at a line's end joins the lines", "(ab\\\ncd\\\r\nef\\\rgh) Tj", ["abcdefgh"]],
    ["no space before the operator", "(x)Tj<48>Tj[(y)]TJ", ["x", "H", "y"]],
    [
      "every string form inside an array",
      "[(a\\)b) -20 <48 69>(c\\\nd) (e]f) (g\\)h]i) (j\\\nk]l)] TJ",
      ["a)b", "Hi", "cd", "e]f", "g)h]i", "jk]l"],
    ],
    ["escapes and white space in the other forms", "(l\\)m\\\nn) Tj <4A 4B> Tj", ["l)mn", "JK"]],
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
    expect(fallbackPdfText(bytesOf(["<</Type/Page>> <</Type /Page>> <</Type/Pages>>"]), new DecompressionBudget()).pageCount).toBe(2);
  });
  test("an uncompressed content stream is read once; runs of white space become one space, none at the ends", () => {
    const pdf = bytesOf(["<< /Length 30 >> stream\nBT ( two  spaces\\tand\\ntab ) Tj ET\nendstream"]);
    expect(fallbackPdfText(pdf, new DecompressionBudget()).text).toBe("two spaces and tab");
  });
});

describe("hex strings: which encoding", () => {
  // Each row varies one byte or the length that a rule reads.
  test.each([
    ["UTF-16BE mark before text with no zero byte", "FEFF4E2D6587", "中文"],
    ["UTF-16LE mark before text with no zero byte", "FFFE2D4E8765", "中文"],
    ["FE without FF is no mark", "FE41", "þA"],
    ["FF before FF is no mark", "48FF", "Hÿ"],
    ["FF without FE is no mark", "FF41", "ÿA"],
    ["FE after another byte is no mark", "41FE", "Aþ"],
    ["two bytes are too few to guess UTF-16", "0041", "\u0000A"],
    ["four bytes are enough", "00410042", "AB"],
    ["an odd count is not UTF-16", "0041004200", "\u0000A\u0000B\u0000"],
    ["UTF-8 of four bytes, no zero byte", "C3A9C3A9", "éé"],
    ["a pair of zeros counts for neither order", "41000000", "A\u0000"],
    ["zero pairs do not make UTF-16 of plain bytes", "0000000041424344", "\u0000\u0000\u0000\u0000ABCD"],
    ["UTF-16BE whose first character ends in a zero byte", "4E000041", "\u4e00A"],
    ["one pair in four led by zero is not UTF-16BE", "0041424344454647", "\u0000ABCDEFG"],
    ["one pair in four ended by zero is not UTF-16LE", "4100424344454647", "A\u0000BCDEFG"],
    ["a longer string", "48656C6C6F2C20776F726C6421", "Hello, world!"],
    ["a replacement character in UTF-8 is read as Latin-1", "EFBFBD", "ï¿½"],
  ])("%s", (_name, hex, text) => {
    expect(decodeHexString(hex)).toBe(text);
  });
});

describe("embedded files found by the plain reader", () => {
  const pdf = (...parts: string[]) => bytesOf([parts.join("\n")]);
  // Enough filler that an object at one end is more than 800 characters from the other.
  const FILL = `% ${"filler ".repeat(150)}`;
  const files = (bytes: Uint8Array, max?: number) => fallbackEmbeddedFiles(bytes, new DecompressionBudget(), max).map((f) => [f.name, f.bytes === null ? null : latin1(f.bytes)]);
  const stream = (obj: string, dict: string, body = "data") => `${obj} << ${dict} >> stream\n${body}\nendstream endobj`;

  test.each([
    ["the file entry's /UF before its /F, the entry first", [`1 0 obj << /Type /Filespec /F (old.txt) /UF (report.txt) /EF << /F 2 0 R >> >> endobj`, FILL, stream("2 0 obj", "/Type /EmbeddedFile")], [["report.txt", "data"]]],
    ["the file entry's /F, the entry after the stream", [stream("2 0 obj", "/Type /EmbeddedFile"), FILL, `1 0 obj << /Type /Filespec /F (notes.txt) /EF << /F 2 0 R >> >> endobj`], [["notes.txt", "data"]]],
    ["the file entry that points at the stream, not the one before it", [`<</UF(a.txt)/EF<</F 9 0 R>>>>`, `<</EF<</F 2 0 R>>/UF(b.txt)>>`, FILL, stream("2 0 obj", "/Type /EmbeddedFile")], [["b.txt", "data"]]],
    ["object numbers of several digits and more white space", [stream("12  10 \nobj", "/Type /EmbeddedFile"), FILL, `<< /UF (far.txt) /EF << /F 12 10 R >> >>`], [["far.txt", "data"]]],
    ["a file entry without its dictionary's start", [stream("2 0 obj", "/Type /EmbeddedFile"), FILL, `/UF (loose.txt) /EF << /F 2 0 R >>`], [["loose.txt", "data"]]],
    ["a file entry without names: the names near the stream", [stream("2 0 obj", "/Type /EmbeddedFile /UF (near.txt)"), FILL, `<< /EF << /F 2 0 R >> >>`], [["near.txt", "data"]]],
    ["no object header: /UF near the stream", [stream("", "/Type /EmbeddedFile /F (f.txt) /UF (uf.txt)")], [["uf.txt", "data"]]],
    ["/UF near the stream with escapes and no space", [stream("2 0 obj", "/Type /EmbeddedFile /F (f.txt) /UF(u\\)\\\nf.txt)")], [["u)f.txt", "data"]]],
    ["no file entry points at it: /F near the stream", [stream("2 0 obj", "/Type /EmbeddedFile /F (f\\(1\\).txt)")], [["f(1).txt", "data"]]],
    ["/F near the stream with escapes and no space", [stream("2 0 obj", "/Type /EmbeddedFile /F(f\\(1\\)\\\n.txt)")], [["f(1).txt", "data"]]],
    ["no name but a description", [stream("2 0 obj", "/Type /EmbeddedFile /Desc (Q3 figures)")], [["Q3 figures", "data"]]],
    ["a description with escapes and no space", [stream("2 0 obj", "/Type /EmbeddedFile /Desc(Q3\\) fig\\\nures)")], [["Q3) figures", "data"]]],
    ["a file entry just after the stream names it", [stream("2 0 obj", "/Length 4"), "<</EF<</F 2 0 R>>/UF(after.txt)>>"], [["after.txt", "data"]]],
    ["a stream far from every marker does not count", [stream("1 0 obj", "/Length 4", "page"), FILL, stream("2 0 obj", "/Type /EmbeddedFile")], [["embedded-1", "data"]]],
    ["no name at all: numbered", [stream("2 0 obj", "/Type /EmbeddedFile", "one"), stream("3 0 obj", "/Type /EmbeddedFile", "two")], [["embedded-1", "one"], ["embedded-2", "two"]]],
    ["one name twice: the first", [stream("2 0 obj", "/Type /EmbeddedFile /UF (same.txt)", "one"), FILL, stream("3 0 obj", "/Type /EmbeddedFile /UF (same.txt)", "two")], [["same.txt", "one"]]],
  ])("%s", (_name, parts, expected) => {
    expect(files(pdf(...parts))).toEqual(expected);
  });

  test.each([
    ["/Subtype /EmbeddedFile", true],
    ["/Subtype/EmbeddedFile", true],
    ["/Type  /EmbeddedFile", true],
    ["/Type/EmbeddedFile", true],
    ["/Type /XObject", false],
  ])("a stream marked %s counts: %s", (marker, counts) => {
    expect(files(pdf(stream("2 0 obj", marker)))).toEqual(counts ? [["embedded-1", "data"]] : []);
  });

  test.each([
    ["/EF <<", "<< /EF << /F 2 0 R >> >>"],
    ["/EF<<", "<</EF<</F 2 0 R>>>>"],
  ])("a stream just after a file entry written %s counts", (_name, entry) => {
    expect(files(pdf(entry, stream("2 0 obj", "/Length 4")))).toEqual([["embedded-1", "data"]]);
  });

  test("the streams stop at the most asked for", () => {
    const three = pdf(...["a", "b", "c"].map((b, i) => stream(`${i + 2} 0 obj`, "/Type /EmbeddedFile", b)));
    expect(files(three, 2).map(([n]) => n)).toEqual(["embedded-1", "embedded-2"]);
    expect(files(three, 3).map(([n]) => n)).toEqual(["embedded-1", "embedded-2", "embedded-3"]);
  });

  test("with no embedded stream, file names alone are listed: names with a dot, once each, up to the most asked for", () => {
    const names = pdf(`<< /F (a.txt) /UF(b\\(2\\)\\\n.pdf) /F (README) /F  (a.txt) >>`, "<< /UF (c.csv) >>", "<< /F (d.doc) >>");
    expect(files(names)).toEqual([["a.txt", null], ["b(2).pdf", null], ["c.csv", null], ["d.doc", null]]);
    expect(files(names, 2)).toEqual([["a.txt", null], ["b(2).pdf", null]]);
    // Names go with the streams' files only when no stream was found.
    const both = pdf(stream("2 0 obj", "/Type /EmbeddedFile /UF (real.txt)"), "<< /F (other.txt) >>");
    expect(files(both)).toEqual([["real.txt", "data"]]);
  });
});
