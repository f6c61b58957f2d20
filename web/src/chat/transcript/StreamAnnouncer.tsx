// Reads a streaming reply out to screen readers: a polite live region that receives the reply's
// answer (never its thinking or trailer) in whole sentences as they complete, and the rest when
// the reply ends. Only new text is added, so nothing is read twice; of a long run of text that
// came at once only its last sentences are read.
import { useEffect, useRef, useState } from "react";
import { assistantParts, liveAnswer } from "./messageParts";
import { liveSlice, type LiveText } from "../store/liveText";

/**
 * The answer of a reply so far (no trailer, and nothing while only thinking has arrived, white
 * space at its start left out): its length, and its text from a point on. A streaming reply's
 * pieces are read from that point on only.
 */
function answerSoFar(text: string, live: LiveText | undefined): { length: number; from: (at: number) => string } {
  const pieces = live ? liveAnswer(live) : null;
  if (pieces) {
    const first = pieces.log.firstNonBlank(pieces.length);
    const start = first < 0 ? pieces.length : first;
    return { length: pieces.length - start, from: (at) => liveSlice(pieces, start + at) };
  }
  const answer = assistantParts(text).answer.trimStart();
  return { length: answer.length, from: (at) => (at === 0 ? answer : answer.slice(at)) };
}

/** A sentence's end (its mark, before white space or the text's end) or a line break. */
const SENTENCE_END = /[.!?。！？…](?=\s|$)|\n/;

/**
 * Where the announced part may end: after the last sentence end or line break, else nothing yet.
 * Only ends after `from` are looked for (what was announced already is not read again).
 */
export function sentenceCut(text: string, from = 0): number {
  let cut = 0;
  const re = new RegExp(SENTENCE_END.source, "g");
  re.lastIndex = from;
  for (let m = re.exec(text); m; m = re.exec(text)) cut = m.index + m[0].length;
  return cut;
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
 * Where the piece of `text` to read from `from` to `end` starts: `from`, or when that is more than
 * `ANNOUNCE_MAX` before `end`, the start of the first sentence within the last `ANNOUNCE_MAX`
 * characters (that point itself when no sentence starts there).
 */
export function announceStart(text: string, from: number, end: number): number {
  if (end - from <= ANNOUNCE_MAX) return from;
  const window = end - ANNOUNCE_MAX;
  const re = new RegExp(SENTENCE_END.source, "g");
  re.lastIndex = window;
  const m = re.exec(text);
  const next = m ? m.index + m[0].length : end;
  return next < end ? next : window;
}

export function StreamAnnouncer({ messageId, text, live, streaming }: { messageId: string | null; text: string; live?: LiveText; streaming: boolean }) {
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
    const answer = answerSoFar(text, live);
    // A reply that was rewritten (a resend of everything, a stop notice) starts over.
    if (answer.length < a.length) a.length = 0;
    if (answer.length <= a.length) return;
    // What was not announced yet; offsets in it count from `a.length`.
    const rest = answer.from(a.length);
    const end = streaming ? sentenceCut(rest) : rest.length;
    if (end <= 0) return;
    const piece = rest.slice(announceStart(rest, 0, end), end).trim();
    a.length += end;
    if (!piece) return;
    const key = ++a.key;
    setPieces((list) => [...list, { key, text: piece }].slice(-KEEP));
  }, [messageId, text, live, streaming]);

  return (
    <div className="ui-visually-hidden" role="log" aria-live="polite" aria-relevant="additions" data-testid="reply-announcer">
      {pieces.map((p) => (
        <p key={p.key}>{p.text}</p>
      ))}
    </div>
  );
}
