// The PDF stream filters that expand their input, decoded as the PDF reader decodes them but with
// an output cap: the check of a file before it is read runs every such stream through here.
import { Inflate } from "fflate";

/** The output passed the cap it was given. */
export class CapReached extends Error {
  constructor() {
    super("cap reached");
  }
}

/** A growing output that stops at its cap; it keeps its bytes only when asked to. */
class Sink {
  length = 0;
  private buf: Uint8Array;
  constructor(
    private readonly cap: number,
    private readonly keep: boolean,
  ) {
    this.buf = new Uint8Array(keep ? 4096 : 0);
  }

  private room(n: number): void {
    if (this.length + n > this.cap) throw new CapReached();
    if (!this.keep || this.length + n <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < this.length + n) size *= 2;
    const next = new Uint8Array(Math.min(size, this.cap));
    next.set(this.buf.subarray(0, this.length));
    this.buf = next;
  }

  byte(b: number): void {
    this.room(1);
    if (this.keep) this.buf[this.length] = b;
    this.length++;
  }

  bytes(chunk: Uint8Array): void {
    this.room(chunk.length);
    if (this.keep) this.buf.set(chunk, this.length);
    this.length += chunk.length;
  }

  fill(b: number, n: number): void {
    this.room(n);
    if (this.keep) this.buf.fill(b, this.length, this.length + n);
    this.length += n;
  }

  result(): Uint8Array | null {
    return this.keep ? this.buf.subarray(0, this.length) : null;
  }
}

const isSpace = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09 || c === 0x0c || c === 0x00;

function asciiHex(data: Uint8Array, out: Sink): void {
  let high = -1;
  for (const c of data) {
    if (c === 0x3e) break;
    const v = c >= 0x30 && c <= 0x39 ? c - 0x30 : c >= 0x41 && c <= 0x46 ? c - 0x37 : c >= 0x61 && c <= 0x66 ? c - 0x57 : -1;
    if (v < 0) continue;
    if (high < 0) high = v;
    else {
      out.byte((high << 4) | v);
      high = -1;
    }
  }
  if (high >= 0) out.byte(high << 4);
}

function ascii85(data: Uint8Array, out: Sink): void {
  const group: number[] = [];
  const flush = (n: number) => {
    while (group.length < 5) group.push(84);
    let v = 0;
    for (const g of group) v = v * 85 + g;
    for (let i = 0; i < n; i++) out.byte((v >>> (24 - 8 * i)) & 0xff);
    group.length = 0;
  };
  for (const c of data) {
    if (c === 0x7e) break;
    if (isSpace(c)) continue;
    if (c === 0x7a && group.length === 0) {
      out.fill(0, 4);
      continue;
    }
    if (c < 0x21 || c > 0x75) continue;
    group.push(c - 0x21);
    if (group.length === 5) flush(4);
  }
  if (group.length > 1) flush(group.length - 1);
}

function runLength(data: Uint8Array, out: Sink): void {
  for (let i = 0; i < data.length; ) {
    const n = data[i++]!;
    if (n === 128) break;
    if (n < 128) {
      out.bytes(data.subarray(i, i + n + 1));
      i += n + 1;
    } else {
      if (i >= data.length) break;
      out.fill(data[i++]!, 257 - n);
    }
  }
}

function lzw(data: Uint8Array, earlyChange: number, out: Sink): void {
  const prefix = new Int32Array(4096);
  const suffix = new Uint8Array(4096);
  const length = new Int32Array(4096);
  const scratch = new Uint8Array(4096);
  for (let i = 0; i < 256; i++) {
    suffix[i] = i;
    length[i] = 1;
  }
  let next = 258;
  let width = 9;
  let prev = -1;
  let acc = 0;
  let bits = 0;
  let at = 0;
  for (;;) {
    while (bits < width && at < data.length) {
      acc = ((acc << 8) | data[at++]!) >>> 0;
      bits += 8;
    }
    if (bits < width) return;
    const code = (acc >>> (bits - width)) & ((1 << width) - 1);
    bits -= width;
    if (code === 256) {
      next = 258;
      width = 9;
      prev = -1;
      continue;
    }
    if (code === 257) return;
    let entry = code;
    if (code >= next) {
      if (code > next || prev < 0) return;
      entry = prev;
    }
    // The string of the entry, written back to front.
    let n = length[entry]!;
    for (let k = n - 1, e = entry; k >= 0; k--, e = prefix[e]!) scratch[k] = suffix[e]!;
    let first = scratch[0]!;
    if (code >= next) {
      scratch[n] = first;
      n++;
    }
    out.bytes(scratch.subarray(0, n));
    first = scratch[0]!;
    if (prev >= 0 && next < 4096) {
      prefix[next] = prev;
      suffix[next] = first;
      length[next] = length[prev]! + 1;
      next++;
    }
    prev = code;
    if (next + earlyChange >= 1 << width && width < 12) width++;
  }
}

