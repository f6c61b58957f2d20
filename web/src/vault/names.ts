// File and folder names in the vault: safe names of team files and derived images, asset names.
import { ACCEPTED_ATTACHMENT_EXTENSIONS } from "../bridge/fileDrop";

function safeStem(stem: string): string {
  const s = stem
    .replace(/[^A-Za-z0-9_.\-()+ ]/g, "-")
    .replace(/-+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 80);
  return s || "file";
}

/** "résumé?.docx" → "r-sum.docx"; a name of blanks → "file". */
export function safeFileName(name: string): string {
  const trimmed = name.trim() || "file";
  const dot = trimmed.lastIndexOf(".");
  if (dot <= 0) return safeStem(trimmed);
  const ext = trimmed
    .slice(dot + 1)
    .replace(/[^A-Za-z0-9_.+-]/g, "")
    .slice(0, 16);
  return `${safeStem(trimmed.slice(0, dot))}${ext ? `.${ext}` : ""}`;
}

/** The file name an asset is stored under: "<fileId>:p1" → "<fileId>_p1". */
export function assetFileName(assetId: string): string {
  return assetId.replace(/[^A-Za-z0-9._-]+/g, "_").slice(0, 120);
}

const ACCEPTED_TYPES = ["application/pdf", "application/msword", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/json", "application/csv"];

/** Whether the composer takes a file (its extension, else its declared type). */
export function isAcceptedAttachment(name: string, type: string | null | undefined): boolean {
  const dot = name.lastIndexOf(".");
  if (dot >= 0 && ACCEPTED_ATTACHMENT_EXTENSIONS.includes(name.slice(dot).toLowerCase())) return true;
  const t = (type ?? "").trim().toLowerCase();
  return ACCEPTED_TYPES.includes(t) || t.startsWith("image/") || t.startsWith("text/");
}

const IMAGE_NAME = /\.(png|jpe?g|gif|webp|bmp|svg|heic|heif|tiff?)$/i;

/** An image for display and for the vision step. */
export function isImageAttachment(fileName: string, modality?: unknown): boolean {
  return modality === "image" || IMAGE_NAME.test(fileName);
}

/** The type an image preview is shown with when the manifest names none. */
export function imageTypeFromName(fileName: string): string {
  const lower = fileName.toLowerCase();
  if (lower.endsWith(".jpg") || lower.endsWith(".jpeg")) return "image/jpeg";
  if (lower.endsWith(".webp")) return "image/webp";
  if (lower.endsWith(".gif")) return "image/gif";
  if (lower.endsWith(".bmp")) return "image/bmp";
  if (lower.endsWith(".svg")) return "image/svg+xml";
  return "image/png";
}
