import { describe, expect, it } from "vitest";
import { buildChunkIndex } from "./chunkIndex";
import type { IngestManifest } from "./manifest";
import { buildAttachmentsBlock } from "./promptBlock";

const manifest = (over: Partial<IngestManifest>): IngestManifest => ({
  fileId: "f1",
  sha256: "",
  fileName: "x",
  mime: "application/pdf",
  modality: "document",
  ingestVersion: 1,
  tierReached: "4",
  textConfidence: 1,
  textQuality: "good",
  defaultRetrieval: "text",
  blocks: [],
  warnings: [],
  ...over,
});

const TAIL = "_Use the excerpts above as grounding for this turn. Cite the file name when relying on them._";

describe("attached documents block", () => {
  it("gives the facts line and the excerpts that match the question", () => {
    const m = manifest({
      blocks: [{ blockId: "pdf-0", kind: "text_extracted", page: 1, text: `${"VAT is computed quarterly. ".repeat(50)}${"x".repeat(1200)}`, textConfidence: 0.9, chunkIds: ["pdf-0-c0", "pdf-0-c1", "pdf-0-c2"] }],
    });
    const index = buildChunkIndex(m);
    const block = buildAttachmentsBlock([{ fileId: "f1", fileName: "tax.pdf", manifest: m, chunkIndex: index }], "How is VAT computed?", false);
    expect(block).toBe(
      ["# Attached documents", "", "## tax.pdf", "", "_fileId: f1 · modality: document · quality: good · retrieval: text_", "", "### Relevant excerpts", "", index.chunks[0]!.text.trim(), "", index.chunks[1]!.text.trim(), "", TAIL].join("\n"),
    );
  });

  it.each([
    [
      "a DOCX without a text index",
      manifest({ defaultRetrieval: "metadata", modality: "document", textQuality: "low", warnings: ["docx_extract_failed", "empty_extract", "a", "b"] }),
      false,
      ["_fileId: f1 · modality: document · quality: low · retrieval: metadata · warnings: docx_extract_failed, empty_extract, a_", "", "_No text index available for this file type._"],
    ],
    [
      "a scanned PDF with its pages going to the model",
      manifest({
        defaultRetrieval: "vision",
        textQuality: "low",
        warnings: ["pdf_embedded_files:a.png,b.pdf"],
        blocks: [
          { blockId: "pdf-0", kind: "scan", page: 1, text: "", textConfidence: 0, visionAssetId: "f1:p1", visionMeta: { mime: "image/png", source: "pdf_page", page: 1, label: "Page 1", anchorText: "Q3 revenue" }, chunkIds: [] },
          { blockId: "txt-0", kind: "scan", textConfidence: 0, visionAssetId: "txt-0", chunkIds: [] },
          { blockId: "docximg-1", kind: "image", page: 2, textConfidence: 0, visionAssetId: "f1:img1", visionMeta: { mime: "image/png", source: "docx_embed", page: 2, pictureIndex: 1, label: "Chart", altText: "Bar chart" }, chunkIds: [] },
        ],
        extractedTextPreview: "Q3 revenue",
      }),
      true,
      [
        "_fileId: f1 · modality: document · quality: low · retrieval: vision · warnings: pdf_embedded_files:a.png,b.pdf_",
        "",
        "_Vision assets (PDF pages or embedded pictures) are attached to this user message for the vision model._",
        "",
        "### Vision assets",
        "",
        '- picture 1 · page 1 · title: Page 1 · source: pdf_page · nearby text: "Q3 revenue"',
        "- page 1",
        "- picture 3 · page 2 · #1 · title: Chart · alt: Bar chart · source: docx_embed",
        "",
        "### Embedded file attachments (metadata only)",
        "",
        "a.png,b.pdf",
        "",
        "### Preview",
        "",
        "Q3 revenue",
      ],
    ],
    [
      "an image sent without its bytes",
      manifest({ modality: "image", mime: "image/png", textQuality: "n/a", defaultRetrieval: "vision", blocks: [{ blockId: "img-0", kind: "image", textConfidence: 0, visionAssetId: "f1:0", chunkIds: [] }] }),
      false,
      ["_fileId: f1 · modality: image · quality: n/a · retrieval: vision_", "", "### Vision assets", "", "- page 1", "", "_No searchable text was extracted from this attachment._"],
    ],
  ])("%s", (_name, m, images, middle) => {
    expect(buildAttachmentsBlock([{ fileId: "f1", fileName: "doc", manifest: m, chunkIndex: null }], "q", images)).toBe(
      ["# Attached documents", "", "## doc", "", ...middle, "", TAIL].join("\n"),
    );
  });

  it("is left out without attachments", () => {
    expect(buildAttachmentsBlock([], "q", false)).toBeNull();
  });
});
