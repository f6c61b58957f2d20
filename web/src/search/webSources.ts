// Source lists of a reply: numbering search hits, the "### Web sources" block,
// reading sources back from text, trailing bibliographies, and the web-search
// block handed to models.

import type { SourceRecord } from "./citations";
import { localDateText } from "./calendarHint";
import { RecentReads } from "../models/recentReads";

const MAX_LISTED_SOURCES = 12;

export function numberSourceHits(groups: ReadonlyArray<ReadonlyArray<SourceRecord>>): Array<SourceRecord & { refIndex: number; fetchOk: boolean }> {
  const out: Array<SourceRecord & { refIndex: number; fetchOk: boolean }> = [];
  const seen = new Set<string>();
  for (const group of groups) {
    for (const hit of group) {
      const url = normalizeHitUrl(hit.url ?? "");
      if (!url || seen.has(url)) continue;
      seen.add(url);
      out.push({ ...hit, url, refIndex: out.length + 1, fetchOk: hit.fetchOk ?? true });
    }
  }
  return out;
}

function normalizeHitUrl(raw: string): string {
  const trimmed = raw.trim();
  try {
    const u = new URL(trimmed);
    u.hash = "";
    return u.toString();
  } catch {
    return trimmed;
  }
}

export interface SearchResultForSources {
  skipped?: boolean;
  hits?: readonly SourceRecord[];
}

export function appendWebSourcesBlock(text: string, result: SearchResultForSources | null | undefined): string {
  if (!result || result.skipped || !result.hits || result.hits.length === 0) return text;
  if (/^### Web sources[ \t]*$/m.test(text)) return text;
  const hits = result.hits.slice(0, MAX_LISTED_SOURCES);
  const cited: number[] = [];
  for (const m of text.matchAll(/\[(\d{1,3})\](?!\()/g)) {
    const n = Number.parseInt(m[1]!, 10);
    if (n >= 1 && n <= hits.length && !cited.includes(n)) cited.push(n);
  }
  const numbers = cited.length > 0 ? cited : hits.map((_h, i) => i + 1);
  const lines = numbers.map((n) => {
    const hit = hits[n - 1]!;
    return `[${n}] ${hit.title && hit.title.trim() ? hit.title : "Untitled"} — ${hit.url}`;
  });
  return `${text}\n\n### Web sources\n${lines.join("\n")}\n`;
}

function cleanUrl(raw: string): string | null {
  const url = raw.replace(/[),.;]+$/, "");
  return /^https?:\/\//i.test(url) ? url : null;
}

/** Sources listed in a "### Web search results" section or a "### Web sources" block. */
export function extractSourcesFromText(text: string): Array<{ title: string; url: string; refIndex: number }> {
  const out: Array<{ title: string; url: string; refIndex: number }> = [];
  const seen = new Set<string>();
  const add = (n: string, title: string, rawUrl: string) => {
    const url = cleanUrl(rawUrl);
    if (!url || seen.has(url)) return;
    seen.add(url);
    const t = title.replace(/\s+/g, " ").trim();
    out.push({ title: t || url, url, refIndex: Number.parseInt(n, 10) });
  };
  // Both lists start under a heading "### Web s…"; text without one (a long reply as it streams)
  // is not split into lines at all.
  if (!text.includes("### Web s")) return out;
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i]!;
    if (/^### Web search results\s*$/.test(line)) {
      for (let j = i + 1; j < lines.length && !lines[j]!.startsWith("### "); j++) {
        const m = /^\s*(\d+)\.\s+\*\*(.*?)\*\*\s+[—-]\s+(https?:\/\/\S+)(?:\s.*)?$/.exec(lines[j]!);
        if (m) add(m[1]!, m[2]!, m[3]!);
      }
    } else if (/^### Web sources\s*$/.test(line)) {
      for (let j = i + 1; j < lines.length; j++) {
        const l = lines[j]!;
        if (l.trim() === "") continue;
        const m = /^\s*\[(\d+)\]\s+(.*?)\s+[—-]\s+(https?:\/\/\S+)\s*$/.exec(l);
        if (!m) break;
        add(m[1]!, m[2]!, m[3]!);
      }
    }
  }
  return out;
}

const REFERENCE_LINE = /^[ \t]*\[\d{1,3}\][ \t]+.+?[ \t][—–-][ \t]+https?:\/\/\S+[ \t]*$/m;

