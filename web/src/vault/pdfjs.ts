// pdf.js, loaded on first use with its worker served from the interface's own files. Script
// evaluation inside fonts is off (`isEvalSupported: false`); what it parses stays in the page.
// What the worker may hold is bounded: a file's text is read while its streams are checked
// (pdfCheck.ts) and the worker is ended when the check refuses the file; nothing else is asked
// of it before the check has passed; pictures past the check's size are not decoded
// (`maxImageSize`); and every step asked of it has a time bound, past which the worker is ended
// and the file refused.
import type { PDFDocumentProxy } from "pdfjs-dist";
import { PDF_CHECK_LIMITS } from "./pdfLimits";
import { tooSlow } from "./refusal";

export type PdfjsModule = Pick<typeof import("pdfjs-dist"), "getDocument" | "GlobalWorkerOptions" | "OPS" | "PDFWorker">;

let loader: () => Promise<PdfjsModule> = async () => {
  const [pdfjs, worker] = await Promise.all([import("pdfjs-dist"), import("pdfjs-dist/build/pdf.worker.min.mjs?url")]);
  pdfjs.GlobalWorkerOptions.workerSrc = worker.default;
  return pdfjs;
};
let loaded: Promise<PdfjsModule> | null = null;

/** Replaces how pdf.js is loaded (tests run its Node build). */
export function setPdfjsLoader(load: () => Promise<PdfjsModule>): void {
  loader = load;
  loaded = null;
}

export function loadPdfjs(): Promise<PdfjsModule> {
  loaded ??= loader().catch((err: unknown) => {
    loaded = null;
    throw err;
  });
  return loaded;
}

// One worker for every document opened while files are taken in (starting a worker for each
// opening cost more than reading a small file); ended once the last of them is done
// (`releasePdfjsWorker`), as its script heap and compiled code are the largest share of what
// the page holds after a PDF.
let sharedWorker: InstanceType<PdfjsModule["PDFWorker"]> | null = null;
let openDocuments = 0;

/** Whether pdf.js's worker is running (for tests). */
export function pdfjsWorkerRunning(): boolean {
  return sharedWorker !== null && !sharedWorker.destroyed;
}

/** Ends pdf.js's worker unless a document is open in it. */
export function releasePdfjsWorker(): void {
  if (openDocuments === 0) endSharedWorker();
}

/** Lets the page handle its events before going on (a message turn: timers may be clamped). */
export function yieldToEventLoop(): Promise<void> {
  if (typeof MessageChannel === "undefined") return new Promise((r) => setTimeout(r, 0));
  return new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      ch.port1.close();
      resolve();
    };
    ch.port2.postMessage(null);
  });
}

/** The longest one step of the worker may take (opening the file, one page's text or drawing). */
export const PDF_STEP_SECONDS = 30;

/** Ends pdf.js's worker and whatever it is doing (a file refused while it was being read). */
export function endPdfjsWorker(): void {
  endSharedWorker();
}

function endSharedWorker(): void {
  const w = sharedWorker;
  sharedWorker = null;
  w?.destroy();
}

/** `step` within the time bound; past it the worker is ended and the file refused. */
export function withinTime<T>(step: Promise<T>, seconds = PDF_STEP_SECONDS): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      endSharedWorker();
      reject(tooSlow(seconds));
    }, seconds * 1000);
  });
  return Promise.race([step, late]).finally(() => clearTimeout(timer));
}

export interface OpenPdf {
  doc: PDFDocumentProxy;
  close(): Promise<void>;
}

/** Opens the document from a copy of the bytes (pdf.js takes the buffer it is given). */
export async function openPdf(bytes: Uint8Array): Promise<OpenPdf> {
  const pdfjs = await loadPdfjs();
  // No code is ever built from a document (the page's policy refuses eval as well); older
  // builds read this flag, the current one has no such path.
  if (sharedWorker?.destroyed) sharedWorker = null;
  sharedWorker ??= new pdfjs.PDFWorker();
  const params = {
    data: bytes.slice(),
    worker: sharedWorker,
    isEvalSupported: false,
    stopAtErrors: false,
    verbosity: 0,
    maxImageSize: PDF_CHECK_LIMITS.maxImagePixels,
  };
  const task = pdfjs.getDocument(params as Parameters<PdfjsModule["getDocument"]>[0] & object);
  openDocuments++;
  let closed = false;
  const close = () => {
    if (!closed) {
      closed = true;
      openDocuments--;
    }
    return task.destroy();
  };
  try {
    return { doc: await withinTime(task.promise), close };
  } catch (err) {
    void close().catch(() => {});
    throw err;
  }
}

