// Describes one attached file as an ingest manifest: its kind, its text and how far that text can
// be trusted, text blocks for retrieval and vision blocks for a vision model, and the pictures it
// holds (DOCX pictures, rendered PDF pages, pictures drawn on PDF pages, files embedded in a PDF).
import type { PDFDocumentProxy } from "pdfjs-dist";
import { chunkIdsFor } from "./chunkIndex";
import { docxPictures, docxText, mediaTypeOf, type DocxPicture } from "./docx";
import { DecompressionBudget, loadDecompressor } from "./inflate";
import type { IngestManifest, ManifestBlock, VisionAsset, VisionMeta } from "./manifest";
import { checkPdfBeforeReading, embeddedFilesOffThread, releasePdfCheckWorker } from "./pdfCheck";
import { fallbackPdfText, latin1 } from "./pdfFallback";
import { canvasPng, loadPdfjs, PdfWorkerLostError, pdfjsText, readPdf, releasePdfjsWorker, renderPdfPage, withinTime, yieldToEventLoop } from "./pdfjs";
import { overPixelBudget, MAX_DECODE_PIXELS } from "./images";
import { isFileRefusedError, picturePixels } from "./refusal";
import { DOCX_MIME, extensionOf, scoreTextConfidence, sniffFile, textQualityOf } from "./sniff";

export const GOOD_TEXT = 0.85;
export const INDEXED_TEXT = 0.55;
export const STRUCTURED_BOOST = 0.9;
export const SCAN_CAP = 0.3;
export const PREVIEW_CHARS = 500;
export const MAX_PAGE_RENDERS = 32;
export const MAX_PDF_PICTURES = 16;
export const MIN_PICTURE_SIDE = 48;
export const MAX_EMBEDDED_FILES = 24;
export const EMBEDDED_BUDGET_BYTES = 52_428_800;

export interface ExtractInput {
  fileId: string;
  fileName: string;
  bytes: Uint8Array;
  declaredMime: string | null;
  sha256?: string;
  /** The decompression budget of the top-level file (shared with its embedded files). */
  budget?: DecompressionBudget;
}

export interface ExtractOutput {
  manifest: IngestManifest;
  extractedText: string;
  visionAssets?: VisionAsset[];
  /** A PDF's picture streams, as its check counted them (none: its pages draw no picture). */
  pdfPictures?: number;
}

export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", bytes.slice());
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

const unique = (list: readonly string[]) => [...new Set(list)];
const isPdfMime = (mime: string, name: string) => mime === "application/pdf" || name.toLowerCase().endsWith(".pdf");
const isDocx = (mime: string, name: string) => extensionOf(name) === ".docx" || mime.includes("wordprocessingml");

function decodeStrictUtf8(bytes: Uint8Array): string | null {
  try {
    const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    return text.includes("\u0000") ? null : text;
  } catch {
    return null;
  }
}

function parsesAsStructured(text: string, ext: string): boolean {
  try {
    if (ext === ".jsonl") {
      for (const line of text.split(/\r?\n/)) if (line.trim()) JSON.parse(line);
      return true;
    }
    if (ext === ".csv" || ext === ".tsv") return true;
    JSON.parse(text);
    return true;
  } catch {
    return false;
  }
}

function pageScanBlock(fileId: string, page: number, anchor: string): ManifestBlock {
  return {
    blockId: `pdf-${page - 1}`,
    kind: "scan",
    page,
    text: page === 1 ? anchor : "",
    textConfidence: 0,
    visionAssetId: `${fileId}:p${page}`,
    visionMeta: { mime: "image/png", source: "pdf_page", page, label: `Page ${page}`, ...(page === 1 && anchor ? { anchorText: anchor } : {}) },
    chunkIds: [],
  };
}

/**
 * PDF text: pdf.js first, the plain reader when pdf.js fails. The file's streams are checked off
 * the page's thread while pdf.js reads the text in its own worker; nothing read is used before the
 * check has passed, and a refusal ends pdf.js's worker (and whatever it was doing with the file)
 * before it ends the ingest; another file read there meanwhile is read again on a fresh worker.
 * A refusal from pdf.js's time bound ends the worker.
 */
