// Document extraction for a file fetched from a link in a message: the attachments' extractor and
// the excerpts its chunk index picks for the user's text.
import { buildChunkIndex, retrieveChunks } from "./chunkIndex";
import { collectVisionImages, MAX_IMAGES_PER_MESSAGE, prepareImage } from "./images";
import { bytesToBase64 } from "./ingestStore";
import type { IngestManifest } from "./manifest";

export async function extractLinkedDocument(input: {
  fileId: string;
  fileName: string;
  bytes: Uint8Array;
  contentType: string | null;
  userText: string;
}): Promise<{ manifest: IngestManifest; extractedText: string; excerpts: string[] | null; visionImages: { data: string; mime: string }[] }> {
  const { extractDocument, withPdfWorkers } = await import("./extractor");
  const out = await withPdfWorkers(() =>
    extractDocument({ fileId: input.fileId, fileName: input.fileName, bytes: input.bytes, declaredMime: input.contentType }),
  );
  const index = buildChunkIndex(out.manifest);
  // The document's pictures (or the picture itself), prepared as for an attachment.
  const assets = new Map((out.visionAssets ?? []).map((a) => [a.assetId, a.bytes]));
  const { images: found } = await collectVisionImages(
    input.fileName,
    out.manifest,
    { mainBytes: async () => input.bytes, asset: async (id) => assets.get(id) ?? null },
    MAX_IMAGES_PER_MESSAGE,
  );
  const visionImages: { data: string; mime: string }[] = [];
  for (const img of found) {
    const prepared = await prepareImage(img);
    if (prepared) visionImages.push({ data: bytesToBase64(prepared.bytes), mime: prepared.mime });
  }
  return {
    manifest: out.manifest,
    extractedText: out.extractedText,
    excerpts: index.chunks.length > 0 ? retrieveChunks(input.userText, index).map((c) => c.text) : null,
    visionImages,
  };
}
