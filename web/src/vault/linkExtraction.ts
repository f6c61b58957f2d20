// Document extraction for a file fetched from a link in a message: the attachments' extractor and
// the excerpts its chunk index picks for the user's text.
import { buildChunkIndex, retrieveChunks } from "./chunkIndex";
import { extractDocument } from "./extractor";
import type { IngestManifest } from "./manifest";

export async function extractLinkedDocument(input: {
  fileId: string;
  fileName: string;
  bytes: Uint8Array;
  contentType: string | null;
  userText: string;
}): Promise<{ manifest: IngestManifest; extractedText: string; excerpts: string[] | null }> {
  const out = await extractDocument({ fileId: input.fileId, fileName: input.fileName, bytes: input.bytes, declaredMime: input.contentType });
  const index = buildChunkIndex(out.manifest);
  return {
    manifest: out.manifest,
    extractedText: out.extractedText,
    excerpts: index.chunks.length > 0 ? retrieveChunks(input.userText, index).map((c) => c.text) : null,
  };
}
