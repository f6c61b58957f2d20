// One markdown processor per plugin set, built once, and the rendered form of each markdown
// block kept until its text changes: a row scrolled out of the transcript and back, or a chat
// opened again, is drawn without parsing its text again.
import type { ReactElement } from "react";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";
import { unified, type PluggableList } from "unified";
import remarkParse from "remark-parse";
import remarkRehype from "remark-rehype";
import { toJsxRuntime, type Components } from "hast-util-to-jsx-runtime";
import { urlAttributes } from "html-url-attributes";
import { defaultUrlTransform } from "react-markdown";
import type { Nodes, Parents } from "hast";

/** Rendered blocks kept (the oldest unused go first). */
const CACHE_LIMIT = 4000;

type Processor = ReturnType<typeof build>;

function build(remarkPlugins: PluggableList, rehypePlugins: PluggableList) {
  return unified().use(remarkParse).use(remarkPlugins).use(remarkRehype, { allowDangerousHtml: true }).use(rehypePlugins).freeze();
}

const processors = new WeakMap<PluggableList, Processor>();
const rendered = new WeakMap<PluggableList, Map<string, ReactElement>>();

/** Raw HTML left over becomes text; every address goes through the safe-protocol filter. */
function finish(node: Nodes, parent: Parents | null, index: number): void {
  if (node.type === "raw") {
    if (parent) parent.children[index] = { type: "text", value: node.value };
    return;
  }
  if (node.type === "element") {
    for (const key of Object.keys(urlAttributes)) {
      if (!Object.hasOwn(node.properties, key)) continue;
      const tags = urlAttributes[key];
      if (tags === null || tags === undefined || tags.includes(node.tagName)) {
        node.properties[key] = defaultUrlTransform(String(node.properties[key] ?? ""));
      }
    }
  }
  if ("children" in node) node.children.forEach((child, i) => finish(child, node, i));
}

/**
 * The React form of one markdown block: `remarkPlugins` must be the same array every time (it
 * names the processor); `rehypePlugins` likewise names the processor and its cache.
 */
export function renderMarkdownBlock(source: string, remarkPlugins: PluggableList, rehypePlugins: PluggableList, components: object): ReactElement {
  let cache = rendered.get(rehypePlugins);
  if (!cache) rendered.set(rehypePlugins, (cache = new Map()));
  const hit = cache.get(source);
  if (hit) {
    cache.delete(source);
    cache.set(source, hit);
    return hit;
  }
  let processor = processors.get(rehypePlugins);
  if (!processor) processors.set(rehypePlugins, (processor = build(remarkPlugins, rehypePlugins)));
  const tree = processor.runSync(processor.parse(source));
  finish(tree, null, 0);
  const element = toJsxRuntime(tree, {
    Fragment,
    jsx,
    jsxs,
    components: components as Partial<Components>,
    ignoreInvalidStyle: true,
    passKeys: true,
    passNode: true,
  });
  cache.set(source, element);
  if (cache.size > CACHE_LIMIT) cache.delete(cache.keys().next().value!);
  return element;
}
