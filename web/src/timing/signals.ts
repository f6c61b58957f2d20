// Abort signals joined together, or with a time limit.

/**
 * A signal aborted as soon as one of `signals` is, with that one's reason; a single signal is
 * returned as it is. Joined by hand: not every page engine the program runs in has
 * AbortSignal.any. Once it aborts, it stops listening to the others.
 */
export function anySignal(...signals: ReadonlyArray<AbortSignal | undefined>): AbortSignal {
  const given = signals.filter((s): s is AbortSignal => s !== undefined);
  if (given.length === 1) return given[0]!;
  const joined = new AbortController();
  const first = given.find((s) => s.aborted);
  if (first) {
    joined.abort(first.reason);
    return joined.signal;
  }
  const listeners = given.map((s) => {
    const onAbort = () => {
      for (const [other, listener] of listeners) other.removeEventListener("abort", listener);
      joined.abort(s.reason);
    };
    s.addEventListener("abort", onAbort, { once: true });
    return [s, onAbort] as const;
  });
  return joined.signal;
}

/** `signal` (when there is one), also aborted once `ms` milliseconds have passed. */
export function withTimeout(signal: AbortSignal | undefined, ms: number): AbortSignal {
  return anySignal(signal, AbortSignal.timeout(ms));
}