async function pdfTextOf(bytes: Uint8Array, budget: DecompressionBudget): Promise<{ text: string; pageCount: number; viaPdfjs: boolean; pictures: number }> {
  const started = performance.now();
  const checked = checkPdfBeforeReading(bytes).then((report) => {
    try {
      // The check's share of the extraction, for the ingest benchmark (bench/ingest).
      performance.measure("vault:pdf-check", { start: started, end: performance.now() });
    } catch {
      /* no user timing here */
    }
    return report;
  });
  const refused = new AbortController();
  const read = pdfjsText(bytes, refused.signal).then(
    (value) => ({ value, err: undefined }),
    (err: unknown) => ({ value: undefined, err }),
  );
  let pictures: number;
  try {
    ({ pictures } = await checked);
  } catch (err) {
    // The text read so far is dropped with the document (`read` settles on its own, unused).
    refused.abort(err);
    throw err;
  }
  const { value, err } = await read;
  if (value) return { ...value, viaPdfjs: true, pictures };
  if (isFileRefusedError(err)) throw err;
  return { ...fallbackPdfText(bytes, budget), viaPdfjs: false, pictures };
}

function docxPictureAsset(fileId: string, p: DocxPicture): VisionAsset {
  const meta: VisionMeta = {
    mime: p.mime,
    source: "docx_embed",
    page: p.page,
    pictureIndex: p.pictureIndex,
    ...(p.label !== undefined ? { label: p.label } : {}),
    ...(p.altText !== undefined ? { altText: p.altText } : {}),
    ...(p.anchorText !== undefined ? { anchorText: p.anchorText } : {}),
  };
  return { assetId: `${fileId}:img${p.pictureIndex}`, bytes: p.bytes, meta };
}

let intakes = 0;
let idleEnd: ReturnType<typeof setTimeout> | undefined;
let idleMs = 10_000;

/** How long the PDF workers are kept once no file is being taken in (tests shorten it). */
export function setPdfWorkersIdleMs(ms: number): void {
  idleMs = ms;
}

/**
 * Runs one file's whole intake (its text, embedded files and pictures). The PDF workers (the
 * check's and pdf.js's) stay up while any intake runs and are ended once none has run for a while:
 * each holds a script heap and compiled code of its own that the page would otherwise keep, and
 * starting them again costs a few hundred milliseconds, too much to pay for every file of a batch.
 */
export async function withPdfWorkers<T>(intake: () => Promise<T>): Promise<T> {
  intakes++;
  clearTimeout(idleEnd);
  try {
    return await intake();
  } finally {
    if (--intakes === 0) {
      idleEnd = setTimeout(() => {
        if (intakes > 0) return;
        releasePdfCheckWorker();
        releasePdfjsWorker();
      }, idleMs);
    }
  }
}

