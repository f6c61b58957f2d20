// Turns the JSON answer of any search service into hits.

export interface SearchHit {
  title: string;
  url: string;
  snippet: string;
  fullText?: string;
  refIndex: number;
  fetchOk: boolean;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === "string" ? v : "");

function listOf(body: unknown): unknown[] {
  if (Array.isArray(body)) return body;
  if (!isRecord(body)) return [];
  if (typeof body.error === "string" && body.error.trim()) return [];
  if (typeof body.message === "string" && body.message.trim() && body.web === undefined && body.results === undefined) return [];
  for (const k of ["results", "hits", "items", "documents"]) {
    const v = body[k];
    if (v !== undefined && v !== null) {
      if (Array.isArray(v)) return v;
      break;
    }
  }
  const nested: Array<[string, string]> = [
    ["web", "results"],
    ["webPages", "value"],
    ["data", "organic_results"],
  ];
  for (const [outer, inner] of nested) {
    const o = body[outer];
    if (isRecord(o) && Array.isArray(o[inner])) return o[inner] as unknown[];
  }
  return [];
}

/** Hits of a service answer (unnumbered: `refIndex` 0). */
export function hitsFromSearchJson(body: unknown): SearchHit[] {
  const out: SearchHit[] = [];
  for (const item of listOf(body)) {
    if (!isRecord(item)) continue;
    const url = text(item.url) || text(item.link);
    if (!url) continue;
    const hit: SearchHit = {
      title: text(item.title) || text(item.name),
      url,
      snippet: text(item.snippet) || text(item.description) || text(item.body) || text(item.content),
      refIndex: 0,
      fetchOk: true,
    };
    const full = text(item.fullText) || text(item.text);
    if (full) hit.fullText = full;
    out.push(hit);
  }
  return out;
}

/** Search hit links (and the sources made from them) are http(s) only. */
export function isWebLink(url: string): boolean {
  try {
    const u = new URL(url.trim());
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}
