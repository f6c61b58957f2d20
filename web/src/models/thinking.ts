// The thinking marker separates a model's private reasoning from its answer in
// a stored reply; models may also send reasoning inside think tags.

import { RecentReads } from "./recentReads";

export const THINKING_MARKER = "<!-- velmora:thinking-end -->";
/** The marker with a blank line on each side, as written between thinking and answer. */
export const THINKING_MARKER_BLOCK = `\n\n${THINKING_MARKER}\n\n`;

/**
 * What an update of a streaming reply added to the text of the update before: text at its end
 * (a string: the text is the one before followed by it), or text at the end of its thinking
 * (`thinking`: the text before was a reply's thinking followed by the marker block, and the text
 * is that thinking followed by `thinking` and the marker block again).
 */
export type ReplyGrowth = string | ThinkingGrowth;

export interface ThinkingGrowth {
  readonly thinking: string;
}

/** The length of the text before an update that added `growth` to it, for a text of `length`. */
export function lengthBefore(length: number, growth: ReplyGrowth): number {
  return length - (typeof growth === "string" ? growth.length : growth.thinking.length);
}

const THINK_TAG_SPAN = /<(think|redacted_thinking)>([\s\S]*?)<\/\1>/gi;

/** Removes every think / redacted_thinking span; their trimmed contents become the thinking text. */
export function splitThinkTags(text: string): { answerBody: string; thinkingText: string } {
  const parts: string[] = [];
  const answerBody = text.replace(THINK_TAG_SPAN, (_m, _tag: string, inner: string) => {
    const t = inner.trim();
    if (t) parts.push(t);
    return "";
  });
  return { answerBody, thinkingText: parts.join("\n\n") };
}

