// Stores a streaming reply: at most one write starts per 90 ms, writes never overlap, each stores
// the newest text, and a final write always stores the final text.
//
// A reply grows at its end, so a write sends only what follows the text the store holds from
// this writer's last write (with that text's length and the digest of the text it makes); the
// store refuses one that does not follow what it holds, and the writer then sends the whole
// text. A write that waits for the one running is not queued twice: the one waiting takes the
// newest text when it starts.
import { isStaleAppend, type ChatStore } from "../store/chatStore";

export const REPLY_WRITE_INTERVAL_MS = 90;

/**
 * How a text is stored until the final write: a text of its own, or the text's first `end`
 * code units followed by `tail` (which the store keeps apart, so that the next write adds to the
 * text alone).
 */
export type StreamingForm = string | { end: number; tail: string };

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
  /** The text the store holds from this writer's last write (without its tail), and its digest. */
  private held: { text: string; digest: number } | null = null;

  constructor(
    private readonly store: ChatStore,
    readonly chatId: string,
    readonly messageId: string,
    private readonly now: () => number = () => Date.now(),
    private readonly intervalMs: number = REPLY_WRITE_INTERVAL_MS,
    /** How a text is stored until the final write (see `interruptedParts`); as it is by default. */
    private readonly whileStreaming: (text: string) => StreamingForm = (text) => ({ end: text.length, tail: "" }),
  ) {}

  private finalAsked = false;

  /**
   * Remembers the text and, unless throttled, queues one write of the newest text. Returns the
   * chain of writes (which rejects when a write failed); a throttled call returns it unchanged.
   */
  write(text: string, final = false): Promise<void> {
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
        throw err;
      });
    });
    // The chain's failure is reported to whoever waits for it; nobody else must see it unhandled.
    this.chain.catch(() => {});
    return this.chain;
  }

  private async storeLatest(): Promise<void> {
    const final = this.finalAsked;
    // A surrogate pair is not cut in two while the reply streams: the final write stores the text as it is.
    const text = !final && isHighSurrogate(this.latest.charCodeAt(this.latest.length - 1)) ? this.latest.slice(0, -1) : this.latest;
    const form = final ? { end: text.length, tail: "" } : this.whileStreaming(text);
    if (typeof form === "string") {
      this.held = null;
      await this.store.updateMessageContent(this.chatId, this.messageId, form);
      return;
    }
    const end = form.end;
    const held = this.held;
    if (held && this.store.appendMessageContent && end >= held.text.length && text.startsWith(held.text)) {
      const piece = text.slice(held.text.length, end);
      const digest = digestOn(held.digest, piece);
      try {
        await this.store.appendMessageContent(this.chatId, this.messageId, {
          at: held.text.length,
          piece,
          digest: digest.toString(16).padStart(8, "0"),
          tail: form.tail,
        });
        this.held = { text: text.slice(0, end), digest };
        return;
      } catch (err) {
        if (!isStaleAppend(err)) throw err;
      }
    }
    const body = text.slice(0, end);
    this.held = null;
    await this.store.updateMessageContent(this.chatId, this.messageId, body, form.tail);
    if (this.store.appendMessageContent) this.held = { text: body, digest: digestOn(DIGEST_START, body) };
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

  /** Waits for every queued write; rejects when one failed. */
  settle(): Promise<void> {
    return this.chain;
  }

  /** Waits for every queued write, ignoring failures. */
  async settleQuietly(): Promise<void> {
    await this.chain.catch(() => {});
  }
}

function isHighSurrogate(code: number): boolean {
  return code >= 0xd800 && code <= 0xdbff;
}
