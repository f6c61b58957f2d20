// Cuts a streamed answer when the model has fallen into a repetition loop.
// Lengths and positions are UTF-16 code units, as the web view's strings are.

import { hasRepetitionNotice, repetitionNotice, type NoticeLocale } from "./notices";
import { logDiagnostic } from "../runtimePorts";
import { reportQualityIncident } from "./qualityIncident";

export const SAME_CHAR_RUN = 40;
export const SPACED_CHAR_RUN = 20;
export const SHORT_WORD_RUN = 12;
export const LOW_ENTROPY_TAIL = 40;
export const TOKEN_SOUP_TAIL = 28;
export const BACK_OFF_WORDS = 12;

export type RepeatPattern = "spaced_char" | "same_char" | "short_token" | "low_entropy" | "short_token_soup";
export type StreamTransport = "ollama" | "vllm" | "vrim";

export interface StopOnRepeatResult {
  text: string;
  stopped: boolean;
  pattern?: RepeatPattern;
}

const SEPARATORS = new Set([
  "\u007C", "\uFF5C", "\u002D", "\u2014", "\u2013", "\u003D", "\u005F", "\u002B", "\u002A", "\u0023",
  "\u003A", "\u002E", "\u0024", "\u0026", "\u005C", "\u002F", "\u007E", "\u0060", "\u005E", "\u0025",
  "\u00B7", "\u2022", "\u005B", "\u005D", "\u007B", "\u007D", "\u0028", "\u0029", "\u003C", "\u003E",
]);

const SPACE = 1;
const LETTER = 2;
const WORD = 4;
/** What each code unit is to the searches: one of `\s`, an ASCII letter, a word character (letters, digits, `_`). */
const CODE_CLASS = (() => {
  const table = new Uint8Array(0x10000);
  for (const c of [0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff]) table[c] = SPACE;
  for (let c = 0x2000; c <= 0x200a; c++) table[c] = SPACE;
  for (let c = 0x41; c <= 0x7a; c++) if (c <= 0x5a || c >= 0x61) table[c] = LETTER | WORD;
  for (let c = 0x30; c <= 0x39; c++) table[c] = WORD;
  table[0x5f] = WORD;
  return table;
})();

const isSpaceCode = (c: number): boolean => (CODE_CLASS[c]! & SPACE) !== 0;
const isWhitespace = (ch: string): boolean => isSpaceCode(ch.charCodeAt(0));
const isLetterCode = (c: number): boolean => (CODE_CLASS[c]! & LETTER) !== 0;
const isAsciiLetter = (ch: string | undefined): boolean => ch !== undefined && isLetterCode(ch.charCodeAt(0));
const isWordCode = (c: number): boolean => (CODE_CLASS[c]! & WORD) !== 0;

// The three searches below run over the whole answer, which grows with every streamed piece.
// A `RepeatWatch` remembers, for each, the earliest place where a loop could still begin once
// more text arrives, and the next check starts there: a reply is searched about once, not once
// per piece. The searches are plain scans of code units: a pattern that refers back to its own
// capture runs without compiling in some engines, and cost milliseconds a piece there.

/**
 * Start of the first run at or after `from` of one character (not a space, not a separator)
 * followed by at least 19 more of it, each after one or more spaces: "7 7 7 … 7".
 */
export function firstSpacedCharRun(text: string, from: number): number | null {
  const n = text.length;
  for (let i = Math.max(0, from); i < n; ) {
    const c = text.charCodeAt(i);
    if (isSpaceCode(c)) {
      i++;
      continue;
    }
    let count = 0;
    let last = i;
    while (count < SPACED_CHAR_RUN - 1) {
      let q = last + 1;
      while (q < n && isSpaceCode(text.charCodeAt(q))) q++;
      if (q === last + 1 || q >= n || text.charCodeAt(q) !== c) break;
      last = q;
      count++;
    }
    if (count === SPACED_CHAR_RUN - 1 && !SEPARATORS.has(text[i]!)) return i;
    // No run starts at the characters of this chain: each has fewer after it.
    i = last + 1;
  }
  return null;
}

