// The worker that checks a PDF's streams before pdf.js reads it (off the page's own thread).
import { checkPdfStreams } from "./pdfStreams";
import { isFileRefusedError, refusalRecord } from "./refusal";

interface CheckRequest {
  id: number;
  bytes: Uint8Array;
}

self.onmessage = async (ev: MessageEvent<CheckRequest>) => {
  const { id, bytes } = ev.data;
  try {
    const report = await checkPdfStreams(bytes);
    self.postMessage({ id, report });
  } catch (err) {
    if (isFileRefusedError(err)) self.postMessage({ id, refusal: refusalRecord(err) });
    else self.postMessage({ id, error: err instanceof Error ? err.message : String(err) });
  }
};
