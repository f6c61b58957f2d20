// pdf.js, loaded on first use with its worker served from the interface's own files. Script
// evaluation inside fonts is off (`isEvalSupported: false`); what it parses stays in the page.
// What the worker may hold is bounded: a file's text is read while its streams are checked
// (pdfCheck.ts), and when the check refuses the file its document is dropped, with the worker
// and whatever it is doing unless another file is being read in it; nothing else is asked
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
// the page holds after a PDF. Each worker counts the documents open in it.
interface WorkerSlot {
  worker: InstanceType<PdfjsModule["PDFWorker"]>;
  open: number;
}
let shared: WorkerSlot | null = null;

/** Whether pdf.js's worker is running (for tests). */
export function pdfjsWorkerRunning(): boolean {
  return shared !== null && !shared.worker.destroyed;
}

/** Ends pdf.js's worker unless a document is open in it. */
export function releasePdfjsWorker(): void {
  if (shared?.open === 0) endWorker(shared);
}

function endWorker(slot: WorkerSlot): void {
  if (shared === slot) shared = null;
  slot.worker.destroy();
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

/**
 * `step` within the time bound; past it the worker it runs in (the one running when it was
 * asked) is ended and the file refused. It fails at once with the signal's reason when
 * `abandon` is aborted.
 */
export function withinTime<T>(step: Promise<T>, seconds = PDF_STEP_SECONDS, abandon?: AbortSignal): Promise<T> {
  const slot = shared;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let dropped: (() => void) | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      if (slot) endWorker(slot);
      reject(tooSlow(seconds));
    }, seconds * 1000);
    if (abandon) {
      dropped = () => reject(abandon.reason);
      if (abandon.aborted) dropped();
      else abandon.addEventListener("abort", dropped, { once: true });
    }
  });
  return Promise.race([step, late]).finally(() => {
    clearTimeout(timer);
    if (dropped) abandon?.removeEventListener("abort", dropped);
  });
}

export interface OpenPdf {
  doc: PDFDocumentProxy;
  close(): Promise<void>;
}

/**
 * Opens the document from a copy of the bytes (pdf.js takes the buffer it is given). When
 * `abandon` is aborted (its file was refused) the document is dropped, and the worker with it
 * when no other document is open there, so whatever it was doing for the file stops at once.
 */
export async function openPdf(bytes: Uint8Array, abandon?: AbortSignal): Promise<OpenPdf> {
  const pdfjs = await loadPdfjs();
  abandon?.throwIfAborted();
  // No code is ever built from a document (the page's policy refuses eval as well); older
  // builds read this flag, the current one has no such path.
  if (shared?.worker.destroyed) shared = null;
  const slot = (shared ??= { worker: new pdfjs.PDFWorker(), open: 0 });
  const params = {
    data: bytes.slice(),
    worker: slot.worker,
    isEvalSupported: false,
    stopAtErrors: false,
    verbosity: 0,
    maxImageSize: PDF_CHECK_LIMITS.maxImagePixels,
  };
  const task = pdfjs.getDocument(params as Parameters<PdfjsModule["getDocument"]>[0] & object);
  slot.open++;
  let closed = false;
  const close = () => {
    abandon?.removeEventListener("abort", drop);
    if (!closed) {
      closed = true;
      slot.open--;
    }
    // A document whose worker is gone has nothing left to end (and would never be answered).
    return slot.worker.destroyed ? Promise.resolve() : task.destroy();
  };
  function drop() {
    if (slot.open === 1 || slot.worker.destroyed) {
      // The worker reads only this file (or is gone already): ending it stops whatever it is
      // doing for it.
      endWorker(slot);
      void close();
      return;
    }
    // Other files are read there: the document is let go once its opening has settled (an
    // opening ended midway leaves the worker an error nobody takes).
    void withinTime(task.promise).then(close, close).catch(() => {});
  }
  abandon?.addEventListener("abort", drop, { once: true });
  try {
    return { doc: await withinTime(task.promise, PDF_STEP_SECONDS, abandon), close };
  } catch (err) {
    if (!abandon?.aborted) void close().catch(() => {});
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

/** The document's text, page by page; `abandon` as for `openPdf`. */
export async function pdfjsText(bytes: Uint8Array, abandon?: AbortSignal): Promise<{ text: string; pageCount: number }> {
  const { doc, close } = await openPdf(bytes, abandon);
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
      const items = await withinTime(ahead.shift()!, PDF_STEP_SECONDS, abandon);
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