const SLICE = 16 * 1024;

/**
 * zlib data as the reader takes it: a valid two-byte header, then DEFLATE, with no checksum test.
 * The platform's decoder goes first, small streams too: it is several times faster on large data,
 * and fflate builds code tables of tens of kilobytes for each block it decodes, which a file of a
 * hundred small page streams turned into some 15-20 MB of garbage in the checking worker. The
 * platform's decoder takes whole zlib data and fails on a bad checksum or on bytes after the end,
 * so on any failure but the cap the data is decoded again, exactly, by fflate.
 */
async function flate(data: Uint8Array, cap: number, keep: boolean): Promise<Sink> {
  if (data.length < 2) return new Sink(cap, keep);
  const cmf = data[0]!;
  const flg = data[1]!;
  if ((cmf & 0x0f) !== 8 || ((cmf << 8) | flg) % 31 !== 0 || flg & 0x20) return new Sink(cap, keep);
  if (typeof DecompressionStream === "function") {
    const out = new Sink(cap, keep);
    // The end of line before "endstream" is no part of the data.
    let end = data.length;
    while (end > 2 && (data[end - 1] === 0x0a || data[end - 1] === 0x0d)) end--;
    if (await nativeInflate(data.subarray(0, end), out)) return out;
  }
  const out = new Sink(cap, keep);
  const inflate = new Inflate((chunk) => out.bytes(chunk));
  try {
    for (let at = 2; at < data.length; at += SLICE) inflate.push(data.subarray(at, at + SLICE), at + SLICE >= data.length);
  } catch (err) {
    // Damaged data ends the stream where it breaks, as it does for the reader.
    if (err instanceof CapReached) throw err;
  }
  return out;
}

/** True when the platform's decoder took the data whole; its output arrives slice by slice, so the cap stops it early. */
async function nativeInflate(zlib: Uint8Array, out: Sink): Promise<boolean> {
  let at = 0;
  const source = new ReadableStream<Uint8Array>({
    pull(c) {
      if (at >= zlib.length) c.close();
      else {
        c.enqueue(zlib.slice(at, at + SLICE));
        at += SLICE;
      }
    },
  });
  const inflate = new DecompressionStream("deflate") as unknown as ReadableWritablePair<Uint8Array, Uint8Array>;
  const reader = source.pipeThrough(inflate).getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return true;
      out.bytes(value);
    }
  } catch (err) {
    void reader.cancel().catch(() => {});
    if (err instanceof CapReached) throw err;
    return false;
  }
}

/** The expanding filters by every name the reader accepts for them. */
export const EXPANDING_FILTERS: Record<string, "hex" | "a85" | "rl" | "lzw" | "flate"> = {
  AHx: "hex",
  ASCIIHexDecode: "hex",
  A85: "a85",
  ASCII85Decode: "a85",
  RL: "rl",
  RunLengthDecode: "rl",
  LZW: "lzw",
  LZWDecode: "lzw",
  Fl: "flate",
  FlateDecode: "flate",
};

/**
 * Runs one filter over `data` with at most `cap` bytes of output (`CapReached` past it); the
 * output is kept only when `keep` (the next filter or a parser needs it), else only counted.
 */
export async function runFilter(kind: (typeof EXPANDING_FILTERS)[string], data: Uint8Array, cap: number, keep: boolean, earlyChange = 1): Promise<{ length: number; bytes: Uint8Array | null }> {
  if (kind === "flate") {
    const out = await flate(data, cap, keep);
    return { length: out.length, bytes: out.result() };
  }
  const out = new Sink(cap, keep);
  if (kind === "hex") asciiHex(data, out);
  else if (kind === "a85") ascii85(data, out);
  else if (kind === "rl") runLength(data, out);
  else lzw(data, earlyChange, out);
  return { length: out.length, bytes: out.result() };
}
