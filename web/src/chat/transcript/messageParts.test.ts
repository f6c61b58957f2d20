// A streaming reply taken apart as it grows is taken apart as the whole text at each length,
// also when what makes it more than text (a trailer, sources, a bibliography, thinking, Windows
// line ends) comes in a later piece or across two pieces.
import { describe, expect, it } from "vitest";
import { assistantParts, liveAnswer, liveParts, liveThinkingAlone } from "./messageParts";
import { THINKING_MARKER, THINKING_MARKER_BLOCK } from "../../models/thinking";
import { replyTokens } from "../../../../bench/transcript/reply.mjs";
import { liveSlice, TextLog, type LiveText } from "../store/liveText";
import { randomEnds } from "../../test/streamedReply";

const fresh = (text: string) => {
  assistantParts("\u0001 unrelated");
  return assistantParts(text);
};

const PLAIN = "Tides follow the moon.\n\nThe sun pulls too, about half as much.\n\n[1] A line like a reference\n";
const REPLIES: Array<[string, string]> = [
  ["plain", PLAIN.repeat(3)],
  ["a trailer at the end", PLAIN + '\n\n<!-- velmora-meta: {"followUpQuestions":["Why?"]} -->\n'],
  ["a sources list", PLAIN + "\n\n### Web sources\n[1] One — https://1.test\n[2] Two — https://2.test\n"],
  ["a bibliography", PLAIN + "\n\n**Sources:**\n[1] One — https://1.test\n"],
  ["thinking in tags", "<think>First the moon.</think>\n\n" + PLAIN],
  ["thinking in capitals", PLAIN + "<THINK>late</THINK> after"],
  ["a thinking marker", "Thinking it over.\n\n<!-- velmora:thinking-end -->\n\n" + PLAIN],
  ["Windows line ends", PLAIN.replaceAll("\n", "\r\n")],
  ["a sources list, then a trailer", PLAIN + "\n\n### Web sources\n[1] One — https://1.test\n" + '\n<!-- velmora-meta: {"followUpQuestions":["Why?"]} -->\n'],
  ["thinking in tags, then a trailer", PLAIN + "<think>late</think> after" + '\n\n<!-- velmora-meta: {"followUpQuestions":["Why?"]} -->'],
  ["a trailer with a catalog", PLAIN + '\n\n<!-- velmora-meta: {"sourceCatalog":[{"title":"One","url":"https://1.test"}],"sourcesProvidedCount":3} -->'],
  ["a trailer naming a sources list", PLAIN + '\n\n<!-- velmora-meta: {"note":"### Web sources"} -->'],
];

describe("a reply taken apart as it grows", () => {
  it.each(REPLIES)("%s: the same as the whole text at every length", (_name, reply) => {
    for (const step of [1, 3, 7]) {
      const seen: Array<ReturnType<typeof assistantParts>> = [];
      assistantParts("\u0001 unrelated");
      for (let end = 1; end <= reply.length; end += step) seen.push(assistantParts(reply.slice(0, end)));
      let k = 0;
      for (let end = 1; end <= reply.length; end += step) expect(seen[k++], `${step}/${end}`).toEqual(fresh(reply.slice(0, end)));
    }
  });
});