export async function extractDocument(input: ExtractInput): Promise<ExtractOutput> {
  await loadDecompressor();
  const { fileId, fileName, bytes } = input;
  const budget = input.budget ?? new DecompressionBudget();
  const sniff = sniffFile(bytes, fileName, input.declaredMime);
  const ext = extensionOf(fileName);
  const warnings: string[] = [];
  const blocks: ManifestBlock[] = [];
  const visionAssets: VisionAsset[] = [];
  let extractedText = "";
  let pdfPictures: number | undefined;
  let tier: "4" | "V" = sniff.modality === "image" || sniff.modality === "unknown" ? "V" : "4";
  const withChunks = (blockId: string, text: string, confidence: number) => (confidence >= INDEXED_TEXT ? chunkIdsFor(blockId, text) : []);

  if (sniff.modality === "image") {
    // A picture with more pixels than may be decoded is refused before anything reads it.
    const over = overPixelBudget(bytes);
    if (over) throw picturePixels(over.width, over.height, MAX_DECODE_PIXELS / 1_000_000);
    blocks.push({ blockId: "img-0", kind: "image", textConfidence: 0, visionAssetId: `${fileId}:0`, chunkIds: [] });
  } else if (sniff.modality === "text") {
    const text = decodeStrictUtf8(bytes);
    if (text === null) warnings.push("text_native_decode_failed");
    extractedText = text ?? "";
    const confidence = text === null ? 0 : 1;
    blocks.push({ blockId: "txt-0", kind: "text_native", text: extractedText, textConfidence: confidence, chunkIds: withChunks("txt-0", extractedText, confidence) });
  } else if (sniff.modality === "structured") {
    const text = new TextDecoder().decode(bytes).trim();
    let parsed = false;
    if (text) {
      parsed = parsesAsStructured(text, ext);
      if (!parsed) warnings.push("structured_parse_failed");
    }
    extractedText = text;
    const scored = scoreTextConfidence(text);
    warnings.push(...scored.warnings);
    const confidence = parsed ? Math.max(scored.score, STRUCTURED_BOOST) : scored.score;
    // A parsed file is indexed on its raised confidence: its text is what the reader asks about.
    blocks.push({ blockId: "struct-0", kind: "text_native", text, textConfidence: confidence, chunkIds: withChunks("struct-0", text, confidence) });
  } else if (sniff.modality === "document" && isDocx(sniff.mimeReconciled, fileName)) {
    const text = docxText(bytes, budget);
    if (!text) warnings.push("docx_extract_failed");
    extractedText = text;
    const scored = scoreTextConfidence(text);
    warnings.push(...scored.warnings);
    blocks.push({ blockId: "docx-0", kind: "text_extracted", page: 1, text, textConfidence: scored.score, chunkIds: withChunks("docx-0", text, scored.score) });
    const pics = docxPictures(bytes, budget);
    warnings.push(...pics.warnings);
    for (const p of pics.pictures) {
      const asset = docxPictureAsset(fileId, p);
      const { assetId, meta } = asset;
      visionAssets.push(asset);
      blocks.push({
        blockId: `docximg-${p.pictureIndex}`,
        kind: "image",
        page: p.page,
        text: p.anchorText ?? p.label ?? "",
        textConfidence: 0,
        visionAssetId: assetId,
        visionMeta: meta,
        chunkIds: [],
      });
    }
  } else if (sniff.modality === "document") {
    const pdf = await pdfTextOf(bytes, budget);
    pdfPictures = pdf.pictures;
    if (pdf.viaPdfjs) warnings.push("pdf_text_pdfjs");
    const text = pdf.text.trim();
    extractedText = text;
    const head = latin1(bytes.subarray(0, 8192));
    const likelyScan = /\/Subtype\s*\/Image/.test(head) && text.length < 8;
    if (likelyScan) warnings.push("pdf_likely_scan");
    const anchor = text.slice(0, PREVIEW_CHARS);
    if (!text) {
      for (let p = 1; p <= pdf.pageCount; p++) blocks.push(pageScanBlock(fileId, p, ""));
    } else {
      const scored = scoreTextConfidence(text);
      warnings.push(...scored.warnings);
      if (pdf.pageCount > 1 && scored.score < INDEXED_TEXT) {
        warnings.push("pdf_per_page_vision_heuristic");
        for (let p = 1; p <= pdf.pageCount; p++) blocks.push(pageScanBlock(fileId, p, anchor));
      } else if (likelyScan) {
        blocks.push({
          blockId: "pdf-0",
          kind: "scan",
          page: 1,
          text,
          textConfidence: Math.min(scored.score, SCAN_CAP),
          visionAssetId: `${fileId}:p1`,
          visionMeta: { mime: "image/png", source: "pdf_page", page: 1, label: "Page 1", anchorText: anchor },
          chunkIds: [],
        });
      } else {
        blocks.push({ blockId: "pdf-0", kind: "text_extracted", page: 1, text, textConfidence: scored.score, chunkIds: withChunks("pdf-0", text, scored.score) });
      }
    }
  } else {
    warnings.push("unknown_modality");
    blocks.push({ blockId: "unk-0", kind: "scan", textConfidence: 0, visionAssetId: `${fileId}:0`, chunkIds: [] });
  }

  // Low-confidence pass.
  const isImage = sniff.modality === "image";
  for (const b of blocks) {
    if (isImage) {
      b.kind = "image";
      b.textConfidence = 0;
      b.chunkIds = [];
      b.visionAssetId ??= b.blockId;
    } else if (b.textConfidence < INDEXED_TEXT) {
      if (b.kind !== "image") b.kind = "scan";
      b.visionAssetId ??= b.blockId;
      b.chunkIds = [];
      warnings.push(`block_${b.blockId}_low_text_confidence`);
    }
  }
  const visual = blocks.some((b) => b.kind === "image" || b.kind === "scan");
  if (visual && blocks.every((b) => b.visionAssetId !== undefined && b.chunkIds.length === 0)) tier = "V";
  const textConfidence = blocks.reduce((m, b) => Math.max(m, b.textConfidence), 0);
  const defaultRetrieval = isImage
    ? "vision"
    : blocks.some((b) => b.chunkIds.length > 0 && (b.text ?? "").trim() !== "")
      ? "text"
      : blocks.some((b) => b.visionAssetId !== undefined)
        ? "vision"
        : "metadata";
  const preview = extractedText.trim().slice(0, PREVIEW_CHARS);
  const manifest: IngestManifest = {
    fileId,
    sha256: input.sha256 ?? (await sha256Hex(bytes)),
    fileName,
    mime: sniff.mimeReconciled,
    modality: sniff.modality,
    ingestVersion: 1,
    tierReached: tier,
    textConfidence,
    textQuality: textQualityOf(textConfidence, isImage),
    defaultRetrieval,
    blocks,
    warnings: unique([...sniff.warnings, ...warnings]),
    ...(preview ? { extractedTextPreview: preview } : {}),
  };
  return { manifest, extractedText, ...(visionAssets.length > 0 ? { visionAssets } : {}), ...(pdfPictures !== undefined ? { pdfPictures } : {}) };
}

