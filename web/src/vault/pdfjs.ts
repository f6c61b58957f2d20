// pdf.js, loaded on first use with its worker served from the interface's own files. Script
// evaluation inside fonts is off (`isEvalSupported: false`); what it parses stays in the page.
// What the worker may hold is bounded: a file's text is read while its streams are checked
// (pdfCheck.ts), and when the check refuses the file the worker is ended at once with whatever
// it is doing (its decoding of a stream cannot be stopped any other way); the other files that
// were open in it are opened again on a fresh worker and read from the start. Nothing else is
// asked of it before the check has passed; pictures past the check's size are not decoded
// (`maxImageSize`); and every step asked of it has a time bound, past which the worker is ended
// and the file refused.
import type { PDFDocumentProxy } from "pdfjs-dist";
import { PDF_CHECK_LIMITS } from "./pdfLimits";
import { tooSlow } from "./refusal";
import { anySignal } from "../timing/signals";
import { nextMessageTask } from "../timing/tasks";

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
// the page holds after a PDF. Each worker keeps the documents open in it, each with the signal
// that tells it the worker was ended under it for another file.
interface WorkerSlot {
  worker: InstanceType<PdfjsModule["PDFWorker"]>;
  open: Set<AbortController>;
}
let shared: WorkerSlot | null = null;

/** Whether pdf.js's worker is running (for tests). */
export function pdfjsWorkerRunning(): boolean {
  return shared !== null && !shared.worker.destroyed;
}

/** Ends pdf.js's worker unless a document is open in it. */
export function releasePdfjsWorker(): void {
  if (shared?.open.size === 0) endWorker(shared);
}

function endWorker(slot: WorkerSlot): void {
  if (shared === slot) shared = null;
  slot.worker.destroy();
}

/** The worker a document was open in was ended for another file (refused, or a step of it too slow). */
export class PdfWorkerLostError extends Error {
  constructor() {
    super("pdf.js's worker was ended for another file");
    this.name = "PdfWorkerLostError";
  }
}

/** The documents still open in an ended worker, but `except`, learn they lost it. */
function tellLost(slot: WorkerSlot, except?: AbortController): void {
  for (const lost of slot.open) if (lost !== except && !lost.signal.aborted) lost.abort(new PdfWorkerLostError());
}

/** Ends the worker for a refused file; the other documents open in it learn they lost it. */
function endWorkerFor(slot: WorkerSlot, refused: AbortController): void {
  endWorker(slot);
  tellLost(slot, refused);
}

/** Lets the page handle its events before going on (a message turn: timers may be clamped). */
export const yieldToEventLoop = nextMessageTask;

/** The longest one step of the worker may take (opening the file, one page's text or drawing). */
export const PDF_STEP_SECONDS = 30;

/**
 * `step` within the time bound; past it the worker it runs in (the one running when it was
 * asked) is ended and the file refused, and the other documents open there learn they lost it
 * (a dead worker answers nothing). It fails at once with the signal's reason when `abandon` is
 * aborted.
 */
export function withinTime<T>(step: Promise<T>, seconds = PDF_STEP_SECONDS, abandon?: AbortSignal): Promise<T> {
  const slot = shared;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      if (slot) endWorker(slot);
      reject(tooSlow(seconds));
      // A task later: by then the refusal has closed the late step's own document, which is
      // refused rather than read again; a document still open (one that skips a page that
      // failed) is read again on a fresh worker.
      if (slot) setTimeout(() => tellLost(slot), 0);
    }, seconds * 1000);
  });
  const timed = Promise.race([step, late]);
  return (abandon ? untilAborted(timed, abandon) : timed).finally(() => clearTimeout(timer));
}

/** `step`, or the signal's reason as soon as it is aborted. */
function untilAborted<T>(step: Promise<T>, signal: AbortSignal): Promise<T> {
  let dropped: (() => void) | undefined;
  const aborted = new Promise<never>((_, reject) => {
    dropped = () => reject(signal.reason);
    if (signal.aborted) dropped();
    else signal.addEventListener("abort", dropped, { once: true });
  });
  return Promise.race([step, aborted]).finally(() => signal.removeEventListener("abort", dropped!));
}