/** Start of the first run at or after `from` of at least 40 of one character (not a space, not a separator). */
export function firstSameCharRun(text: string, from: number): number | null {
  const n = text.length;
  for (let i = Math.max(0, from); i < n; ) {
    const c = text.charCodeAt(i);
    let end = i + 1;
    while (end < n && text.charCodeAt(end) === c) end++;
    if (end - i >= SAME_CHAR_RUN && !isSpaceCode(c) && !SEPARATORS.has(text[i]!)) return i;
    i = end;
  }
  return null;
}

/**
 * Start of the first word at or after `from` of one to three ASCII letters that stands alone
 * (no letter, digit or underscore next to it) and comes eleven more times, case aside, each
 * after one or more spaces; the eleventh copy ends a word too.
 */
export function firstShortWordRun(text: string, from: number): number | null {
  const n = text.length;
  for (let i = Math.max(0, from); i < n; ) {
    if (!isLetterCode(text.charCodeAt(i)) || (i > 0 && isWordCode(text.charCodeAt(i - 1)))) {
      i++;
      continue;
    }
    let len = 1;
    while (i + len < n && isLetterCode(text.charCodeAt(i + len))) len++;
    if (len <= 3 && i + len < n && isSpaceCode(text.charCodeAt(i + len)) && repeatsAfter(text, i, len)) return i;
    i += len;
  }
  return null;
}

/** Whether the word at `start` (`len` letters, a space after it) comes eleven more times as `firstShortWordRun` asks. */
function repeatsAfter(text: string, start: number, len: number): boolean {
  const n = text.length;
  let p = start + len;
  for (let copy = 1; copy < SHORT_WORD_RUN; copy++) {
    let q = p;
    while (q < n && isSpaceCode(text.charCodeAt(q))) q++;
    if (q === p || q + len > n) return false;
    for (let k = 0; k < len; k++) {
      // Both are letters once their lower cases agree (the case bit aside, letters map only to letters).
      if ((text.charCodeAt(q + k) | 0x20) !== (text.charCodeAt(start + k) | 0x20)) return false;
    }
    p = q + len;
    if (p < n && (copy < SHORT_WORD_RUN - 1 ? !isSpaceCode(text.charCodeAt(p)) : isWordCode(text.charCodeAt(p)))) return false;
  }
  return true;
}

function lastNonSpace(text: string): number {
  let i = text.length - 1;
  while (i >= 0 && isWhitespace(text[i]!)) i--;
  return i;
}

/** Start of the run of one character that ends the text (a longer run can only grow from it). */
function sameCharResume(text: string): number {
  const end = text.length;
  if (end === 0 || isWhitespace(text[end - 1]!)) return end;
  let i = end - 1;
  while (i > 0 && text[i - 1] === text[end - 1]) i--;
  return i;
}

/** Start of the chain "c c c" (one character between spaces) that ends the text, spaces after it included. */
function spacedCharResume(text: string): number {
  let p = lastNonSpace(text);
  if (p < 0) return text.length;
  const c = text[p]!;
  for (;;) {
    let q = p;
    while (q > 0 && isWhitespace(text[q - 1]!)) q--;
    if (q === p || q === 0 || text[q - 1] !== c) return p;
    p = q - 1;
  }
}

/** Start of the words of one to three letters, between spaces, that end the text. */
function shortWordResume(text: string): number {
  let start = text.length;
  let i = text.length;
  for (;;) {
    while (i > 0 && isWhitespace(text[i - 1]!)) i--;
    let letters = 0;
    while (i - letters > 0 && isAsciiLetter(text[i - letters - 1])) letters++;
    const wordStart = i - letters;
    const bounded = wordStart === 0 || isWhitespace(text[wordStart - 1]!);
    if (letters === 0) return start;
    if (letters > 3) return start;
    start = wordStart;
    if (!bounded) return start;
    i = wordStart;
  }
}

interface Search {
  pattern: RepeatPattern;
  first: (text: string, from: number) => number | null;
  resume: (text: string) => number;
  from: number;
}

interface Token {
  text: string;
  start: number;
}

/** The text's tokens (runs of non-space), latest first, read from the end only as far as asked. */
function* tokensFromEnd(text: string): Generator<Token> {
  let i = text.length;
  for (;;) {
    while (i > 0 && isWhitespace(text[i - 1]!)) i--;
    if (i === 0) return;
    const end = i;
    while (i > 0 && !isWhitespace(text[i - 1]!)) i--;
    yield { text: text.slice(i, end), start: i };
  }
}

