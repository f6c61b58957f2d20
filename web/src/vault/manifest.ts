// The ingest manifest of a stored file and its JSON form (two-space indentation, keys in a fixed
// order, no trailing newline), shared by the extractor, the store and the composer.

export type Modality = "image" | "document" | "structured" | "text" | "unknown";
export type BlockKind = "text_native" | "text_extracted" | "scan" | "image";
export type Retrieval = "text" | "vision" | "metadata";

export interface VisionMeta {
  mime: string;
  source: "pdf_page" | "pdf_embed" | "docx_embed";
  page?: number;
  pictureIndex?: number;
  label?: string;
  altText?: string;
  anchorText?: string;
  fileName?: string;
  parentFileId?: string;
  embedDepth?: number;
}

export interface ManifestBlock {
  blockId: string;
  kind: BlockKind;
  page?: number;
  text?: string;
  textConfidence: number;
  visionAssetId?: string;
  visionMeta?: VisionMeta;
  chunkIds: string[];
}

export interface IngestManifest {
  fileId: string;
  sha256: string;
  fileName: string;
  mime: string;
  modality: Modality;
  ingestVersion: 1;
  tierReached: "4" | "V";
  textConfidence: number;
  textQuality: "good" | "degraded" | "low" | "n/a";
  defaultRetrieval: Retrieval;
  blocks: ManifestBlock[];
  warnings: string[];
  extractedTextPreview?: string;
}

export interface VisionAsset {
  assetId: string;
  bytes: Uint8Array;
  meta: VisionMeta;
}

const META_KEYS = ["mime", "source", "page", "pictureIndex", "label", "altText", "anchorText", "fileName", "parentFileId", "embedDepth"] as const;

function orderedMeta(m: VisionMeta): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const k of META_KEYS) if (m[k] !== undefined) out[k] = m[k];
  return out;
}

function orderedBlock(b: ManifestBlock): Record<string, unknown> {
  const out: Record<string, unknown> = { blockId: b.blockId, kind: b.kind };
  if (b.page !== undefined) out.page = b.page;
  if (b.text !== undefined) out.text = b.text;
  out.textConfidence = b.textConfidence;
  if (b.visionAssetId !== undefined) out.visionAssetId = b.visionAssetId;
  if (b.visionMeta !== undefined) out.visionMeta = orderedMeta(b.visionMeta);
  out.chunkIds = [...b.chunkIds];
  return out;
}

export function orderedManifest(m: IngestManifest): Record<string, unknown> {
  const out: Record<string, unknown> = {
    fileId: m.fileId,
    sha256: m.sha256,
    fileName: m.fileName,
    mime: m.mime,
    modality: m.modality,
    ingestVersion: m.ingestVersion,
    tierReached: m.tierReached,
    textConfidence: m.textConfidence,
    textQuality: m.textQuality,
    defaultRetrieval: m.defaultRetrieval,
    blocks: m.blocks.map(orderedBlock),
    warnings: [...m.warnings],
  };
  if (m.extractedTextPreview !== undefined) out.extractedTextPreview = m.extractedTextPreview;
  return out;
}

export function serializeManifest(m: IngestManifest): string {
  return JSON.stringify(orderedManifest(m), null, 2);
}

/** A stored manifest read back; throws on text that is not a manifest object. */
export function parseManifest(text: string): IngestManifest {
  const v = JSON.parse(text) as unknown;
  if (typeof v !== "object" || v === null || Array.isArray(v)) throw new Error("invalid manifest");
  const o = v as Partial<IngestManifest>;
  if (typeof o.fileId !== "string" || typeof o.fileName !== "string") throw new Error("invalid manifest");
  return {
    ...(o as IngestManifest),
    blocks: Array.isArray(o.blocks) ? o.blocks.map((b) => ({ ...b, chunkIds: Array.isArray(b.chunkIds) ? b.chunkIds : [] })) : [],
    warnings: Array.isArray(o.warnings) ? o.warnings.filter((w): w is string => typeof w === "string") : [],
  };
}
