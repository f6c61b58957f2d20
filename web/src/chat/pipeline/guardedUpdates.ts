// The streamed updates of a reply with the content guard on. Each update is checked before it is
// shown, one check at a time, and the reading of the stream never waits on a check: the pieces
// that come while a check is in flight are taken together, and when the check answers the newest
// text is checked next and then shown. The number of checks follows the guard's answers, not the
// pieces, so a long reply in many pieces costs a check per answer, not one per piece.

import { type ReplyGrowth } from "../../models/thinking";

type Pending = { text: string; added: ReplyGrowth | undefined };

/** What two updates one after the other added together; undefined when it is not told. */
function joined(first: ReplyGrowth | undefined, second: ReplyGrowth | undefined): ReplyGrowth | undefined {
  if (first === undefined || second === undefined) return undefined;
  if (typeof first === "string") return typeof second === "string" ? first + second : undefined;
  return typeof second === "string" ? undefined : { thinking: first.thinking + second.thinking };
}

export class GuardedUpdates {
  private pending: Pending | null = null;
  private running: Promise<void> | null = null;
  private failure: { error: unknown } | null = null;
  private closed = false;

  /**
   * `check` settles when the guard lets `text` through (it raises a block or any other failure);
   * `show` draws and stores an update that passed; `onFailure` hears of the first failed check
   * (the reading of the stream is ended there).
   */
  constructor(
    private readonly check: (text: string) => Promise<void>,
    private readonly show: (text: string, added?: ReplyGrowth) => void,
    private readonly onFailure: (error: unknown) => void = () => {},
  ) {}

  /**
   * Takes the reply so far. `added`, when given, is what it adds to the text of the update before;
   * updates taken together add what each added. Raises the failure of a check once one has failed.
   */
  offer(text: string, added?: ReplyGrowth): void {
    if (this.failure) throw this.failure.error;
    if (this.closed) return;
    const before = this.pending;
    this.pending = { text, added: before === null ? added : joined(before.added, added) };
    this.running ??= this.pump();
  }

  private async pump(): Promise<void> {
    try {
      while (this.pending !== null && !this.closed) {
        const { text, added } = this.pending;
        this.pending = null;
        await this.check(text);
        if (this.closed) return;
        this.show(text, added);
      }
    } catch (error) {
      this.pending = null;
      if (!this.closed) {
        this.failure = { error };
        this.onFailure(error);
      }
    } finally {
      this.running = null;
    }
  }

  /** Waits until the newest text taken is checked and shown; raises the failure of a check. */
  async settle(): Promise<void> {
    while (this.running) await this.running;
    if (this.failure) throw this.failure.error;
  }

  /** The failure of a check, when one failed. */
  failed(): { error: unknown } | null {
    return this.failure;
  }

  /** The stream ended otherwise (it failed or fell back): an answer still to come shows nothing. */
  close(): void {
    this.closed = true;
    this.pending = null;
  }
}
