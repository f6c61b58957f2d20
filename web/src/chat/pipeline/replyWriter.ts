// Stores a streaming reply: at most one write starts per 90 ms, writes never overlap, each stores
// the newest text, and a final write always stores the final text.
import type { ChatStore } from "../store/chatStore";

export const REPLY_WRITE_INTERVAL_MS = 90;

export class ReplyWriter {
  private latest = "";
  private lastStart = 0;
  private started = false;
  private failed = false;
  private chain: Promise<void> = Promise.resolve();

  constructor(
    private readonly store: ChatStore,
    readonly chatId: string,
    readonly messageId: string,
    private readonly now: () => number = () => Date.now(),
    private readonly intervalMs: number = REPLY_WRITE_INTERVAL_MS,
    /** How a text is stored until the final write (see `interruptedForm`); as it is by default. */
    private readonly whileStreaming: (text: string) => string = (text) => text,
  ) {}

  private finalAsked = false;

  /**
   * Remembers the text and, unless throttled, queues one write of the newest text. Returns the
   * chain of writes (which rejects when a write failed); a throttled call returns it unchanged.
   */
  write(text: string, final = false): Promise<void> {
    this.latest = text;
    const t = this.now();
    if (!final && this.started && t - this.lastStart < this.intervalMs) return this.chain;
    this.started = true;
    this.lastStart = t;
    if (final) this.finalAsked = true;
    this.chain = this.chain.then(() =>
      this.store.updateMessageContent(this.chatId, this.messageId, this.finalAsked ? this.latest : this.whileStreaming(this.latest)).catch((err: unknown) => {
        this.failed = true;
        throw err;
      }),
    );
    // The chain's failure is reported to whoever waits for it; nobody else must see it unhandled.
    this.chain.catch(() => {});
    return this.chain;
  }

  /**
   * A final write that reaches the store even after an earlier write failed: a failed chain
   * skips its later writes, so recovery texts (errors, partial replies) start a fresh one.
   */
  writeFinalRecovering(text: string): Promise<void> {
    if (this.failed) {
      this.failed = false;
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
