// A streaming reply's text as the pieces it grew by. The whole text is a string built piece by
// piece, which the engine copies whole into one buffer each time it is read (and the copy read a
// frame before is garbage); readers that follow the reply read only what came since they last
// looked, from the pieces, and the whole is read once, when the reply has ended.
import type { ChatMessage } from "./chatStore";
import { THINKING_MARKER_BLOCK } from "../../models/thinking";

/** The pieces of one growing text, in order; it only ever grows. */
export class TextLog {
  private readonly pieces: string[] = [];
  /** Where each piece ends in the text. */
  private readonly ends: number[] = [];
  private size = 0;
  /** Where the first character that is not white space is, -1 while none was found. */
  private firstSeen = -1;
  /** How many pieces were looked at for it (it is looked for when asked: a text handed over whole is not read as it is added). */
  private scanned = 0;

  get length(): number {
    return this.size;
  }

  append(piece: string): void {
    if (piece === "") return;
    this.pieces.push(piece);
    this.size += piece.length;
    this.ends.push(this.size);
  }

  /** The first character of the first `length` code units that is not white space; -1 when none. */
  firstNonBlank(length: number): number {
    for (; this.firstSeen < 0 && this.scanned < this.pieces.length; this.scanned++) {
      const start = this.scanned === 0 ? 0 : this.ends[this.scanned - 1]!;
      if (start >= length) break;
      const at = this.pieces[this.scanned]!.search(/\S/);
      if (at >= 0) this.firstSeen = start + at;
    }
    return this.firstSeen >= 0 && this.firstSeen < length ? this.firstSeen : -1;
  }

  /** The index of the piece that holds code unit `at` (`at` < length). */
  private pieceAt(at: number): number {
    let lo = 0;
    let hi = this.ends.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.ends[mid]! > at) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }

  /** The text from code unit `from` up to `to`, from the pieces that hold it. */
  slice(from: number, to: number): string {
    const parts = this.parts(from, to);
    return parts.length === 1 ? parts[0]! : parts.join("");
  }

  /** The same as the parts of the pieces that hold it, in order (none joined to another). */
  parts(from: number, to: number): string[] {
    const start = Math.max(0, from);
    const end = Math.min(to, this.size);
    if (start >= end) return [""];
    let i = this.pieceAt(start);
    const pieceStart = (k: number): number => (k === 0 ? 0 : this.ends[k - 1]!);
    if (this.ends[i]! >= end) return [this.pieces[i]!.slice(start - pieceStart(i), end - pieceStart(i))];
    const parts = [this.pieces[i]!.slice(start - pieceStart(i))];
    for (i++; this.ends[i]! < end; i++) parts.push(this.pieces[i]!);
    parts.push(this.pieces[i]!.slice(0, end - pieceStart(i)));
    return parts;
  }

  /**
   * Holds the log's text as the start of `text` from now on, one string in place of its pieces,
   * when `text` begins with it (a reply's final text, which is read whole anyway): the text and
   * every reading of it stay the same, and the pieces are let go rather than kept beside a copy
   * of them. False, and nothing changes, when `text` does not begin with the log's text.
   */
  keepAsStartOf(text: string): boolean {
    if (this.size === 0) return true;
    if (!this.beginsText(text, this.size)) return false;
    this.pieces.length = 0;
    this.ends.length = 0;
    this.pieces.push(text.length === this.size ? text : text.slice(0, this.size));
    this.ends.push(this.size);
    // The first text, if not found yet, is looked for again in the one piece.
    if (this.firstSeen < 0) this.scanned = 0;
    return true;
  }

  /**
   * Whether `text` begins with this log's first `length` code units: compared piece by piece,
   * without joining them.
   */
  beginsText(text: string, length: number): boolean {
    if (text.length < length) return false;
    let at = 0;
    for (let i = 0; at < length; i++) {
      const piece = this.pieces[i]!;
      const n = Math.min(piece.length, length - at);
      const part = n === piece.length ? piece : piece.slice(0, n);
      if (text.slice(at, at + n) !== part) return false;
      at += n;
    }
    return true;
  }
}

/** A growing text as it was at one moment: the first `length` code units of `log`. */
export interface LiveText {
  readonly log: TextLog;
  readonly length: number;
}

/** The text from `from` to `to` (at most its end). */
export function liveSlice(live: LiveText, from: number, to = live.length): string {
  return live.log.slice(from, Math.min(to, live.length));
}

/** Whether `live` is `before` followed by more (or the same). */
export function liveExtends(live: LiveText, before: LiveText): boolean {
  return live.log === before.log && live.length >= before.length;
}

/**
 * The streaming messages shown with their text as pieces, by the record shown: a record
 * replaced (a new text, the reply's end) has none. `thinking`: the record's text is the pieces'
 * text followed by the marker block (a reply of thinking alone, see `ReplyGrowth`).
 */
const liveTexts = new WeakMap<Pick<ChatMessage, "content">, { live: LiveText; thinking: boolean }>();

/**
 * Notes that `message`'s content is `live`'s text (the same length, the same code units); with
 * `thinking`, that it is `live`'s text followed by the marker block.
 */
export function markLive(message: ChatMessage, live: LiveText, thinking = false): void {
  liveTexts.set(message, { live, thinking });
}

/** The pieces of `message`'s content while it streams; undefined for a text known whole. */
export function liveTextOf(message: Pick<ChatMessage, "content"> | undefined): LiveText | undefined {
  if (!message) return undefined;
  const held = liveTexts.get(message);
  return held && !held.thinking && held.live.length === message.content.length ? held.live : undefined;
}

/**
 * The pieces of the thinking of `message` while it streams as its thinking alone (its content is
 * their text followed by the marker block); undefined otherwise.
 */
export function liveThinkingOf(message: Pick<ChatMessage, "content"> | undefined): LiveText | undefined {
  if (!message) return undefined;
  const held = liveTexts.get(message);
  return held && held.thinking && held.live.length + THINKING_MARKER_BLOCK.length === message.content.length ? held.live : undefined;
}
