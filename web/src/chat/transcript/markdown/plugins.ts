// The markdown processor's plugin lists: GitHub tables, task lists and strikethrough, math,
// raw HTML passed through the GitHub sanitising schema. Content is sanitised before KaTeX runs,
// so KaTeX's own markup (classes, sizing styles) survives while nothing from the message can add
// scripts, handlers, styles or non-web links. Part of the markdown pipeline (pipeline.ts).
import type { PluggableList } from "unified";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import rehypeSanitize, { defaultSchema } from "rehype-sanitize";
import type { Root, Text, ElementContent } from "hast";
import { ZWSP } from "./prepare";
import type { HeavyParts } from "./heavy";

const MATH_CLASSES = ["math-inline", "math-display"];

/** The GitHub schema, keeping the math markers on code and aria-hidden everywhere. */
export const sanitizeSchema = {
  ...defaultSchema,
  attributes: {
    ...defaultSchema.attributes,
    "*": [...(defaultSchema.attributes?.["*"] ?? []), "ariaHidden"],
    code: [["className", /^language-./, ...MATH_CLASSES]],
  },
};

const katexOptions = { strict: false, trust: false, output: "html" as const, throwOnError: false };

/** Removes the zero-width spaces that kept bold working next to brackets. */
function rehypeStripZwsp() {
  const walk = (node: Root | ElementContent): void => {
    if (node.type === "text") {
      const t = node as Text;
      if (t.value.includes(ZWSP)) t.value = t.value.split(ZWSP).join("");
      return;
    }
    if ("children" in node) for (const child of node.children) walk(child as ElementContent);
  };
  return (tree: Root) => walk(tree);
}

export const remarkPlugins: PluggableList = [remarkGfm, [remarkMath, { singleDollarTextMath: true }]];
export type RehypePlugins = PluggableList;

/** Until the math typesetter and the raw-HTML parser have loaded: math shows as its source. */
export const lightRehypePlugins = [[rehypeSanitize, sanitizeSchema], rehypeStripZwsp] as RehypePlugins;
let fullRehypePlugins: RehypePlugins | null = null;

/** The whole pipeline, built once. */
export function rehypePluginsWith(parts: HeavyParts): RehypePlugins {
  fullRehypePlugins ??= [parts.rehypeRaw, [rehypeSanitize, sanitizeSchema], [parts.rehypeKatex, katexOptions], rehypeStripZwsp] as RehypePlugins;
  return fullRehypePlugins;
}
