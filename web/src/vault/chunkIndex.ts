// The chunk index of an ingested file: its indexed text cut into fixed pieces, stored beside the
// file, and the pieces that best match a question by a plain term score (no search engine).
import type { IngestManifest } from "./manifest";

export const CHUNK_SIZE = 1200;
export const RETRIEVAL_LIMIT = 8;

export interface Chunk {
  chunkId: string;
  blockId: string;
  text: string;
  charStart: number;
  charEnd: number;
}

export interface ChunkIndex {
  fileId: string;
  ingestVersion: 1;
  chunks: Chunk[];
}

/** The trimmed text in consecutive pieces of `CHUNK_SIZE` code units (none for an empty text). */
export function cutText(text: string): string[] {
  const t = text.trim();
  const out: string[] = [];
  for (let i = 0; i < t.length; i += CHUNK_SIZE) out.push(t.slice(i, i + CHUNK_SIZE));
  return out;
}

/** The ids of a block's chunks: one per started piece of its trimmed text. */
export function chunkIdsFor(blockId: string, text: string): string[] {
  return cutText(text).map((_, i) => `${blockId}-c${i}`);
}

export function buildChunkIndex(manifest: Pick<IngestManifest, "fileId" | "blocks">): ChunkIndex {
  const chunks: Chunk[] = [];
  for (const block of manifest.blocks) {
    const text = (block.text ?? "").trim();
    if (!text || !block.chunkIds || block.chunkIds.length === 0) continue;
    let start = 0;
    cutText(text).forEach((piece, i) => {
      chunks.push({
        chunkId: block.chunkIds[i] ?? `${block.blockId}-c${i}`,
        blockId: block.blockId,
        text: piece,
        charStart: start,
        charEnd: start + piece.length,
      });
      start += piece.length;
    });
  }
  return { fileId: manifest.fileId, ingestVersion: 1, chunks };
}

export function serializeChunkIndex(index: ChunkIndex): string {
  const ordered = {
    fileId: index.fileId,
    ingestVersion: index.ingestVersion,
    chunks: index.chunks.map((c) => ({ chunkId: c.chunkId, blockId: c.blockId, text: c.text, charStart: c.charStart, charEnd: c.charEnd })),
  };
  return JSON.stringify(ordered, null, 2);
}

export function parseChunkIndex(text: string): ChunkIndex {
  const v = JSON.parse(text) as unknown;
  if (typeof v !== "object" || v === null || Array.isArray(v)) throw new Error("invalid chunk index");
  const o = v as Record<string, unknown>;
  if (o.ingestVersion !== 1 || !Array.isArray(o.chunks)) throw new Error("invalid chunk index");
  const chunks: Chunk[] = [];
  for (const c of o.chunks as unknown[]) {
    if (typeof c !== "object" || c === null) throw new Error("invalid chunk index");
    const r = c as Record<string, unknown>;
    if (typeof r.text !== "string") throw new Error("invalid chunk index");
    chunks.push({
      chunkId: String(r.chunkId ?? ""),
      blockId: String(r.blockId ?? ""),
      text: r.text,
      charStart: typeof r.charStart === "number" ? r.charStart : 0,
      charEnd: typeof r.charEnd === "number" ? r.charEnd : r.text.length,
    });
  }
  return { fileId: typeof o.fileId === "string" ? o.fileId : "", ingestVersion: 1, chunks };
}

/** The question's terms: lower-cased, split at anything but ASCII letters, digits and CJK ideographs. */
export function queryTerms(text: string): string[] {
  return text
    .toLowerCase()
    .split(/[^a-z0-9\u4e00-\u9fff]+/)
    .map((s) => s.trim())
    .filter((s) => s.length >= 2);
}

export function scoreChunk(chunkText: string, terms: readonly string[]): number {
  const hay = chunkText.toLowerCase();
  let score = 0;
  for (const term of terms) if (hay.includes(term)) score += term.length >= 4 ? 3 : 1;
  return score;
}

export function retrieveChunks(query: string, index: ChunkIndex | null, limit = RETRIEVAL_LIMIT): Chunk[] {
  if (!index || index.chunks.length === 0) return [];
  const terms = queryTerms(query);
  if (terms.length === 0) return index.chunks.slice(0, limit);
  return index.chunks
    .map((chunk, order) => ({ chunk, order, score: scoreChunk(chunk.text, terms) }))
    .filter((s) => s.score > 0)
    .sort((a, b) => b.score - a.score || a.chunk.charStart - b.chunk.charStart || a.order - b.order)
    .slice(0, limit)
    .map((s) => s.chunk);
}
