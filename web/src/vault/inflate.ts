// Decompression with an output cap: a small compressed part that expands without bound (a
// decompression bomb) ends the ingest with a clear error instead of exhausting the page's memory.
import { gunzipSync, inflateSync, unzlibSync } from "fflate";

/** The most one file may expand to in all (DOCX parts, PDF streams). */
export const DECOMPRESSED_LIMIT_BYTES = 128 * 1024 * 1024;

export class DecompressionLimitError extends Error {
  constructor(readonly limit: number) {
    super(`The file expands to more than ${Math.round(limit / (1024 * 1024))} MB when unpacked (a decompression bomb); it was not attached.`);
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

  get remaining(): number {
    return Math.max(0, this.limit - this.used);
  }

  /**
   * Decompresses `data` (raw DEFLATE, zlib or gzip); throws `DecompressionLimitError` when the
   * output would pass what is left, and the decoder's own error for damaged data.
   */
  inflate(data: Uint8Array, format: "raw" | "zlib" | "gzip"): Uint8Array {
    const room = this.remaining;
    // One byte more than allowed shows an overflow; the decoder never writes past the buffer.
    const out = new Uint8Array(room + 1);
    const result = format === "raw" ? inflateSync(data, { out }) : format === "zlib" ? unzlibSync(data, { out }) : gunzipSync(data, { out });
    if (result.length > room) throw new DecompressionLimitError(this.limit);
    this.used += result.length;
    return result.length === out.length ? result : result.slice();
  }

  /** Counts stored (uncompressed) bytes against the same limit. */
  take(n: number): void {
    if (n > this.remaining) throw new DecompressionLimitError(this.limit);
    this.used += n;
  }
}
