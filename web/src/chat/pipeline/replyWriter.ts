// Stores a streaming reply: at most one write starts per 90 ms, writes never overlap, each stores
// the newest text, and a final write always stores the final text.
//
// A reply grows at its end, so a write sends only what follows the text the store holds from
// this writer's last write (with that text's length and the digest of the text it makes); the
// store refuses one that does not follow what it holds, and the writer then sends the whole
// text. A write that waits for the one running is not queued twice: the one waiting takes the
// newest text when it starts.
//
// A reply of thinking alone (its thinking followed by the marker block) grows before its end: it
// is stored with its thinking as the text part and the marker block in the tail, so that the
// next write adds to the thinking alone.
import { isStaleAppend, type ChatStore } from "../store/chatStore";
import { lengthBefore, THINKING_MARKER_BLOCK, type ReplyGrowth } from "../../models/thinking";

export const REPLY_WRITE_INTERVAL_MS = 90;

/**
 * How a text is stored until the final write: a text of its own, or the text's first `end`
 * code units followed by `tail` (which the store keeps apart, so that the next write adds to the
 * text alone).
 */
export type StreamingForm = string | { end: number; tail: string };

/**
 * The same form told from the text's end: the stored text part's last 16 code units (`before`,
 * "" when the part is empty) and what follows it (`rest`); `end` counts within `rest`. Null when
 * the end does not tell.
 */
export type StreamingRest = (before: string, rest: string) => { end: number; tail: string } | null;

const DIGEST_START = 0x811c9dc5;

/** Carries the digest of a text on over `piece`: FNV-1a (32 bits) over UTF-16 code units. */
export function digestOn(digest: number, piece: string): number {
  let h = digest;
  for (let i = 0; i < piece.length; i++) h = Math.imul(h ^ piece.charCodeAt(i), 16777619) >>> 0;
  return h;
}

/** The digest of `text` as the store checks it (eight lower-case hex digits). */
export function textDigest(text: string, from = DIGEST_START): string {
  return digestOn(from, text).toString(16).padStart(8, "0");
}

export class ReplyWriter {
  private latest = "";
  private lastStart = 0;
  private started = false;
  private failed = false;
  private waiting = false;
  private chain: Promise<void> = Promise.resolve();
  /**
   * What the store holds from this writer's last write: the text part (the first `length` code
   * units of `source`, the text that write was of) without its tail, its digest, its last 16
   * code units, and the rest of `source` that was held back (white space at its end, half a
   * surrogate pair).
   */
  private held: { source: string; length: number; digest: number; before: string; back: string; thinking: boolean } | null = null;
  /**
   * What the texts handed over since the last write began added to its text at its end; null
   * when not known. Added after `grownThinking`.
   */
  private grown: string | null = "";
  /** What they added to its thinking, the text being its thinking alone (see `ReplyGrowth`). */
  private grownThinking = "";
  /** Whether the newest text is a reply's thinking alone followed by the marker block. */
  private latestThinking = false;
  /** The text the last write began with (what `grown` adds to). */
  private source = "";

  constructor(
    private readonly store: ChatStore,
    readonly chatId: string,
    readonly messageId: string,
    private readonly now: () => number = () => Date.now(),
    private readonly intervalMs: number = REPLY_WRITE_INTERVAL_MS,
    /** How a text is stored until the final write (see `interruptedParts`); as it is by default. */
    private readonly whileStreaming: (text: string) => StreamingForm = (text) => ({ end: text.length, tail: "" }),
    /** The same told from the text's end (see `interruptedRest`). */
    private readonly whileStreamingRest: StreamingRest = (_before, rest) => ({ end: rest.length, tail: "" }),
  ) {}

  private finalAsked = false;
  /** The text the last write stored when it was a final write (what the store holds); else null. */
  private finalStored: string | null = null;

