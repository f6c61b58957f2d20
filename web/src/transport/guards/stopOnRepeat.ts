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

/** First match of `re` (global) whose repeated character is not a separator. */
function firstNonSeparatorRun(re: RegExp, text: string): number | null {
  re.lastIndex = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (!SEPARATORS.has(m[1] ?? "")) return m.index;
    if (m[0].length === 0) re.lastIndex++;
  }
  return null;
}

function spacedCharRun(text: string): number | null {
  return firstNonSeparatorRun(new RegExp(String.raw`(\S)(?:\s+\1){${SPACED_CHAR_RUN - 1},}`, "g"), text);
}

function sameCharRun(text: string): number | null {
  return firstNonSeparatorRun(new RegExp(String.raw`(\S)\1{${SAME_CHAR_RUN - 1},}`, "g"), text);
}

function shortWordRun(text: string): number | null {
  const re = new RegExp(String.raw`\b([A-Za-z]{1,3})(?:\s+\1){${SHORT_WORD_RUN - 1},}\b`, "i");
  const m = re.exec(text);
  return m ? m.index : null;
}

interface Token {
  text: string;
  start: number;
}

function tokenize(text: string): Token[] {
  const tokens: Token[] = [];
  const re = /\S+/g;
  for (let m = re.exec(text); m; m = re.exec(text)) tokens.push({ text: m[0], start: m.index });
  return tokens;
}

const isSeparatorToken = (t: string): boolean => t.length === 1 && SEPARATORS.has(t);

/**
 * Walks the tokens from the end: trailing separator tokens are skipped, a
 * separator after the first kept token ends the walk, `keep` decides the rest.
 * Returns the kept tokens, latest first.
 */
function tailWalk(tokens: Token[], keep: (token: string, kept: Token[]) => boolean): Token[] {
  const kept: Token[] = [];
  for (let i = tokens.length - 1; i >= 0; i--) {
    const tok = tokens[i]!;
    if (isSeparatorToken(tok.text)) {
      if (kept.length === 0) continue;
      break;
    }
    if (!keep(tok.text, kept)) break;
    kept.push(tok);
  }
  return kept;
}

function lowEntropyTail(tokens: Token[]): number | null {
  if (tokens.length < LOW_ENTROPY_TAIL) return null;
  const distinct = new Set<string>();
  const kept = tailWalk(tokens, (tok) => {
    if (tok.length > 1) return false;
    if (!distinct.has(tok) && distinct.size >= 2) return false;
    distinct.add(tok);
    return true;
  });
  if (kept.length < LOW_ENTROPY_TAIL) return null;
  return kept[kept.length - 1]!.start;
}

const SOUP_TOKEN = /^(?:[A-Za-z]{1,3}|\\[A-Za-z]+|\.{2,}|-+)$/;

function tokenSoupTail(tokens: Token[]): number | null {
  if (tokens.length < TOKEN_SOUP_TAIL) return null;
  const kept = tailWalk(tokens, (tok) => SOUP_TOKEN.test(tok));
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

/** The earliest loop in the text and its pattern, or null. Pure; no logging. */
export function findRepetitionCut(text: string): { position: number; pattern: RepeatPattern } | null {
  if (text.length < SPACED_CHAR_RUN) return null;
  const tokens = tokenize(text);
  const found: Array<Candidate | null> = [];
  const at = (pattern: RepeatPattern, position: number | null): Candidate | null =>
    position === null ? null : { pattern, position };
  found.push(at("spaced_char", spacedCharRun(text)));
  found.push(at("same_char", sameCharRun(text)));
  found.push(at("short_token", shortWordRun(text)));
  const low = lowEntropyTail(tokens);
  found.push(at("low_entropy", low === null ? null : backOff(text, low)));
  const soup = tokenSoupTail(tokens);
  found.push(at("short_token_soup", soup === null ? null : backOff(text, soup)));
  let best: Candidate | null = null;
  for (const c of found) {
    if (c && (best === null || c.position < best.position)) best = c;
  }
  if (!best) return null;
  return { position: backOff(text, best.position), pattern: best.pattern };
}

export function StopOnRepeatDetector(
  answer: string,
  options: { transport?: StreamTransport | string; locale?: NoticeLocale } = {},
): StopOnRepeatResult {
  const cut = findRepetitionCut(answer);
  if (!cut) return { text: answer, stopped: false };
  const transport = options.transport || "unknown";
  logDiagnostic("warn", "stop-on-repeat fired", `pattern=${cut.pattern} transport=${transport}`);
  reportQualityIncident({ incidentType: "stop_on_repeat", transport, pattern: cut.pattern });
  const kept = answer.slice(0, cut.position).trimEnd();
  const text = hasRepetitionNotice(kept) ? kept : kept + repetitionNotice(options.locale);
  return { text, stopped: true, pattern: cut.pattern };
}
