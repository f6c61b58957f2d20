// A send's first drawing (its stored messages, drawn the moment the request is out) is painted
// without the chat list's mark of the running reply, which comes a frame later: a change beside
// the transcript in that frame makes the page repaint the window around both, while the reply's
// first words may be waiting for it.
import { useEffect, useState } from "react";

/**
 * `value` as it is to be drawn: `rest` until the frame after the one that paints the change,
 * then `value`; back to `rest` at once.
 */
export function useShownAfterFrame<T>(value: T, rest: T): T {
  const [shown, setShown] = useState<T>(rest);
  useEffect(() => {
    if (Object.is(value, rest)) {
      setShown(rest);
      return;
    }
    let inner = 0;
    const outer = requestAnimationFrame(() => {
      inner = requestAnimationFrame(() => setShown(value));
    });
    return () => {
      cancelAnimationFrame(outer);
      cancelAnimationFrame(inner);
    };
  }, [value, rest]);
  return Object.is(shown, value) ? value : rest;
}
