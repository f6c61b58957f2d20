// The "# Attached documents" block a message takes to the model: per staged file its facts, its
// vision assets, and the excerpts of its text that best match the user's question.
import { retrieveChunks, type ChunkIndex } from "./chunkIndex";
import type { IngestManifest, ManifestBlock } from "./manifest";
import { isImageAttachment } from "./names";

export interface BlockAttachment {
  fileId: string;
  fileName: string;
  manifest: IngestManifest;
  chunkIndex: ChunkIndex | null;
}

function visionLine(b: ManifestBlock, n: number): string {
  const m = b.visionMeta;
  if (!m || (m.pictureIndex === undefined && m.label === undefined && m.altText === undefined && m.anchorText === undefined)) {
    return `- page ${b.page ?? m?.page ?? 1}`;
  }
  const parts = [`picture ${n}`];
  const page = m.page ?? b.page;
  if (page !== undefined) parts.push(`page ${page}`);
  if (m.pictureIndex !== undefined) parts.push(`#${m.pictureIndex}`);
  if (m.label) parts.push(`title: ${m.label}`);
  if (m.altText && m.altText !== m.label) parts.push(`alt: ${m.altText}`);
  if (m.source) parts.push(`source: ${m.source}`);
  if (m.anchorText) parts.push(`nearby text: "${m.anchorText.slice(0, 200)}"`);
  return `- ${parts.join(" · ")}`;
}

export function buildAttachmentsBlock(attachments: readonly BlockAttachment[], userText: string, imagesAttached: boolean): string | null {
  if (attachments.length === 0) return null;
  const lines: string[] = ["# Attached documents", ""];
  for (const a of attachments) {
    const m = a.manifest;
    lines.push(`## ${a.fileName}`, "");
    const warnings = m.warnings.length > 0 ? ` · warnings: ${m.warnings.slice(0, 3).join(", ")}` : "";
    lines.push(`_fileId: ${a.fileId} · modality: ${m.modality} · quality: ${m.textQuality} · retrieval: ${m.defaultRetrieval}${warnings}_`, "");
    const visionBlocks = m.blocks.filter((b) => b.visionAssetId !== undefined);
    if (m.defaultRetrieval === "vision" || visionBlocks.length > 0) {
      if (imagesAttached) {
        lines.push(
          isImageAttachment(a.fileName, m.modality)
            ? "_Raster image bytes are attached to this user message for the vision model._"
            : "_Vision assets (PDF pages or embedded pictures) are attached to this user message for the vision model._",
          "",
        );
      }
      if (visionBlocks.length > 0) {
        lines.push("### Vision assets", "");
        visionBlocks.forEach((b, i) => lines.push(visionLine(b, i + 1)));
        lines.push("");
      }
      const embedded = m.warnings.find((w) => w.startsWith("pdf_embedded_files:"));
      if (embedded !== undefined) lines.push("### Embedded file attachments (metadata only)", "", embedded.slice("pdf_embedded_files:".length), "");
    }
    if (m.defaultRetrieval === "metadata") {
      lines.push("_No text index available for this file type._", "");
    } else if (a.chunkIndex && a.chunkIndex.chunks.length > 0) {
      const picked = retrieveChunks(userText, a.chunkIndex);
      const chunks = picked.length > 0 ? picked : a.chunkIndex.chunks.slice(0, 8);
      lines.push("### Relevant excerpts", "");
      for (const c of chunks) lines.push(c.text.trim(), "");
    } else if (m.extractedTextPreview) {
      lines.push("### Preview", "", m.extractedTextPreview, "");
    } else {
      lines.push("_No searchable text was extracted from this attachment._", "");
    }
  }
  lines.push("_Use the excerpts above as grounding for this turn. Cite the file name when relying on them._");
  return lines.join("\n").trim();
}
