// Markdown rendering of message text: GitHub tables, task lists and strikethrough, math typeset
// by KaTeX, raw HTML passed through the GitHub sanitising schema. Content is sanitised before
// KaTeX runs, so KaTeX's own markup (classes, sizing styles) survives while nothing from the
// message can add scripts, handlers, styles or non-web links.
import { memo, useContext, useMemo, type ReactNode } from "react";
import type { Components } from "react-markdown";
import type { PluggableList } from "unified";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import rehypeSanitize, { defaultSchema } from "rehype-sanitize";
import type { Element, Root, Text, ElementContent } from "hast";
import type { CatalogEntry } from "../../citations";
import { CITE_LINK_PREFIX, citationLinkNumbers, sourcesForNumbers } from "../../citations";
import { isExternalHttpUrl } from "../../../bridge/externalLinks";
import { prepareMarkdown, splitBlocks, ZWSP } from "./prepare";
import { CodeBlock } from "./CodeBlock";
import { CitationButton } from "./CitationButton";
import { MarkdownEnvContext } from "./env";
import { imageHost, useRemoteImages } from "./remoteImages";
import { useLocale } from "../../../i18n/LocaleProvider";
import { mayNeedHeavyParts, useHeavyParts, type HeavyParts } from "./heavy";
import { renderMarkdownBlock } from "./processor";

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
type RehypePlugins = PluggableList;

/** Until the math typesetter and the raw-HTML parser have loaded: math shows as its source. */
export const lightRehypePlugins = [[rehypeSanitize, sanitizeSchema], rehypeStripZwsp] as RehypePlugins;
let fullRehypePlugins: RehypePlugins | null = null;

/** The whole pipeline, built once. */
export function rehypePluginsWith(parts: HeavyParts): RehypePlugins {
  fullRehypePlugins ??= [parts.rehypeRaw, [rehypeSanitize, sanitizeSchema], [parts.rehypeKatex, katexOptions], rehypeStripZwsp] as RehypePlugins;
  return fullRehypePlugins;
}

function textOf(node: Element | ElementContent | undefined): string {
  if (!node) return "";
  if (node.type === "text") return node.value;
  if ("children" in node) return node.children.map((c) => textOf(c as ElementContent)).join("");
  return "";
}

function Link({ href, children }: { href?: string; children?: ReactNode }) {
  const env = useContext(MarkdownEnvContext);
  const target = href ?? "";
  if (target.startsWith(CITE_LINK_PREFIX)) {
    const numbers = citationLinkNumbers(target) ?? [];
    const sources = env.catalog ? sourcesForNumbers(env.catalog, numbers) : [];
    if (sources.length === 0) return <sup className="md-cite md-cite-plain">{children}</sup>;
    return <CitationButton label={children} sources={sources} openLink={env.openLink} />;
  }
  if (!isExternalHttpUrl(target)) return <span className="md-link-inert">{children}</span>;
  return (
    <a
      href={target}
      target="_blank"
      rel="noopener noreferrer"
      referrerPolicy="no-referrer"
      onClick={(e) => {
        e.preventDefault();
        env.openLink(target);
      }}
    >
      {children}
    </a>
  );
}

function Pre({ node, children }: { node?: Element; children?: ReactNode }) {
  const code = node?.children.find((c): c is Element => c.type === "element" && c.tagName === "code");
  return <CodeBlock text={textOf(code ?? node)}>{children}</CodeBlock>;
}

function Table({ children }: { children?: ReactNode }) {
  return (
    <div className="md-table-wrap">
      <table className="md-table">{children}</table>
    </div>
  );
}

function Img({ src, alt }: { src?: string; alt?: string }) {
  const { t } = useLocale();
  const images = useRemoteImages();
  if (!src || !isExternalHttpUrl(src)) return alt ? <span className="md-img-alt">{alt}</span> : null;
  if (!images.allowed) {
    const host = imageHost(src);
    return (
      <button type="button" className="md-img-remote" title={alt || undefined} onClick={images.allow}>
        {t("chat.remoteImage", { host })}
      </button>
    );
  }
  return <img className="md-img" src={src} alt={alt ?? ""} loading="lazy" referrerPolicy="no-referrer" />;
}

function InlineCode({ className, children }: { className?: string; children?: ReactNode }) {
  return <code className={className ? `${className} md-code` : "md-code"}>{children}</code>;
}

export const components: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
  pre: ({ node, children }) => <Pre node={node}>{children}</Pre>,
  table: ({ children }) => <Table>{children}</Table>,
  img: ({ src, alt }) => <Img src={src} alt={alt} />,
  // A <picture>'s sources would load on their own; its <img> (held back above) is what shows.
  source: () => null,
  code: ({ className, children }) => <InlineCode className={className}>{children}</InlineCode>,
};

/** One markdown block; re-rendered only when its own text changes. */
const MarkdownBlock = memo(function MarkdownBlock({
  source,
  withCitations,
  rehypePlugins,
}: {
  source: string;
  withCitations: boolean;
  rehypePlugins: RehypePlugins;
}) {
  const { catalog } = useContext(MarkdownEnvContext);
  const prepared = useMemo(() => prepareMarkdown(source, withCitations ? catalog : null), [source, withCitations, catalog]);
  const content = useMemo(() => renderMarkdownBlock(prepared, remarkPlugins, rehypePlugins, components), [prepared, rehypePlugins]);
  return <div className="md-block">{content}</div>;
});

/**
 * Markdown text rendered block by block: while a reply streams only its last block changes, so
 * the finished blocks before it are not parsed again.
 */
export function MarkdownText({ text, withCitations = true }: { text: string; withCitations?: boolean }) {
  const blocks = useMemo(() => splitBlocks(text.replace(/\r\n?/g, "\n")), [text]);
  // Math and raw HTML need parts that load on first use; text without them never waits.
  const parts = useHeavyParts(mayNeedHeavyParts(text));
  const rehypePlugins = parts ? rehypePluginsWith(parts) : lightRehypePlugins;
  return (
    <div className="md-body">
      {blocks.map((block, i) => (
        <MarkdownBlock key={i} source={block} withCitations={withCitations} rehypePlugins={rehypePlugins} />
      ))}
    </div>
  );
}
