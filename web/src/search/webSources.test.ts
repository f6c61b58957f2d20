import { describe, expect, it } from "vitest";
import {
  appendWebSourcesBlock,
  extractSourcesFromText,
  numberSourceHits,
  stripTrailingBibliography,
  truncateForContext,
  webSearchResultsBlock,
} from "./webSources";
import { formatClientCalendarHint, localDateText, repairQueryDates } from "./calendarHint";

const HITS = [
  { title: "Alpha", url: "https://a.test/x" },
  { title: "", url: "https://b.test/y" },
  { title: "Gamma", url: "https://c.test/z" },
];

describe("source lists", () => {
  it("numbers hits without fragments or repeats", () => {
    const out = numberSourceHits([[{ url: "https://a.test/p#frag", title: "A" }, { url: " " }], [{ url: "https://a.test/p", title: "again" }, { url: "not a url ", fetchOk: false }]]);
    expect(out.map((h) => [h.refIndex, h.url, h.title, h.fetchOk])).toEqual([
      [1, "https://a.test/p", "A", true],
      [2, "not a url", undefined, false],
    ]);
  });

  it("appends the cited sources, or all of them when none is cited", () => {
    expect(appendWebSourcesBlock("Claim [2] and [2] and [7].", { hits: HITS })).toBe(
      "Claim [2] and [2] and [7].\n\n### Web sources\n[2] Untitled — https://b.test/y\n",
    );
    expect(appendWebSourcesBlock("No cites.", { hits: HITS.slice(0, 1) })).toBe(
      "No cites.\n\n### Web sources\n[1] Alpha — https://a.test/x\n",
    );
    for (const result of [null, { skipped: true, hits: HITS }, { hits: [] }]) {
      expect(appendWebSourcesBlock("x [1]", result)).toBe("x [1]");
    }
    expect(appendWebSourcesBlock("x\n### Web sources\n[1] A — https://a", { hits: HITS })).toBe("x\n### Web sources\n[1] A — https://a");
  });

  it("reads sources back from a results section and a sources block", () => {
    const text = [
      "### Web search results",
      "1. **Alpha  title** — https://a.test/x   An excerpt.",
      "2. **Beta** - https://b.test/y),",
      "### Other",
      "Body",
      "### Web sources",
      "[3] Gamma — https://c.test/z",
      "",
      "[1] Dup — https://a.test/x",
      "not a source line",
      "[4] Delta — https://d.test",
    ].join("\n");
    expect(extractSourcesFromText(text)).toEqual([
      { title: "Alpha title", url: "https://a.test/x", refIndex: 1 },
      { title: "Beta", url: "https://b.test/y", refIndex: 2 },
      { title: "Gamma", url: "https://c.test/z", refIndex: 3 },
    ]);
  });

  it.each([
    ["a Web sources block", "Answer.\n\n### Web sources\n[1] A — https://a", "Answer."],
    ["a Sources heading", "Answer.\n\n## Sources\n- https://a", "Answer."],
    ["a References label with reference lines", "Answer here.\nReferences:\n[1] A — https://a", "Answer here."],
    ["trailing reference lines only", "Answer.\n[1] A — https://a\n[2] B – https://b", "Answer."],
    ["an early Sources word without references stays", "Sources\nThe rest of a long answer that keeps going on and on for a while.", "Sources\nThe rest of a long answer that keeps going on and on for a while."],
    ["bold text at the end stays", "This is **bold**", "This is **bold**"],
  ])("stripTrailingBibliography: %s", (_l, text, expected) => {
    expect(stripTrailingBibliography(text)).toBe(expected);
  });

  it("builds the web-search block with cut excerpts", () => {
    const now = new Date(2026, 11, 16, 9, 5);
    const block = webSearchResultsBlock(
      [
        { title: "Alpha", url: "https://a", snippet: "one   two\nthree four five", fullText: "full text here that is long" },
        { url: "https://b" },
      ],
      { maxSnippetChars: 10, now },
    );
    const lines = block.split("\n");
    expect(lines[0]).toBe("### Web search results");
    expect(lines[1]).toMatch(/^_Today's date \(client local\): 2026-12-16\. Retrieval time: .*Z \(.*\)\. The numbered items below/);
    expect(lines.slice(5)).toEqual(["1. **Alpha** — https://a   one two t…", "", "2. **Untitled** — https://b"]);
    const full = webSearchResultsBlock([{ url: "https://a", snippet: "s", fullText: "full text here that is long" }], { maxSnippetChars: 10, injectMode: "full_text", now });
    expect(full.endsWith("1. **Untitled** — https://a   full text here that…")).toBe(true);
    expect(webSearchResultsBlock([], {})).toBe("");
  });

  it("cuts long context with a note", () => {
    expect(truncateForContext("short", 100)).toBe("short");
    const long = "x".repeat(200);
    expect(truncateForContext(long, 100)).toBe("x".repeat(20) + "\n\n…(truncated for context length)");
  });
});

describe("calendar", () => {
  it("writes the local date and the hint", () => {
    const d = new Date(2026, 11, 16);
    expect(localDateText(new Date(2026, 0, 5))).toBe("2026-01-05");
    const hint = formatClientCalendarHint(d, "en");
    expect(hint.startsWith("Today's date (client local): 2026-12-16 (Wednesday; 16 December 2026). Copy this calendar day exactly")).toBe(true);
    expect(hint).toContain("e.g. 16). This wall-clock date is authoritative NOW (including the year 2026).");
    expect(formatClientCalendarHint(d, "zh-CN")).toContain("(星期三; 16 December 2026)");
  });

  it.each([
    ["news 2026-12-1", "news 2026-12-16"],
    ["news 2026-12-01 today", "news 2026-12-16 today"],
    ["2026-12-16 stays", "2026-12-16 stays"],
    ["December 1st, 2026 events", "December 16 2026 events"],
    ["dec 1 2026", "dec 16 2026"],
    ["1 Dec 2026", "16 Dec 2026"],
    ["2026年12月1日 新闻", "2026年12月16日 新闻"],
    ["2026-11-1 other month", "2026-11-1 other month"],
  ])("repairQueryDates(%j) on 16 Dec 2026", (query, expected) => {
    expect(repairQueryDates(query, new Date(2026, 11, 16))).toBe(expected);
  });

  it("changes nothing before the 10th", () => {
    expect(repairQueryDates("news 2026-12-0", new Date(2026, 11, 5))).toBe("news 2026-12-0");
  });
});
