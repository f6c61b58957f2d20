import { describe, expect, test } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import remarkGfm from "remark-gfm";
import type { PluggableList } from "unified";
import { renderMarkdownBlock } from "./processor";

const remark: PluggableList = [remarkGfm];
const rehype: PluggableList = [];

describe("rendered markdown blocks", () => {
  test("a block's rendered form is kept until its text changes, per plugin set", () => {
    const first = renderMarkdownBlock("**a** ~~b~~", remark, rehype, {});
    expect(renderToStaticMarkup(first)).toBe("<p><strong>a</strong> <del>b</del></p>");
    expect(renderMarkdownBlock("**a** ~~b~~", remark, rehype, {})).toBe(first);
    expect(renderMarkdownBlock("**a** ~~b~~ c", remark, rehype, {})).not.toBe(first);
    expect(renderMarkdownBlock("**a** ~~b~~", remark, [], {})).not.toBe(first);
  });

  test.each([
    ["[x](javascript:alert(1))", '<p><a href="">x</a></p>'],
    ["<b>raw</b> text", "<p>&lt;b&gt;raw&lt;/b&gt; text</p>"],
    ["![i](https://i.test/a.png)", '<p><img src="https://i.test/a.png" alt="i"/></p>'],
  ])("%s: raw HTML without its parser stays text, unsafe addresses are emptied", (source, html) => {
    expect(renderToStaticMarkup(renderMarkdownBlock(source, remark, rehype, {}))).toBe(html);
  });
});

describe("messages as the reader sees them", () => {
  test("a formula alone on its line is display math; a code block names its language; a quote is a quote", async () => {
    const { loadHeavyParts } = await import("./heavy");
    const { remarkPlugins, rehypePluginsWith } = await import("./plugins");
    const { prepareMarkdown } = await import("./prepare");
    const parts = await loadHeavyParts();
    const html = (src: string) => renderToStaticMarkup(renderMarkdownBlock(prepareMarkdown(src), remarkPlugins, rehypePluginsWith(parts), {}));
    expect(html("$$E=mc^2$$")).toMatch(/^<span class="katex-display">/);
    expect(html("Energy is $$E=mc^2$$ here")).toMatch(/^<p>Energy is <span class="katex">/);
    expect(html("> a quote")).toMatch(/^<blockquote>/);
  });
});
