// Reads a streaming reply out to screen readers: a polite live region that receives the reply's
// answer (never its thinking or trailer) in whole sentences as they complete, and the rest when
// the reply ends. Only new text is added, so nothing is read twice; of a long run of text that
// came at once only its last sentences are read.
import { useEffect, useRef, useState } from "react";
import { assistantParts, liveParts, liveThinkingAlone } from "./messageParts";
import { liveSlice, type LiveText } from "../store/liveText";

/** A reply's answer so far: its length and its text between two points. */
interface AnswerText {
  length: number;
  slice(from: number, to: number): string;
}

/**
 * The answer of a reply so far (no trailer, and nothing while only thinking has arrived, white
 * space at its start left out). A streaming reply's pieces are read only where asked.
 */
function answerSoFar(text: string, live: LiveText | undefined, thinking: LiveText | undefined): AnswerText {
  const pieces = live ? (liveParts(live)?.answer ?? null) : thinking ? (liveThinkingAlone(thinking)?.answer ?? null) : null;
  if (pieces) {
    const first = pieces.log.firstNonBlank(pieces.length);
    const start = first < 0 ? pieces.length : first;
    return { length: pieces.length - start, slice: (from, to) => liveSlice(pieces, start + from, start + to) };
  }
  const answer = assistantParts(text).answer.trimStart();
  return { length: answer.length, slice: (from, to) => answer.slice(from, to) };
}

/** A sentence's end (its mark, before white space or the text's end) or a line break. */
const SENTENCE_END = /[.!?。！？…](?=\s|$)|\n/;
const SENTENCE_MARKS = new Set([".", "!", "?", "。", "！", "？", "…"]);

/**
 * Where the announced part may end: after the last sentence end or line break, else nothing yet
 * (0). Only ends after `from` are looked for (what was announced already is not read again), and
 * the text is read from its end back, to the first end found.
 */
export function sentenceCut(text: string, from = 0): number {
  for (let i = text.length - 1; i >= from; i--) {
    const ch = text[i]!;
    if (ch === "\n" || (SENTENCE_MARKS.has(ch) && (i + 1 === text.length || /\s/.test(text[i + 1]!)))) return i + 1;
  }
  return 0;
}

/** `sentenceCut` of the answer from `from` on, read in windows from its end back. */
function answerCut(answer: AnswerText, from: number): number {
  for (let reach = 4096; ; reach *= 4) {
    const lo = Math.max(from, answer.length - reach);
    const cut = sentenceCut(answer.slice(lo, answer.length));
    if (cut > 0) return lo + cut;
    if (lo === from) return 0;
  }
}

/** At most this many pieces stay in the region (older ones have been read). */
const KEEP = 20;

/**
 * At most this much text goes to the region at once. A reply that brings more between two updates
 * (a long burst, a long reply's end) is read from the first sentence that starts within the
 * last this many characters: a live region is no way to read megabytes, and text laid out in
 * it costs the page in proportion.
 */
export const ANNOUNCE_MAX = 2000;

/**
 * Where the piece of the answer to read from `from` to `end` starts: `from`, or when that is more
 * than `ANNOUNCE_MAX` before `end`, the start of the first sentence within the last
 * `ANNOUNCE_MAX` characters (that point itself when no sentence starts there).
 */
function announceStart(answer: AnswerText, from: number, end: number): number {
  if (end - from <= ANNOUNCE_MAX) return from;
  const window = end - ANNOUNCE_MAX;
  const m = SENTENCE_END.exec(answer.slice(window, end));
  const next = m ? window + m.index + m[0].length : end;
  return next < end ? next : window;
}

/**
 * `live`: the reply's text as pieces; `thinking`: the pieces of the thinking of a reply of
 * thinking alone (its text is theirs followed by the marker block).
 */
export function StreamAnnouncer({
  messageId,
  text,
  live,
  thinking,
  streaming,
}: {
  messageId: string | null;
  text: string;
  live?: LiveText | undefined;
  thinking?: LiveText | undefined;
  streaming: boolean;
}) {
  const [pieces, setPieces] = useState<Array<{ key: number; text: string }>>([]);
  const announced = useRef({ id: null as string | null, length: 0, key: 0 });

  useEffect(() => {
    const a = announced.current;
    if (messageId !== a.id) {
      a.id = messageId;
      a.length = 0;
      setPieces([]);
    }
    if (!messageId) return;
    const answer = answerSoFar(text, live, thinking);
    // A reply that was rewritten (a resend of everything, a stop notice) starts over.
    if (answer.length < a.length) a.length = 0;
    if (answer.length <= a.length) return;
    const end = streaming ? answerCut(answer, a.length) : answer.length;
    if (end <= a.length) return;
    const piece = answer.slice(announceStart(answer, a.length, end), end).trim();
    a.length = end;
    if (!piece) return;
    const key = ++a.key;
    setPieces((list) => [...list, { key, text: piece }].slice(-KEEP));
  }, [messageId, text, live, thinking, streaming]);

  return (
    <div className="ui-visually-hidden" role="log" aria-live="polite" aria-relevant="additions" data-testid="reply-announcer">
      {pieces.map((p) => (
        <p key={p.key}>{p.text}</p>
      ))}
    </div>
  );
}
