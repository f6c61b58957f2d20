// A streamed reply as tests feed it: seeded random cuts (so a failure shows the same cuts again),
// and the assistant's message body drawn from a whole text or from a reply's pieces alone.
import { LocaleProvider } from "../i18n/LocaleProvider";
import { MessageBody } from "../chat/transcript/MessageBody";
import { markLive, type TextLog } from "../chat/store/liveText";
import { THINKING_MARKER_BLOCK } from "../models/thinking";

/** Seeded random cut ends of `reply` after `from`: mostly a few characters, now and then a burst. */
export function randomEnds(reply: string, from: number, seed: number, small = 20, burst = 600): number[] {
  let a = seed;
  const rnd = () => ((a = (a * 1103515245 + 12345) % 2147483648) / 2147483648);
  const ends: number[] = [];
  for (let end = from; end < reply.length; ) ends.push((end = Math.min(reply.length, end + 1 + Math.floor(rnd() < 0.7 ? rnd() * small : rnd() * burst))));
  return ends;
}

/** `text` in the pieces that `randomEnds` cuts it into from its start. */
export function randomPieces(text: string, seed: number): string[] {
  let at = 0;
  return randomEnds(text, 0, seed).map((end) => text.slice(at, (at = end)));
}

/** An assistant message's body drawn from `content`. */
export function view(content: string) {
  return (
    <LocaleProvider>
      <MessageBody message={{ role: "assistant", content }} />
    </LocaleProvider>
  );
}

/**
 * The reply's first `length` code units drawn from its pieces: its record holds a stand-in of the
 * same length, so what the view shows comes from the pieces alone.
 */
export function liveView(log: TextLog, length: number) {
  const message = { role: "assistant" as const, content: "\u2588".repeat(length) };
  markLive(message as Parameters<typeof markLive>[0], { log, length });
  return (
    <LocaleProvider>
      <MessageBody message={message} />
    </LocaleProvider>
  );
}

/**
 * The same for a reply of thinking alone: its thinking's first `length` code units, from its
 * pieces, followed by the marker block (the record's stand-in has the whole text's length).
 */
export function liveThinkingView(log: TextLog, length: number) {
  const message = { role: "assistant" as const, content: "\u2588".repeat(length + THINKING_MARKER_BLOCK.length) };
  markLive(message as Parameters<typeof markLive>[0], { log, length }, true);
  return (
    <LocaleProvider>
      <MessageBody message={message} />
    </LocaleProvider>
  );
}