/** A block for every asset that no block names. */
export function addAssetBlocks(manifest: IngestManifest, assets: readonly VisionAsset[]): IngestManifest {
  const named = new Set(manifest.blocks.map((b) => b.visionAssetId).filter((id): id is string => id !== undefined));
  const blocks = [...manifest.blocks];
  let k = 0;
  for (const a of assets) {
    if (named.has(a.assetId)) continue;
    named.add(a.assetId);
    blocks.push({
      blockId: `vis-${k++}`,
      kind: "image",
      ...(a.meta.page !== undefined ? { page: a.meta.page } : {}),
      text: a.meta.anchorText ?? a.meta.label ?? "",
      textConfidence: 0,
      visionAssetId: a.assetId,
      visionMeta: a.meta,
      chunkIds: [],
    });
  }
  return { ...manifest, blocks };
}

async function drawnPictures(doc: PDFDocumentProxy, fileId: string, stop: AbortSignal): Promise<VisionAsset[]> {
  const { OPS } = await loadPdfjs();
  const out: VisionAsset[] = [];
  for (let p = 1; p <= doc.numPages && out.length < MAX_PDF_PICTURES; p++) {
    await yieldToEventLoop();
    stop.throwIfAborted();
    try {
      const page = await doc.getPage(p);
      const ops = await withinTime(page.getOperatorList());
      for (let i = 0; i < ops.fnArray.length && out.length < MAX_PDF_PICTURES; i++) {
        if (ops.fnArray[i] !== OPS.paintImageXObject) continue;
        const name = (ops.argsArray[i] as unknown[])[0];
        if (typeof name !== "string") continue;
        try {
          const img = (name.startsWith("g_") ? page.commonObjs : page.objs).get(name) as {
            width?: number;
            height?: number;
            bitmap?: CanvasImageSource;
            data?: Uint8ClampedArray;
            kind?: number;
          } | null;
          const w = img?.width ?? 0;
          const h = img?.height ?? 0;
          if (!img || w < MIN_PICTURE_SIDE || h < MIN_PICTURE_SIDE) continue;
          const canvas = document.createElement("canvas");
          canvas.width = w;
          canvas.height = h;
          const ctx = canvas.getContext("2d");
          if (!ctx) continue;
          if (img.bitmap) ctx.drawImage(img.bitmap, 0, 0);
          else if (img.data) {
            const rgba = new Uint8ClampedArray(w * h * 4);
            const channels = img.data.length / (w * h);
            for (let px = 0; px < w * h; px++) {
              if (channels >= 4) rgba.set(img.data.subarray(px * 4, px * 4 + 4), px * 4);
              else if (channels >= 3) rgba.set([img.data[px * 3]!, img.data[px * 3 + 1]!, img.data[px * 3 + 2]!, 255], px * 4);
              else rgba.set([img.data[px]!, img.data[px]!, img.data[px]!, 255], px * 4);
            }
            ctx.putImageData(new ImageData(rgba, w, h), 0, 0);
          } else continue;
          const n = out.length + 1;
          out.push({
            assetId: `${fileId}:xo${p}_${n}`,
            bytes: await canvasPng(canvas),
            meta: { mime: "image/png", source: "pdf_embed", page: p, pictureIndex: n, label: `Figure ${n} (page ${p})` },
          });
        } catch {
          /* a picture that cannot be drawn is skipped */
        }
      }
      page.cleanup();
    } catch (err) {
      if (isFileRefusedError(err)) throw err;
      /* a page that fails is skipped */
    }
  }
  return out;
}

