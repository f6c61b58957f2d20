// DOCX text and pictures, read from the ZIP through the file's decompression budget.
import { DecompressionBudget, isDecompressionLimitError } from "./inflate";
import { ZipReader } from "./zip";

export interface DocxPicture {
  pictureIndex: number;
  page: number;
  altText?: string;
  label?: string;
  anchorText?: string;
  bytes: Uint8Array;
  mime: string;
}

function decodeEntities(s: string): string {
  return s.replace(/&(amp|lt|gt|quot|apos|#\d+);/g, (all, e: string) => {
    switch (e) {
      case "amp":
        return "&";
      case "lt":
        return "<";
      case "gt":
        return ">";
      case "quot":
        return '"';
      case "apos":
        return "'";
      default: {
        const code = Number(e.slice(1));
        return code <= 0x10ffff ? String.fromCodePoint(code) : all;
      }
    }
  });
}

/** The document's text; empty when it has none or cannot be read (a bomb still fails). */
export function docxText(bytes: Uint8Array, budget: DecompressionBudget): string {
  try {
    const xml = new ZipReader(bytes, budget).readText("word/document.xml");
    if (xml === null) return "";
    const text = xml
      .replace(/<w:tab(?:\s[^>]*)?\/?>/g, "\t")
      .replace(/<w:br(?:\s[^>]*)?\/?>/g, "\n")
      .replace(/<\/w:p>/g, "\n")
      .replace(/<[^>]*>/g, "");
    return decodeEntities(text)
      .replace(/[ \t]+\n/g, "\n")
      .replace(/\n{3,}/g, "\n\n")
      .trim();
  } catch (err) {
    if (isDecompressionLimitError(err)) throw err;
    return "";
  }
}

const MEDIA_TYPES: Array<[string, string]> = [
  [".png", "image/png"],
  [".jpg", "image/jpeg"],
  [".jpeg", "image/jpeg"],
  [".gif", "image/gif"],
  [".webp", "image/webp"],
  [".bmp", "image/bmp"],
  [".tiff", "image/tiff"],
  [".tif", "image/tiff"],
];

export function mediaTypeOf(path: string): string {
  const lower = path.toLowerCase();
  return MEDIA_TYPES.find(([ext]) => lower.endsWith(ext))?.[1] ?? "application/octet-stream";
}

export function docxPictures(bytes: Uint8Array, budget: DecompressionBudget): { pictures: DocxPicture[]; warnings: string[] } {
  const pictures: DocxPicture[] = [];
  const warnings: string[] = [];
  try {
    const zip = new ZipReader(bytes, budget);
    const rels = new Map<string, string>();
    for (const m of (zip.readText("word/_rels/document.xml.rels") ?? "").matchAll(/<Relationship\b[^>]*>/g)) {
      const id = /\bId="([^"]*)"/.exec(m[0])?.[1];
      let target = /\bTarget="([^"]*)"/.exec(m[0])?.[1];
      if (!id || target === undefined) continue;
      if (target.startsWith("../")) target = target.slice(3);
      else if (target.startsWith("media/")) target = `word/${target}`;
      rels.set(id, target);
    }
    const xml = zip.readText("word/document.xml");
    if (xml === null) return { pictures, warnings: ["docx_document_xml_missing"] };
    let page = 1;
    let index = 0;
    for (const para of xml.split("</w:p>")) {
      if (/<w:lastRenderedPageBreak\b/.test(para)) page++;
      const anchor = decodeEntities(para.replace(/<[^>]*>/g, "")).replace(/\s+/g, " ").trim();
      const alt = /\bdescr="([^"]*)"/.exec(para)?.[1];
      const title = /\btitle="([^"]*)"/.exec(para)?.[1];
      for (const m of para.matchAll(/r:embed="(rId\d+)"/g)) {
        const rid = m[1]!;
        const target = rels.get(rid);
        if (target === undefined) {
          warnings.push(`docx_embed_rel_missing:${rid}`);
          continue;
        }
        const data = zip.has(target) ? zip.read(target) : null;
        if (data === null) {
          warnings.push(`docx_media_missing:${target}`);
          continue;
        }
        index++;
        const altText = alt !== undefined ? decodeEntities(alt) : undefined;
        const label = title !== undefined ? decodeEntities(title) : altText;
        pictures.push({
          pictureIndex: index,
          page,
          ...(altText !== undefined ? { altText } : {}),
          ...(label !== undefined ? { label } : {}),
          ...(anchor ? { anchorText: anchor.slice(0, 500) } : {}),
          bytes: data,
          mime: mediaTypeOf(target),
        });
      }
    }
  } catch (err) {
    if (isDecompressionLimitError(err)) throw err;
    warnings.push("docx_embed_extract_failed");
  }
  return { pictures, warnings };
}
