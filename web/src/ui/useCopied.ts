import { useCallback, useEffect, useRef, useState } from "react";

const COPIED_MS = 2000;

/**
 * A copy action's "copied" state: `copy` writes the text and shows the state for two seconds;
 * a refused clipboard leaves it as it was.
 */
export function useCopied(write: (text: string) => Promise<void>): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = useCallback(
    (text: string) => {
      write(text).then(
        () => {
          setCopied(true);
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(() => setCopied(false), COPIED_MS);
        },
        () => {},
      );
    },
    [write],
  );
  return [copied, copy];
}