function bibliographyCut(text: string): number | null {
  // Every form below names sources or references.
  if (!/sources|references/i.test(text)) return null;
  const cuts: number[] = [];
  const a = /^### Web sources[ \t]*$/m.exec(text);
  if (a) cuts.push(a.index);
  const b = /\n{1,2}(?:#{1,3}[ \t]*(?:Web sources|Sources|References)[ \t]*:?|\*\*(?:Sources:?)\*\*:?)[ \t]*\n/i.exec(text);
  if (b) cuts.push(b.index);
  const label = /^(?:#{1,6}[ \t]*|\*\*)?(?:Web sources|Sources|References)(?:\*\*)?:?(?:\*\*)?[ \t]*(?=\n|$|\[)/gim;
  for (let m = label.exec(text); m; m = label.exec(text)) {
    const rest = text.slice(m.index);
    if (REFERENCE_LINE.test(rest) || m.index >= text.length * 0.35) {
      cuts.push(m.index);
      break;
    }
  }
  return cuts.length > 0 ? Math.min(...cuts) : null;
}

/** Removes a bibliography that a model wrote at the end of its reply. */
export function stripTrailingBibliography(text: string): string {
  // A reply's body is read by several checks one after another: the last ones are kept.
  const [from, to] = stripped.read(text, trailingBibliographyRange);
  return from === 0 && to === text.length ? text : text.slice(from, to);
}

/** The texts `stripTrailingBibliography` read last and where what it kept of each is. */
const stripped = new RecentReads<readonly [number, number]>();

/**
 * Where what `stripTrailingBibliography` keeps of `text` is in it: from and to (read each time:
 * a reader that keeps its own reads keeps no text here).
 */
export function trailingBibliographyRange(text: string): readonly [number, number] {
  let out = text.trimEnd();
  // Where `out` starts in the text: it is always the text's slice from there.
  let from = 0;
  for (let round = 0; round < 4; round++) {
    const cut = bibliographyCut(out);
    if (cut === null) break;
    const kept = out.slice(0, cut);
    from += kept.length - kept.trimStart().length;
    out = kept.trim();
    out = out.replace(/(?:^|\n)[ \t]*\*\*[ \t]*$/, "").trimEnd();
  }
  return [from, from + withoutTrailingReferenceLines(out).length];
}

/**
 * The text without the blank and reference lines at its end (what `stripTrailingBibliography`
 * does last, and all it does to a text that names no sources or references).
 */
export function withoutTrailingReferenceLines(out: string): string {
  // Blank and reference lines at the end go, found from the end (a long reply is not split into
  // lines for this): `end` is where the lines kept end, -1 when none is kept.
  let end = out.length;
  while (end >= 0) {
    if (end === 0) {
      end = -1;
      break;
    }
    const nl = out.lastIndexOf("\n", end - 1);
    const line = out.slice(nl + 1, end);
    if (line.trim() !== "" && !REFERENCE_LINE.test(line)) break;
    end = nl;
  }
  return (end < 0 ? "" : out.slice(0, end)).trimEnd();
}

export interface WebSearchResultItem {
  title?: string;
  url: string;
  snippet?: string;
  fullText?: string;
  refIndex?: number;
}

function cutExcerpt(text: string, limit: number): string {
  const collapsed = text.replace(/\s+/g, " ").trim();
  if (collapsed.length <= limit) return collapsed;
  return collapsed.slice(0, Math.max(0, limit - 1)) + "…";
}

const SEARCH_INSTRUCTIONS =
  "Use them for citations and for recency. **Velmora owns the numbered source list below; you only cite with inline `[n]` matching those numbers (e.g. `[1]`, `[2]`). You may cite a subset—unused numbers still appear in the app’s “N sources provided” list.** Do **not** add a separate “Web sources”, “Sources”, or “References” bibliography—the UI expands citations and the full catalog. For “latest”, “today”, or time-sensitive claims, rely on **dates or times that appear in titles or snippets below**, anchored to today's date above. If none appear, say the excerpts are undated or silent on timing—do not substitute a memorable older example from training (e.g. a fixed 2023 date) as if it were current search evidence.";

export function webSearchResultsBlock(
  results: readonly WebSearchResultItem[],
  options: { maxSnippetChars?: number; injectMode?: string; now?: Date } = {},
): string {
  if (results.length === 0) return "";
  const now = options.now ?? new Date();
  const limit = options.maxSnippetChars ?? 600;
  const localStamp = now.toLocaleString("en-US", {
    weekday: "long",
    year: "numeric",
    month: "long",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    timeZoneName: "short",
  });
  const lines = [
    "### Web search results",
    `_Today's date (client local): ${localDateText(now)}. Retrieval time: ${now.toISOString()} (${localStamp}). The numbered items below are the only web excerpts injected for this reply (from the configured search API at that moment). They are not evidence of browsing after this timestamp._`,
    "",
    SEARCH_INSTRUCTIONS,
    "",
  ];
  results.slice(0, MAX_LISTED_SOURCES).forEach((r, i) => {
    const n = r.refIndex ?? i + 1;
    const excerpt =
      options.injectMode === "full_text" && r.fullText
        ? cutExcerpt(r.fullText, limit * 2)
        : r.snippet
          ? cutExcerpt(r.snippet, limit)
          : "";
    const title = r.title && r.title.trim() ? r.title : "Untitled";
    lines.push(`${n}. **${title}** — ${r.url}${excerpt ? `   ${excerpt}` : ""}`);
    lines.push("");
  });
  return lines.join("\n").trimEnd();
}

export function truncateForContext(text: string, limit: number): string {
  if (text.length <= limit) return text;
  return `${text.slice(0, Math.max(0, limit - 80))}\n\n…(truncated for context length)`;
}
