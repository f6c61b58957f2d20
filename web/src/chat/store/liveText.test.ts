import { describe, expect, test, vi } from "vitest";
import { liveExtends, liveSlice, liveTextOf, markLive, TextLog } from "./liveText";
import type { ChatMessage } from "./chatStore";

/** A log of `pieces` and the text they make. */
function logOf(pieces: string[]): { log: TextLog; text: string } {
  const log = new TextLog();
  for (const p of pieces) log.append(p);
  return { log, text: pieces.join("") };
}

describe("a growing text kept as its pieces", () => {
  test.each<[string, string[]]>([
    ["one piece", ["Hello, world."]],
    ["pieces of one character", "a\nb c😀d".split("")],
    ["empty pieces between", ["", "ab", "", "", "cd", "e", ""]],
    ["a surrogate pair cut in two", ["x\ud83d", "\ude00y", "z"]],
    ["long and short pieces", ["a".repeat(300), "\n", "b".repeat(17), "c", "d".repeat(1000)]],
  ])("every slice of %s is the slice of the whole text", (_name, pieces) => {
    const { log, text } = logOf(pieces);
    expect(log.length).toBe(text.length);
    const points = [...new Set([0, 1, 2, 3, 5, 17, 100, 299, 300, 301, 317, 318, text.length - 1, text.length, text.length + 4])].filter((p) => p >= 0);
    for (const from of points) for (const to of points) expect(log.slice(from, to), `${from}..${to}`).toBe(text.slice(from, Math.max(from, to)));
    // Read as the text was at an earlier moment: the pieces after it are not seen.
    for (const length of points.filter((p) => p <= text.length)) {
      expect(liveSlice({ log, length }, 0)).toBe(text.slice(0, length));
      expect(liveSlice({ log, length }, 2, length + 10)).toBe(text.slice(2, length));
    }
  });

  test.each<[string, string[], string, number, boolean]>([
    ["the same text", ["ab", "cd"], "abcd", 4, true],
    ["the text followed by more", ["ab", "cd"], "abcdef", 4, true],
    ["a prefix of the log, cut within a piece", ["ab", "cd"], "abcX", 3, true],
    ["a text shorter than the prefix", ["ab", "cd"], "abc", 4, false],
    ["a difference in the first piece", ["ab", "cd"], "aBcd", 4, false],
    ["a difference in the last piece", ["ab", "cd"], "abcD", 4, false],
    ["nothing is a prefix of anything", ["ab"], "", 0, true],
  ])("beginsText: %s", (_name, pieces, text, length, expected) => {
    expect(logOf(pieces).log.beginsText(text, length)).toBe(expected);
  });

  test.each<[string, string[], number, number]>([
    ["no text", [], 0, -1],
    ["white space only", [" \n\t", "\u00a0  "], 6, -1],
    ["text after white space in a later piece", ["  ", "\n", " x", "y"], 6, 4],
    ["text at the start", ["x "], 2, 0],
    ["the first text beyond the length read", ["   ", "x"], 3, -1],
  ])("firstNonBlank: %s", (_name, pieces, length, expected) => {
    expect(logOf(pieces).log.firstNonBlank(length)).toBe(expected);
  });

  test("pieces are not read as they are added, and each is looked at once for the first text", () => {
    // A text handed over whole with every update (a reply with thinking) is a new long piece each
    // time: reading it as it is added would read the whole reply for every update.
    const search = vi.spyOn(String.prototype, "search");
    try {
      const log = new TextLog();
      for (let i = 0; i < 50; i++) log.append(i < 40 ? "  \n" : `word ${i} `);
      expect(search).not.toHaveBeenCalled();
      expect(log.firstNonBlank(log.length)).toBe(120);
      expect(log.firstNonBlank(log.length)).toBe(120);
      expect(search.mock.calls.length).toBe(41);
    } finally {
      search.mockRestore();
    }
  });

  test.each<[string, string[], string, boolean]>([
    ["the same text", ["Tides ", "follow", " the moon."], "Tides follow the moon.", true],
    ["the text followed by a trailer", ["Tides ", "follow", " the moon."], "Tides follow the moon.\n\n<!-- meta -->", true],
    ["pieces of one character with a surrogate pair cut in two", "a\nb c\ud83d\ude00d".split(""), "a\nb c😀d and more", true],
    ["a text that differs in a middle piece", ["Tides ", "follow", " the moon."], "Tides fellow the moon.", false],
    ["a text shorter than the log's", ["Tides ", "follow"], "Tides foll", false],
  ])("kept as the start of a final text: %s", (_name, pieces, final, kept) => {
    const { log, text } = logOf(pieces);
    const points = [...new Set([0, 1, 2, 5, 6, 7, 11, 12, text.length - 1, text.length, text.length + 3])].filter((p) => p >= 0);
    const read = () => ({
      slices: points.flatMap((from) => points.map((to) => log.slice(from, to))),
      parts: points.flatMap((from) => points.map((to) => log.parts(from, to).join(""))),
      begins: [log.beginsText(text, text.length), log.beginsText(final, text.length)],
      first: points.map((p) => log.firstNonBlank(p)),
    });
    const before = read();
    expect(log.keepAsStartOf(final)).toBe(kept);
    expect(log.length).toBe(text.length);
    expect(read()).toEqual(before);
    // Kept, the text is one string, the final text's start; else its pieces stay as they were.
    expect(log.parts(0, log.length)).toEqual(kept ? [text] : pieces.filter((p) => p !== ""));
    log.append(" More.");
    expect(log.slice(0, log.length)).toBe(text + " More.");
  });

  test("a log of white space kept as a final text's start finds the first text added after it", () => {
    const log = new TextLog();
    log.append("  ");
    log.append("\n");
    expect(log.firstNonBlank(log.length)).toBe(-1);
    expect(log.keepAsStartOf("  \n")).toBe(true);
    log.append("x");
    expect(log.firstNonBlank(log.length)).toBe(3);
    expect(new TextLog().keepAsStartOf("anything")).toBe(true);
  });

  test("a text read as pieces extends only the earlier moments of the same log", () => {
    const a = logOf(["ab", "cd"]).log;
    const b = logOf(["ab", "cd"]).log;
    expect(liveExtends({ log: a, length: 4 }, { log: a, length: 2 })).toBe(true);
    expect(liveExtends({ log: a, length: 2 }, { log: a, length: 4 })).toBe(false);
    expect(liveExtends({ log: a, length: 4 }, { log: b, length: 2 })).toBe(false);
  });

  test("a shown record carries its pieces only while they are its content", () => {
    const { log } = logOf(["Hello", ", world"]);
    const message: ChatMessage = { id: "m", role: "assistant", content: "Hello, world", timestamp: 0 };
    expect(liveTextOf(message)).toBeUndefined();
    markLive(message, { log, length: 12 });
    expect(liveTextOf(message)).toEqual({ log, length: 12 });
    // A record given another text (of another length) is not read from the pieces.
    const replaced = { ...message, content: "Hello" };
    expect(liveTextOf(replaced)).toBeUndefined();
    markLive(replaced, { log, length: 12 });
    expect(liveTextOf(replaced)).toBeUndefined();
  });
});