const isSeparatorToken = (t: string): boolean => t.length === 1 && SEPARATORS.has(t);

/**
 * Walks the tokens from the end: trailing separator tokens are skipped, a
 * separator after the first kept token ends the walk, `keep` decides the rest.
 * Returns the kept tokens, latest first.
 */
function tailWalk(text: string, keep: (token: string, kept: Token[]) => boolean): Token[] {
  const kept: Token[] = [];
  for (const tok of tokensFromEnd(text)) {
    if (isSeparatorToken(tok.text)) {
      if (kept.length === 0) continue;
      break;
    }
    if (!keep(tok.text, kept)) break;
    kept.push(tok);
  }
  return kept;
}

function lowEntropyTail(text: string): number | null {
  const distinct = new Set<string>();
  const kept = tailWalk(text, (tok) => {
    if (tok.length > 1) return false;
    if (!distinct.has(tok) && distinct.size >= 2) return false;
    distinct.add(tok);
    return true;
  });
  if (kept.length < LOW_ENTROPY_TAIL) return null;
  return kept[kept.length - 1]!.start;
}

const SOUP_TOKEN = /^(?:[A-Za-z]{1,3}|\\[A-Za-z]+|\.{2,}|-+)$/;

function tokenSoupTail(text: string): number | null {
  const kept = tailWalk(text, (tok) => SOUP_TOKEN.test(tok));
  if (kept.length < TOKEN_SOUP_TAIL) return null;
  const distinct = new Set(kept.map((t) => t.text.toLowerCase()));
  if (distinct.size < 4) return null;
  return kept[kept.length - 1]!.start;
}

/**
 * Moves a cut position back over up to twelve short words (whitespace followed
 * by one to three ASCII letters) that end the text before it, so that the
 * words leading into a loop go with it.
 */
export function backOff(text: string, position: number): number {
  let pos = position;
  while (pos > 0 && isWhitespace(text[pos - 1]!)) pos--;
  let result = position;
  for (let groups = 0; groups < BACK_OFF_WORDS; groups++) {
    let letters = 0;
    while (pos - letters > 0 && isAsciiLetter(text[pos - letters - 1])) letters++;
    if (letters < 1 || letters > 3) break;
    let start = pos - letters;
    if (start === 0 || !isWhitespace(text[start - 1]!)) break;
    while (start > 0 && isWhitespace(text[start - 1]!)) start--;
    result = start;
    pos = start;
  }
  return result;
}

interface Candidate {
  pattern: RepeatPattern;
  position: number;
}

/** Tokens from the end that the checks of the text's end can look back over (the longest walk, with its back-off, is 52). */
const TAIL_TOKENS = 64;

/**
 * Finds loops in a growing answer. `find` gives what `findRepetitionCut` gives for the same
 * text; when the text extends the one checked before, the searches start where a loop could
 * still begin instead of at the top.
 *
 * A caller that knows what was added to the text checked before passes it (`appended`): the
 * watch then keeps only the end of the text (from the earliest place a search resumes at, and
 * at least the last 64 tokens, which every check of the end stays within) and never reads the
 * whole text again, so a long reply costs the size of each piece, not of the reply so far.
 */
export class RepeatWatch {
  private checked = "";
  /** The end of the text checked, from `base` on (while the caller passes what it appended). */
  private tail = "";
  private base = 0;
  private length = 0;
  private readonly searches: Search[] = [
    { pattern: "spaced_char", first: firstSpacedCharRun, resume: spacedCharResume, from: 0 },
    { pattern: "same_char", first: firstSameCharRun, resume: sameCharResume, from: 0 },
    { pattern: "short_token", first: firstShortWordRun, resume: shortWordResume, from: 0 },
  ];

  /**
   * `window`: the kept end's length past which it is cut back (code units). Each check reads the
   * kept end as one string (a piece added to it is copied in), so it stays short.
   */
  constructor(private readonly window = 4 * 1024) {}

  find(text: string, appended?: string): { position: number; pattern: RepeatPattern } | null {
    this.follow(text, appended);
    return this.findIn(this.tail, this.base, true);
  }

