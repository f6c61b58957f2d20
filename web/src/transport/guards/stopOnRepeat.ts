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

const isWhitespace = (ch: string): boolean => /\s/.test(ch);
const isAsciiLetter = (ch: string | undefined): boolean => ch !== undefined && /[A-Za-z]/.test(ch);

// The three searches below run over the whole answer, which grows with every streamed piece.
// A `RepeatWatch` remembers, for each, the earliest place where a loop could still begin once
// more text arrives, and the next check starts there: a reply is searched about once, not once
// per piece. (Two of the patterns refer back to their own capture, which some engines run
// without compiling; over a long reply the repeated whole-text search froze the window.)

/** First match of `re` (global) at or after `from` whose repeated character is not a separator. */
function firstNonSeparatorRun(re: RegExp, text: string, from: number): number | null {
  re.lastIndex = from;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (!SEPARATORS.has(m[1] ?? "")) return m.index;
    if (m[0].length === 0) re.lastIndex++;
  }
  return null;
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
  re: RegExp;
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
    {
      pattern: "spaced_char",
      re: new RegExp(String.raw`(\S)(?:\s+\1){${SPACED_CHAR_RUN - 1},}`, "g"),
      resume: spacedCharResume,
      from: 0,
    },
    { pattern: "same_char", re: new RegExp(String.raw`(\S)\1{${SAME_CHAR_RUN - 1},}`, "g"), resume: sameCharResume, from: 0 },
    {
      pattern: "short_token",
      re: new RegExp(String.raw`\b([A-Za-z]{1,3})(?:\s+\1){${SHORT_WORD_RUN - 1},}\b`, "gi"),
      resume: shortWordResume,
      from: 0,
    },
  ];

  /** `window`: the kept end's length past which it is cut back (code units). */
  constructor(private readonly window = 64 * 1024) {}

  find(text: string, appended?: string): { position: number; pattern: RepeatPattern } | null {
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
    return this.findIn(this.tail, this.base);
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

  /** The checks on `text`, the text's part from `base` on; positions in the whole text. */
  private findIn(text: string, base: number): { position: number; pattern: RepeatPattern } | null {
    if (base + text.length < SPACED_CHAR_RUN) return null;
    const found: Candidate[] = [];
    for (const s of this.searches) {
      const position = firstNonSeparatorRun(s.re, text, s.from - base);
      if (position === null) s.from = base + s.resume(text);
      else found.push({ pattern: s.pattern, position });
    }
    const low = lowEntropyTail(text);
    if (low !== null) found.push({ pattern: "low_entropy", position: backOff(text, low) });
    const soup = tokenSoupTail(text);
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
  options: { transport?: StreamTransport | string; locale?: NoticeLocale; watch?: RepeatWatch; appended?: string } = {},
): StopOnRepeatResult {
  const cut = options.watch ? options.watch.find(answer, options.appended) : findRepetitionCut(answer);
  if (!cut) return { text: answer, stopped: false };
  const transport = options.transport || "unknown";
  logDiagnostic("warn", "stop-on-repeat fired", `pattern=${cut.pattern} transport=${transport}`);
  reportQualityIncident({ incidentType: "stop_on_repeat", transport, pattern: cut.pattern });
  const kept = answer.slice(0, cut.position).trimEnd();
  const text = hasRepetitionNotice(kept) ? kept : kept + repetitionNotice(options.locale);
  return { text, stopped: true, pattern: cut.pattern };
}