  /**
   * Remembers the text and, unless throttled, queues one write of the newest text. Returns the
   * chain of writes (which rejects when a write failed); a throttled call returns it unchanged.
   * `added`, when given, is what `text` adds to the text handed over before it (see
   * `ReplyGrowth`): the write then never reads the whole text.
   */
  write(text: string, final = false, added?: ReplyGrowth): Promise<void> {
    const same = text.length === this.latest.length && text === this.latest;
    if (this.grown !== null && !same) {
      const grows = added !== undefined && lengthBefore(text.length, added) === this.latest.length;
      if (grows && typeof added === "string") this.grown += added;
      else if (grows && typeof added !== "string" && this.grown === "") this.grownThinking += added.thinking;
      else this.grown = null;
    }
    if (!same) this.latestThinking = added !== undefined && typeof added !== "string";
    this.latest = text;
    const t = this.now();
    if (final) this.finalAsked = true;
    else if (this.started && t - this.lastStart < this.intervalMs) return this.chain;
    // A write still waiting for its turn stores the newest text when it starts.
    if (this.waiting) return this.chain;
    this.started = true;
    this.lastStart = t;
    this.waiting = true;
    this.chain = this.chain.then(() => {
      this.waiting = false;
      return this.storeLatest().catch((err: unknown) => {
        this.failed = true;
        this.held = null;
        this.grown = null;
        throw err;
      });
    });
    // The chain's failure is reported to whoever waits for it; nobody else must see it unhandled.
    this.chain.catch(() => {});
    return this.chain;
  }

  private async storeLatest(): Promise<void> {
    const final = this.finalAsked;
    const source = this.latest;
    this.finalStored = null;
    await this.storeText(final, source, this.latestThinking);
    if (final) this.finalStored = source;
  }

  private async storeText(final: boolean, source: string, thinking: boolean): Promise<void> {
    const grown = this.grown;
    const grownThinking = this.grownThinking;
    this.source = source;
    this.grown = "";
    this.grownThinking = "";
    const held = this.held;
    if (held && grown !== null && this.store.appendMessageContent) {
      // Told from the end: what was held back and what came since (after the thinking stored,
      // what it grew by and the marker block).
      const marker = THINKING_MARKER_BLOCK.length;
      const unsent =
        grownThinking === "" ? held.back + grown : held.thinking ? held.back.slice(0, held.back.length - marker) + grownThinking + held.back.slice(-marker) + grown : null;
      const split = unsent === null ? null : !final && thinking ? this.thinkingSplit(held.before, unsent) : this.endSplit(held.before, unsent, final);
      if (split && (await this.tryAppend(held, source, split))) return;
    }
    await this.storeWhole(source, final, thinking);
  }

  /** How `unsent`, what follows the text part stored (its last 16 code units `before`), is stored. */
  private endSplit(before: string, unsent: string, final: boolean): Split | null {
    const open = !final && isHighSurrogate(unsent.charCodeAt(unsent.length - 1)) ? unsent.slice(0, -1) : unsent;
    const form = final ? { end: open.length, tail: "" } : this.whileStreamingRest(before, open);
    return form && { piece: unsent.slice(0, form.end), tail: form.tail, back: unsent.slice(form.end), thinking: false };
  }

  /**
   * The same for a reply of thinking alone: its thinking goes to the text part (but half a
   * surrogate pair at its end), the marker block after it to the tail, as the streaming form
   * stores the whole. Null when the form does not keep the whole thinking in the text part, or
   * `unsent` does not end with the marker block.
   */
  private thinkingSplit(before: string, unsent: string): Split | null {
    const cut = unsent.length - THINKING_MARKER_BLOCK.length;
    if (cut < 0 || !unsent.endsWith(THINKING_MARKER_BLOCK)) return null;
    const form = this.whileStreamingRest(before, unsent);
    if (!form || form.end < cut) return null;
    const end = cut > 0 && isHighSurrogate(unsent.charCodeAt(cut - 1)) ? cut - 1 : cut;
    return { piece: unsent.slice(0, end), tail: unsent.slice(end, form.end) + form.tail, back: unsent.slice(end), thinking: true };
  }

