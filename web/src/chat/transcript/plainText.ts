// "Copy response" / "Copy prompt": the markdown of a message turned into plain text.
import { unified } from "unified";
import remarkParse from "remark-parse";
import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import { heavyParts } from "./markdown/heavy";
import type { Nodes, Parents, Root, List } from "mdast";
import { prepareMarkdown, ZWSP } from "./markdown/prepare";

const parser = unified().use(remarkParse).use(remarkGfm).use(remarkMath, { singleDollarTextMath: true });

// Math reads as KaTeX shows it. The typesetter has loaded when the message shown holds math;
// should it not have, the formula is copied as written.
function mathText(value: string, display: boolean): string {
  const katex = heavyParts()?.katex;
  try {
    if (!katex) throw new Error("typesetter not loaded");
    const html = katex.renderToString(value, { output: "html", throwOnError: true, strict: false, trust: false, displayMode: display });
    const doc = new DOMParser().parseFromString(html, "text/html");
    const text = (doc.body.textContent ?? "").replace(/\u00A0/g, " ").replace(/\u200B/g, "");
    return text.trim();
  } catch {
    return display ? `$$${value}$$` : `$${value}$`;
  }
}

function inline(node: Nodes): string {
  switch (node.type) {
    case "text":
      return node.value;
    case "inlineCode":
      return node.value;
    case "break":
      return "\n";
    case "inlineMath":
      return mathText(node.value, false);
    case "html":
      return htmlText(node.value);
    case "link": {
      const text = children(node);
      return text === "" || text === node.url ? node.url : `${text} (${node.url})`;
    }
    case "image":
      return `${node.alt && node.alt !== "" ? node.alt : "Image"} (${node.url})`;
    case "emphasis":
    case "strong":
    case "delete":
      return children(node);
    default:
      return "children" in node ? children(node as Parents) : "value" in node ? String(node.value) : "";
  }
}

function htmlText(html: string): string {
  const doc = new DOMParser().parseFromString(html, "text/html");
  return doc.body.textContent ?? "";
}

function children(node: Parents): string {
  return node.children.map((c) => inline(c as Nodes)).join("");
}

function oneLine(s: string): string {
  return s.replace(/\s*\n+\s*/g, " ").trim();
}

function list(node: List): string {
  const start = typeof node.start === "number" ? node.start : 1;
  return node.children
    .map((item, i) => {
      const body = oneLine(item.children.map((c) => block(c as Nodes)).join("\n"));
      return node.ordered ? `${start + i}. ${body}` : `- ${body}`;
    })
    .join("\n");
}

function block(node: Nodes): string {
  switch (node.type) {
    case "root":
    case "blockquote":
    case "listItem":
      return node.children.map((c) => block(c as Nodes)).join("\n\n");
    case "paragraph":
    case "heading":
      return children(node);
    case "code":
      return node.value;
    case "math":
      return `\n${mathText(node.value, true)}\n`;
    case "thematicBreak":
      return "---";
    case "list":
      return list(node);
    case "table":
      return node.children.map((row) => row.children.map((cell) => children(cell)).join("\t")).join("\n");
    case "html":
      return htmlText(node.value);
    default:
      return inline(node);
  }
}

/** The plain text of markdown: prepared as for showing, then flattened. */
export function markdownToPlainText(markdown: string): string {
  const tree = parser.parse(prepareMarkdown(markdown.replace(/\r\n?/g, "\n"))) as Root;
  return block(tree).split(ZWSP).join("").replace(/\n{3,}/g, "\n\n").trim();
}