/**
 * Page renders of the scan blocks and the pictures drawn on PDF pages; DOCX pictures. A PDF
 * whose check counted no picture streams (`pdfPictures` 0) has no page read for pictures, and
 * is not opened at all when it has no page to render either. A file whose worker is lost twice
 * under it (other files refused meanwhile) gets none, as pages that fail are skipped.
 */
export async function materializeVisionAssets(input: {
  fileId: string;
  fileName: string;
  bytes: Uint8Array;
  manifest: IngestManifest;
  budget?: DecompressionBudget;
  pdfPictures?: number;
}): Promise<VisionAsset[]> {
  await loadDecompressor();
  const { fileId, fileName, bytes, manifest } = input;
  if (isDocx(manifest.mime, fileName)) {
    return docxPictures(bytes, input.budget ?? new DecompressionBudget()).pictures.map((p) => docxPictureAsset(fileId, p));
  }
  if (manifest.mime !== "application/pdf") return [];
  const scans = manifest.blocks.filter((b) => b.kind === "scan" && b.visionAssetId !== undefined && /:p\d+$/.test(b.visionAssetId)).slice(0, MAX_PAGE_RENDERS);
  const pictures = input.pdfPictures !== 0;
  if (scans.length === 0 && !pictures) return [];
  return readPdf(bytes, async (doc, stop) => {
    const out: VisionAsset[] = [];
    for (const b of scans) {
      const page = Number(/:p(\d+)$/.exec(b.visionAssetId!)![1]);
      if (page < 1 || page > doc.numPages) continue;
      await yieldToEventLoop();
      stop.throwIfAborted();
      try {
        const png = await renderPdfPage(doc, page);
        const anchor = (b.text ?? "").trim().slice(0, PREVIEW_CHARS);
        out.push({ assetId: b.visionAssetId!, bytes: png, meta: { mime: "image/png", source: "pdf_page", page, label: `Page ${page}`, ...(anchor ? { anchorText: anchor } : {}) } });
      } catch (err) {
        if (isFileRefusedError(err)) throw err;
        /* a page that fails is skipped */
      }
    }
    if (pictures) out.push(...(await drawnPictures(doc, fileId, stop)));
    return out;
  }).catch((err: unknown) => {
    if (err instanceof PdfWorkerLostError) return [];
    throw err;
  });
}