/** Positions of every run of three backticks; each one opens or closes fenced code. */
function fenceToggles(text: string): number[] {
  const out: number[] = [];
  const re = /```/g;
  for (let m = re.exec(text); m; m = re.exec(text)) out.push(m.index);
  return out;
}

function insideFence(toggles: number[], pos: number): boolean {
  let n = 0;
  for (const t of toggles) {
    if (t >= pos) break;
    n++;
  }
  return n % 2 === 1;
}

/**
 * Finds the marker that ends the thinking part: the last framed marker outside
 * fenced code, else the last bare marker set off by one or two line breaks.
 * A marker that ends the text (a reply of thinking only, stored trimmed) counts.
 */
function findMarker(body: string): { start: number; end: number } | null {
  // Text without the marker (a long reply as it streams) is not searched for fences.
  if (!body.includes(THINKING_MARKER)) return null;
  const toggles = fenceToggles(body);
  let found: { start: number; end: number } | null = null;
  let from = 0;
  for (;;) {
    const i = body.indexOf(THINKING_MARKER_BLOCK, from);
    if (i < 0) break;
    if (!insideFence(toggles, i)) found = { start: i, end: i + THINKING_MARKER_BLOCK.length };
    from = i + 1;
  }
  if (found) return found;
  const re = /\n{1,2}<!-- velmora:thinking-end -->(?:\n{1,2}|$)/g;
  for (let m = re.exec(body); m; m = re.exec(body)) {
    if (!insideFence(toggles, m.index)) found = { start: m.index, end: m.index + m[0].length };
    re.lastIndex = m.index + 1;
  }
  return found;
}

/** Thinking and answer of a reply, or null when it holds no thinking. */
export function splitThinking(text: string): { thinking: string; answer: string } | null {
  // A reply is taken apart by several checks one after another: the last ones are kept.
  return splits.read(text, splitThinkingOnce);
}

/** The texts `splitThinking` read last and their parts (not to be changed by callers). */
const splits = new RecentReads<{ thinking: string; answer: string } | null>();

function splitThinkingOnce(text: string): { thinking: string; answer: string } | null {
  const normalized = text.includes("\r\n") ? text.replace(/\r\n/g, "\n") : text;
  const { answerBody, thinkingText } = /<(?:think|redacted_thinking)>/i.test(normalized) ? splitThinkTags(normalized) : { answerBody: normalized, thinkingText: "" };
  let markerThinking = "";
  let answer = answerBody;
  const marker = findMarker(answerBody);
  if (marker) {
    markerThinking = answerBody.slice(0, marker.start).trim();
    answer = answerBody.slice(marker.end);
  }
  const thinking = [thinkingText, markerThinking].filter((s) => s !== "").join("\n\n");
  return thinking ? { thinking, answer } : null;
}

/** The answer part of a reply: the text itself when it holds no thinking. */
export function answerOnly(text: string): string {
  const split = splitThinking(text);
  if (!split) return text;
  return split.answer.trim();
}

/** The marker's word: a text that holds it already has a marker. */
const MARKER_WORD = "velmora:thinking-end";

/** Turns thinking sent in think tags into the marker form; text that already has a marker stays. */
export function normalizeThinkTags(text: string): string {
  if (!text.trim() || text.includes(MARKER_WORD)) return text;
  const { answerBody, thinkingText } = splitThinkTags(text);
  if (!thinkingText) return text;
  const answer = answerBody.trim();
  return answer ? thinkingText + THINKING_MARKER_BLOCK + answer : thinkingText + THINKING_MARKER_BLOCK;
}

/** What decides whether `normalizeThinkTags` changes a text: the marker's word and an opening think tag. */
const THINK_OPEN = /<(?:think|redacted_thinking)>/i;
/** A closing think tag: a text without one holds no span of thinking. */
const THINK_CLOSE = /<\/(?:think|redacted_thinking)>/i;
/** The end of a text kept for a word cut between two pieces (the longer word less one code unit). */
const WORD_CUT = MARKER_WORD.length - 1;

/**
 * What `normalizeThinkTags` made of a text with spans of thinking and no opening tag after the
 * last of them: its result, whether its answer is blank, and the white space at the end of its
 * answer's text (all of that text while it is blank), which the result leaves out until more
 * text follows it.
 */
interface NormalizedTags {
  result: string;
  blank: boolean;
  pending: string;
}

/**
 * `normalizeThinkTags` over a text that grows at its end. Given what a text adds to the one
 * before, it looks for the marker's word and the think tags in that addition alone (with the end
 * of the text before, for a word cut in two), so a long text is not read whole while it has no
 * thinking (no tags, an opening tag not closed yet, or the marker already), nor once its spans of
 * thinking are known and what comes after them holds no tag; the result is what
 * `normalizeThinkTags` gives, with what it adds to the result before when it only added to it.
 */
export class ThinkTagsFollower {
  private length = -1;
  private end = "";
  private marked = false;
  private tagged = false;
  private closed = false;
  /** Whether the last result was its text as it came. */
  private asItCame = false;
  /** The last result of a text with thinking, when text added after it can only add to its answer. */
  private spans: NormalizedTags | null = null;

  normalize(text: string, added?: ReplyGrowth): { text: string; added?: ReplyGrowth } {
    if (added !== undefined && typeof added !== "string") return this.thinkingGrew(text, added);
    const follows = added !== undefined && this.length >= 0 && text.length === this.length + added.length;
    let tagsCame = true;
    if (follows) {
      const seen = this.end + added;
      this.marked ||= seen.includes(MARKER_WORD);
      tagsCame = THINK_OPEN.test(seen) || THINK_CLOSE.test(seen);
      this.tagged ||= THINK_OPEN.test(seen);
      this.closed ||= THINK_CLOSE.test(seen);
      this.end = seen.length > WORD_CUT ? seen.slice(-WORD_CUT) : seen;
    } else {
      this.marked = text.includes(MARKER_WORD);
      this.tagged = THINK_OPEN.test(text);
      this.closed = THINK_CLOSE.test(text);
      this.end = text.slice(-WORD_CUT);
    }
    this.length = text.length;
    const before = this.asItCame;
    // A text with the marker, or without a span (an opening tag and a closing one), is left as it is.
    this.asItCame = this.marked || !this.tagged || !this.closed;
    if (this.asItCame) {
      this.spans = null;
      return follows && before && added !== undefined ? { text, added } : { text };
    }
    const spans = this.spans;
    if (follows && !tagsCame && spans && added !== undefined) {
      const grew = this.answerGrew(spans, added);
      return { text: spans.result, added: grew };
    }
    return { text: this.whole(text) };
  }

  /**
   * A reply of thinking alone whose thinking grew: the text before it ended with the marker
   * block, and so does this one (its end is the same), so it is left as it is.
   */
  private thinkingGrew(text: string, added: ThinkingGrowth): { text: string; added?: ReplyGrowth } {
    if (!(this.marked && this.asItCame && this.length >= 0 && text.length === this.length + added.thinking.length)) return this.normalize(text);
    this.length = text.length;
    return { text, added };
  }

  /** Adds what came after the spans to the answer of the result (white space at its end held back). */
  private answerGrew(spans: NormalizedTags, added: string): string {
    const body = spans.pending + added;
    const kept = spans.blank ? body.trim() : body.trimEnd();
    if (kept === "") {
      spans.pending = body;
      return "";
    }
    spans.pending = body.slice(body.trimEnd().length);
    spans.blank = false;
    spans.result += kept;
    return kept;
  }

  /** `normalizeThinkTags` of the whole text, noting what text after it can change. */
  private whole(text: string): string {
    const { answerBody, thinkingText } = splitThinkTags(text);
    const answer = answerBody.trim();
    const result = !thinkingText ? text : answer ? thinkingText + THINKING_MARKER_BLOCK + answer : thinkingText + THINKING_MARKER_BLOCK;
    let lastEnd = 0;
    for (const m of text.matchAll(THINK_TAG_SPAN)) lastEnd = m.index + m[0].length;
    // An opening tag after the last span may be closed by text to come: the text is then read whole.
    const open = THINK_OPEN.test(lastEnd > 0 ? text.slice(lastEnd) : text);
    this.spans =
      thinkingText && !open
        ? { result, blank: answer === "", pending: answer === "" ? answerBody : answerBody.slice(answerBody.trimEnd().length) }
        : null;
    return result;
  }
}
