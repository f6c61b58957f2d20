// What a stored message shows: its body, thinking, sources and the counts of the sources line.
import { citedNumbers, type CatalogEntry } from "../../search/citations";
import { parseAssistantMeta, parseUserMeta, userBodyForDisplay, type AssistantMeta, type UserMeta } from "../store/messageMeta";
import { splitThinking, THINKING_MARKER, THINKING_MARKER_BLOCK } from "../../models/thinking";
import { extractSourcesFromText, withoutTrailingReferenceLines } from "../../search/webSources";
import { extendsText } from "./markdown/incremental";
import { liveSlice, TextLog, type LiveText } from "../store/liveText";

export interface AssistantParts {
  meta: AssistantMeta;
  /** Thinking text, or null when the reply has none. */
  thinking: string | null;
  answer: string;
  catalog: CatalogEntry[];
  providedCount: number;
}

/**
 * What a reply must hold to be more than its text: a trailer, a sources list or a bibliography,
 * thinking (looked for in any case, so more texts may seem to hold one).
 */
const MARKS = ["meta:", "### web s", "sources", "references", "<think", "<redacted_thinking", THINKING_MARKER];
const MARK = new RegExp(MARKS.map((m) => m.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|"), "i");
const MARK_REACH = Math.max(...MARKS.map((m) => m.length)) - 1;

/** Whether no mark starts at or after `from` (nor ends there); the text is searched, not copied. */
function plainFrom(text: string, from: number): boolean {
  return !MARK.test(from > MARK_REACH ? text.slice(from - MARK_REACH) : text);
}

/**
 * The last reply taken apart: a streaming reply's body and its reader ask for the same text.
 * `plain` when it holds none of `MARKS`: its body is then its text, and a text that only adds to
 * it is read from where it grew.
 */
let lastParts: { content: string; parts: AssistantParts; plain: boolean } | null = null;

export function assistantParts(content: string): AssistantParts {
  const last = lastParts;
  if (last && last.content === content) return last.parts;
  const grownFromLive = lastLive !== null && content.length >= lastLive.checked && lastLive.log.beginsText(content, lastLive.checked);
  // The reply's end: its pieces (and the answer's own, after its thinking) are no longer read.
  const live = grownFromLive ? lastLive : null;
  if (grownFromLive && lastThinking?.log === lastLive?.log) lastThinking = null;
  if (grownFromLive) lastLive = null;
  // The same for a reply read as its thinking and answer, or as its thinking alone.
  if (lastThinking && content.length >= lastThinking.checked && lastThinking.log.beginsText(content, lastThinking.checked)) lastThinking = null;
  if (growing && content.length >= growing.checked && growing.log.beginsText(content, growing.checked)) growing = null;
  // How much of the text is known to hold no mark: the last text taken apart, or the text a
  // streaming reply's pieces were read as, when this one follows it.
  let known = 0;
  if (last?.plain && content.length > last.content.length && extendsText(content, last.content)) known = last.content.length;
  if (live?.plain) known = Math.max(known, live.checked);
  if (known > 0 && plainFrom(content, known)) {
    const parts: AssistantParts = { meta: {}, thinking: null, answer: withoutTrailingReferenceLines(content.trimEnd()), catalog: [], providedCount: 0 };
    lastParts = { content, parts, plain: true };
    return parts;
  }
  const parts = (known > 0 ? takeApartAfter(content, known) : null) ?? takeApart(content);
  // A text whose trailer was read holds a mark ("meta:"): it is not searched for one.
  lastParts = { content, parts, plain: Object.keys(parts.meta).length === 0 && plainFrom(content, known) };
  return parts;
}

/**
 * `takeApart` for a text whose first `plain` code units hold no mark (a streaming reply that
 * ended with its trailer): when its body holds none after them either, it has no thinking and
 * names no sources list, and only what came after them is searched. Null otherwise.
 */
function takeApartAfter(content: string, plain: number): AssistantParts | null {
  const { body, meta } = parseAssistantMeta(content);
  // The body may have lost white space at its start: it is searched from that much earlier.
  const from = Math.max(0, plain - MARK_REACH - Math.max(0, content.length - body.length));
  if (MARK.test(from > 0 ? body.slice(from) : body)) return null;
  let catalog: CatalogEntry[] = meta.sourceCatalog ?? [];
  if (!meta.sourceCatalog && content.slice(Math.max(0, plain - MARK_REACH)).includes("### Web s")) {
    catalog = extractSourcesFromText(content).map((s) => ({ title: s.title, url: s.url, index: s.refIndex }));
  }
  return { meta, thinking: null, answer: body, catalog, providedCount: meta.sourcesProvidedCount ?? catalog.length };
}

/**
 * The last streaming reply read as pieces: its first `checked` code units, whether they hold no
 * mark (`plain`), and whether they hold none but the words a bibliography is named by, each in
 * running text (`prose`).
 */
let lastLive: { log: TextLog; checked: number; plain: boolean; prose: boolean } | null = null;

/** The marks but the words "sources" and "references". */
const OTHER_MARK = new RegExp(
  MARKS.filter((m) => m !== "sources" && m !== "references")
    .map((m) => m.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"))
    .join("|"),
  "i",
);

/**
 * The answer of a streaming reply read as pieces, when its text holds none of `MARKS`, or none
 * but "sources" and "references" where no heading or label of a bibliography can start (its body
 * is then its text without the blank and reference lines at its end), as a prefix of the same
 * pieces: only what came since the last call and the text's end are read. Null for a text with
 * another mark (it is taken apart whole, by `assistantParts`).
 */
export function liveAnswer(live: LiveText): LiveText | null {
  let seen = lastLive;
  if (!seen || seen.log !== live.log || live.length < seen.checked) seen = { log: live.log, checked: 0, plain: true, prose: true };
  if (seen.prose && live.length > seen.checked) {
    const from = Math.max(0, seen.checked - MARK_REACH);
    const parts = live.log.parts(from, live.length);
    if (seen.plain) seen.plain = !markIn(parts);
    if (!seen.plain) seen.prose = !markIn(parts, OTHER_MARK) && wordsInProse(live, from);
  }
  seen.checked = live.length;
  lastLive = seen;
  return seen.prose ? { log: live.log, length: liveAnswerEnd(live) } : null;
}

const WORDS = /sources|references/gi;

/** Whether every "sources" and "references" from `from` on is in running text (see `mayBeLabel`). */
function wordsInProse(live: LiveText, from: number): boolean {
  for (const m of liveSlice(live, from).matchAll(WORDS)) if (mayBeLabel(live, from + m.index)) return false;
  return true;
}

/**
 * Whether a bibliography's heading or label may start with the word at `at`: what is before it on
 * its line is no more than heading marks, bold marks, blanks and "web ".
 */
function mayBeLabel(live: LiveText, at: number): boolean {
  for (let reach = 64; ; reach *= 4) {
    const lo = Math.max(0, at - reach);
    const before = liveSlice(live, lo, at);
    let i = /web $/i.test(before) ? before.length - 4 : before.length;
    while (i > 0 && "#* \t".includes(before[i - 1]!)) i--;
    if (i > 0) return "\n\r\u2028\u2029".includes(before[i - 1]!);
    if (lo === 0) return true;
  }
}

/** Whether `mark` is in the text the parts make, each read where it is (none joined whole). */
function markIn(parts: readonly string[], mark = MARK): boolean {
  let before = "";
  for (const part of parts) {
    if (mark.test(part) || (before !== "" && mark.test(before + part.slice(0, MARK_REACH)))) return true;
    before = (before + part.slice(-MARK_REACH)).slice(-MARK_REACH);
  }
  return false;
}

/** What a streaming reply read as pieces shows: its thinking (null for none) and its answer. */
export interface LiveParts {
  thinking: string | LiveText | null;
  answer: LiveText;
}

/**
 * The thinking and answer of a streaming reply read as pieces: a plain reply's answer (see
 * `liveAnswer`), or the answer of a reply that starts with its thinking and the marker after it,
 * as pieces of their own. Null for any other text (it is taken apart whole, by `assistantParts`).
 */
export function liveParts(live: LiveText): LiveParts | null {
  // A reply that was read as its thinking alone holds the marker after it: it is not plain.
  const plain = growing?.log === live.log ? null : liveAnswer(live);
  if (plain) return { thinking: null, answer: plain };
  return liveThinking(live);
}

/** Marks, and a carriage return (a text with CR LF is read with LF), that the thinking must not hold. */
const HEAD_MARK = new RegExp(MARK.source + "|\\r", "i");
/** The same for the answer after it, which may name sources in running text (see `wordsInProse`). */
const ANSWER_MARK = new RegExp(OTHER_MARK.source + "|\\r", "i");

const THINK_OPEN = "<think>";
const THINK_CLOSE = /<\/think>/i;

/**
 * A streaming reply that starts with its thinking: the text before the first framed marker, or
 * before the first closing think tag (`head` ends after the marker's frame or the tag), holds no
 * mark but that marker or the one opening tag (with only white space before it), nor a carriage
 * return (nor, before a marker, fenced code left open); its trimmed thinking is `thinking`. While
 * what follows holds no mark either (but words in running text), the reply's body is its text
 * without the blank and reference lines at its end, its thinking is `thinking`, and its answer is
 * `prefix` (the white space before an opening tag) followed by the body from `head` on, kept in `answer` as pieces. `found`
 * is false while the marker or tag is looked for (up to `searched`); `clean` is false once the
 * text is not of this kind.
 */
interface ThinkingRead {
  log: TextLog;
  found: boolean;
  searched: number;
  clean: boolean;
  head: number;
  /** The least end of the body the reading holds for (a marker's frame must be in it whole). */
  least: number;
  thinking: string | LiveText;
  prefix: string;
  checked: number;
  answer: TextLog;
  fed: number;
  /**
   * The thinking read as it grew, from its start (a reply read as its thinking alone before, see
   * `liveThinkingAlone`) or from after an opening think tag; null when it was not.
   */
  scan: ThinkingScan | null;
  /** Where a think tag the text opens with ends: -1 while not known, -2 when it does not open with one. */
  opened: number;
}

let lastThinking: ThinkingRead | null = null;

function liveThinking(live: LiveText): LiveParts | null {
  let t = lastThinking;
  if (!t || t.log !== live.log || live.length < t.checked || live.length < t.searched) {
    // A reply read as its thinking alone goes on from what was read of it.
    const scan = growing?.log === live.log && growing.checked <= live.length ? growing : null;
    const searched = scan ? scan.checked : 0;
    t = { log: live.log, found: false, searched, clean: true, head: 0, least: 0, thinking: "", prefix: "", checked: 0, answer: new TextLog(), fed: 0, scan, opened: scan ? -2 : -1 };
    lastThinking = t;
  }
  if (t.clean && !t.found) findThinkingHead(t, live);
  if (t.clean && !t.found) return openThinking(t, live);
  if (!t.clean || !t.found || live.length < t.head) return null;
  if (live.length > t.checked) {
    const from = Math.max(t.head, t.checked - MARK_REACH);
    if (markIn(live.log.parts(from, live.length), ANSWER_MARK) || !wordsInProse(live, from)) t.clean = false;
    t.checked = live.length;
  }
  if (!t.clean) return null;
  const end = liveAnswerEnd(live);
  if (end < t.least) return null;
  for (const part of live.log.parts(t.fed, live.length)) t.answer.append(part);
  t.fed = live.length;
  return { thinking: t.thinking, answer: { log: t.answer, length: t.prefix.length + end - t.head } };
}

/**
 * Looks for the first framed marker or closing think tag in what came since the last look, and
 * reads the text before it once found (what was read of it as it grew is not read again).
 */
function findThinkingHead(t: ThinkingRead, live: LiveText): void {
  const from = Math.max(0, t.searched - (THINKING_MARKER_BLOCK.length - 1));
  const window = liveSlice(live, from);
  const marker = window.indexOf(THINKING_MARKER_BLOCK);
  const tag = window.search(THINK_CLOSE);
  t.searched = live.length;
  if (marker < 0 && tag < 0) return;
  t.found = true;
  const scan = t.scan;
  // The thinking read as it grew holds no marker, and no opening tag: its marker is the first.
  if (scan?.start === 0 && marker >= 0) {
    const start = from + marker;
    scan.advance(live, start);
    const thinking = scan.trimmed();
    t.thinking = thinking ?? "";
    t.head = start + THINKING_MARKER_BLOCK.length;
    t.least = t.head + 1;
    t.clean = thinking !== null && scan.clean && scan.fences % 2 === 0;
  } else if (scan?.start === 0) {
    t.clean = false;
  } else if (tag < 0 || (marker >= 0 && marker < tag)) {
    const start = from + marker;
    const before = liveSlice(live, 0, start);
    const fences = before.match(/```/g)?.length ?? 0;
    t.thinking = before.trim();
    t.head = start + THINKING_MARKER_BLOCK.length;
    t.least = t.head + 1;
    t.clean = t.thinking !== "" && fences % 2 === 0 && !HEAD_MARK.test(before);
  } else if (scan) {
    // After an opening tag read as it grew (see `openThinking`).
    const start = from + tag;
    scan.advance(live, start);
    const thinking = scan.trimmed();
    t.prefix = liveSlice(live, 0, scan.start - THINK_OPEN.length);
    t.thinking = thinking ?? "";
    t.head = start + "</think>".length;
    t.least = t.head;
    t.clean = thinking !== null && scan.clean;
    t.answer.append(t.prefix);
  } else {
    const start = from + tag;
    const before = liveSlice(live, 0, start);
    const open = before.toLowerCase().indexOf(THINK_OPEN);
    const inner = open < 0 ? "" : before.slice(open + THINK_OPEN.length);
    t.prefix = open < 0 ? "" : before.slice(0, open);
    t.thinking = inner.trim();
    t.head = start + "</think>".length;
    t.least = t.head;
    // Text before the tag (white space only) goes before the answer.
    t.clean = t.thinking !== "" && t.prefix.trim() === "" && !HEAD_MARK.test(inner);
    t.answer.append(t.prefix);
  }
  t.fed = t.head;
}

/**
 * A reply that opens with a think tag (after white space) not closed yet: its text has no
 * thinking then, and while the tag's text holds no mark (but words naming sources in running
 * text) nor a carriage return, and nothing after it does either, the reply is its answer, read as
 * a plain one (see `liveAnswer`); what follows the tag is read as it grows, for its thinking once
 * the tag closes. Null otherwise.
 */
function openThinking(t: ThinkingRead, live: LiveText): LiveParts | null {
  if (t.opened === -1) {
    const first = live.log.firstNonBlank(live.length);
    if (first < 0 || live.length < first + THINK_OPEN.length) return null;
    t.opened = liveSlice(live, first, first + THINK_OPEN.length).toLowerCase() === THINK_OPEN ? first + THINK_OPEN.length : -2;
    if (t.opened >= 0) t.scan = new ThinkingScan(live.log, t.opened);
  }
  const scan = t.opened >= 0 ? t.scan : null;
  if (!scan) return null;
  scan.advance(live, live.length);
  if (!scan.clean) {
    t.clean = false;
    return null;
  }
  return { thinking: null, answer: { log: live.log, length: liveAnswerEnd(live) } };
}

/**
 * The thinking of a streaming reply as it grows, from `start` on, read only where it grew: whether
 * it holds a mark or a carriage return (`clean` false; "sources" and "references" only where a
 * bibliography's heading or label may start), how many runs of three backticks it holds (found
 * as a search from its start finds them), and its text from its first character that is not
 * white space, kept as pieces of its own.
 */
class ThinkingScan {
  clean = true;
  fences = 0;
  /** How far the thinking was read. */
  checked: number;
  /** Where the search for backticks goes on from (the end of the last run found). */
  private fenceFrom: number;
  private first = -1;
  /** Where the last character that is not white space ends. */
  private last = -1;
  private readonly shown = new TextLog();

  constructor(
    readonly log: TextLog,
    readonly start: number,
  ) {
    this.checked = start;
    this.fenceFrom = start;
  }

  /** Reads the thinking on to `end` (at most the end of `live`, which is of the scan's pieces). */
  advance(live: LiveText, end: number): void {
    if (end < this.checked) this.endAt(live, end);
    if (end <= this.checked) return;
    // The words a bibliography is named by may be in running text (see `wordsInProse`).
    if (this.clean) {
      const from = Math.max(this.start, this.checked - MARK_REACH);
      if (markIn(live.log.parts(from, end), ANSWER_MARK) || !wordsInProse({ log: live.log, length: end }, from)) this.clean = false;
    }
    // A run that starts two code units before the end read may end in what came.
    const at = Math.max(this.fenceFrom, this.checked - 2);
    const text = liveSlice(live, at, end);
    for (const m of text.matchAll(/```/g)) {
      this.fences++;
      this.fenceFrom = at + m.index + 3;
    }
    const added = text.slice(this.checked - at);
    if (this.first < 0) {
      const i = added.search(/\S/);
      if (i >= 0) this.first = this.checked + i;
    }
    if (this.first >= 0) {
      for (const part of live.log.parts(Math.max(this.checked, this.first), end)) this.shown.append(part);
      for (let i = added.length - 1; i >= 0; i--) {
        if (!/\s/.test(added[i]!)) {
          this.last = this.checked + i + 1;
          break;
        }
      }
    }
    this.checked = end;
  }

  /**
   * Ends the thinking at `end`, before which it was read on already (the start of a closing tag
   * that came in two pieces): its last character that is not white space is looked for again.
   */
  private endAt(live: LiveText, end: number): void {
    if (this.first < 0 || this.last <= end) return;
    if (this.first >= end) {
      this.first = -1;
      return;
    }
    for (let reach = 64; ; reach *= 4) {
      const lo = Math.max(this.first, end - reach);
      const i = liveSlice(live, lo, end).search(/\S\s*$/);
      if (i >= 0) {
        this.last = lo + i + 1;
        return;
      }
    }
  }

  /** The thinking read so far, trimmed, as pieces; null while it is blank. */
  trimmed(): LiveText | null {
    return this.first < 0 ? null : { log: this.shown, length: this.last - this.first };
  }
}

/** The reply read last as its thinking alone. */
let growing: ThinkingScan | null = null;

/** The answer of a reply of thinking alone: none. */
const NO_ANSWER: LiveText = { log: new TextLog(), length: 0 };

/**
 * The thinking of a streaming reply of thinking alone (its text is `thinking`'s followed by the
 * marker block, see `liveThinkingOf`), read from its pieces where it grew: while it holds no mark
 * (but words naming sources in running text) and no carriage return, is not blank and leaves no
 * fenced code open, it is the reply's thinking (trimmed, as pieces) and the reply has no answer.
 * Null otherwise (the reply is taken apart whole, by `assistantParts`).
 */
export function liveThinkingAlone(thinking: LiveText): LiveParts | null {
  let scan = growing;
  if (!scan || scan.log !== thinking.log || thinking.length < scan.checked) scan = growing = new ThinkingScan(thinking.log, 0);
  scan.advance(thinking, thinking.length);
  const shown = scan.trimmed();
  return shown && scan.clean && scan.fences % 2 === 0 ? { thinking: shown, answer: NO_ANSWER } : null;
}

/** Where `withoutTrailingReferenceLines(text.trimEnd())` ends for the text of `live`, read from its end. */
function liveAnswerEnd(live: LiveText): number {
  for (let reach = 4096; ; reach *= 4) {
    const from = Math.max(0, live.length - reach);
    const tail = liveSlice(live, from);
    const kept = withoutTrailingReferenceLines(tail.trimEnd()).length;
    // The tail's first line may be cut: the last line kept must start after it.
    const firstBreak = tail.indexOf("\n");
    if (from === 0 || (firstBreak >= 0 && kept > firstBreak + 1)) return from + kept;
  }
}

function takeApart(content: string): AssistantParts {
  const { body, meta } = parseAssistantMeta(content);
  let catalog: CatalogEntry[] = meta.sourceCatalog ?? [];
  if (!meta.sourceCatalog) {
    catalog = extractSourcesFromText(content).map((s) => ({ title: s.title, url: s.url, index: s.refIndex }));
  }
  const providedCount = meta.sourcesProvidedCount ?? catalog.length;
  const split = splitThinking(body);
  return {
    meta,
    thinking: split ? split.thinking : null,
    answer: split ? split.answer : body,
    catalog,
    providedCount,
  };
}

export interface UserParts {
  meta: UserMeta;
  text: string;
}

export function userParts(content: string): UserParts {
  return { meta: parseUserMeta(content).meta, text: userBodyForDisplay(content) };
}

/** The sources line under a reply: "n sources provided · k cited in reply" or "n source(s) provided". */
export function sourcesLine(answer: string, catalog: readonly CatalogEntry[], provided: number): string {
  const known = new Set(catalog.map((e, i) => (typeof e.index === "number" ? e.index : i + 1)));
  const cited = citedNumbers(answer).filter((n) => known.has(n)).length;
  if (cited >= 1 && cited < provided) return `${provided} sources provided · ${cited} cited in reply`;
  return `${provided} source${provided === 1 ? "" : "s"} provided`;
}
