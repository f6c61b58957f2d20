// Inline citations "[1]", "[1, 2]", "[1; 3 & 4]" in reply text, their cleaning
// when a reply is stored and their rendering as links to the source list.

import { nextTask } from "../timing/tasks";

export interface CatalogEntry {
  title: string;
  url: string;
  index?: number;
}

export interface SourceRecord {
  title?: string;
  url: string;
  snippet?: string;
  fullText?: string;
  refIndex?: number;
  fetchOk?: boolean;
}

export const CITE_LINK_PREFIX = "#velmora-cite-";

/** A citation: one to three digit numbers separated by , ; or &, not followed by "(". */
const CITATION = /\[(\d{1,3}(?:\s*[,;&]\s*\d{1,3})*)\](?!\()/g;
const BRACKETED_UUID = /\[[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\](?!\()/gi;

export function citationNumbers(inner: string): number[] {
  if (!/[,;&]/.test(inner)) {
    const n = Number.parseInt(inner.trim(), 10);
    return Number.isFinite(n) && n >= 1 ? [n] : [];
  }
  return inner
    .split(/[,;&]/)
    .map((p) => p.trim())
    .filter((p) => /^\d+$/.test(p))
    .map((p) => Number.parseInt(p, 10))
    .filter((n) => n >= 1);
}

function catalogNumbers(catalog: readonly CatalogEntry[] | null | undefined): Set<number> | null {
  if (!catalog || catalog.length === 0) return null;
  const known = new Set<number>();
  catalog.forEach((entry, i) => known.add(typeof entry.index === "number" ? entry.index : i + 1));
  return known;
}

/** A piece of text tagged as fenced code, inline code, math or plain prose. */
interface Segment {
  kind: "fence" | "code" | "math" | "displayMath" | "text";
  text: string;
}

/** Splits text at fenced code blocks (every run of three backticks toggles). */
function splitFences(text: string): Segment[] {
  const out: Segment[] = [];
  let pos = 0;
  let inFence = false;
  const re = /```/g;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (!inFence) {
      if (m.index > pos) out.push({ kind: "text", text: text.slice(pos, m.index) });
      pos = m.index;
      inFence = true;
    } else {
      out.push({ kind: "fence", text: text.slice(pos, m.index + 3) });
      pos = m.index + 3;
      inFence = false;
    }
  }
  if (pos < text.length) out.push({ kind: inFence ? "fence" : "text", text: text.slice(pos) });
  return out;
}

/** Splits prose (outside fenced code) into inline code spans, math spans and the rest. */
function splitInline(text: string): Segment[] {
  const out: Segment[] = [];
  let plain = "";
  const flush = () => {
    if (plain) out.push({ kind: "text", text: plain });
    plain = "";
  };
  let i = 0;
  while (i < text.length) {
    const ch = text[i]!;
    if (ch === "`") {
      let n = 1;
      while (text[i + n] === "`") n++;
      const fence = "`".repeat(n);
      let j = text.indexOf(fence, i + n);
      while (j >= 0 && text[j + n] === "`") j = text.indexOf(fence, j + n + 1);
      if (j >= 0) {
        flush();
        out.push({ kind: "code", text: text.slice(i, j + n) });
        i = j + n;
        continue;
      }
      plain += fence;
      i += n;
      continue;
    }
    if (ch === "$" && text[i - 1] !== "\\") {
      if (text[i + 1] === "$") {
        const j = text.indexOf("$$", i + 2);
        if (j >= 0) {
          flush();
          out.push({ kind: "displayMath", text: text.slice(i, j + 2) });
          i = j + 2;
          continue;
        }
        plain += "$$";
        i += 2;
        continue;
      }
      let j = i + 1;
      let closed = -1;
      while (j < text.length && text[j] !== "\n") {
        if (text[j] === "\\") {
          j += 2;
          continue;
        }
        if (text[j] === "$") {
          if (text[j + 1] !== "$") closed = j;
          break;
        }
        j++;
      }
      if (closed > i + 1) {
        flush();
        out.push({ kind: "math", text: text.slice(i, closed + 1) });
        i = closed + 1;
        continue;
      }
    }
    plain += ch;
    i++;
  }
  flush();
  return out;
}

/**
 * Whether cleaning may change a piece of prose: it holds a bracket (a citation, a bracketed
 * UUID) or white space that `tidy` takes out. Prose without either is left as it is.
 */
const MAY_CLEAN = /\[|[ \t][ \t\n.,;:!?。，；：！？]|\n\n\n/;

function tidy(text: string): string {
  return text
    .replace(/[ \t]+\n/g, "\n")
    .replace(/(\S)[ \t]{2,}/g, "$1 ")
    .replace(/[ \t]+([.,;:!?。，；：！？])/g, "$1")
    .replace(/\n{3,}/g, "\n\n");
}

/**
 * The pieces of prose in `text` (outside fenced code and inline code), as the offsets [start, end)
 * of each, found with the same rules as `splitFences` and `splitInline` (math spans aside: they
 * are prose here), but by jumping from one backtick to the next rather than reading every character.
 */
function* prosePieces(text: string): Generator<[number, number]> {
  let pos = 0;
  for (;;) {
    const open = text.indexOf("```", pos);
    const end = open < 0 ? text.length : open;
    yield* inlineProse(text, pos, end);
    if (open < 0) return;
    const close = text.indexOf("```", open + 3);
    if (close < 0) return;
    pos = close + 3;
  }
}

/** The prose pieces of the text segment [from, to) (which holds no three backticks in a row). */
function* inlineProse(text: string, from: number, to: number): Generator<[number, number]> {
  let plain = from;
  let i = from;
  while (i < to) {
    const tick = text.indexOf("`", i);
    if (tick < 0 || tick >= to) break;
    let n = 1;
    while (tick + n < to && text.charCodeAt(tick + n) === 96) n++;
    const fence = "`".repeat(n);
    let j = text.indexOf(fence, tick + n);
    while (j >= 0 && j + n < to && text.charCodeAt(j + n) === 96) j = text.indexOf(fence, j + n + 1);
    if (j >= 0 && j + n <= to) {
      if (tick > plain) yield [plain, tick];
      i = plain = j + n;
      continue;
    }
    i = tick + n;
  }
  if (to > plain) yield [plain, to];
}

/** How much text a slice of `cleanCitationsInSlices` cleans before it lets the page run. */
export const CLEAN_SLICE_CHARS = 256 * 1024;

/**
 * The cleaning of `cleanCitations`, as steps: the generator pauses (yields) after each
 * `sliceChars` of text and returns the cleaned text. Text that cleaning leaves as it is is
 * returned itself (trimmed at its end), not copied.
 */
function* cleaning(text: string, catalog: readonly CatalogEntry[] | null | undefined, sliceChars: number): Generator<void, string> {
  const known = catalogNumbers(catalog);
  const cleanProse = (prose: string): string =>
    tidy(
      prose.replace(BRACKETED_UUID, "").replace(CITATION, (whole, inner: string) => {
        if (!known) return "";
        const nums = citationNumbers(inner);
        const kept = nums.filter((n) => known.has(n));
        if (kept.length === 0) return "";
        if (kept.length === nums.length) return whole;
        return `[${kept.join(", ")}]`;
      }),
    );
  const out: string[] = [];
  let copied = 0;
  let sliceStart = 0;
  for (const [start, end] of prosePieces(text)) {
    const prose = text.slice(start, end);
    const cleaned = MAY_CLEAN.test(prose) ? cleanProse(prose) : prose;
    if (cleaned !== prose) {
      out.push(text.slice(copied, start), cleaned);
      copied = end;
    }
    if (end - sliceStart >= sliceChars) {
      sliceStart = end;
      yield;
    }
  }
  if (copied === 0) return text.trimEnd();
  out.push(text.slice(copied));
  return out.join("").trimEnd();
}

/**
 * Cleans citations before a reply is stored: bracketed UUIDs go; without a
 * catalog every citation goes; with one, unknown numbers go. Fenced and inline
 * code are left exactly as written (array indexes, code indentation).
 */
export function cleanCitations(text: string, catalog?: readonly CatalogEntry[] | null): string {
  const steps = cleaning(text, catalog, Infinity);
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

/**
 * `cleanCitations` for a long text, without holding the page: the text is cleaned a slice at a
 * time, each slice a task of its own. The result is the same as `cleanCitations`.
 */
export async function cleanCitationsInSlices(
  text: string,
  catalog?: readonly CatalogEntry[] | null,
  sliceChars = CLEAN_SLICE_CHARS,
  pause: () => Promise<void> = nextTask,
): Promise<string> {
  const steps = cleaning(text, catalog, sliceChars);
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
    await pause();
  }
}

function linkFor(nums: number[]): string {
  return `[${nums.join("·")}](${CITE_LINK_PREFIX}${nums.join(",")})`;
}

function allKnown(inner: string, known: Set<number>): number[] | null {
  const nums = citationNumbers(inner);
  if (nums.length === 0 || !nums.every((n) => known.has(n))) return null;
  return nums;
}

function renderMath(span: Segment, known: Set<number>): string {
  const delim = span.kind === "displayMath" ? "$$" : "$";
  let inner = span.text.slice(delim.length, span.text.length - delim.length);
  const collected: number[] = [];
  const collect = (nums: number[]) => nums.forEach((n) => collected.includes(n) || collected.push(n));
  inner = inner.replace(
    /\\text\s*\{\s*\[(\d{1,3}(?:\s*[,;&]\s*\d{1,3})*)\]\s*(?:\([^)]*\))?\s*\}/g,
    (whole, cite: string) => {
      const nums = allKnown(cite, known);
      if (!nums) return whole;
      collect(nums);
      return "";
    },
  );
  inner = inner.replace(CITATION, (whole, cite: string) => {
    const nums = allKnown(cite, known);
    if (!nums) return whole;
    collect(nums);
    return "";
  });
  if (collected.length === 0) return span.text;
  const rest = inner.replace(/\s+/g, " ").trim();
  const links = collected.map((n) => `[${n}](${CITE_LINK_PREFIX}${n})`).join("");
  return (rest ? delim + rest + delim : "") + links;
}

/** Turns citations whose numbers are all in the catalog into links (for showing, not storing). */
export function renderCitationLinks(text: string, catalog?: readonly CatalogEntry[] | null): string {
  const known = catalogNumbers(catalog);
  if (!known) return text;
  return splitFences(text)
    .map((seg) => {
      if (seg.kind !== "text") return seg.text;
      return splitInline(seg.text)
        .map((s) => {
          if (s.kind === "math" || s.kind === "displayMath") return renderMath(s, known);
          if (s.kind === "code") {
            const m = /^(`+)([\s\S]*)\1$/.exec(s.text);
            const inner = m?.[2]?.trim() ?? "";
            const onlyCitations = inner !== "" && inner.replace(CITATION, "").trim() === "";
            if (!onlyCitations) return s.text;
            const every = [...inner.matchAll(CITATION)].every((c) => allKnown(c[1]!, known));
            if (!every) return s.text;
            return inner.replace(CITATION, (_w, cite: string) => linkFor(allKnown(cite, known)!));
          }
          return s.text.replace(CITATION, (whole, inner: string) => {
            const nums = allKnown(inner, known);
            return nums ? linkFor(nums) : whole;
          });
        })
        .join("");
    })
    .join("");
}

export function citationLinkNumbers(target: string): number[] | null {
  if (!target.startsWith(CITE_LINK_PREFIX)) return null;
  const nums = target
    .slice(CITE_LINK_PREFIX.length)
    .split(",")
    .map((p) => Number.parseInt(p.trim(), 10))
    .filter((n) => Number.isFinite(n) && n >= 1);
  return nums.length > 0 ? nums : null;
}

export function citedNumbers(text: string): number[] {
  const out: number[] = [];
  for (const m of text.matchAll(CITATION)) {
    for (const n of citationNumbers(m[1]!)) if (!out.includes(n)) out.push(n);
  }
  return out;
}

export function sourcesForNumbers(catalog: readonly CatalogEntry[], numbers: readonly number[]): CatalogEntry[] {
  const out: CatalogEntry[] = [];
  const seen = new Set<number>();
  for (const n of numbers) {
    if (seen.has(n)) continue;
    const entry = catalog.find((e, i) => (typeof e.index === "number" ? e.index : i + 1) === n);
    if (!entry) continue;
    seen.add(n);
    out.push(entry);
  }
  return out;
}

export function normalizeSourceCatalog(records: readonly SourceRecord[]): Array<Required<CatalogEntry>> {
  const withUrl = records
    .map((r, i) => ({ r, i }))
    .filter(({ r }) => typeof r.url === "string" && r.url.trim() !== "");
  withUrl.sort((a, b) => (a.r.refIndex ?? 9999) - (b.r.refIndex ?? 9999) || a.i - b.i);
  const seen = new Set<string>();
  const out: Array<Required<CatalogEntry>> = [];
  for (const { r } of withUrl) {
    const url = r.url.trim();
    if (seen.has(url)) continue;
    seen.add(url);
    out.push({
      index: typeof r.refIndex === "number" ? r.refIndex : out.length + 1,
      title: (r.title && r.title.trim() ? r.title : url).trim(),
      url,
    });
  }
  return out;
}
