// What kind of file an attachment is (its first bytes, its declared type, its name) and how far
// its extracted text can be trusted.
import type { Modality } from "./manifest";

export const DOCX_MIME = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
const IMAGE_TYPES = ["image/jpeg", "image/png", "image/webp", "image/gif", "image/bmp", "image/tiff"];
const TEXT_EXTENSIONS = [".md", ".markdown", ".txt", ".text", ".csv", ".tsv", ".json", ".jsonl", ".xml", ".html", ".htm", ".yml", ".yaml", ".skill.md"];
const CODE_EXTENSIONS = [".ts", ".tsx", ".js", ".jsx", ".py", ".rs", ".go", ".java", ".c", ".cpp", ".h", ".sql", ".sh"];
const STRUCTURED_EXTENSIONS = [".json", ".csv", ".tsv", ".jsonl"];

export interface SniffResult {
  modality: Modality;
  sniffedMime: string | null;
  declaredMime: string | null;
  mimeReconciled: string;
  magicMatched: boolean;
  warnings: string[];
}

export function extensionOf(name: string): string {
  const lower = name.toLowerCase();
  if (lower.endsWith(".skill.md")) return ".skill.md";
  const dot = lower.lastIndexOf(".");
  return dot >= 0 ? lower.slice(dot) : "";
}

const startsWith = (b: Uint8Array, sig: readonly number[], at = 0) => b.length >= at + sig.length && sig.every((v, i) => b[at + i] === v);
const ascii = (s: string) => [...s].map((c) => c.charCodeAt(0));

function magic(bytes: Uint8Array): { mime: string; modality: Modality } | null {
  if (startsWith(bytes, [0xff, 0xd8, 0xff])) return { mime: "image/jpeg", modality: "image" };
  if (startsWith(bytes, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return { mime: "image/png", modality: "image" };
  if (bytes.length >= 12 && startsWith(bytes, ascii("RIFF")) && startsWith(bytes, ascii("WEBP"), 8)) return { mime: "image/webp", modality: "image" };
  if (bytes.length >= 6 && startsWith(bytes, ascii("GIF"))) return { mime: "image/gif", modality: "image" };
  if (startsWith(bytes, ascii("%PDF"))) return { mime: "application/pdf", modality: "document" };
  if (startsWith(bytes, [0x50, 0x4b]) && [3, 5, 7].includes(bytes[2] ?? -1)) return { mime: "application/zip", modality: "document" };
  if (bytes.length >= 5) {
    const head = new TextDecoder().decode(bytes.subarray(0, 64));
    if (head.startsWith("{") || head.startsWith("[")) return { mime: "application/json", modality: "structured" };
  }
  return null;
}

function modalityFromTypeAndName(declared: string | null, ext: string): Modality {
  if (declared === null) {
    if (ext === ".pdf" || ext === ".docx") return "document";
    if (STRUCTURED_EXTENSIONS.includes(ext)) return "structured";
    if (TEXT_EXTENSIONS.includes(ext) || CODE_EXTENSIONS.includes(ext)) return "text";
    return "unknown";
  }
  if (IMAGE_TYPES.includes(declared)) return "image";
  if (declared === "application/pdf") return "document";
  if (declared === DOCX_MIME || declared === "application/msword" || (declared === "application/zip" && (ext === ".docx" || ext === ".doc"))) return "document";
  if (declared === "application/json" || declared === "application/csv") return "structured";
  if (declared === "application/x-ndjson" || declared.startsWith("text/")) return STRUCTURED_EXTENSIONS.includes(ext) ? "structured" : "text";
  return "unknown";
}

export function sniffFile(bytes: Uint8Array, fileName: string, declaredType: string | null | undefined): SniffResult {
  const d = (declaredType ?? "").trim().toLowerCase();
  const declaredMime = d.includes("/") ? d : null;
  const ext = extensionOf(fileName);
  const warnings: string[] = [];
  const m = magic(bytes);
  let sniffedMime = m?.mime ?? null;
  let modality: Modality = m?.modality ?? modalityFromTypeAndName(declaredMime, ext);
  if (sniffedMime === "application/zip" && ext === ".docx") {
    const head = new TextDecoder().decode(bytes.subarray(0, 1024));
    if (head.includes("word/") || head.includes("[Content_Types].xml")) sniffedMime = DOCX_MIME;
  }
  let forcedMime: string | null = null;
  if (ext === ".docx" && modality !== "document") {
    modality = "document";
    forcedMime = DOCX_MIME;
  } else if (ext === ".pdf" && modality !== "document") {
    modality = "document";
    forcedMime = "application/pdf";
  }
  let mimeReconciled = sniffedMime ?? forcedMime ?? declaredMime ?? "application/octet-stream";
  if (sniffedMime !== null && declaredMime !== null && sniffedMime !== declaredMime) {
    warnings.push("mime_sniff_declared_mismatch");
    mimeReconciled = sniffedMime;
  }
  return { modality, sniffedMime, declaredMime, mimeReconciled, magicMatched: m !== null, warnings };
}

export interface TextScore {
  score: number;
  warnings: string[];
}

/**
 * The letters and digits of the text, one for each character (a letter outside the Basic
 * Multilingual Plane counts once), without a string made for each of them.
 */
function lettersAndDigits(t: string): number {
  const kept = t.replace(/[^\p{L}\p{N}]+/gu, "");
  return kept.length - (kept.match(/[\u{10000}-\u{10ffff}]/gu)?.length ?? 0);
}

export function scoreTextConfidence(text: string): TextScore {
  const t = text.trim();
  if (t.length === 0) return { score: 0, warnings: ["empty_extract"] };
  const warnings: string[] = [];
  const alnum = lettersAndDigits(t);
  const ratio = alnum / t.length;
  const lowRatio = ratio < 0.35;
  if (lowRatio) warnings.push("low_alphanumeric_ratio");
  const cid = /\(cid:\d+\)/i.test(t);
  if (cid) warnings.push("cid_placeholders");
  const repeats = /([^\r\n])\1{8,}/u.test(t);
  if (repeats) warnings.push("repeated_characters");
  let score = 0.5 + 0.45 * ratio;
  if (t.length >= 40) score += 0.05;
  if (t.length >= 200) score += 0.05;
  if (cid) score -= 0.35;
  if (lowRatio) score -= 0.25;
  if (repeats) score -= 0.15;
  return { score: Math.min(1, Math.max(0, score)), warnings };
}

export function textQualityOf(score: number, isImage: boolean): "good" | "degraded" | "low" | "n/a" {
  if (isImage) return "n/a";
  return score >= 0.85 ? "good" : score >= 0.55 ? "degraded" : "low";
}
