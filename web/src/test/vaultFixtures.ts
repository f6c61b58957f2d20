// Attachment fixtures made in the test itself: PDFs (pdf-lib), DOCX files (fflate), a tiny PNG,
// and pdf.js's Node build in place of the page's worker build.
import { strToU8, zipSync } from "fflate";
import { PDFDocument, StandardFonts } from "pdf-lib";
import type { VaultVolume } from "../vault/ingestStore";
import { setPdfjsLoader, type PdfjsModule } from "../vault/pdfjs";

/** pdf.js's Node build (the page loads the browser build with its worker). */
export function usePdfjsForNode(): void {
  const p = Promise as unknown as { withResolvers?: unknown };
  p.withResolvers ??= function withResolvers<T>() {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((a, b) => {
      resolve = a;
      reject = b;
    });
    return { promise, resolve, reject };
  };
  setPdfjsLoader(async () => (await import("pdfjs-dist/legacy/build/pdf.mjs")) as unknown as PdfjsModule);
}

/** A PDF with one page per text (empty texts give blank pages). */
export async function makePdf(pages: readonly string[], opts: { scanMarker?: boolean; embed?: Array<{ name: string; bytes: Uint8Array }> } = {}): Promise<Uint8Array> {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Helvetica);
  for (const text of pages) {
    const page = doc.addPage([400, 500]);
    text.split("\n").forEach((line, i) => {
      if (line) page.drawText(line, { x: 30, y: 460 - i * 16, size: 11, font });
    });
  }
  for (const e of opts.embed ?? []) await doc.attach(btoa(String.fromCharCode(...e.bytes)), e.name, { mimeType: "application/octet-stream" });
  if (opts.scanMarker) {
    // An image object early in the file marks a scanned document.
    const img = doc.context.flateStream(new Uint8Array(16), { Type: "XObject", Subtype: "Image", Width: 4, Height: 4, ColorSpace: "DeviceGray", BitsPerComponent: 8 });
    doc.context.register(img);
  }
  return doc.save({ useObjectStreams: false });
}

export interface DocxPictureSpec {
  rid: string;
  media: string;
  bytes: Uint8Array;
  descr?: string;
  title?: string;
}

/** A DOCX of paragraphs (raw inner XML of each `w:p`), with its media and relationships. */
export function makeDocx(paragraphs: readonly string[], pictures: readonly DocxPictureSpec[] = [], extra: Record<string, Uint8Array> = {}): Uint8Array {
  const body = paragraphs.map((p) => `<w:p>${p}</w:p>`).join("");
  const xml = `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="w" xmlns:r="r"><w:body>${body}</w:body></w:document>`;
  const rels = `<?xml version="1.0"?><Relationships>${pictures.map((p) => `<Relationship Id="${p.rid}" Target="${p.media}"/>`).join("")}</Relationships>`;
  const files: Record<string, Uint8Array> = {
    "[Content_Types].xml": strToU8("<Types/>"),
    "word/document.xml": strToU8(xml),
    "word/_rels/document.xml.rels": strToU8(rels),
    ...extra,
  };
  for (const p of pictures) files[`word/${p.media}`] = p.bytes;
  return zipSync(files);
}

export const runText = (t: string) => `<w:r><w:t>${t}</w:t></w:r>`;
export const pictureRun = (rid: string, descr?: string, title?: string) =>
  `<w:r><w:drawing><wp:docPr id="1" name="p"${descr ? ` descr="${descr}"` : ""}${title ? ` title="${title}"` : ""}/><a:blip r:embed="${rid}"/></w:drawing></w:r>`;

/** A 1 × 1 PNG. */
export const TINY_PNG = Uint8Array.from(
  atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg=="),
  (c) => c.charCodeAt(0),
);

/** The data folder in memory: files by path; folders are the paths made by mkdir. */
export class MemoryVolume implements VaultVolume {
  files = new Map<string, string>();
  dirs = new Set<string>();
  writes: string[] = [];
  failWriteMatching: RegExp | null = null;

  async listNames(relDir: string) {
    const prefix = `${relDir}/`;
    const names = new Set<string>();
    for (const p of [...this.files.keys(), ...this.dirs]) if (p.startsWith(prefix)) names.add(p.slice(prefix.length).split("/")[0]!);
    return [...names];
  }
  async isDirectory(p: string) {
    return this.dirs.has(p);
  }
  async readUtf8(p: string) {
    return this.files.get(p) ?? null;
  }
  async writeUtf8(p: string, c: string) {
    if (this.failWriteMatching?.test(p)) throw new Error("No space left on device");
    this.writes.push(p);
    this.files.set(p, c);
  }
  async mkdir(p: string) {
    const parts = p.split("/");
    for (let i = 1; i <= parts.length; i++) this.dirs.add(parts.slice(0, i).join("/"));
  }
  async exists(p: string) {
    return this.files.has(p) || this.dirs.has(p);
  }
  async removeFile(p: string) {
    return this.files.delete(p);
  }
  tree(): string[] {
    return [...this.files.keys()].sort();
  }
}


/** A data folder with one chat folder for the chat id. */
export function addChatFolder(v: MemoryVolume, chatId: string, folder = `chats/${chatId.slice(0, 8)}`): string {
  void v.mkdir(folder);
  v.files.set(`${folder}/conversation.md`, `---\nchatId: ${chatId}\n---\n`);
  return folder;
}
