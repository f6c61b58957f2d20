// The worker that reads a PDF's bytes for the page (pdfCheck.worker.ts), so the page keeps
// answering while a large file is judged: the check of its streams before pdf.js reads it
// (pdfStreams.ts), with a time bound past which the worker is ended and the file refused, and the
// plain reader's search for embedded files. Where the page has no workers (the tests under Node)
// the work runs in place.
import type { DecompressionBudget } from "./inflate";
import type { FallbackEmbeddedFile } from "./pdfFallback";
import type { PdfCheckReport } from "./pdfStreams";
import { refusalFromRecord, tooSlow, type RefusalRecord } from "./refusal";

export const PDF_CHECK_SECONDS = 20;

export type WorkerRequest =
  | { op: "check"; id: number; bytes: Uint8Array }
  | { op: "embedded"; id: number; bytes: Uint8Array; limit: number; spent: number; max: number };

interface WorkerReply {
  id: number;
  value?: unknown;
  refusal?: RefusalRecord;
  error?: string;
}

let worker: Worker | null = null;
let nextId = 1;
const waiting = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();

function endWorker(reason: unknown): void {
  worker?.terminate();
  worker = null;
  for (const w of waiting.values()) w.reject(reason);
  waiting.clear();
}

function pdfWorker(): Worker {
  if (worker) return worker;
  const w = new Worker(new URL("./pdfCheck.worker.ts", import.meta.url), { type: "module" });
  w.onmessage = (ev: MessageEvent<WorkerReply>) => {
    const r = ev.data;
    const entry = waiting.get(r.id);
    if (!entry) return;
    waiting.delete(r.id);
    if (r.refusal) entry.reject(refusalFromRecord(r.refusal));
    else if (r.error !== undefined) entry.reject(new Error(r.error));
    else entry.resolve(r.value);
  };
  w.onerror = (ev) => {
    ev.preventDefault();
    endWorker(new Error(`the PDF worker stopped: ${ev.message || "worker error"}`));
  };
  worker = w;
  return w;
}

/** Whether the check's worker is running (for tests). */
export function pdfCheckWorkerRunning(): boolean {
  return worker !== null;
}

/** Ends the check's worker unless it has work in hand; the next check starts another. */
export function releasePdfCheckWorker(): void {
  if (waiting.size === 0) endWorker(new Error("the PDF worker was ended"));
}

/** Sends the work with a copy of the bytes; past `seconds` the worker is ended and the file refused. */
function ask<T>(req: WorkerRequest, seconds: number): Promise<T> {
  const w = pdfWorker();
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => endWorker(tooSlow(seconds)), seconds * 1000);
    waiting.set(req.id, {
      resolve: (v) => {
        clearTimeout(timer);
        resolve(v as T);
      },
      reject: (e) => {
        clearTimeout(timer);
        reject(e);
      },
    });
    w.postMessage(req, [req.bytes.buffer]);
  });
}

/** Checks the PDF; settles when pdf.js may read it, or fails with the refusal. */
export async function checkPdfBeforeReading(bytes: Uint8Array, seconds = PDF_CHECK_SECONDS): Promise<PdfCheckReport> {
  if (typeof Worker === "undefined") return (await import("./pdfStreams")).checkPdfStreams(bytes);
  return ask<PdfCheckReport>({ op: "check", id: nextId++, bytes: bytes.slice() }, seconds);
}

/** The plain reader's embedded files, found off the page's thread and charged to the file's budget. */
export async function embeddedFilesOffThread(bytes: Uint8Array, budget: DecompressionBudget, max: number): Promise<FallbackEmbeddedFile[]> {
  if (typeof Worker === "undefined") return (await import("./pdfFallback")).fallbackEmbeddedFiles(bytes, budget, max);
  const req = { op: "embedded" as const, id: nextId++, bytes: bytes.slice(), limit: budget.limit, spent: budget.spent, max };
  const { files, spent } = await ask<{ files: FallbackEmbeddedFile[]; spent: number }>(req, PDF_CHECK_SECONDS);
  budget.take(spent - req.spent);
  return files;
}