interface EmbeddedCandidate {
  name: string;
  bytes: Uint8Array | null;
  page?: number;
}

function embeddedMime(name: string): string {
  const lower = name.toLowerCase();
  if (lower.endsWith(".pdf")) return "application/pdf";
  if (lower.endsWith(".docx")) return DOCX_MIME;
  if (lower.endsWith(".xlsx")) return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (lower.endsWith(".zip")) return "application/zip";
  return mediaTypeOf(lower);
}

function pdfjsEmbedded(bytes: Uint8Array): Promise<EmbeddedCandidate[]> {
  return readPdf(bytes, async (doc, stop) => {
    const out: EmbeddedCandidate[] = [];
    const list = (await withinTime(doc.getAttachments())) as Map<string, { filename?: string; content?: Uint8Array }> | Record<string, { filename?: string; content?: Uint8Array }> | null;
    const entries = list instanceof Map ? [...list.entries()] : Object.entries(list ?? {});
    for (const [key, a] of entries) {
      if (out.length >= MAX_EMBEDDED_FILES) break;
      out.push({ name: a.filename || key, bytes: a.content ?? null });
    }
    for (let p = 1; p <= doc.numPages && out.length < MAX_EMBEDDED_FILES; p++) {
      await yieldToEventLoop();
      stop.throwIfAborted();
      const page = await withinTime(doc.getPage(p));
      for (const an of (await withinTime(page.getAnnotations())) as Array<{ annotationType?: number; subtype?: string; file?: { filename?: string; content?: Uint8Array }; contentsObj?: { str?: string } }>) {
        if (an.subtype !== "FileAttachment" || out.length >= MAX_EMBEDDED_FILES) continue;
        out.push({ name: an.contentsObj?.str || an.file?.filename || `attachment-p${p}`, bytes: an.file?.content ?? null, page: p });
      }
    }
    return out;
  });
}

interface EmbedState {
  topFileId: string;
  budget: number;
  seen: Set<string>;
  count: number;
  warnings: string[];
  blocks: ManifestBlock[];
  assets: VisionAsset[];
  decompression: DecompressionBudget;
}

async function processEmbedded(files: readonly EmbeddedCandidate[], depth: number, st: EmbedState): Promise<void> {
  let k = st.blocks.length;
  for (const f of files) {
    if (depth >= 2) {
      st.warnings.push(`pdf_embed_depth_exceeded:${f.name}`);
      continue;
    }
    if (!f.bytes) {
      st.warnings.push(`pdf_embedded_file:${f.name}`);
      continue;
    }
    if (f.bytes.length > st.budget) {
      st.warnings.push(`pdf_embed_budget_exceeded:${f.name}`);
      continue;
    }
    st.budget -= f.bytes.length;
    const sha = await sha256Hex(f.bytes);
    if (st.seen.has(sha)) {
      st.warnings.push(`pdf_embed_cycle_skipped:${f.name}`);
      continue;
    }
    st.seen.add(sha);
    // Every file that passed the checks takes the next number, whatever it turns out to be.
    st.count++;
    const n = st.count;
    const mime = embeddedMime(f.name);
    const isImage = mime.startsWith("image/");
    const isDoc = mime === "application/pdf" || mime === DOCX_MIME;
    if (!isImage && !isDoc) {
      st.warnings.push(`pdf_embedded_file:${f.name}`);
      continue;
    }
    const id = `${st.topFileId}:emb${depth}_${n}`;
    const meta: VisionMeta = { mime, source: "pdf_embed", pictureIndex: n, label: f.name, fileName: f.name, ...(f.page !== undefined ? { page: f.page } : {}) };
    if (isImage) {
      st.assets.push({ assetId: id, bytes: f.bytes, meta });
      st.blocks.push({ blockId: `pdfef-${n}`, kind: "image", ...(f.page !== undefined ? { page: f.page } : {}), text: f.name, textConfidence: 0, visionAssetId: id, visionMeta: meta, chunkIds: [] });
      continue;
    }
    try {
      const child = await extractDocument({ fileId: id, fileName: f.name, bytes: f.bytes, declaredMime: mime, sha256: sha, budget: st.decompression });
      const extra = { parentFileId: st.topFileId, embedDepth: depth + 1 };
      st.warnings.push(...child.manifest.warnings.map((w) => `child:${w}`));
      for (const b of child.manifest.blocks) {
        st.blocks.push({ ...b, blockId: `child-${k++}`, ...(b.visionMeta ? { visionMeta: { ...b.visionMeta, ...extra } } : {}) });
      }
      for (const a of child.visionAssets ?? []) st.assets.push({ assetId: `${id}:${a.assetId.split(":").pop()}`, bytes: a.bytes, meta: { ...a.meta, ...extra } });
      const mat = await materializeVisionAssets({ fileId: id, fileName: f.name, bytes: f.bytes, manifest: child.manifest, budget: st.decompression, ...(child.pdfPictures !== undefined ? { pdfPictures: child.pdfPictures } : {}) });
      for (const a of mat) st.assets.push({ ...a, meta: { ...a.meta, ...extra } });
      if (mime === "application/pdf") await processEmbedded(await collectEmbedded(f.bytes, st.decompression), depth + 1, st);
    } catch (err) {
      if (isFileRefusedError(err)) throw err;
      st.warnings.push(`pdf_embed_reingest_failed:${f.name}:${err instanceof Error ? err.message : String(err)}`);
    }
  }
}