export interface OpenPdf {
  doc: PDFDocumentProxy;
  close(): Promise<void>;
  /** Aborted (with a `PdfWorkerLostError`) when the worker is ended under it for another file. */
  lost: AbortSignal;
}

/**
 * Opens the document from a copy of the bytes (pdf.js takes the buffer it is given). When
 * `abandon` is aborted (its file was refused) the worker is ended at once, so whatever it was
 * doing for the file stops; the other documents open there are told through their `lost`.
 */
export async function openPdf(bytes: Uint8Array, abandon?: AbortSignal): Promise<OpenPdf> {
  const pdfjs = await loadPdfjs();
  abandon?.throwIfAborted();
  // No code is ever built from a document (the page's policy refuses eval as well); older
  // builds read this flag, the current one has no such path.
  if (shared?.worker.destroyed) shared = null;
  const slot = (shared ??= { worker: new pdfjs.PDFWorker(), open: new Set() });
  const params = {
    data: bytes.slice(),
    worker: slot.worker,
    isEvalSupported: false,
    stopAtErrors: false,
    verbosity: 0,
    maxImageSize: PDF_CHECK_LIMITS.maxImagePixels,
  };
  const task = pdfjs.getDocument(params as Parameters<PdfjsModule["getDocument"]>[0] & object);
  const lost = new AbortController();
  slot.open.add(lost);
  const close = () => {
    abandon?.removeEventListener("abort", drop);
    slot.open.delete(lost);
    // A document whose worker is gone has nothing left to end (and would never be answered).
    return slot.worker.destroyed ? Promise.resolve() : task.destroy();
  };
  function drop() {
    endWorkerFor(slot, lost);
    void close();
  }
  abandon?.addEventListener("abort", drop, { once: true });
  try {
    return { doc: await withinTime(task.promise, PDF_STEP_SECONDS, anySignal(abandon, lost.signal)), close, lost: lost.signal };
  } catch (err) {
    if (!abandon?.aborted) void close().catch(() => {});
    throw err;
  }
}

/**
 * Opens the document and answers what `read` makes of it (`stop` is aborted when its answer is
 * no longer wanted). When the worker is ended under it for another file's refusal, the document
 * is opened again on a fresh worker and read from the start, once; a second loss fails with
 * `PdfWorkerLostError`.
 */
export async function readPdf<T>(bytes: Uint8Array, read: (doc: PDFDocumentProxy, stop: AbortSignal) => Promise<T>, abandon?: AbortSignal): Promise<T> {
  for (let attempt = 1; ; attempt++) {
    let open: OpenPdf;
    try {
      open = await openPdf(bytes, abandon);
    } catch (err) {
      if (attempt === 1 && err instanceof PdfWorkerLostError) continue;
      throw err;
    }
    try {
      const stop = anySignal(abandon, open.lost);
      return await untilAborted(read(open.doc, stop), stop);
    } catch (err) {
      if (attempt === 1 && open.lost.aborted && !abandon?.aborted) continue;
      throw open.lost.aborted && !abandon?.aborted ? open.lost.reason : err;
    } finally {
      await open.close();
    }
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
export function pdfjsText(bytes: Uint8Array, abandon?: AbortSignal): Promise<{ text: string; pageCount: number }> {
  return readPdf(bytes, async (doc, stop) => {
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
      const items = await withinTime(ahead.shift()!, PDF_STEP_SECONDS, stop);
      if (p + PAGES_AHEAD <= count) ask(p + PAGES_AHEAD);
      const line = joinPageItems(items);
      if (line) pages.push(line);
    }
    return { text: pages.join(" ").replace(/\s+/g, " ").trim(), pageCount: doc.numPages };
  }, abandon);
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
