// The worker that reads a PDF's bytes for the page, off its own thread: the check of its streams
// before pdf.js reads it, and the plain reader's search for embedded files.
import { DecompressionBudget, loadDecompressor } from "./inflate";
import { fallbackEmbeddedFiles } from "./pdfFallback";
import { checkPdfStreams } from "./pdfStreams";
import { isFileRefusedError, refusalRecord } from "./refusal";
import type { WorkerRequest } from "./pdfCheck";

self.onmessage = async (ev: MessageEvent<WorkerRequest>) => {
  const req = ev.data;
  try {
    if (req.op === "check") {
      self.postMessage({ id: req.id, value: await checkPdfStreams(req.bytes) });
      return;
    }
    await loadDecompressor();
    const budget = new DecompressionBudget(req.limit);
    budget.take(req.spent);
    const files = fallbackEmbeddedFiles(req.bytes, budget, req.max);
    const transfer = [...new Set(files.flatMap((f) => (f.bytes ? [f.bytes.buffer] : [])))];
    self.postMessage({ id: req.id, value: { files, spent: budget.spent } }, { transfer });
  } catch (err) {
    if (isFileRefusedError(err)) self.postMessage({ id: req.id, refusal: refusalRecord(err) });
    else self.postMessage({ id: req.id, error: err instanceof Error ? err.message : String(err) });
  }
};
