// The plain PDF reader used when pdf.js cannot read a file, and for the files embedded in a PDF:
// stream sections (FlateDecode ones decompressed through the file's budget) and their
// text-showing operators.
import { DecompressionBudget, isDecompressionLimitError } from "./inflate";

export function latin1(bytes: Uint8Array): string {
  let out = "";
  for (let i = 0; i < bytes.length; i += 0x8000) out += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return out;
}

export interface StreamSection {
  /** Offsets of the section's raw bytes in the file. */
  start: number;
  end: number;
  flate: boolean;
}

export function streamSections(text: string): StreamSection[] {
  const out: StreamSection[] = [];
  // The keyword follows its dictionary ("octet-stream" in a name is no stream).
  const re = />>\s*stream\r?\n/g;
  let m: RegExpExecArray | null;
  while ((m = re.exec(text)) !== null) {
    const start = m.index + m[0].length;
    const stop = text.indexOf("endstream", start);
    if (stop < 0) break;
    let end = stop;
    if (text[end - 1] === "\n") end--;
    if (text[end - 1] === "\r") end--;
    const before = text.slice(Math.max(0, m.index - 400), m.index);
    out.push({ start, end, flate: before.includes("/FlateDecode") });
    re.lastIndex = stop + 9;
  }
  return out;
}

/** A section's bytes: decompressed as zlib, else gzip, else as they are. The budget's error passes. */
export function sectionBytes(bytes: Uint8Array, s: StreamSection, budget: DecompressionBudget): Uint8Array {
  const raw = bytes.subarray(s.start, s.end);
  if (!s.flate) return raw;
  for (const format of ["zlib", "gzip"] as const) {
    try {
      return budget.inflate(raw, format);
    } catch (err) {
      if (isDecompressionLimitError(err)) throw err;
    }
  }
  return raw;
}

/**
 * A literal string's escapes: the named ones, up to three octal digits (a byte), and a backslash
 * at the end of a line, which joins the lines. Before any other character the backslash is dropped.
 */
function unescapeLiteral(s: string): string {
  return s.replace(/\\(?:([0-7]{1,3})|(\r\n|\r|\n)|([\s\S]))/g, (_, octal: string | undefined, eol: string | undefined, c: string) =>
    octal !== undefined ? String.fromCharCode(parseInt(octal, 8) & 0xff) : eol !== undefined ? "" : (({ n: "\n", r: "\r", t: "\t", b: "\b", f: "\f" }) as Record<string, string>)[c] ?? c,
  );
}

export function decodeHexString(hex: string): string {
  const clean = hex.replace(/\s+/g, "");
  const bytes = new Uint8Array(Math.floor(clean.length / 2));
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(clean.slice(i * 2, i * 2 + 2), 16);
  if (bytes[0] === 0xfe && bytes[1] === 0xff) return new TextDecoder("utf-16be").decode(bytes.subarray(2));
  if (bytes[0] === 0xff && bytes[1] === 0xfe) return new TextDecoder("utf-16le").decode(bytes.subarray(2));
  if (bytes.length >= 4 && bytes.length % 2 === 0) {
    let be = 0;
    let le = 0;
    for (let i = 0; i < bytes.length; i += 2) {
      if (bytes[i] === 0 && bytes[i + 1] !== 0) be++;
      if (bytes[i] !== 0 && bytes[i + 1] === 0) le++;
    }
    const pairs = bytes.length / 2;
    if (be > pairs / 4) return new TextDecoder("utf-16be").decode(bytes);
    if (le > pairs / 4) return new TextDecoder("utf-16le").decode(bytes);
  }
  try {
    const utf8 = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    if (!utf8.includes("\ufffd")) return utf8;
  } catch {
    /* Latin-1 below */
  }
  return latin1(bytes);
}

const SHOW_TEXT = /\(((?:\\[\s\S]|[^\\)])*)\)\s*Tj|<([0-9A-Fa-f\s]*)>\s*Tj|\[((?:\((?:\\[\s\S]|[^\\)])*\)|<[0-9A-Fa-f\s]*>|[^\]])*)\]\s*TJ/g;
const ARRAY_PART = /\(((?:\\[\s\S]|[^\\)])*)\)|<([0-9A-Fa-f\s]*)>/g;

