// A small ZIP reader for DOCX files: the central directory gives the entries, and each entry is
// decompressed on request through the file's decompression budget.
import { DecompressionBudget } from "./inflate";

export interface ZipEntry {
  name: string;
  method: number;
  compressedSize: number;
  localOffset: number;
}

export class ZipReader {
  readonly entries = new Map<string, ZipEntry>();
  private readonly view: DataView;

  constructor(
    private readonly bytes: Uint8Array,
    private readonly budget: DecompressionBudget,
  ) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.readDirectory();
  }

  private readDirectory(): void {
    const b = this.bytes;
    let eocd = -1;
    for (let i = b.length - 22; i >= Math.max(0, b.length - 22 - 65535); i--) {
      if (this.view.getUint32(i, true) === 0x06054b50) {
        eocd = i;
        break;
      }
    }
    if (eocd < 0) throw new Error("not a ZIP file");
    const count = this.view.getUint16(eocd + 10, true);
    let p = this.view.getUint32(eocd + 16, true);
    const decoder = new TextDecoder();
    for (let n = 0; n < count; n++) {
      if (p + 46 > b.length || this.view.getUint32(p, true) !== 0x02014b50) throw new Error("damaged ZIP directory");
      const method = this.view.getUint16(p + 10, true);
      const compressedSize = this.view.getUint32(p + 20, true);
      const nameLen = this.view.getUint16(p + 28, true);
      const extraLen = this.view.getUint16(p + 30, true);
      const commentLen = this.view.getUint16(p + 32, true);
      const localOffset = this.view.getUint32(p + 42, true);
      const name = decoder.decode(b.subarray(p + 46, p + 46 + nameLen));
      if (!this.entries.has(name)) this.entries.set(name, { name, method, compressedSize, localOffset });
      p += 46 + nameLen + extraLen + commentLen;
    }
  }

  has(name: string): boolean {
    return this.entries.has(name);
  }

  /** The entry's bytes, or null when the archive has no such entry. */
  read(name: string): Uint8Array | null {
    const e = this.entries.get(name);
    if (!e) return null;
    const p = e.localOffset;
    if (p + 30 > this.bytes.length || this.view.getUint32(p, true) !== 0x04034b50) throw new Error("damaged ZIP entry");
    const start = p + 30 + this.view.getUint16(p + 26, true) + this.view.getUint16(p + 28, true);
    const data = this.bytes.subarray(start, Math.min(this.bytes.length, start + e.compressedSize));
    if (e.method === 0) {
      this.budget.take(data.length);
      return data;
    }
    if (e.method === 8) return this.budget.inflate(data, "raw");
    throw new Error(`unsupported ZIP compression ${e.method}`);
  }

  readText(name: string): string | null {
    const data = this.read(name);
    return data === null ? null : new TextDecoder().decode(data);
  }
}
