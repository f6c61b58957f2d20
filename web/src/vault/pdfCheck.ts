// Runs the check of a PDF's streams (pdfStreams.ts) in a worker of its own, so the page keeps
// answering while a large file is judged, and gives it a time bound: a check that has not
// answered in time ends its worker and refuses the file. Where the page has no workers (the tests
// under Node) the check runs in place.
import type { PdfCheckReport } from "./pdfStreams";
import { refusalFromRecord, tooSlow, type RefusalRecord } from "./refusal";

export const PDF_CHECK_SECONDS = 20;

interface CheckReply {
  id: number;
  report?: PdfCheckReport;
  refusal?: RefusalRecord;
  error?: string;
}

let worker: Worker | null = null;
let nextId = 1;
const waiting = new Map<number, { resolve: (r: PdfCheckReport) => void; reject: (e: unknown) => void }>();

function endWorker(reason: unknown): void {
  worker?.terminate();
  worker = null;
  for (const w of waiting.values()) w.reject(reason);
  waiting.clear();
}

function checkWorker(): Worker {
  if (worker) return worker;
  const w = new Worker(new URL("./pdfCheck.worker.ts", import.meta.url), { type: "module" });
  w.onmessage = (ev: MessageEvent<CheckReply>) => {
    const r = ev.data;
    const entry = waiting.get(r.id);
    if (!entry) return;
    waiting.delete(r.id);
    if (r.report) entry.resolve(r.report);
    else if (r.refusal) entry.reject(refusalFromRecord(r.refusal));
    else entry.reject(new Error(r.error ?? "the PDF check failed"));
  };
  w.onerror = (ev) => {
    ev.preventDefault();
    endWorker(new Error(`the PDF check stopped: ${ev.message || "worker error"}`));
  };
  worker = w;
  return w;
}

/** Checks the PDF; settles when pdf.js may read it, or fails with the refusal. */
export async function checkPdfBeforeReading(bytes: Uint8Array, seconds = PDF_CHECK_SECONDS): Promise<PdfCheckReport> {
  if (typeof Worker === "undefined") {
    const { checkPdfStreams } = await import("./pdfStreams");
    return checkPdfStreams(bytes);
  }
  const w = checkWorker();
  const id = nextId++;
  const copy = bytes.slice();
  return new Promise<PdfCheckReport>((resolve, reject) => {
    const timer = setTimeout(() => endWorker(tooSlow(seconds)), seconds * 1000);
    waiting.set(id, {
      resolve: (r) => {
        clearTimeout(timer);
        resolve(r);
      },
      reject: (e) => {
        clearTimeout(timer);
        reject(e);
      },
    });
    w.postMessage({ id, bytes: copy }, [copy.buffer]);
  });
}
