// Loads the markdown pipeline (pipeline.ts) once, on first use: the first message drawn, the
// warm-up once the page is idle after start, or a copy as plain text.
import type { pipeline } from "./pipeline";
import { lazyValue } from "../../../ui/lazyPart";

export type MarkdownPipeline = typeof pipeline;

const part = lazyValue("markdown rendering", () => import("./pipeline").then((m) => m.pipeline));

export const markdownPipeline = part.get;
export const loadMarkdownPipeline = part.load;
/** The pipeline once loaded; starts loading it when `needed`, and renders again when it comes. */
export const useMarkdownPipeline = part.use;

/**
 * A message's markdown as plain text: at once when the pipeline is at hand, else once it has
 * loaded; should it fail to load, the text as written (so a copy still gives the message).
 */
export function plainTextOf(markdown: string): string | Promise<string> {
  const p = part.get();
  return p
    ? p.markdownToPlainText(markdown)
    : part.load().then(
        (q) => q.markdownToPlainText(markdown),
        () => markdown,
      );
}
