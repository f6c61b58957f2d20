// The first chat opened paid for cold code: the markdown processor's first runs and the first
// layout of rendered markdown (bold, code, lists, a table) took a few hundred milliseconds in one
// task. Once the page has been idle for a moment after start, a small sample is parsed in one
// task and drawn out of sight and laid out in the next, then removed, so opening a chat paints
// at once. Math and raw HTML are left out: their parts load on first use. The date format of the
// rows' times is made then too (the first one costs the script engine 20-30 ms).
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { lightRehypePlugins, MarkdownText, components, remarkPlugins } from "./render";
import { renderMarkdownBlock } from "./processor";
import { prepareMarkdown, splitBlocks } from "./prepare";
import { relativeTime } from "../messageKinds";
import { useLocale } from "../../../i18n/LocaleProvider";

const SAMPLE = [
  "## Warm-up",
  "Some **bold**, *italic* and `inline code` text with a [link](https://example.invalid/).",
  "- one\n- two\n  - nested\n\n1. first\n2. second",
  "> quoted text",
  "| key | value |\n|---|---|\n| a | 1 |",
  "```js\nconst x = [1, 2, 3].map((n) => n * 2);\n```",
].join("\n\n");

/** Waits for the page to be idle (or the given time at most), then runs `fn`. */
function whenIdle(fn: () => void, delayMs: number): () => void {
  let idle: number | undefined;
  const timer = setTimeout(() => {
    if (typeof window.requestIdleCallback === "function") idle = window.requestIdleCallback(fn, { timeout: 2000 });
    else fn();
  }, delayMs);
  return () => {
    clearTimeout(timer);
    if (idle !== undefined) window.cancelIdleCallback?.(idle);
  };
}

export function MarkdownWarmUp({ delayMs = 1500 }: { delayMs?: number }) {
  const [step, setStep] = useState<"waiting" | "drawn" | "done">("waiting");
  const box = useRef<HTMLDivElement | null>(null);
  const { locale } = useLocale();
  useEffect(() => {
    if (step !== "waiting") return;
    return whenIdle(() => {
      for (const block of splitBlocks(SAMPLE)) renderMarkdownBlock(prepareMarkdown(block), remarkPlugins, lightRehypePlugins, components);
      setTimeout(() => {
        relativeTime(0, Date.now(), locale);
        setTimeout(() => setStep("drawn"), 0);
      }, 0);
    }, delayMs);
  }, [step, delayMs, locale]);
  useLayoutEffect(() => {
    if (step !== "drawn") return;
    box.current?.getBoundingClientRect();
    const timer = setTimeout(() => setStep("done"), 0);
    return () => clearTimeout(timer);
  }, [step]);
  if (step !== "drawn") return null;
  return (
    <div ref={box} className="md-warm-up" aria-hidden="true">
      <MarkdownText text={SAMPLE} withCitations={false} />
    </div>
  );
}
