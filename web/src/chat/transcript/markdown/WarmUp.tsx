// The first chat opened paid for cold code: the markdown pipeline's load, the processor's first
// runs and the first layout of rendered markdown (bold, code, lists, a table) took a few hundred
// milliseconds in one task. Once the page has been idle for a moment after start, a small sample
// is parsed in one task and drawn out of sight and laid out in the next, then removed, so
// opening a chat paints at once. Math and raw HTML are left out: their parts load on first use.
// The date format of the rows' times is made then too (the first one costs the script engine
// 20-30 ms).
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { MarkdownText, components } from "./render";
import { loadMarkdownPipeline } from "./loadPipeline";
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

/** After the next frame has been painted (at once where no frames are drawn), runs `fn`. */
function afterPaint(fn: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => (timer = setTimeout(fn, 0))) : undefined;
  if (frame === undefined) timer = setTimeout(fn, 0);
  return () => {
    if (frame !== undefined) cancelAnimationFrame(frame);
    if (timer !== undefined) clearTimeout(timer);
  };
}

export function MarkdownWarmUp({ delayMs = 1500 }: { delayMs?: number }) {
  const [step, setStep] = useState<"waiting" | "drawn" | "done">("waiting");
  const box = useRef<HTMLDivElement | null>(null);
  const { locale } = useLocale();
  // The pipeline itself is fetched as soon as the first screen has been painted: it is not on
  // the composer's path, but a chat opened from the list should find it there.
  useEffect(() => afterPaint(() => void loadMarkdownPipeline().catch(() => undefined)), []);
  useEffect(() => {
    if (step !== "waiting") return;
    let live = true;
    const cancel = whenIdle(() => {
      void loadMarkdownPipeline().then(
        (p) => {
          if (!live) return;
          for (const block of splitBlocks(SAMPLE)) p.renderBlock(prepareMarkdown(block), p.lightRehypePlugins, components);
          setTimeout(() => {
            relativeTime(0, Date.now(), locale);
            setTimeout(() => live && setStep("drawn"), 0);
          }, 0);
        },
        () => undefined,
      );
    }, delayMs);
    return () => {
      live = false;
      cancel();
    };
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
