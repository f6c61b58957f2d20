import { zlibSync } from "fflate";
import { describe, expect, it } from "vitest";
import { bombPdf, ENCRYPTED_TEXT, ENCRYPTION_SCHEMES, encryptedPdf, rawPdf } from "../../../tests/fixtures/pdf_fixtures.mjs";
import { PDF_CHECK_LIMITS } from "./pdfLimits";
import { withinTime } from "./pdfjs";
import { checkPdfStreams } from "./pdfStreams";
import type { FileRefusedError } from "./refusal";

const MiB = 1024 * 1024;
const blanks = (n: number) => zlibSync(new Uint8Array(n).fill(0x20), { level: 9 });
/** Bytes that hardly compress (a fixed-seed generator). */
function noise(n: number, seed = 7): Uint8Array {
  const out = new Uint8Array(n);
  let s = seed;
  for (let i = 0; i < n; i++) out[i] = (s = (s * 1103515245 + 12345) >>> 0) >>> 24;
  return out;
}
const page = (contents: string) => [
  "<< /Type /Catalog /Pages 2 0 R >>",
  "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
  `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents ${contents} >>`,
];
const refusal = (pdf: Uint8Array, limits = PDF_CHECK_LIMITS) =>
  checkPdfStreams(pdf, limits).then(
    () => null,
    (e: FileRefusedError) => e.kind,
  );

describe("the stream check before reading", () => {
  it.each([
    ["a filter chain that inflates twice", rawPdf([...page("4 0 R"), { dict: " /Filter [/FlateDecode /FlateDecode]", data: zlibSync(blanks(24 * MiB)) }])],
    ["a filter by reference inside an object stream", rawPdf([...page("4 0 R"), { dict: " /Filter 6 0 R", data: blanks(24 * MiB) }, { dict: " /Type /ObjStm /N 1 /First 4", data: strBytes("6 0 /FlateDecode") }])],
    ["a /DP and /F pair the reader takes before /Filter", rawPdf([...page("4 0 R"), { dict: " /Filter /ASCIIHexDecode /F /Fl", data: blanks(24 * MiB) }])],
    ["a reference with a sign", rawPdf([...page("4 0 R"), { dict: " /Filter +5 0 R", data: blanks(24 * MiB) }, "/FlateDecode"])],
    ["a picture that holds more than its size", rawPdf([...page("4 0 R"), { dict: " /Subtype /Image /Width 100 /Height 100 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode", data: blanks(24 * MiB) }])],
    ["a stream whose data runs past a short /Length", rawPdf([...page("4 0 R"), { dict: " /Filter /FlateDecode /Length 10", data: blanks(24 * MiB) }])],
  ])("refuses %s as a bomb by its ratio", async (_what, pdf) => {
    expect(await refusal(pdf)).toBe("bomb_ratio");
  });

  it("refuses text streams that together pass the size budget, each within the ratio", async () => {
    const streams = [0, 1, 2].map(() => ({ dict: " /Filter /FlateDecode", data: zlibSync(noise(512 * 1024)) }));
    const pdf = rawPdf([...page("[4 0 R 5 0 R 6 0 R]"), ...streams]);
    expect(await refusal(pdf, { ...PDF_CHECK_LIMITS, textBytes: MiB, ratioFloorBytes: 64 * 1024 })).toBe("bomb_size");
    expect(await refusal(pdf)).toBeNull();
  });

  it("lets a blank picture expand to its declared size, past the ratio", async () => {
    const w = 3000;
    const pdf = rawPdf([...page("4 0 R"), { dict: "", data: strBytes("q 200 0 0 200 0 0 cm /Im0 Do Q") }, { dict: ` /Subtype /Image /Width ${w} /Height ${w} /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode`, data: zlibSync(new Uint8Array(w * w).fill(255), { level: 9 }) }]);
    const report = await checkPdfStreams(pdf);
    expect([report.textBytes, report.imageBytes]).toEqual([0, w * w]);
  });

  it.each([
    ["an encrypted file", rawPdf([...page("4 0 R"), { dict: "", data: strBytes("BT ET") }, "<< /Filter /Standard /V 2 /R 3 >>"]).map((b) => b), "encrypted", (p: string) => p.replace("/Root 1 0 R", "/Root 1 0 R /Encrypt 5 0 R")],
    ["a filter the check does not know", rawPdf([...page("4 0 R"), { dict: " /Filter /BrotliDecode", data: strBytes("x") }]), "unchecked", null],
    ["a picture codec on page content", rawPdf([...page("4 0 R"), { dict: " /Filter /DCTDecode", data: strBytes("x") }]), "unchecked", null],
    ["a JPEG larger than its allowed size", rawPdf([...page("4 0 R"), { dict: " /Subtype /Image /Width 10 /Height 10 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode", data: jpegHeader(60000, 60000) }]), "unchecked", null],
    ["a filter object defined twice, differently", rawPdf([...page("4 0 R"), { dict: " /Filter 5 0 R", data: blanks(1024) }, "/ASCIIHexDecode", "<<>>"]), "unchecked", (p: string) => p.replace("6 0 obj\n<<>>", "5 0 obj\n/FlateDecode")],
  ])("refuses %s as something it cannot judge", async (_what, pdf, kind, edit) => {
    const bytes = edit ? strBytes(edit(latin1(pdf))) : pdf;
    expect(await refusal(bytes)).toBe(kind);
  });

  it("reads a plain small file", async () => {
    const report = await checkPdfStreams(bombPdf("plain", 4096));
    expect(report).toEqual({ streams: 1, textBytes: 4096, imageBytes: 0, pictures: 0 });
  });

  const picture = (subtype: string) => ({ dict: ` /Subtype ${subtype} /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8`, data: new Uint8Array(4) });
  it.each([
    ["a page of text and a form", [{ dict: "", data: strBytes("BT ET") }, { dict: " /Subtype /Form /BBox [0 0 1 1]", data: strBytes("") }], 0],
    [
      "pictures whose kind is written plainly, with an escape and by reference into an object stream",
      [{ dict: "", data: strBytes("BT ET") }, picture("/Image"), picture("/Im#61ge"), picture("9 0 R"), { dict: " /Type /ObjStm /N 1 /First 4", data: strBytes("9 0 /Image") }],
      3,
    ],
  ])("counts the picture streams of %s", async (_what, streams, pictures) => {
    expect((await checkPdfStreams(rawPdf([...page("4 0 R"), ...streams]))).pictures).toBe(pictures);
  });
});

