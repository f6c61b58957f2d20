// The texts a reader keeps: what it made of each, read again only once it has gone.
import { describe, expect, it } from "vitest";
import { LONG_TEXT, RecentReads } from "./recentReads";
import { splitThinking } from "./thinking";
import { parseAssistantMeta, writeAssistantMeta } from "../chat/store/messageMeta";
import { stripTrailingBibliography } from "../search/webSources";
import { heapAfterCollections, ownString as own } from "../test/heap";

describe("recent reads", () => {
  it.each([
    ["each text once", ["a", "b", "c", "d"], ["a", "b", "c", "d"]],
    ["a text kept is not read again", ["a", "b", "a", "b", "a"], ["a", "b"]],
    ["the fifth text sends the one read longest ago", ["a", "b", "c", "d", "e", "a"], ["a", "b", "c", "d", "e", "a"]],
    ["a text read again is the newest", ["a", "b", "c", "d", "a", "e", "a", "b"], ["a", "b", "c", "d", "e", "b"]],
    ["an equal text built apart counts as the same", ["a".repeat(3), "b", ["a", "a", "a"].join("")], ["aaa", "b"]],
    // Long texts (L: one of LONG_TEXT code units, M: another as long, L+: L with more after it).
    ["a long text that goes on from a kept one takes its place", ["L", "L+", "L"], ["L", "L+", "L"]],
    ["long texts that do not go on from each other are kept together", ["L", "M", "L", "M"], ["L", "M"]],
    ["a short text that goes on from a kept one does not send it", ["a", "ab", "a"], ["a", "ab"]],
  ])("%s", (_n, names, wantNames) => {
    const long = { L: "x".repeat(LONG_TEXT), M: "y".repeat(LONG_TEXT), "L+": "x".repeat(LONG_TEXT) + " and more" } as Record<string, string>;
    const texts = names.map((n) => long[n] ?? n);
    const wantRead = wantNames.map((n) => long[n] ?? n);
    const reads = new RecentReads<string>(4);
    const read: string[] = [];
    const got = texts.map((t) => reads.read(t, (x) => (read.push(x), `${x}!`)));
    expect(got).toEqual(texts.map((t) => `${t}!`));
    expect(read).toEqual(wantRead);
  });

  it("the rows of a chat read one after another each get their own reply's parts", () => {
    const replies = ["First.", "<think>Plan.</think>Second.", writeAssistantMeta("Third.", { followUpQuestions: ["Why so?"] }), "Fourth.", "Fifth."];
    const fresh = replies.map((r) => ({ meta: parseAssistantMeta(r), thinking: splitThinking(r) }));
    for (let round = 0; round < 3; round++) {
      for (const [i, r] of replies.entries()) {
        expect(parseAssistantMeta(r)).toEqual(fresh[i]!.meta);
        expect(splitThinking(r)).toEqual(fresh[i]!.thinking);
      }
    }
  });

  // A long reply is read, then made again with its trailer, whose body is read: an equal text
  // that is another string. What is kept of the reads must not keep the first string.
  it.each([
    ["a reply's body", (t: string) => parseAssistantMeta(t).body, '\n\n<!-- velmora-meta: {"followUpQuestions":["What comes next?"]} -->\n'],
    ["a text without its bibliography", stripTrailingBibliography, "\n\nSources:\n[1] A page — https://example.test/a\n"],
  ])("%s read from an equal text later is cut from that text, and the first text is let go", (_n, read, end) => {
    // Two collections: a string cut from another is let go of by the first, what it was cut from by the second.
    const heap = heapAfterCollections(2);
    let text = "";
    for (let i = 0; text.length < 8_000_000; i++) text += `Paragraph ${i}: ${"word ".repeat(40)}\n\n`;
    text += end;
    const texts = { first: own(text) };
    const firstRead = read(texts.first).length;
    // Only what is read of the second text is kept.
    const body = read(own(text));
    text = "";
    const held = heap();
    texts.first = "";
    // The engine's record of the last match holds the text matched: a match elsewhere takes its place.
    /b/.exec("abc");
    expect(held - heap()).toBeGreaterThan(4_000_000);
    expect(body.length).toBe(firstRead);
    expect(body.endsWith("word")).toBe(true);
  });
});