describe("a streaming reply's answer read from its pieces", () => {
  const LONG_TAIL = PLAIN + "Last words.\n" + "[7] Source seven — https://7.test/x\n".repeat(300) + "\n  \n";
  it.each<[string, string]>([...REPLIES, ["reference lines at the end longer than one reading", LONG_TAIL], ["white space only", " \n\n  "]])(
    "%s: the answer of the whole text at every length, or none where the text is more than text",
    async (_name, reply) => {
      for (const step of [1, 5, 64]) {
        const log = new TextLog();
        for (let at = 0, round = 0; at < reply.length; round++) {
          // Taking apart the long tail whole at each of its lengths takes a while: the worker
          // stays free to answer the runner in between.
          if (round % 256 === 255) await new Promise((r) => setTimeout(r, 0));
          const next = Math.min(reply.length, at + step);
          log.append(reply.slice(at, next));
          at = next;
          const text = reply.slice(0, at);
          const answer = liveAnswer({ log, length: at });
          const parts = fresh(text);
          if (answer === null) {
            // Taken apart whole: only a text with one of the marks.
            expect(parts.meta !== null && /meta:|### web s|sources|references|<think|<redacted_thinking|thinking-end/i.test(text), `${step}/${at}`).toBe(true);
          } else {
            expect(liveSlice(answer, 0), `${step}/${at}`).toBe(parts.answer);
            expect(parts.thinking).toBeNull();
            expect(parts.catalog).toEqual([]);
          }
        }
      }
    },
    // The long tail's reading at each of its 10,900 lengths: 15 s on an idle machine, over a
    // minute on a busy one.
    240_000,
  );

  it("a mark that comes across two pieces is found", () => {
    const log = new TextLog();
    log.append(PLAIN + "See the <thi");
    expect(liveAnswer({ log, length: log.length })).not.toBeNull();
    log.append("nk> below.");
    expect(liveAnswer({ log, length: log.length })).toBeNull();
    // So is a label of sources begun in one piece and named in the next.
    const label = new TextLog();
    label.append(PLAIN + "See below.\n**Sou");
    expect(liveAnswer({ log: label, length: label.length })).not.toBeNull();
    label.append("rces:**\n[1] One — https://1.test\n");
    expect(liveAnswer({ log: label, length: label.length })).toBeNull();
  });
});

describe("a reply known to be plain that ends with more at once", () => {
  const TRAILER = '\n\n<!-- velmora-meta: {"followUpQuestions":["Why?"]} -->\n';
  const body = PLAIN.repeat(3);
  it.each<[string, string]>([
    ["a trailer", TRAILER],
    ["a sources list and a trailer", "\n\n### Web sources\n[1] One — https://1.test\n[2] Two — https://2.test\n" + TRAILER],
    ["a search results list", "\n\n### Web search results\n1. **One** — https://1.test\n" + TRAILER],
    ["a bibliography and a trailer", "\n\n**Sources:**\n[1] One — https://1.test\n" + TRAILER],
    ["thinking tags and a trailer", "<think>late</think> after" + TRAILER],
    ["a trailer with a catalog", '\n\n<!-- velmora-meta: {"sourceCatalog":[{"title":"One","url":"https://1.test"}],"sourcesProvidedCount":3} -->'],
    ["a broken trailer that holds a sources list", "\n\n<!-- velmora-meta: {\n### Web sources\n[1] One — https://1.test\n} -->"],
  ])("%s: taken apart as the whole text, after the text or after its pieces", (_name, ending) => {
    const whole = fresh(body + ending);
    assistantParts(body);
    expect(assistantParts(body + ending)).toEqual(whole);
    const log = new TextLog();
    log.append(body);
    expect(liveAnswer({ log, length: log.length })).not.toBeNull();
    assistantParts("\u0001 unrelated");
    expect(assistantParts(body + ending)).toEqual(whole);
  });
});

describe("a streaming reply's thinking and answer read from its pieces", () => {
  const THINK = "Let me think.\nThe moon pulls the sea; the sun too.\n\n```js\ntide(moon)\n```\nSo: both.";
  const ANSWER = replyTokens(300).join("") + PLAIN;
  const SOURCES = "\n\nAs the sources say:\n\n### Web sources\n[1] One — https://1.test\n[2] Two — https://2.test\n";
  const TRAILER = '\n\n<!-- velmora-meta: {"followUpQuestions":["Why?"]} -->\n';
  // Each reply, and where the text read as pieces gives the thinking and answer (after the first
  // of `from`, until the first of `to` has come whole): elsewhere it is taken apart whole.
  const CASES: Array<[string, string, string | null, string | null]> = [
    ["thinking and its marker", "  " + THINK + THINKING_MARKER_BLOCK + ANSWER, THINKING_MARKER_BLOCK, null],
    ["then a sources list", THINK + THINKING_MARKER_BLOCK + ANSWER + SOURCES, THINKING_MARKER_BLOCK, "### Web s"],
    ["then a bibliography's label", THINK + THINKING_MARKER_BLOCK + ANSWER + "\n\nReferences:\n[1] One — https://1.test\n", THINKING_MARKER_BLOCK, "References"],
    ["then a trailer", THINK + THINKING_MARKER_BLOCK + ANSWER + TRAILER, THINKING_MARKER_BLOCK, "meta:"],
    ["then reference lines longer than one reading", THINK + THINKING_MARKER_BLOCK + ANSWER + "[7] Seven — https://7.test/x\n".repeat(300), THINKING_MARKER_BLOCK, null],
    ["then Windows line ends", THINK + THINKING_MARKER_BLOCK + ANSWER + "More.\r\nWords.", THINKING_MARKER_BLOCK, "\r"],
    ["then a second marker", THINK + THINKING_MARKER_BLOCK + ANSWER + THINKING_MARKER_BLOCK + "after", THINKING_MARKER_BLOCK, THINKING_MARKER],
    ["thinking that names its sources", "The sources agree." + THINKING_MARKER_BLOCK + ANSWER, null, null],
    ["thinking in fenced code left open", "```\ncode" + THINKING_MARKER_BLOCK + ANSWER, null, null],
    ["thinking in tags", "<think>" + THINK + "</think>\n\n" + ANSWER, "</think", null],
    ["thinking in tags after blanks, in capitals", " \n<THINK>" + THINK + "</Think>" + ANSWER + SOURCES, "</Think", "### Web s"],
    ["thinking in tags, then a second tag", "<think>" + THINK + "</think>\n\n" + ANSWER + "<think>more</think>", "</think", "<think"],
    ["thinking in tags, then a marker", "<think>" + THINK + "</think>\n\n" + ANSWER + THINKING_MARKER_BLOCK + "after", "</think", THINKING_MARKER],
    ["thinking in tags after words", "Well: <think>" + THINK + "</think>" + ANSWER, null, null],
    ["thinking in tags holding a marker", "<think>" + THINK + THINKING_MARKER_BLOCK + "</think>" + ANSWER, null, null],
    ["empty tags", "<think> </think>" + ANSWER, null, null],
    ["thinking in tags with Windows line ends", "<think>First.\r\nThen.</think>" + ANSWER, null, null],
    ["a marker made of the text around the tags", "First\n\n<!-- velmora:thin<think>" + THINK + "</think>king-end -->\n\n" + ANSWER, null, null],
    ["a marker without thinking before it", THINKING_MARKER_BLOCK + ANSWER, null, null],
    ["long thinking in tags", " <think>" + ANSWER.replaceAll("[1]", "1") + "</think>\n\n" + ANSWER, "</think", null],
    ["long thinking in a tag left open at a stop", "<think>" + ANSWER.replaceAll("[1]", "1") + ANSWER.replaceAll("[1]", "1"), null, null],
    ["long thinking in a tag that names a label of sources", "<think>" + ANSWER + "\nSources:\n" + ANSWER + "</think>" + ANSWER, null, null],
  ];

  it.each(CASES)("%s: as the whole text at every cut", (_name, reply, from, to) => {
    const fromAt = from === null ? Infinity : reply.indexOf(from) + from.length;
    const toAt = to === null ? reply.length : reply.indexOf(to, fromAt) + to.length - 1;
    for (const seed of [1, 2, 3]) {
      let a = seed;
      const rnd = () => ((a = (a * 1103515245 + 12345) % 2147483648) / 2147483648);
      const log = new TextLog();
      for (let at = 0; at < reply.length; ) {
        const next = Math.min(reply.length, at + 1 + Math.floor(rnd() < 0.8 ? rnd() * 40 : rnd() * 900));
        log.append(reply.slice(at, next));
        at = next;
        const read = liveParts({ log, length: at });
        const parts = fresh(reply.slice(0, at));
        const where = `${seed}/${at}`;
        expect(read !== null && read.thinking !== null, where).toBe(at > fromAt && at <= toAt);
        if (read === null) continue;
        expect(read.thinking, where).toBe(parts.thinking);
        expect(liveSlice(read.answer, 0), where).toBe(parts.answer);
        expect([parts.meta, parts.catalog, parts.providedCount], where).toEqual([{}, [], 0]);
      }
    }
  });
});

describe("a streaming reply that names sources or references in its text", () => {
  const BODY = replyTokens(200).join("");
  const REF = "[1] One — https://1.test\n[2] Two — https://2.test\n";
  // Each reply, and whether its text read as pieces gives its answer to the end (else it is
  // taken apart whole from where a heading or label may start).
  const CASES: Array<[string, string, boolean]> = [
    ["words in running text", BODY + "The sources agree; see the references and resources.\n\n" + BODY + "Two Sources differ.", true],
    ["a word that starts a line but names no list", BODY + "\nsources of light are many; references too.\n" + BODY, false],
    ["a heading", BODY + "\n\n## Sources\n" + REF, false],
    ["a label", BODY + "\n\nReferences:\n" + REF + "\nLate words.", false],
    ["a bold label after blanks", BODY + "\n\n  **Sources:**\n" + REF, false],
    ["web sources in a line of its own", BODY + "\nWeb sources [1] One — https://1.test\n", false],
    ["a heading with many blanks", BODY + "\n#" + " ".repeat(200) + "References\n" + REF, false],
    ["a label on a line begun by a carriage return", BODY + "\rSources\n" + REF, false],
    ["web words in running text", BODY + "Cobweb sources and the web sources named.\n" + BODY, true],
    ["a long line ending in a word", BODY + "x".repeat(5000) + " sources", true],
  ];

  it.each(CASES)("%s: as the whole text at every cut", (_name, reply, piecesAtEnd) => {
    for (const seed of [1, 2, 3]) {
      let a = seed;
      const rnd = () => ((a = (a * 1103515245 + 12345) % 2147483648) / 2147483648);
      const log = new TextLog();
      let read: ReturnType<typeof liveAnswer> = null;
      for (let at = 0; at < reply.length; ) {
        const next = Math.min(reply.length, at + 1 + Math.floor(rnd() < 0.8 ? rnd() * 40 : rnd() * 900));
        log.append(reply.slice(at, next));
        at = next;
        read = liveAnswer({ log, length: at });
        if (read !== null) expect(liveSlice(read, 0), `${seed}/${at}`).toBe(fresh(reply.slice(0, at)).answer);
      }
      expect(read !== null, `seed ${seed}`).toBe(piecesAtEnd);
    }
  });
});

describe("a streaming reply's thinking in tags read from its pieces as it grows, not taken apart between updates", () => {
  const WORDS = replyTokens(300).join("");
  // Each reply, and whether it is read from its pieces once it has come whole.
  const CASES: Array<[string, string, boolean]> = [
    ["a tag closed, then an answer", " <think>\n" + WORDS + " \n</think>\n\n" + WORDS, true],
    ["a closing tag in capitals after blanks", "<think>" + WORDS + "\n\n   </THINK>" + WORDS, true],
    ["a tag of blanks", "<think> \n \n</think>" + WORDS, false],
    ["a tag left open at a stop", "<think>" + WORDS + WORDS, true],
  ];
  it.each(CASES)("%s: as the whole text at every cut", (_name, reply, readAtEnd) => {
    for (const seed of [0, 1, 2, 3]) {
      // Seed 0: a cut every three code units (one falls in each tag).
      const ends = seed === 0 ? Array.from({ length: Math.ceil(reply.length / 3) }, (_, i) => Math.min(reply.length, 3 * i + 3)) : randomEnds(reply, 0, seed, 12, 300);
      // The whole text's parts first: taking a text apart whole lets the pieces' readings go.
      const wholes = ends.map((end) => fresh(reply.slice(0, end)));
      assistantParts("\u0001 unrelated");
      const log = new TextLog();
      let at = 0;
      let read: ReturnType<typeof liveParts> = null;
      ends.forEach((end, i) => {
        log.append(reply.slice(at, end));
        at = end;
        read = liveParts({ log, length: end });
        if (read === null) return;
        const parts = wholes[i]!;
        const thinking = read.thinking === null || typeof read.thinking === "string" ? read.thinking : liveSlice(read.thinking, 0);
        expect(thinking, `${seed}/${end}`).toBe(parts.thinking);
        expect(liveSlice(read.answer, 0), `${seed}/${end}`).toBe(parts.answer);
      });
      expect(read !== null, "read at the end").toBe(readAtEnd);
    }
  });
});

describe("a streaming reply of thinking alone read from its pieces as its thinking grows", () => {
  const WORDS = replyTokens(400).join("");
  const ANSWER = replyTokens(120).join("") + PLAIN;
  /** A log that counts the code units read from it. */
  class CountingLog extends TextLog {
    read = 0;
    override parts(from: number, to: number): string[] {
      this.read += Math.max(0, Math.min(to, this.length) - from);
      return super.parts(from, to);
    }
  }
  const fences = (text: string) => text.match(/```/g)?.length ?? 0;
  // A mark, or a word naming sources where a bibliography's heading or label may start.
  const marked = (text: string) =>
    /meta:|### web s|<think|<redacted_thinking|velmora:thinking-end|\r/i.test(text) || /(?:^|[\n\r\u2028\u2029])[#* \t]*(?:web )?(?:sources|references)/i.test(text);
  const textOf = (t: string | LiveText | null) => (t === null || typeof t === "string" ? t : liveSlice(t, 0));

  /**
   * The thinking fed as pieces, then the marker block and the answer on the same pieces; the
   * view reads some updates, not all of them. Each read with the cut it read.
   */
  function stream(thought: string, seed: number, log: TextLog, read: (live: LiveText, alone: boolean) => void) {
    let a = seed;
    const rnd = () => ((a = (a * 1103515245 + 12345) % 2147483648) / 2147483648);
    const step = () => 1 + Math.floor(rnd() < 0.8 ? rnd() * 40 : rnd() * 900);
    const reply = thought + THINKING_MARKER_BLOCK + ANSWER;
    for (let at = 0; at < reply.length; ) {
      const alone = at < thought.length;
      const next = alone ? Math.min(thought.length, at + step()) : Math.min(reply.length, at + step());
      log.append(reply.slice(at, next));
      at = next;
      if (at === thought.length) {
        read({ log, length: at }, true);
        log.append(THINKING_MARKER_BLOCK);
        at += THINKING_MARKER_BLOCK.length;
      } else if (rnd() >= 0.3 || at === reply.length) read({ log, length: at }, alone);
    }
    return reply;
  }

  // Each thinking, and whether the reply is read from its pieces once its answer has come whole.
  const CASES: Array<[string, string, boolean]> = [
    ["long thinking with fenced code", "  \n" + WORDS + "\n\n", true],
    ["thinking that closes a tag it never opened", WORDS + " then </think> and on.", true],
    ["thinking that names its sources in running text", WORDS + "\nThe sources agree; see the References.\n" + WORDS, true],
    ["thinking with a label of sources", WORDS + "\nSources:\n[1] One — https://1.test\n" + WORDS, false],
    ["thinking with a heading of references", WORDS + "\n\n## References\n\n" + WORDS, false],
    ["thinking with a think tag", WORDS + "<think>inner</think>" + WORDS, false],
    ["thinking with Windows line ends", WORDS + "One.\r\nTwo." + WORDS, false],
    ["thinking with fenced code left open", WORDS + "\n```js\nopen(", false],
    ["thinking of blanks", " \n\t ".repeat(50), false],
  ];

  it.each(CASES)("%s: as the whole text at every cut", (_name, thought, readAtEnd) => {
    for (const seed of [1, 2, 3]) {
      // The whole text's parts at each cut first: taking a text apart whole lets the pieces'
      // readings go (as at a reply's end).
      const cuts: Array<[number, boolean]> = [];
      stream(thought, seed, new TextLog(), (live, alone) => cuts.push([live.length, alone]));
      const reply = thought + THINKING_MARKER_BLOCK + ANSWER;
      const wholes = cuts.map(([at, alone]) => fresh(alone ? reply.slice(0, at) + THINKING_MARKER_BLOCK : reply.slice(0, at)));
      assistantParts("\u0001 unrelated");
      let i = 0;
      let last: ReturnType<typeof liveParts> = null;
      stream(thought, seed, new TextLog(), (live, alone) => {
        const parts = wholes[i++]!;
        const where = `${seed}/${live.length}`;
        last = alone ? liveThinkingAlone(live) : liveParts(live);
        if (alone) {
          const cut = thought.slice(0, live.length);
          expect(last !== null, where).toBe(cut.trim() !== "" && !marked(cut) && fences(cut) % 2 === 0);
        }
        if (last === null) return;
        expect(textOf(last.thinking), where).toBe(parts.thinking);
        expect([liveSlice(last.answer, 0), parts.meta, parts.catalog, parts.providedCount], where).toEqual([parts.answer, {}, [], 0]);
      });
      expect(last !== null, "read at the end").toBe(readAtEnd);
    }
  });

  it("reads what each update added, not the thinking before it", () => {
    const thought = WORDS.repeat(50);
    for (const seed of [1, 2]) {
      const log = new CountingLog();
      let most = 0;
      let at = 0;
      let last: ReturnType<typeof liveParts> = null;
      stream(thought, seed, log, (live, alone) => {
        const read = log.read;
        // (Null while the thinking leaves fenced code open.)
        last = alone ? liveThinkingAlone(live) : liveParts(live);
        // The answer's end is read back from its end, 4 KB at a time.
        most = Math.max(most, log.read - read - 2 * (live.length - at) - 8192);
        at = live.length;
      });
      expect(last).not.toBeNull();
      expect(most, "code units read beyond what came").toBeLessThanOrEqual(0);
    }
  });
});
