// Markdown rendering of message text, block by block. The processor and its plugins (see
// plugins.ts) are the markdown pipeline, loaded on first use (loadPipeline.ts): until it has
// come, text shows as written.
import { memo, useContext, useMemo, useRef, type ReactNode } from "react";
import type { Components } from "react-markdown";
import type { Element, ElementContent } from "hast";
import { CITE_LINK_PREFIX, citationLinkNumbers, sourcesForNumbers } from "../../../search/citations";
import { isExternalHttpUrl } from "../../../bridge/externalLinks";
import { prepareMarkdown } from "./prepare";
import { IncrementalBlocks } from "./incremental";
import { CodeBlock } from "./CodeBlock";
import { CitationButton } from "./CitationButton";
import { MarkdownEnvContext } from "./env";
import { RemoteImage } from "./remoteImages";
import { useHeavyParts } from "./heavy";
import { useMarkdownPipeline, type MarkdownPipeline } from "./loadPipeline";
import type { RehypePlugins } from "./plugins";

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
  const classes = code?.properties?.className;
  const language = (Array.isArray(classes) ? classes : []).map(String).find((c) => c.startsWith("language-"))?.slice(9) ?? "";
  return (
    <CodeBlock text={textOf(code ?? node)} language={language}>
      {children}
    </CodeBlock>
  );
}

function Table({ children }: { children?: ReactNode }) {
  return (
    <div className="md-table-wrap">
      <table className="md-table">{children}</table>
    </div>
  );
}

function InlineCode({ className, children }: { className?: string; children?: ReactNode }) {
  return <code className={className ? `${className} md-code` : "md-code"}>{children}</code>;
}

export const components: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
  pre: ({ node, children }) => <Pre node={node}>{children}</Pre>,
  table: ({ children }) => <Table>{children}</Table>,
  img: ({ src, alt }) => <RemoteImage src={src} alt={alt} />,
  // A <picture>'s sources would load on their own; its <img> (held back above) is what shows.
  source: () => null,
  code: ({ className, children }) => <InlineCode className={className}>{children}</InlineCode>,
};

/** One markdown block; re-rendered only when its own text changes. */
const MarkdownBlock = memo(function MarkdownBlock({
  source,
  withCitations,
  pipeline,
  rehypePlugins,
}: {
  source: string;
  withCitations: boolean;
  pipeline: MarkdownPipeline;
  rehypePlugins: RehypePlugins;
}) {
  const { catalog } = useContext(MarkdownEnvContext);
  const prepared = useMemo(() => prepareMarkdown(source, withCitations ? catalog : null), [source, withCitations, catalog]);
  const content = useMemo(() => pipeline.renderBlock(prepared, rehypePlugins, components), [pipeline, prepared, rehypePlugins]);
  return <div className="md-block">{content}</div>;
});

interface BlockProps {
  withCitations: boolean;
  pipeline: MarkdownPipeline;
  rehypePlugins: RehypePlugins;
}

/** A group of final blocks: its array never changes, so an update passes over it in one step. */
const FinalBlocks = memo(function FinalBlocks({ blocks, ...rest }: BlockProps & { blocks: readonly string[] }) {
  return (
    <>
      {blocks.map((block, i) => (
        <MarkdownBlock key={i} source={block} {...rest} />
      ))}
    </>
  );
});

/**
 * Markdown text rendered block by block. While a reply streams its text grows at the end: the
 * blocks before the last one are final and keep their rendered form, and only the text from the
 * last block on is split and drawn again (see incremental.ts), so an update costs what changed,
 * not the whole reply. Until the pipeline has loaded the text shows as written.
 */
export function MarkdownText({ text, withCitations = true }: { text: string; withCitations?: boolean }) {
  const splitter = useRef<IncrementalBlocks | null>(null);
  splitter.current ??= new IncrementalBlocks();
  const view = useMemo(() => splitter.current!.update(text), [text]);
  const pipeline = useMarkdownPipeline(true);
  // Math and raw HTML need parts that load on first use; text without them never waits.
  const parts = useHeavyParts(view.heavy);
  if (!pipeline) return <div className="md-body md-pending">{text}</div>;
  const rehypePlugins = parts ? pipeline.rehypePluginsWith(parts) : pipeline.lightRehypePlugins;
  const props = { withCitations, pipeline, rehypePlugins };
  return (
    <div className="md-body">
      {view.groups.map((blocks, g) => (
        <FinalBlocks key={`g${g}`} blocks={blocks} {...props} />
      ))}
      {view.open.map((block, i) => (
        <MarkdownBlock key={`o${i}`} source={block} {...props} />
      ))}
    </div>
  );
}
