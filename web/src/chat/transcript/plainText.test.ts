import { expect, test } from "vitest";
import { markdownToPlainText } from "./plainText";

test.each([
  ["emphasis, strikethrough and inline code unwrapped", "A *b* **c** ~~d~~ `e`", "A b c d e"],
  ["a link as its address when the text equals it, else text and address", "[https://a.test/](https://a.test/) and [docs](https://d.test/)", "https://a.test/ and docs (https://d.test/)"],
  ["an image as alt text and address", "![](https://i.test/x.png) ![Logo](https://i.test/l.png)", "Image (https://i.test/x.png) Logo (https://i.test/l.png)"],
  ["lists flattened and numbered from their start", "3. one\n   more\n4. two\n\n- x\n- y", "3. one more\n4. two\n\n- x\n- y"],
  ["tables as tab-separated lines", "| a | b |\n|---|---|\n| 1 | 2 |", "a\tb\n1\t2"],
  ["code blocks as their text, breaks kept", "line one  \nline two\n\n```\nx = 1\n```", "line one\nline two\n\nx = 1"],
  ["a thematic break and a quote", "> quoted\n\n---\n\nend", "quoted\n\n---\n\nend"],
  ["math typeset as text; a broken formula keeps its source", "Speed $v^2$ and $\\frac{a$", "Speed v2 and $\\frac{a$"],
  ["raw HTML as its text", "a <b>bold</b> word", "a bold word"],
  ["demoted math and symbols", "It is $\\text{about 5}$ \\rightarrow fine", "It is about 5 → fine"],
])("%s", (_name, markdown, want) => {
  expect(markdownToPlainText(markdown)).toBe(want);
});
