// Pictures that go to a vision model with a message: collected from the staged files (the image
// itself, or the page renders and pictures its manifest names) and brought under the size limits.
import type { IngestManifest } from "./manifest";
import { isImageAttachment, imageTypeFromName } from "./names";
import { nextTask } from "../timing/tasks";

export const MAX_IMAGES_PER_MESSAGE = 4;
export const KEEP_MAX_BYTES = 384 * 1024;
export const MAX_LONG_SIDE = 1536;
export const MAX_PREPARED_BYTES = 4 * 1024 * 1024;
/**
 * The most pixels a picture may have to be decoded at all (the budget pdf.js is given for the
 * pictures inside a PDF): a few hundred kilobytes of PNG can declare 20000 × 20000 pixels, which
 * decode to gigabytes. Read from the header, before anything is decoded.
 */
export const MAX_DECODE_PIXELS = 25_000_000;

export interface VisionImage {
  bytes: Uint8Array;
  mime: string;
}

/** Width and height from the header of a PNG, JPEG, GIF, WebP or BMP file; null when unknown. */
export function imageSize(b: Uint8Array): { width: number; height: number } | null {
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  if (b.length >= 24 && b[0] === 0x89 && b[1] === 0x50) return { width: dv.getUint32(16), height: dv.getUint32(20) };
  if (b.length >= 10 && b[0] === 0x47 && b[1] === 0x49 && b[2] === 0x46) return { width: dv.getUint16(6, true), height: dv.getUint16(8, true) };
  if (b.length >= 30 && b[8] === 0x57 && b[9] === 0x45 && b[10] === 0x42 && b[11] === 0x50) {
    const kind = String.fromCharCode(b[12]!, b[13]!, b[14]!, b[15]!);
    if (kind === "VP8X") return { width: 1 + (b[24]! | (b[25]! << 8) | (b[26]! << 16)), height: 1 + (b[27]! | (b[28]! << 8) | (b[29]! << 16)) };
    if (kind === "VP8 ") return { width: dv.getUint16(26, true) & 0x3fff, height: dv.getUint16(28, true) & 0x3fff };
    if (kind === "VP8L") {
      const v = dv.getUint32(21, true);
      return { width: (v & 0x3fff) + 1, height: ((v >> 14) & 0x3fff) + 1 };
    }
  }
  if (b.length >= 26 && b[0] === 0x42 && b[1] === 0x4d) return { width: Math.abs(dv.getInt32(18, true)), height: Math.abs(dv.getInt32(22, true)) };
  if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) {
    let p = 2;
    while (p + 9 < b.length) {
      if (b[p] !== 0xff) return null;
      const marker = b[p + 1]!;
      const len = dv.getUint16(p + 2);
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) return { width: dv.getUint16(p + 7), height: dv.getUint16(p + 5) };
      p += 2 + len;
    }
  }
  return null;
}

async function reencodeJpeg(img: VisionImage): Promise<VisionImage | null> {
  if (typeof createImageBitmap !== "function" || typeof document === "undefined") return null;
  try {
    const bitmap = await createImageBitmap(new Blob([img.bytes.slice()], { type: img.mime }));
    const scale = Math.min(1, MAX_LONG_SIDE / Math.max(bitmap.width, bitmap.height));
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(bitmap.width * scale));
    canvas.height = Math.max(1, Math.round(bitmap.height * scale));
    const ctx = canvas.getContext("2d");
    if (!ctx) return null;
    ctx.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    bitmap.close();
    const blob = await new Promise<Blob | null>((r) => canvas.toBlob(r, "image/jpeg", 0.85));
    if (!blob) return null;
    return { bytes: new Uint8Array(await blob.arrayBuffer()), mime: "image/jpeg" };
  } catch {
    return null;
  }
}

/** The header's size when the picture has more pixels than may be decoded; null otherwise. */
export function overPixelBudget(bytes: Uint8Array): { width: number; height: number } | null {
  const size = imageSize(bytes);
  return size && size.width * size.height > MAX_DECODE_PIXELS ? size : null;
}

/**
 * Keeps a small image; re-encodes a large one as JPEG; null when it cannot be brought under 4 MiB.
 * A picture is decoded only when its header gives its size and that is within MAX_DECODE_PIXELS:
 * one with more pixels, or whose size its header does not tell, is refused (null) undecoded.
 */
export async function prepareImage(img: VisionImage): Promise<VisionImage | null> {
  const size = imageSize(img.bytes);
  if (!size || size.width * size.height > MAX_DECODE_PIXELS) return null;
  if (img.bytes.length <= KEEP_MAX_BYTES && Math.max(size.width, size.height) <= MAX_LONG_SIDE) return img;
  const out = await reencodeJpeg(img);
  return out && out.bytes.length <= MAX_PREPARED_BYTES ? out : null;
}

export interface AssetReader {
  mainBytes(): Promise<Uint8Array | null>;
  asset(assetId: string): Promise<Uint8Array | null>;
}

/** The file's pictures for the vision model: the image file itself, else the assets its blocks name. */
export async function collectVisionImages(fileName: string, manifest: IngestManifest, read: AssetReader, room: number): Promise<{ images: VisionImage[]; skipped: string[] }> {
  const images: VisionImage[] = [];
  const skipped: string[] = [];
  if (room <= 0) return { images, skipped };
  if (isImageAttachment(fileName, manifest.modality)) {
    const bytes = await read.mainBytes();
    if (bytes) images.push({ bytes, mime: manifest.mime.startsWith("image/") ? manifest.mime : imageTypeFromName(fileName) });
    else skipped.push("vision_asset_missing");
    return { images, skipped };
  }
  for (const b of manifest.blocks) {
    if (images.length >= room) break;
    if (!b.visionAssetId) continue;
    const bytes = await read.asset(b.visionAssetId).catch(() => null);
    if (!bytes) {
      skipped.push(b.kind === "scan" && /:p\d+$/.test(b.visionAssetId) ? "pdf_page_render_pending" : "vision_asset_missing");
      continue;
    }
    images.push({ bytes, mime: b.visionMeta?.mime ?? "image/png" });
    await nextTask();
  }
  return { images, skipped };
}