describe("the stream check of encrypted files", () => {
  const contentBytes = `BT /F1 14 Tf 20 100 Td (${ENCRYPTED_TEXT}) Tj ET`.length;

  it.each([
    ...ENCRYPTION_SCHEMES.map((scheme) => [scheme, scheme, {}] as const),
    ["aes-128, the page content behind the /Identity crypt filter", "aes-128", { content: "crypt-identity" }] as const,
    ["aes-128 with its metadata in the clear", "aes-128", { clearMetadata: true }] as const,
  ])("decrypts %s with the empty password: the page text is measured, a bomb inside is refused", async (_what, scheme, options) => {
    const report = await checkPdfStreams(encryptedPdf(scheme, options));
    expect(report.textBytes).toBeGreaterThanOrEqual(contentBytes);
    expect(await refusal(encryptedPdf(scheme, { ...options, bombBytes: 24 * MiB }))).toBe("bomb_ratio");
  });

  it.each([
    ["one that needs a user password (RC4)", encryptedPdf("rc4-128", { userPassword: "secret" })],
    ["one that needs a user password (AES-256)", encryptedPdf("aes-256", { userPassword: "secret" })],
    ["one of the public-key handler", strBytes(latin1(encryptedPdf("aes-128")).replace("/Filter /Standard", "/Filter /Adobe.PubSec"))],
  ])("refuses %s as encrypted", async (_what, pdf) => {
    expect(await refusal(pdf)).toBe("encrypted");
  });

  it("judges a stream the reader takes as a cross-reference stream as it stands, not decrypted", async () => {
    // A later "startxref" points at a stream stored in the clear: the reader inflates it before it has the file key.
    const pdf = latin1(encryptedPdf("aes-128"));
    const z = latin1(blanks(24 * MiB));
    const at = pdf.length;
    const bomb = strBytes(`${pdf}7 0 obj\n<< /Filter /FlateDecode /Size 9999999 /W [1 4 2] /Length ${z.length} >>\nstream\n${z}\nendstream\nendobj\nstartxref\n${at}\n%%EOF\n`);
    expect(await refusal(bomb)).toBe("bomb_ratio");
  });
});

describe("the time bound on pdf.js", () => {
  it("refuses the file when a step does not answer in time, and passes a step that does", async () => {
    const late = await withinTime(new Promise<never>(() => {}), 0.01).catch((e: FileRefusedError) => [e.kind, e.textValues]);
    expect(late).toEqual(["too_slow", { seconds: 0.01 }]);
    expect(await withinTime(Promise.resolve(7), 0.01)).toBe(7);
  });
});

function strBytes(s: string): Uint8Array {
  return Uint8Array.from(s, (c) => c.charCodeAt(0));
}
function latin1(b: Uint8Array): string {
  let s = "";
  for (const c of b) s += String.fromCharCode(c);
  return s;
}
/** The start of a baseline JPEG whose frame header declares `w` × `h` pixels in three components. */
function jpegHeader(w: number, h: number): Uint8Array {
  return Uint8Array.from([0xff, 0xd8, 0xff, 0xc0, 0x00, 0x11, 0x08, h >> 8, h & 0xff, w >> 8, w & 0xff, 0x03, 1, 0x11, 0, 2, 0x11, 0, 3, 0x11, 0, 0xff, 0xd9]);
}