  /** Adds `split.piece` to what the store holds, with `split.tail` after it; false when the store refused. */
  private async tryAppend(held: NonNullable<ReplyWriter["held"]>, source: string, split: Split): Promise<boolean> {
    const { piece } = split;
    const digest = digestOn(held.digest, piece);
    try {
      await this.store.appendMessageContent!(this.chatId, this.messageId, {
        at: held.length,
        piece,
        digest: digest.toString(16).padStart(8, "0"),
        tail: split.tail,
      });
    } catch (err) {
      if (!isStaleAppend(err)) throw err;
      return false;
    }
    // The last 16 code units from the piece's own end (a long piece is not copied for them).
    const before = piece.length >= 16 ? piece.slice(-16) : (held.before + piece).slice(-16);
    this.held = { source, length: held.length + piece.length, digest, before, back: split.back, thinking: split.thinking };
    return true;
  }

  /** The write of a text known whole: what follows the stored text when it extends it, else all of it. */
  private async storeWhole(source: string, final: boolean, thinking: boolean): Promise<void> {
    // A surrogate pair is not cut in two while the reply streams: the final write stores the text as it is.
    const text = !final && isHighSurrogate(source.charCodeAt(source.length - 1)) ? source.slice(0, -1) : source;
    const form = final ? { end: text.length, tail: "" } : this.whileStreaming(text);
    if (typeof form === "string") {
      this.held = null;
      await this.store.updateMessageContent(this.chatId, this.messageId, form);
      return;
    }
    const held = this.held;
    if (held && this.store.appendMessageContent && !thinking) {
      const heldText = held.source.slice(0, held.length);
      if (form.end >= held.length && text.startsWith(heldText)) {
        const unsent = source.slice(held.length);
        const split = { piece: unsent.slice(0, form.end - held.length), tail: form.tail, back: unsent.slice(form.end - held.length), thinking: false };
        if (await this.tryAppend(held, source, split)) return;
      }
    }
    // A reply of thinking alone is stored with its thinking as the text part (see `thinkingSplit`).
    let end = form.end;
    let tail = form.tail;
    const cut = source.length - THINKING_MARKER_BLOCK.length;
    const split = thinking && !final && cut >= 0 && form.end >= cut;
    if (split) {
      end = cut > 0 && isHighSurrogate(source.charCodeAt(cut - 1)) ? cut - 1 : cut;
      tail = source.slice(end, form.end) + form.tail;
    }
    const body = text.slice(0, end);
    this.held = null;
    await this.store.updateMessageContent(this.chatId, this.messageId, body, tail);
    if (this.store.appendMessageContent)
      this.held = { source, length: body.length, digest: digestOn(DIGEST_START, body), before: body.slice(-16), back: source.slice(body.length), thinking: split };
  }

  /**
   * A final write that reaches the store even after an earlier write failed: a failed chain
   * skips its later writes, so recovery texts (errors, partial replies) start a fresh one.
   */
  writeFinalRecovering(text: string): Promise<void> {
    if (this.failed) {
      this.failed = false;
      this.waiting = false;
      this.chain = this.chain.catch(() => {});
    }
    return this.write(text, true);
  }

  /**
   * The text the store holds of this reply once every queued write is done, when the last of
   * them was a final write that succeeded; null otherwise (a write failed, or the last one was
   * not final).
   */
  async storedFinal(): Promise<string | null> {
    await this.settleQuietly();
    return this.failed || this.waiting ? null : this.finalStored;
  }

  /** Waits for every queued write; rejects when one failed. */
  settle(): Promise<void> {
    return this.chain;
  }

  /** Waits for every queued write, ignoring failures. */
  async settleQuietly(): Promise<void> {
    await this.chain.catch(() => {});
  }
}

/** A text part to add, the tail after it, and what is held back of the text (see `held`). */
interface Split {
  piece: string;
  tail: string;
  back: string;
  thinking: boolean;
}

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}