  /**
   * What `find` gives for `thinking` followed by the marker block (a reply of thinking alone),
   * reading the thinking alone; `appended`, when given, is what the thinking grew by since the
   * last call. The marker block starts and ends with white space and holds nothing a search
   * finds, so no loop reaches into it, and the checks of the text's end stop at its last word:
   * only the searches run, over the thinking.
   */
  findThinking(thinking: string, appended?: string): { position: number; pattern: RepeatPattern } | null {
    this.follow(thinking, appended);
    return this.findIn(this.tail, this.base, false);
  }

  /** Takes `text` as the text checked, kept from its end when `appended` is what it added. */
  private follow(text: string, appended: string | undefined): void {
    if (appended !== undefined && this.length > 0 && text.length === this.length + appended.length) {
      this.tail += appended;
    } else {
      if (!text.startsWith(this.checked)) for (const s of this.searches) s.from = 0;
      this.tail = text;
      this.base = 0;
    }
    this.checked = text;
    this.length = text.length;
    if (this.tail.length > this.window) this.cutTail();
  }

  /**
   * Drops the start of the kept end that no check can reach any more: before the last 64 tokens
   * and before the words that a loop found where a search resumes could back off over.
   */
  private cutTail(): void {
    const tokenStart = (text: string, count: number): number => {
      let at = text.length;
      let n = 0;
      for (const tok of tokensFromEnd(text)) {
        at = tok.start;
        if (++n >= count) break;
      }
      return at;
    };
    // One token more than a walk reads: a walk looks at what is before the last token it takes.
    let resumesAt = this.tail.length;
    for (const s of this.searches) resumesAt = Math.min(resumesAt, s.from - this.base);
    const keepFrom = Math.min(tokenStart(this.tail, TAIL_TOKENS + 1), tokenStart(this.tail.slice(0, resumesAt), BACK_OFF_WORDS + 2));
    if (keepFrom <= 0) return;
    this.tail = this.tail.slice(keepFrom);
    this.base += keepFrom;
  }

  /**
   * The checks on `text`, the text's part from `base` on; positions in the whole text. `atEnd`:
   * the checks of the text's end run too.
   */
  private findIn(text: string, base: number, atEnd: boolean): { position: number; pattern: RepeatPattern } | null {
    if (base + text.length < SPACED_CHAR_RUN) return null;
    const found: Candidate[] = [];
    for (const s of this.searches) {
      const position = s.first(text, s.from - base);
      if (position === null) s.from = base + s.resume(text);
      else found.push({ pattern: s.pattern, position });
    }
    const low = atEnd ? lowEntropyTail(text) : null;
    if (low !== null) found.push({ pattern: "low_entropy", position: backOff(text, low) });
    const soup = atEnd ? tokenSoupTail(text) : null;
    if (soup !== null) found.push({ pattern: "short_token_soup", position: backOff(text, soup) });
    let best: Candidate | null = null;
    for (const c of found) {
      if (best === null || c.position < best.position) best = c;
    }
    if (!best) return null;
    return { position: base + backOff(text, best.position), pattern: best.pattern };
  }
}

/** The earliest loop in the text and its pattern, or null. Pure; no logging. */
export function findRepetitionCut(text: string): { position: number; pattern: RepeatPattern } | null {
  return new RepeatWatch().find(text);
}

export function StopOnRepeatDetector(
  answer: string,
  options: {
    transport?: StreamTransport | string;
    locale?: NoticeLocale;
    watch?: RepeatWatch;
    appended?: string;
    /**
     * The text is a reply's thinking followed by this, the marker block (a reply of thinking
     * alone), and `appended`, when given, is what its thinking grew by: the watch reads the
     * thinking (see `RepeatWatch.findThinking`).
     */
    markerBlock?: string;
  } = {},
): StopOnRepeatResult {
  const cut = !options.watch
    ? findRepetitionCut(answer)
    : options.markerBlock !== undefined
      ? options.watch.findThinking(answer.slice(0, answer.length - options.markerBlock.length), options.appended)
      : options.watch.find(answer, options.appended);
  if (!cut) return { text: answer, stopped: false };
  const transport = options.transport || "unknown";
  logDiagnostic("warn", "stop-on-repeat fired", `pattern=${cut.pattern} transport=${transport}`);
  reportQualityIncident({ incidentType: "stop_on_repeat", transport, pattern: cut.pattern });
  const kept = answer.slice(0, cut.position).trimEnd();
  const text = hasRepetitionNotice(kept) ? kept : kept + repetitionNotice(options.locale);
  return { text, stopped: true, pattern: cut.pattern };
}
