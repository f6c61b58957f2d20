// The check of a PDF before pdf.js reads it: every stream the reader would decode is decoded here
// first, with its dictionary parsed as the reader parses it (indirect references followed, "#xx"
// escapes in names decoded, the short filter names, filter chains), its output only counted.
// Streams that text extraction decodes (content, fonts, object streams, embedded files) share one
// budget and may not expand past a ratio of their compressed size; a picture may expand to the
// size its dictionary declares (what is decoded when a page is drawn), and what it holds beyond
// that counts as any other stream. A file of the standard security handler that opens with the
// empty user password is decrypted stream by stream as the reader decrypts it, and the streams the
// reader takes as they stand (cross-reference streams, object streams read before the file key is
// known, clear metadata) are judged that way as well. Anything the check cannot judge refuses the
// file, and so does a file that needs a password.
import { CapReached, EXPANDING_FILTERS, runFilter } from "./pdfFilters";
import { aesStream, emptyPasswordKey, objectKey, rc4 } from "./pdfCrypt";
import { encrypted, FileRefusedError, ratioBomb, unchecked } from "./refusal";
import { DecompressionLimitError } from "./inflate";
import { PDF_CHECK_LIMITS, type PdfCheckLimits } from "./pdfLimits";

export interface PdfCheckReport {
  streams: number;
  textBytes: number;
  imageBytes: number;
  /** Streams that are pictures (`/Subtype /Image`): none means no page draws a picture object. */
  pictures: number;
}

class Name {
  constructor(readonly name: string) {}
}
class Ref {
  constructor(
    readonly num: number,
    readonly gen: number,
  ) {}
}
type PdfValue = number | boolean | null | string | Name | Ref | PdfValue[] | Map<string, PdfValue> | Keyword;
class Keyword {
  constructor(readonly word: string) {}
}

const MAX_DEPTH = 100;
/** Character classes of the lexer: 1 white space, 2 a delimiter. */
const CLASS = new Uint8Array(65536);
for (const c of [0x00, 0x09, 0x0a, 0x0c, 0x0d, 0x20]) CLASS[c] = 1;
for (const c of "()<>[]{}/%") CLASS[c.charCodeAt(0)] = 2;
const WHITE = { has: (c: number) => CLASS[c] === 1 };
const DELIM = { has: (c: number) => CLASS[c] === 2 };
/** Keys under which a stream is read as page content, an appearance, a glyph or a pattern. */
const CONTENT_KEYS = new Set(["Contents", "AP", "CharProcs", "Pattern"]);
const ESCAPES: Record<string, string> = { n: "\n", r: "\r", t: "\t", b: "\b", f: "\f" };

/** A small lexer and parser for PDF objects, over the file read as Latin-1 text. */
class Parser {
  pos = 0;
  /** References met under a content key. */
  readonly contentRefs = new Set<string>();
  constructor(readonly text: string) {}

  skipBlanks(): void {
    this.skip();
  }

  private skip(): void {
    const t = this.text;
    for (;;) {
      const c = t.charCodeAt(this.pos);
      if (WHITE.has(c)) this.pos++;
      else if (c === 0x25) {
        while (this.pos < t.length && t[this.pos] !== "\n" && t[this.pos] !== "\r") this.pos++;
      } else return;
    }
  }

  private regular(): string {
    const t = this.text;
    const start = this.pos;
    while (this.pos < t.length) {
      const c = t.charCodeAt(this.pos);
      if (WHITE.has(c) || DELIM.has(c)) break;
      this.pos++;
    }
    return t.slice(start, this.pos);
  }

