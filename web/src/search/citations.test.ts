import { describe, expect, it } from "vitest";
import {
  citationLinkNumbers,
  citationNumbers,
  citedNumbers,
  cleanCitations,
  normalizeSourceCatalog,
  renderCitationLinks,
  sourcesForNumbers,
} from "./citations";

const CAT = [
  { title: "One", url: "https://1.test", index: 1 },
  { title: "Two", url: "https://2.test", index: 2 },
];

describe("citations", () => {
  it.each([
    ["3", [3]],
    ["0", []],
    ["1, 2", [1, 2]],
    ["1;0 & 4", [1, 4]],
  ])("citationNumbers(%j)", (inner, expected) => {
    expect(citationNumbers(inner)).toEqual(expected);
  });

  it("keeps known citations, narrows mixed ones and drops unknown ones when storing", () => {
    expect(cleanCitations("A [1, 3] b [3] c [2].", CAT)).toBe("A [1] b c [2].");
    expect(cleanCitations("Gone [1] here [12345678-1234-1234-1234-123456789abc] too .", null)).toBe("Gone here too.");
    expect(cleanCitations("Line one  \n\n\n\nLine   two ,", CAT)).toBe("Line one\n\nLine two,");
  });

  it("leaves links, code and indentation alone when storing", () => {
    const text = "See [1](https://x.test).\n\n```py\ndef f(a):\n    return a[1]  # [2]\n```\n\nUse `arr[0]` or `x[1]`.\n  - nested item";
    expect(cleanCitations(text, null)).toBe(text);
  });

  it("renders known citations as links outside code and math", () => {
    expect(renderCitationLinks("Fact [1, 2] and [3].", CAT)).toBe("Fact [1·2](#velmora-cite-1,2) and [3].");
    expect(renderCitationLinks("```\ncode [1]\n```\ntext [1]", CAT)).toBe("```\ncode [1]\n```\ntext [1](#velmora-cite-1)");
    expect(renderCitationLinks("A link [1](https://x) stays.", CAT)).toBe("A link [1](https://x) stays.");
    expect(renderCitationLinks("Code `[1]` and `[9]` and `x[1]`.", CAT)).toBe("Code [1](#velmora-cite-1) and `[9]` and `x[1]`.");
    expect(renderCitationLinks("Same [1].", null)).toBe("Same [1].");
  });

  it("moves citations out of math spans", () => {
    expect(renderCitationLinks("Power $x^2 \\text{[1]}$ here.", CAT)).toBe("Power $x^2$[1](#velmora-cite-1) here.");
    expect(renderCitationLinks("$$\\text{[1] (note)} [2]$$", CAT)).toBe("[1](#velmora-cite-1)[2](#velmora-cite-2)");
    expect(renderCitationLinks("Cost is $5 and $6 [1].", CAT)).toBe("Cost is $5 and $6 [1](#velmora-cite-1).");
  });

  it("reads link targets and cited numbers", () => {
    expect(citationLinkNumbers("#velmora-cite-1,2")).toEqual([1, 2]);
    expect(citationLinkNumbers("#velmora-cite-0")).toBeNull();
    expect(citationLinkNumbers("https://x")).toBeNull();
    expect(citedNumbers("b [2] a [1, 2] c [2](http://l)")).toEqual([2, 1]);
    expect(sourcesForNumbers(CAT, [2, 9, 2, 1]).map((e) => e.title)).toEqual(["Two", "One"]);
  });

  it("normalises a catalog by refIndex with the first record per URL", () => {
    expect(
      normalizeSourceCatalog([
        { url: "https://b", title: " B ", refIndex: 2 },
        { url: "https://a ", refIndex: 1 },
        { url: "https://b", title: "dup", refIndex: 3 },
        { url: "https://c" },
      ]),
    ).toEqual([
      { index: 1, title: "https://a", url: "https://a" },
      { index: 2, title: "B", url: "https://b" },
      { index: 3, title: "https://c", url: "https://c" },
    ]);
  });
});