async function collectEmbedded(bytes: Uint8Array, budget: DecompressionBudget, found?: EmbeddedCandidate[]): Promise<EmbeddedCandidate[]> {
  const first = found ?? (await embeddedFilesOffThread(bytes, budget, MAX_EMBEDDED_FILES));
  let merged = [...first];
  try {
    for (const c of await pdfjsEmbedded(bytes)) {
      const i = merged.findIndex((m) => m.name === c.name);
      if (i < 0) merged.push(c);
      else if ((c.bytes?.length ?? 0) >= (merged[i]!.bytes?.length ?? 0)) merged[i] = c;
    }
  } catch (err) {
    if (isFileRefusedError(err)) throw err;
    merged = [...first];
  }
  return merged.slice(0, MAX_EMBEDDED_FILES);
}

export async function ingestPdfEmbeddedFiles(input: {
  fileId: string;
  bytes: Uint8Array;
  manifest: IngestManifest;
  visionAssets: VisionAsset[];
  budget?: DecompressionBudget;
}): Promise<{ manifest: IngestManifest; visionAssets: VisionAsset[] }> {
  await loadDecompressor();
  const decompression = input.budget ?? new DecompressionBudget();
  const fallbackFiles = await embeddedFilesOffThread(input.bytes, decompression, MAX_EMBEDDED_FILES);
  const files = await collectEmbedded(input.bytes, decompression, fallbackFiles);
  if (files.length === 0) return { manifest: input.manifest, visionAssets: input.visionAssets };
  const st: EmbedState = {
    topFileId: input.fileId,
    budget: EMBEDDED_BUDGET_BYTES,
    seen: new Set(),
    count: 0,
    warnings: [],
    blocks: [],
    assets: [],
    decompression,
  };
  await processEmbedded(files, 0, st);
  const withBytes = fallbackFiles.filter((f) => f.bytes !== null).map((f) => f.name);
  const names = withBytes.length > 0 ? withBytes : fallbackFiles.length > 0 ? fallbackFiles.map((f) => f.name) : files.map((f) => f.name);
  const manifest: IngestManifest = {
    ...input.manifest,
    warnings: unique([...input.manifest.warnings, `pdf_embedded_files:${names.join(",")}`, ...st.warnings]),
    blocks: [...input.manifest.blocks, ...st.blocks],
  };
  const visionAssets = [...input.visionAssets, ...st.assets];
  return { manifest: addAssetBlocks(manifest, visionAssets), visionAssets };
}
