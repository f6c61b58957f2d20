// The in-memory search result cache and the per-minute limiters. Both take a clock so that
// tests can move time.

export type Clock = () => number;

const MAX_ENTRIES = 96;

/** The lifetime of a cached result: the minutes in ms, rounded, kept within 15 s and 2 h. */
export function cacheLifetimeMs(minutes: number): number {
  const ms = Math.round((Number.isFinite(minutes) ? minutes : 0) * 60_000);
  return Math.min(7_200_000, Math.max(15_000, ms));
}

export class SearchCache<V> {
  private entries = new Map<string, { value: V; at: number }>();
  constructor(private readonly now: Clock = () => Date.now()) {}

  get(key: string, lifetimeMs: number): V | undefined {
    const e = this.entries.get(key);
    if (!e) return undefined;
    if (this.now() - e.at > lifetimeMs) {
      this.entries.delete(key);
      return undefined;
    }
    return e.value;
  }

  set(key: string, value: V): void {
    this.entries.delete(key);
    if (this.entries.size >= MAX_ENTRIES) {
      const first = this.entries.keys().next();
      if (!first.done) this.entries.delete(first.value);
    }
    this.entries.set(key, { value, at: this.now() });
  }

  clear(): void {
    this.entries.clear();
  }
}

const WINDOW_MS = 60_000;

/** One admission list per distinct limit value. */
export class RateLimiters {
  private lists = new Map<number, number[]>();
  constructor(private readonly now: Clock = () => Date.now()) {}

  admit(limitPerMinute: number): boolean {
    const limit = Math.max(1, Math.floor(Number.isFinite(limitPerMinute) ? limitPerMinute : 1));
    const t = this.now();
    const list = (this.lists.get(limitPerMinute) ?? []).filter((at) => t - at < WINDOW_MS);
    this.lists.set(limitPerMinute, list);
    if (list.length >= limit) return false;
    list.push(t);
    return true;
  }

  clear(): void {
    this.lists.clear();
  }
}
