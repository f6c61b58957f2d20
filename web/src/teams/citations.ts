// Citation markers of the workers renumbered to the merged source list of the whole team.
import { numberSourceHits } from "../search/webSources";

export interface TeamHit {
  title?: string;
  url: string;
  snippet?: string;
}

const MARKER = /\[(\d{1,3}(?:\s*[,;&]\s*\d{1,3})*)\](?!\()/g;

function withoutFragment(url: string): string {
  try {
    const u = new URL(url.trim());
    u.hash = "";
    return u.toString();
  } catch {
    return url.trim();
  }
}

/** A marker whose every number maps gets the merged numbers (each once); any other stays as written. */
export function renumberCitations(text: string, map: ReadonlyMap<number, number>): string {
  return text.replace(MARKER, (whole, inner: string) => {
    const nums = inner.split(/\s*[,;&]\s*/).map(Number);
    if (!nums.every((n) => map.has(n))) return whole;
    return `[${[...new Set(nums.map((n) => map.get(n)!))].join(", ")}]`;
  });
}

/**
 * The workers' hits merged into one numbered list (fragment-free URLs, first occurrence wins) and
 * each worker's text rewritten from its own numbers (its hits' positions, from 1) to the merged ones.
 */
export function mergeWorkerCitations<W extends { content: string; searchHits?: readonly TeamHit[] }>(workers: readonly W[]): { workers: W[]; hits: Array<TeamHit & { refIndex: number }> } {
  const merged = numberSourceHits(workers.map((w) => (w.searchHits ?? []).map((h) => ({ ...h, title: h.title ?? "" }))));
  const byUrl = new Map(merged.map((h) => [h.url, h.refIndex]));
  const out = workers.map((w) => {
    const map = new Map<number, number>();
    (w.searchHits ?? []).forEach((h, i) => {
      const n = byUrl.get(withoutFragment(h.url));
      if (n !== undefined) map.set((h as { refIndex?: number }).refIndex ?? i + 1, n);
    });
    return { ...w, content: renumberCitations(w.content, map) };
  });
  return { workers: out, hits: merged.map((h) => ({ title: h.title ?? "", url: h.url, ...(h.snippet ? { snippet: h.snippet } : {}), refIndex: h.refIndex })) };
}