const HAN = "\\u4e00-\\u9fff\\u3400-\\u4dbf";
const KANA = "\\u3040-\\u309f\\u30a0-\\u30ff";
const JOIN_HAN = new RegExp(`([${HAN}])\\s+([${HAN}])`, "gu");
const JOIN_KANA = new RegExp(`([${KANA}])\\s+([${KANA}])`, "gu");

/**
 * One page's text items as a line of text. Blanks between Han characters and between kana are
 * dropped (those scripts use none); Latin words keep their blanks.
 */
export function joinPageItems(items: ReadonlyArray<{ str?: string; hasEOL?: boolean }>): string {
  let text = "";
  for (const item of items) {
    const s = item.str ?? "";
    if (s !== "") text += (text && !text.endsWith("\n") ? " " : "") + s;
    if (item.hasEOL) text += "\n";
  }
  text = text.replace(/\n[ \t]+/g, "\n");
  for (;;) {
    const next = text.replace(JOIN_HAN, "$1$2").replace(JOIN_KANA, "$1$2");
    if (next === text) break;
    text = next;
  }
  return text.replace(/\s+/g, " ").trim();
}

const PAGES_AHEAD = 24;

export async function pdfjsText(bytes: Uint8Array): Promise<{ text: string; pageCount: number }> {
  const { doc, close } = await openPdf(bytes);
  try {
    const pages: string[] = [];
    const count = Math.max(1, doc.numPages);
    // A few pages are asked for ahead, so the worker is never idle between two of them.
    const ahead: Array<Promise<Array<{ str?: string; hasEOL?: boolean }>>> = [];
    const ask = (p: number) => {
      const text = doc
        .getPage(p)
        .then((page) => page.getTextContent())
        .then((c) => c.items as Array<{ str?: string; hasEOL?: boolean }>);
      text.catch(() => {});
      ahead.push(text);
    };
    for (let p = 1; p <= Math.min(count, PAGES_AHEAD); p++) ask(p);
    for (let p = 1; p <= count; p++) {
      await yieldToEventLoop();
      const items = await withinTime(ahead.shift()!);
      if (p + PAGES_AHEAD <= count) ask(p + PAGES_AHEAD);
      const line = joinPageItems(items);
      if (line) pages.push(line);
    }
    return { text: pages.join(" ").replace(/\s+/g, " ").trim(), pageCount: doc.numPages };
  } finally {
    await close();
  }
}

let pageRenderer: (doc: PDFDocumentProxy, pageNumber: number) => Promise<Uint8Array> = (doc, n) => drawPdfPage(doc, n);

/** Replaces how pages are drawn (tests without a canvas). */
export function setPdfPageRenderer(render: typeof pageRenderer): void {
  pageRenderer = render;
}

/** A page as PNG bytes, drawn at scale 1.5. */
export function renderPdfPage(doc: PDFDocumentProxy, pageNumber: number): Promise<Uint8Array> {
  return withinTime(pageRenderer(doc, pageNumber));
}

/** Draws a page at the scale onto a canvas and answers its PNG bytes. */
async function drawPdfPage(doc: PDFDocumentProxy, pageNumber: number, scale = 1.5): Promise<Uint8Array> {
  const page = await doc.getPage(pageNumber);
  const viewport = page.getViewport({ scale });
  const canvas = document.createElement("canvas");
  canvas.width = Math.floor(viewport.width);
  canvas.height = Math.floor(viewport.height);
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("no canvas");
  await page.render({ canvas, canvasContext: ctx, viewport }).promise;
  page.cleanup();
  return canvasPng(canvas);
}

export async function canvasPng(canvas: HTMLCanvasElement): Promise<Uint8Array> {
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob) throw new Error("the picture could not be encoded");
  return new Uint8Array(await blob.arrayBuffer());
}
