// The one-line status above the composer: a new text shows at once when nothing is shown or the
// shown text has had its 1.6 s; otherwise it waits (at most 8 wait, the oldest is dropped).

export const STATUS_MIN_VISIBLE_MS = 1_600;
export const STATUS_QUEUE_MAX = 8;

export interface StatusTimers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realTimers: StatusTimers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class StatusLine {
  private shown: string | null = null;
  private shownAt = 0;
  private waiting: string[] = [];
  private timer: unknown = null;
  private closed = false;

  constructor(
    private readonly publish: (text: string | null) => void,
    private readonly timers: StatusTimers = realTimers,
  ) {}

  set(text: string | null | undefined): void {
    if (this.closed) return;
    const t = (text ?? "").trim();
    if (!t) {
      this.clear();
      return;
    }
    if (t === this.shown && this.waiting.length === 0) return;
    if (this.waiting.length > 0 && this.waiting[this.waiting.length - 1] === t) return;
    const elapsed = this.timers.now() - this.shownAt;
    if (this.shown === null || (elapsed >= STATUS_MIN_VISIBLE_MS && this.waiting.length === 0)) {
      this.show(t);
      return;
    }
    this.waiting.push(t);
    if (this.waiting.length > STATUS_QUEUE_MAX) this.waiting.shift();
    this.schedule();
  }

  clear(): void {
    this.waiting = [];
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    if (this.shown !== null) {
      this.shown = null;
      this.publish(null);
    }
  }

  /** Clears and ignores every later text (the job that owned the line has ended). */
  close(): void {
    this.clear();
    this.closed = true;
  }

  get current(): string | null {
    return this.shown;
  }

  private show(t: string): void {
    this.shown = t;
    this.shownAt = this.timers.now();
    this.publish(t);
  }

  private schedule(): void {
    if (this.timer !== null) return;
    const wait = Math.max(0, STATUS_MIN_VISIBLE_MS - (this.timers.now() - this.shownAt));
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      const next = this.waiting.shift();
      if (next !== undefined) this.show(next);
      if (this.waiting.length > 0) this.schedule();
    }, wait);
  }
}