export function textOperators(content: string): string[] {
  const pieces: string[] = [];
  for (const m of content.matchAll(SHOW_TEXT)) {
    if (m[1] !== undefined) pieces.push(unescapeLiteral(m[1]));
    else if (m[2] !== undefined) pieces.push(decodeHexString(m[2]));
    else if (m[3] !== undefined) for (const p of m[3].matchAll(ARRAY_PART)) pieces.push(p[1] !== undefined ? unescapeLiteral(p[1]) : decodeHexString(p[2] ?? ""));
  }
  return pieces;
}

export function fallbackPdfText(bytes: Uint8Array, budget: DecompressionBudget): { text: string; pageCount: number } {
  const text = latin1(bytes);
  const pieces: string[] = [];
  for (const s of streamSections(text)) if (s.flate) pieces.push(...textOperators(latin1(sectionBytes(bytes, s, budget))));
  pieces.push(...textOperators(text));
  const joined = pieces.join(" ").replace(/\s+/g, " ").trim();
  const pages = text.match(/\/Type\s*\/Page(?![A-Za-z])/g)?.length ?? 0;
  return { text: joined, pageCount: Math.max(1, pages) };
}

export interface FallbackEmbeddedFile {
  name: string;
  bytes: Uint8Array | null;
}

const LITERAL = "\\(((?:\\\\[\\s\\S]|[^\\\\)])*)\\)";

/** The file name in the embedded-file entry that points at the stream's object ("/EF << /F 12 0 R >>"). */
function referencedName(text: string, streamStart: number): string | null {
  const head = text.slice(Math.max(0, streamStart - 800), streamStart);
  const objects = [...head.matchAll(/(\d+)\s+(\d+)\s+obj\b/g)];
  const own = objects[objects.length - 1];
  if (!own) return null;
  const ref = new RegExp(`/EF\\s*<<[^>]*?/(?:UF|F)\\s+${own[1]}\\s+${own[2]}\\s+R`).exec(text);
  if (!ref) return null;
  const around = text.slice(Math.max(0, ref.index - 600), ref.index + ref[0].length + 300);
  const dictStart = around.lastIndexOf("<<", around.length - (ref[0].length + 300));
  const dict = dictStart >= 0 ? around.slice(dictStart) : around;
  return new RegExp(`/UF\\s*${LITERAL}`).exec(dict)?.[1] ?? new RegExp(`/F\\s*${LITERAL}`).exec(dict)?.[1] ?? null;
}

/** Embedded files found by the plain reader: streams marked as embedded files, else names only. */
export function fallbackEmbeddedFiles(bytes: Uint8Array, budget: DecompressionBudget, max = 24): FallbackEmbeddedFile[] {
  const text = latin1(bytes);
  const out: FallbackEmbeddedFile[] = [];
  const seen = new Set<string>();
  let n = 0;
  for (const s of streamSections(text)) {
    if (out.length >= max) break;
    const around = text.slice(Math.max(0, s.start - 800), s.start) + text.slice(s.end, s.end + 40);
    if (!/\/Subtype\s*\/EmbeddedFile|\/Type\s*\/EmbeddedFile|\/EF\s*<</.test(around)) continue;
    n++;
    const name = referencedName(text, s.start) ?? /\/UF\s*\(((?:\\[\s\S]|[^\\)])*)\)/.exec(around)?.[1] ?? /\/F\s*\(((?:\\[\s\S]|[^\\)])*)\)/.exec(around)?.[1] ?? /\/Desc\s*\(((?:\\[\s\S]|[^\\)])*)\)/.exec(around)?.[1] ?? `embedded-${n}`;
    const clean = unescapeLiteral(name);
    if (seen.has(clean)) continue;
    seen.add(clean);
    out.push({ name: clean, bytes: sectionBytes(bytes, s, budget) });
  }
  if (out.length === 0) {
    for (const m of text.matchAll(/\/(?:UF|F)\s*\(((?:\\[\s\S]|[^\\)]){1,200})\)/g)) {
      const name = unescapeLiteral(m[1]!);
      if (!name.includes(".") || seen.has(name)) continue;
      seen.add(name);
      out.push({ name, bytes: null });
      if (out.length >= max) break;
    }
  }
  return out;
}