  private name(): Name {
    this.pos++;
    return new Name(this.regular().replace(/#([0-9A-Fa-f]{2})/g, (_, h: string) => String.fromCharCode(parseInt(h, 16))));
  }

  /** A literal string, its escapes decoded (the security dictionary's keys are read from them). */
  private literal(): string {
    const t = this.text;
    let depth = 0;
    let out = "";
    this.pos++;
    while (this.pos < t.length) {
      const ch = t[this.pos++]!;
      if (ch === "\\") {
        const e = t[this.pos++] ?? "";
        if (e >= "0" && e <= "7") {
          let code = Number(e);
          for (let k = 0; k < 2 && t[this.pos]! >= "0" && t[this.pos]! <= "7"; k++) code = code * 8 + Number(t[this.pos++]);
          out += String.fromCharCode(code & 0xff);
        } else if (e === "\r") {
          if (t[this.pos] === "\n") this.pos++;
        } else if (e !== "\n") out += ESCAPES[e] ?? e;
        continue;
      }
      if (ch === "(") depth++;
      else if (ch === ")") {
        if (depth === 0) return out;
        depth--;
      }
      out += ch;
    }
    return out;
  }

  /** One value; `key` is the dictionary key it stands under, `inContent` when under a content key. */
  value(depth = 0, inContent = false): PdfValue {
    if (depth > MAX_DEPTH) throw unchecked("objects nested too deep");
    this.skip();
    const t = this.text;
    const c = t[this.pos];
    if (c === undefined) throw unchecked("the file ends inside an object");
    if (c === "/") return this.name();
    if (c === "(") return this.literal();
    if (c === "<" && t[this.pos + 1] === "<") {
      this.pos += 2;
      const dict = new Map<string, PdfValue>();
      for (;;) {
        this.skip();
        if (t.startsWith(">>", this.pos)) {
          this.pos += 2;
          return dict;
        }
        if (this.pos >= t.length) throw unchecked("a dictionary does not end");
        if (t[this.pos] !== "/") {
          // A stray token: the reader skips it.
          this.value(depth + 1, inContent);
          continue;
        }
        const key = this.name().name;
        const v = this.value(depth + 1, inContent || CONTENT_KEYS.has(key));
        dict.set(key, v);
      }
    }
    if (c === "<") {
      const end = t.indexOf(">", this.pos);
      if (end < 0) throw unchecked("a string does not end");
      const digits = t.slice(this.pos + 1, end).replace(/[^0-9A-Fa-f]/g, "");
      this.pos = end + 1;
      let s = "";
      for (let i = 0; i < digits.length; i += 2) s += String.fromCharCode(parseInt(digits.slice(i, i + 2).padEnd(2, "0"), 16));
      return s;
    }
    if (c === "[") {
      this.pos++;
      const list: PdfValue[] = [];
      for (;;) {
        this.skip();
        if (t[this.pos] === "]") {
          this.pos++;
          return list;
        }
        if (this.pos >= t.length) throw unchecked("an array does not end");
        list.push(this.value(depth + 1, inContent));
      }
    }
    if (c === ">" || c === "]" || c === ")" || c === "{" || c === "}") {
      this.pos++;
      return new Keyword(c);
    }
    const word = this.regular();
    if (word === "") {
      this.pos++;
      return new Keyword(c);
    }
    if (/^[+-]?(\d+\.?\d*|\.\d+)$/.test(word)) {
      const n = Number(word);
      // "<num> <gen> R" is a reference.
      if (/^[+-]?\d+$/.test(word)) {
        const save = this.pos;
        this.skip();
        const gen = this.regular();
        if (/^[+-]?\d+$/.test(gen)) {
          this.skip();
          if (t[this.pos] === "R" && (this.pos + 1 >= t.length || WHITE.has(t.charCodeAt(this.pos + 1)) || DELIM.has(t.charCodeAt(this.pos + 1)))) {
            this.pos++;
            const ref = new Ref(n, Number(gen));
            if (inContent) this.contentRefs.add(`${ref.num} ${ref.gen}`);
            return ref;
          }
        }
        this.pos = save;
      }
      return n;
    }
    if (word === "true") return true;
    if (word === "false") return false;
    if (word === "null") return null;
    return new Keyword(word);
  }
}

interface StreamObject {
  key: string;
  /** Where its object begins ("<num> <gen> obj"). */
  at: number;
  dict: Map<string, PdfValue>;
  /** Where the data starts, and where it may end (the reader takes /Length when it checks out). */
  start: number;
  ends: number[];
}

interface Budget {
  text: number;
  textRaw: number;
  image: number;
}

const isDict = (v: PdfValue | undefined): v is Map<string, PdfValue> => v instanceof Map;
const isName = (v: PdfValue | undefined, name: string) => v instanceof Name && v.name === name;

/** The bytes of a string read through the platform's decoder (which maps 0x80 to 0x9f elsewhere). */
const BYTE_OF = new Map<number, number>();
{
  const upper = new TextDecoder("windows-1252").decode(Uint8Array.from({ length: 32 }, (_, i) => 0x80 + i));
  for (let i = 0; i < 32; i++) BYTE_OF.set(upper.charCodeAt(i), 0x80 + i);
}
const stringBytes = (v: PdfValue | undefined) => (typeof v === "string" ? Uint8Array.from(v, (c) => BYTE_OF.get(c.charCodeAt(0)) ?? c.charCodeAt(0) & 0xff) : new Uint8Array(0));

/** The file key and crypt filters of an encrypted file that opens with the empty password. */
interface Decryption {
  v: number;
  key: Uint8Array;
  cf: Map<string, PdfValue> | null;
  stmf: PdfValue;
  eff: PdfValue;
  /** The metadata is stored in the clear. */
  clearMetadata: boolean;
}
const IMAGE_CODECS = new Set(["DCT", "DCTDecode", "JPX", "JPXDecode", "CCF", "CCITTFaxDecode", "JBIG2Decode"]);
const COMPONENTS: Record<string, number> = { DeviceGray: 1, G: 1, CalGray: 1, Indexed: 1, I: 1, Separation: 1, DeviceRGB: 3, RGB: 3, CalRGB: 3, Lab: 3, DeviceCMYK: 4, CMYK: 4 };

class Checker {
  private readonly parser: Parser;
  private readonly objects = new Map<string, PdfValue[]>();
  private readonly streams: StreamObject[] = [];
  private readonly used: Budget = { text: 0, textRaw: 0, image: 0 };
  private encrypted = false;
  /** Trailer dictionaries: after "trailer", of cross-reference streams, and any that names /Encrypt. */
  private readonly trailers: Array<Map<string, PdfValue>> = [];
  private decryption: Decryption | null = null;

  constructor(
    private readonly bytes: Uint8Array,
    text: string,
    private readonly limits: PdfCheckLimits,
  ) {
    this.parser = new Parser(text);
  }

  private define(key: string, v: PdfValue): void {
    const list = this.objects.get(key);
    if (list) list.push(v);
    else this.objects.set(key, [v]);
  }

  /** A value with its reference followed; a reference with differing definitions cannot be judged. */
  private resolve(v: PdfValue | undefined, seen = 0): PdfValue | undefined {
    if (!(v instanceof Ref)) return v;
    if (seen > 16) throw unchecked("a reference loop");
    const defs = this.objects.get(`${v.num} ${v.gen}`);
    if (!defs || defs.length === 0) return null;
    const first = defs[0]!;
    if (defs.some((d) => !sameValue(d, first))) throw unchecked(`object ${v.num} is defined more than once with different values`);
    return this.resolve(first, seen + 1);
  }

  private scanObjects(): void {
    const text = this.parser.text;
    const p = this.parser;
    // Every "obj" keyword (the reader also takes "obj12" and comments inside the header); the
    // number before it names the object when it stands there plainly.
    const keyword = /(?<![^\0\t\n\f\r ()<>[\]{}/%])obj\d*/g;
    let m: RegExpExecArray | null;
    while ((m = keyword.exec(text)) !== null) {
      const head = /(\d+)[\0\t\n\f\r ]+(\d+)[\0\t\n\f\r ]+$/.exec(text.slice(Math.max(0, m.index - 40), m.index));
      const key = head ? `${Number(head[1])} ${Number(head[2])}` : `@${m.index}`;
      const at = head ? Math.max(0, m.index - 40) + head.index : m.index;
      p.pos = m.index + m[0].length;
      let v: PdfValue;
      try {
        v = p.value();
      } catch (err) {
        // An object that does not parse is no stream the reader could decode; the bytes after
        // it are still searched for objects.
        if (err instanceof FileRefusedError && /nested too deep/.test(err.message)) throw err;
        continue;
      }
      this.define(key, v);
      if (!isDict(v)) continue;
      if (v.has("Encrypt")) this.encrypted = true;
      if (v.has("Encrypt") || isName(v.get("Type"), "XRef")) this.trailers.push(v);
      p.skipBlanks();
      if (text.startsWith("stream", p.pos) && !/[^\0\t\n\f\r ()<>[\]{}/%]/.test(text[p.pos + 6] ?? " ")) {
        // The data starts after the end of the line that holds the keyword.
        let start = p.pos + 6;
        while (start < text.length && text[start] !== "\n" && text[start] !== "\r") start++;
        if (text[start] === "\r") start++;
        if (text[start] === "\n") start++;
        const found = text.indexOf("endstream", start);
        this.streams.push({ key, at, dict: v, start, ends: [found < 0 ? text.length : found] });
      }
    }
    // Trailers of files with cross-reference tables.
    for (const t of text.matchAll(/trailer[\0\t\n\f\r ]*<</g)) {
      p.pos = t.index + t[0].length - 2;
      try {
        const v = p.value();
        if (isDict(v) && v.has("Encrypt")) this.encrypted = true;
        if (isDict(v)) this.trailers.push(v);
      } catch {
        /* a damaged trailer */
      }
    }
  }

  /** Ends taken by the reader: /Length when "endstream" follows it, else the keyword found. */
  private settleLengths(): void {
    const text = this.parser.text;
    for (const s of this.streams) {
      let length: PdfValue | undefined;
      try {
        length = this.resolve(s.dict.get("Length"));
      } catch {
        length = undefined;
      }
      if (typeof length === "number" && Number.isInteger(length) && length >= 0 && s.start + length <= text.length) {
        const after = text.slice(s.start + length, s.start + length + 64);
        if (/^[\0\t\n\f\r ]*endstream/.test(after)) s.ends.push(s.start + length);
      }
    }
  }

  private filtersOf(dict: Map<string, PdfValue>): Array<{ name: string; params: Map<string, PdfValue> | null }> {
    // The reader takes /F before /Filter and /DP before /DecodeParms.
    const filter = this.resolve(dict.has("F") ? dict.get("F") : dict.get("Filter"));
    const params = this.resolve(dict.has("DP") ? dict.get("DP") : dict.get("DecodeParms"));
    const asParams = (p: PdfValue | undefined) => {
      const r = this.resolve(p);
      return isDict(r) ? r : null;
    };
    if (filter instanceof Name) return [{ name: filter.name, params: asParams(params) }];
    if (!Array.isArray(filter)) return [];
    return filter.map((f, i) => {
      const name = this.resolve(f);
      if (!(name instanceof Name)) throw unchecked("a filter that is not a name");
      return { name: name.name, params: Array.isArray(params) ? asParams(params[i]) : null };
    });
  }

  /** The bytes a picture's data may decode to; 0 when the stream is no picture the reader draws. */
  private pictureBytes(dict: Map<string, PdfValue>): number {
    const subtype = this.resolve(dict.get("Subtype"));
    const w = this.resolve(dict.get("Width") ?? dict.get("W"));
    const h = this.resolve(dict.get("Height") ?? dict.get("H"));
    // Pictures name their kind; thumbnails often carry only their size.
    const image = subtype instanceof Name ? subtype.name === "Image" : subtype === undefined;
    if (!image || typeof w !== "number" || typeof h !== "number" || w < 1 || h < 1) return 0;
    if (w * h > this.limits.maxImagePixels) return 0;
    const mask = this.resolve(dict.get("ImageMask") ?? dict.get("IM")) === true;
    const bpcValue = this.resolve(dict.get("BitsPerComponent") ?? dict.get("BPC"));
    const bpc = mask ? 1 : typeof bpcValue === "number" && bpcValue >= 1 && bpcValue <= 16 ? bpcValue : 8;
    let comps = mask ? 1 : 4;
    const cs = this.resolve(dict.get("ColorSpace") ?? dict.get("CS"));
    if (cs instanceof Name) comps = COMPONENTS[cs.name] ?? 4;
    else if (Array.isArray(cs) && cs.length > 0) {
      const family = this.resolve(cs[0]);
      const name = family instanceof Name ? family.name : "";
      if (name === "ICCBased") {
        const iccKey = cs[1] instanceof Ref ? `${cs[1].num} ${cs[1].gen}` : null;
        const icc = this.streams.find((s) => s.key === iccKey);
        const n = icc ? this.resolve(icc.dict.get("N")) : undefined;
        comps = typeof n === "number" && n >= 1 && n <= 4 ? n : 4;
      } else if (name === "DeviceN") {
        const names = this.resolve(cs[1]);
        comps = Array.isArray(names) ? Math.max(1, Math.min(32, names.length)) : 4;
      } else comps = COMPONENTS[name] ?? 4;
    }
    // A row of a PNG-predicted stream carries one more byte; a little room for encoders' padding.
    return Math.ceil(h) * (Math.ceil((Math.ceil(w) * comps * bpc) / 8) + 1) + 4096;
  }

  /** The size a JPEG's frame header declares, or null when it has none. */
  private static jpegPixels(data: Uint8Array): number | null {
    for (let i = 2; i + 9 < data.length; ) {
      if (data[i] !== 0xff) {
        i++;
        continue;
      }
      const marker = data[i + 1]!;
      if (marker === 0xff || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {
        i += marker === 0xff ? 1 : 2;
        continue;
      }
      if ((marker >= 0xc0 && marker <= 0xcf) && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
        const h = (data[i + 5]! << 8) | data[i + 6]!;
        const w = (data[i + 7]! << 8) | data[i + 8]!;
        return w * Math.max(1, h) * Math.max(1, data[i + 9] ?? 1);
      }
      i += 2 + ((data[i + 2]! << 8) | data[i + 3]!);
    }
    return null;
  }

  private textCap(raw: number): number {
    const room = this.limits.textBytes - this.used.text;
    return Math.max(0, Math.min(room, Math.max(this.limits.ratioFloorBytes, raw * this.limits.maxRatio)));
  }

  private refuseAt(raw: number, what: string): never {
    if (this.used.text + this.limits.ratioFloorBytes < this.limits.textBytes && raw * this.limits.maxRatio < this.limits.textBytes - this.used.text) {
      throw ratioBomb(this.limits.maxRatio, what);
    }
    throw new DecompressionLimitError(this.limits.textBytes);
  }

  /**
   * Decodes one stream as the reader would, decrypted first when `decrypt` (in an encrypted
   * file; else as it stands); `keep` answers its decoded bytes.
   */
  private async judgeStream(s: StreamObject, keep: boolean, decrypt = false): Promise<Uint8Array | null> {
    const end = Math.max(...s.ends);
    let data = this.bytes.subarray(s.start, Math.max(s.start, end));
    const raw = data.length;
    const filters = this.filtersOf(s.dict);
    // A /Crypt filter in the chain takes the place of the file's own stream cipher.
    if (decrypt && !filters.some((f) => f.name === "Crypt")) data = await this.decrypt(s, data, null);
    const picture = this.pictureBytes(s.dict);
    const what = `object ${s.key}`;
    for (let i = 0; i < filters.length; i++) {
      const f = filters[i]!;
      const last = i === filters.length - 1;
      if (IMAGE_CODECS.has(f.name)) {
        if (!last) throw unchecked(`${f.name} before another filter in ${what}`);
        if (picture === 0) throw unchecked(`${f.name} outside a picture in ${what}`);
        if (this.parser.contentRefs.has(s.key)) throw unchecked(`a picture read as content in ${what}`);
        if (f.name === "DCT" || f.name === "DCTDecode") {
          const px = Checker.jpegPixels(data);
          if (px === null || px > this.limits.maxImagePixels * 4) throw unchecked(`a JPEG picture of undeclared or excessive size in ${what}`);
        }
        this.takeImage(Math.min(picture, raw * 1032));
        return null;
      }
      const kind = EXPANDING_FILTERS[f.name];
      if (kind === undefined) {
        if (f.name === "Crypt") {
          const name = this.resolve(f.params?.get("Name"));
          if (decrypt) data = await this.decrypt(s, data, name instanceof Name ? name.name : "Identity");
          continue;
        }
        throw unchecked(`the filter ${f.name} in ${what}`);
      }
      const allowance = last ? picture : 0;
      const cap = allowance + this.textCap(raw);
      const early = f.params?.get("EarlyChange");
      let out: { length: number; bytes: Uint8Array | null };
      try {
        out = await runFilter(kind, data, cap, keep || !last, typeof early === "number" ? early : 1);
      } catch (err) {
        if (err instanceof CapReached) this.refuseAt(raw, what);
        throw err;
      }
      const textPart = Math.max(0, out.length - allowance);
      this.used.text += textPart;
      this.used.textRaw += textPart > 0 ? raw : 0;
      this.takeImage(out.length - textPart);
      if (this.used.text > this.limits.ratioFloorBytes * 2 && this.used.text > this.used.textRaw * this.limits.maxRatio) throw ratioBomb(this.limits.maxRatio, "the file's streams together");
      if (out.bytes) data = out.bytes;
    }
    if (filters.length === 0 || filters.every((f) => f.name === "Crypt")) return keep ? data : null;
    return keep ? data : null;
  }

  private takeImage(n: number): void {
    this.used.image += n;
    if (this.used.image > this.limits.imageBytes) throw new DecompressionLimitError(this.limits.imageBytes);
  }

  /**
   * The objects inside an object stream, added to the table. In an encrypted file the stream is
   * read as it stands as well (the reader does so for what it fetches before it has the file
   * key), and what that reading cannot parse is passed over.
   */
  private async unpackObjectStream(s: StreamObject, decrypt: boolean): Promise<void> {
    const data = await this.judgeStream(s, true, decrypt);
    if (!data) return;
    const n = this.resolve(s.dict.get("N"));
    const first = this.resolve(s.dict.get("First"));
    if (typeof n !== "number" || typeof first !== "number") throw unchecked(`an object stream without its table in object ${s.key}`);
    const p = new Parser(latin1Text(data));
    const pairs: number[] = [];
    for (let i = 0; i < n * 2; i++) {
      let v: PdfValue;
      try {
        v = p.value();
      } catch (err) {
        if (this.encrypted && !decrypt) return;
        throw err;
      }
      if (typeof v !== "number") {
        if (this.encrypted && !decrypt) return;
        throw unchecked(`a damaged object stream in object ${s.key}`);
      }
      pairs.push(v);
    }
    for (let i = 0; i < n; i++) {
      p.pos = first + pairs[i * 2 + 1]!;
      try {
        this.define(`${pairs[i * 2]} 0`, p.value());
      } catch {
        /* an object that does not parse */
      }
    }
    for (const r of p.contentRefs) this.parser.contentRefs.add(r);
  }

  /** The file key made with the empty password; a file that needs a real one, or another handler, is refused. */
  private async prepareDecryption(): Promise<Decryption> {
    // Every trailer must name the same security dictionary and file identifier: the reader takes
    // only one of them, and the streams are judged as it would read them.
    const values = (key: string) => this.trailers.map((t) => this.resolve(t.get(key)) ?? null);
    const same = (list: PdfValue[]) => list.every((v) => sameValue(v, list[0]!));
    const encrypts = values("Encrypt");
    const ids = values("ID").map((id) => (Array.isArray(id) ? (this.resolve(id[0]) ?? null) : null));
    if (!same(encrypts) || !same(ids)) throw unchecked("trailers that differ in their encryption");
    const dict = encrypts[0];
    if (!isDict(dict) || !isName(this.resolve(dict.get("Filter")), "Standard")) throw encrypted();
    const get = (key: string) => this.resolve(dict.get(key));
    const v = get("V");
    if (v !== 1 && v !== 2 && v !== 4 && v !== 5) throw encrypted();
    const cf = get("CF");
    const stmf = v >= 4 ? (get("StmF") ?? new Name("Identity")) : new Name("Identity");
    const strf = v >= 4 ? (get("StrF") ?? new Name("Identity")) : new Name("Identity");
    let keyBits = get("Length");
    if (!keyBits) {
      keyBits = v <= 3 ? 40 : undefined;
      const named = get("StmF");
      if (v > 3 && isDict(cf) && named instanceof Name) {
        const handler = this.resolve(cf.get(named.name));
        keyBits = (isDict(handler) ? this.resolve(handler.get("Length")) : undefined) || 128;
        if (typeof keyBits === "number" && keyBits < 40) keyBits *= 8;
      }
    }
    if (typeof keyBits !== "number" || !Number.isInteger(keyBits) || keyBits < 40 || keyBits % 8 !== 0 || (v !== 5 && keyBits > 128)) throw encrypted();
    const r = get("R");
    const p = get("P");
    const encryptMetadata = (v === 4 || v === 5) && get("EncryptMetadata") !== false;
    const key = await emptyPasswordKey({
      v,
      r: typeof r === "number" ? r : 0,
      keyBits,
      o: stringBytes(get("O")),
      u: stringBytes(get("U")),
      ue: stringBytes(get("UE")),
      p: typeof p === "number" ? p : 0,
      encryptMetadata,
      fileId: stringBytes(ids[0]),
    });
    // A file that needs the user's password is refused as before: the interface asks for none.
    if (!key) throw encrypted();
    if (!(stmf instanceof Name) || !(strf instanceof Name)) throw unchecked("a crypt filter that is not a name");
    return { v, key, cf: isDict(cf) ? cf : null, stmf, eff: v >= 4 ? (get("EFF") ?? stmf) : stmf, clearMetadata: v >= 4 && !encryptMetadata };
  }

  /** A stream's data decrypted as the reader decrypts it: with the crypt filter `filter` named, else the file's own. */
  private async decrypt(s: StreamObject, data: Uint8Array, filter: string | null): Promise<Uint8Array> {
    const d = this.decryption;
    const ids = /^(\d+) (\d+)$/.exec(s.key);
    // A stream whose object has no number is out of the reader's reach; it is judged as it stands.
    if (!d || !ids) return data;
    const [num, gen] = [Number(ids[1]), Number(ids[2])];
    if (d.v < 4) return rc4(objectKey(d.key, num, gen, false), data);
    const name = filter !== null ? new Name(filter) : d.eff !== d.stmf && isName(this.resolve(s.dict.get("Type")), "EmbeddedFile") ? d.eff : d.stmf;
    if (!(name instanceof Name)) throw unchecked(`a crypt filter that is not a name in object ${s.key}`);
    const handler = this.resolve(d.cf?.get(name.name));
    const method = isDict(handler) ? this.resolve(handler.get("CFM")) : undefined;
    if (method === undefined || method === null || isName(method, "None")) return data;
    if (d.v === 5 || isName(method, "AESV3")) return aesStream(d.key, data);
    if (isName(method, "V2")) return rc4(objectKey(d.key, num, gen, false), data);
    if (isName(method, "AESV2")) return aesStream(objectKey(d.key, num, gen, true), data);
    throw unchecked(`an unknown crypt method in object ${s.key}`);
  }

  /**
   * Streams the reader of an encrypted file decodes as they stand: a cross-reference stream
   * (where "startxref", /Prev or /XRefStm points, or, when it rebuilds a damaged table, any
   * object that holds "/XRef"), and the metadata when it is stored in the clear.
   */
  private readAsStored(): (s: StreamObject) => boolean {
    const text = this.parser.text;
    const offsets: number[] = [];
    for (const m of text.matchAll(/startxref[\0\t\n\f\r ]+(\d+)/g)) offsets.push(Number(m[1]));
    for (const t of this.trailers) {
      for (const key of ["Prev", "XRefStm"]) {
        const v = t.get(key);
        const resolved = this.resolve(v);
        if (typeof resolved === "number") offsets.push(resolved);
        if (v instanceof Ref) offsets.push(v.num);
      }
    }
    const header = Math.max(0, text.indexOf("%PDF-"));
    const starts = new Set<number>();
    for (const o of offsets) {
      for (const base of [o, o + header]) {
        this.parser.pos = base;
        this.parser.skipBlanks();
        starts.add(this.parser.pos);
      }
    }
    const mentions = [...text.matchAll(/\/XRef[\0-\x3f]/g)].map((m) => m.index);
    const clearMetadata = this.decryption?.clearMetadata ?? false;
    return (s) =>
      starts.has(s.at) ||
      mentions.some((at) => at >= s.at && at < Math.max(...s.ends)) ||
      isName(this.resolve(s.dict.get("Type")), "XRef") ||
      (clearMetadata && isName(this.resolve(s.dict.get("Type")), "Metadata"));
  }

  async run(): Promise<PdfCheckReport> {
    this.scanObjects();
    this.settleLengths();
    const isObjStm = (s: StreamObject) => isName(s.dict.get("Type"), "ObjStm");
    // Object streams first: the other streams' dictionaries may refer into them (the security
    // dictionary too, which the reader fetches before it has the file key).
    for (const s of this.streams) if (isObjStm(s)) await this.unpackObjectStream(s, false);
    this.settleLengths();
    if (this.encrypted) {
      this.decryption = await this.prepareDecryption();
      for (const s of this.streams) if (isObjStm(s)) await this.unpackObjectStream(s, true);
      this.settleLengths();
    }
    const asStored = this.encrypted ? this.readAsStored() : () => true;
    for (const s of this.streams) {
      if (isObjStm(s)) continue;
      if (this.encrypted) await this.judgeStream(s, false, true);
      if (asStored(s)) await this.judgeStream(s, false, false);
    }
    const pictures = this.streams.filter((s) => isName(this.resolve(s.dict.get("Subtype")), "Image")).length;
    return { streams: this.streams.length, textBytes: this.used.text, imageBytes: this.used.image, pictures };
  }
}

function sameValue(a: PdfValue, b: PdfValue): boolean {
  if (a === b) return true;
  if (a instanceof Name && b instanceof Name) return a.name === b.name;
  if (a instanceof Ref && b instanceof Ref) return a.num === b.num && a.gen === b.gen;
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => sameValue(x, b[i]!));
  if (isDict(a) && isDict(b)) return a.size === b.size && [...a].every(([k, v]) => b.has(k) && sameValue(v, b.get(k)!));
  return false;
}

/**
 * The bytes as text of one character each. The platform's decoder maps a few bytes above 0x7f
 * to other characters than Latin-1 does, which the lexer, reading only ASCII, never compares.
 */
export function latin1Text(bytes: Uint8Array): string {
  return new TextDecoder("windows-1252").decode(bytes);
}

/**
 * Judges every stream of the PDF; throws a `FileRefusedError` (a decompression bomb, an
 * encrypted file, or something it cannot judge) and answers what the streams expand to.
 */
export function checkPdfStreams(bytes: Uint8Array, limits: PdfCheckLimits = PDF_CHECK_LIMITS): Promise<PdfCheckReport> {
  return new Checker(bytes, latin1Text(bytes), limits).run();
}
