// Decompression with an output cap: a small compressed part that expands without bound (a
// decompression bomb) ends the ingest with a clear error instead of exhausting the page's memory.
// The decoder builds its tables when its module is evaluated (tens of milliseconds), so it is
// loaded with the first file that needs it (`loadDecompressor`), not with the page.
import type * as Fflate from "fflate";
import { FileRefusedError } from "./refusal";

let fflate: typeof Fflate | null = null;
let loading: Promise<void> | null = null;

/** Loads the decoder; every extraction entry awaits it before it unpacks anything. */
export function loadDecompressor(): Promise<void> {
  loading ??= import("fflate").then(
    (m) => {
      fflate = m;
    },
    (err: unknown) => {
      loading = null;
      throw err;
    },
  );
  return loading;
}

/** Compressed bytes handed to the decoder at a time (DEFLATE expands at most about 1,032 times). */
const SLICE = 16 * 1024;

/** The most one file may expand to in all (DOCX parts, PDF streams). */
export const DECOMPRESSED_LIMIT_BYTES = 128 * 1024 * 1024;

export class DecompressionLimitError extends FileRefusedError {
  constructor(readonly limit: number) {
    const mb = Math.round(limit / (1024 * 1024));
    super("bomb_size", `The file expands to more than ${mb} MB when unpacked (a decompression bomb); it was not attached.`, { mb });
    this.name = "DecompressionLimitError";
  }
}

export function isDecompressionLimitError(err: unknown): err is DecompressionLimitError {
  return err instanceof DecompressionLimitError;
}

/** What a file may still expand to; every decompression of the file takes from it. */
export class DecompressionBudget {
  private used = 0;
  constructor(readonly limit = DECOMPRESSED_LIMIT_BYTES) {}

  /** What the file's decompressions have taken so far. */
  get spent(): number {
    return this.used;
  }

  get remaining(): number {
    return Math.max(0, this.limit - this.used);
  }

  /**
   * Decompresses `data` (raw DEFLATE, zlib or gzip); throws `DecompressionLimitError` as soon as
   * the output passes what is left, and the decoder's own error for damaged data. The input goes
   * to the decoder in small slices, so memory stays near the output actually kept.
   */
  inflate(data: Uint8Array, format: "raw" | "zlib" | "gzip"): Uint8Array {
    const room = this.remaining;
    const parts: Uint8Array[] = [];
    let total = 0;
    const onData = (chunk: Uint8Array) => {
      total += chunk.length;
      if (total > room) throw new DecompressionLimitError(this.limit);
      parts.push(chunk);
    };
    if (!fflate) throw new Error("The decompressor was used before loadDecompressor() finished.");
    const decoder = format === "raw" ? new fflate.Inflate(onData) : format === "zlib" ? new fflate.Unzlib(onData) : new fflate.Gunzip(onData);
    if (data.length === 0) decoder.push(data, true);
    for (let at = 0; at < data.length; at += SLICE) decoder.push(data.subarray(at, at + SLICE), at + SLICE >= data.length);
    this.used += total;
    if (parts.length === 1) return parts[0]!;
    const out = new Uint8Array(total);
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  /** Counts stored (uncompressed) bytes against the same limit. */
  take(n: number): void {
    if (n > this.remaining) throw new DecompressionLimitError(this.limit);
    this.used += n;
  }
}
