import { describe, expect, test, vi } from "vitest";
import { replyTokens } from "../../../../../bench/transcript/reply.mjs";
import { groupBlocks, IncrementalBlocks, GROUP_SIZE } from "./incremental";
import { mayNeedHeavyParts } from "./heavy";
import { splitBlocks } from "./prepare";
import { TextLog } from "../../store/liveText";
import { heapAfterCollections, ownString as own } from "../../../test/heap";

const scanned = vi.hoisted(() => ({ chars: 0 }));
vi.mock("./prepare", async (importOriginal) => {
  const real = await importOriginal<typeof import("./prepare")>();
  return {
    ...real,
    splitBlocks: (text: string) => {
      scanned.chars += text.length;
      return real.splitBlocks(text);
    },
  };
});

// Replies of the kinds models write: the benchmark's reply (headings, tables, lists, code, inline
// and display math), one with Windows line ends and an indented list continuation, one whose
// fence stays open for a while, and ones where a link definition or block HTML comes late.
const REPLIES: Record<string, string> = {
  bench: replyTokens(600).join(""),
  crlf: "## Notes\r\n\r\nFirst paragraph.\r\n\r\n1. item\r\n\r\n   continued\r\n\r\n2. next\r\n\r\n```\r\ncode\r\n\r\nmore\r\n```\r\n\r\nEnd.\r",
  longFence:
    "Intro.\n\n````markdown\n```js\nx\n```\n\nstill inside\n\n````\n\n~~~\nfenced\n\n~~~\n\n$$\na\n\nb $$ c $$\n\n$$\n\nAfter.\n\n    indented code\n\nTail $x$ and \\(y\\).",
  lateDefinition: "Text with [a ref][r].\n\nMore text.\n\n" + "Paragraph.\n\n".repeat(20) + "[r]: https://example.test/\n\nAfter.",
  lateHtml: "Plain.\n\n".repeat(15) + "<details>\n\ninner\n\n</details>\n\nDone.",
};

/** A seeded random source (mulberry32), so a failure shows the same cuts again. */
function random(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** Increasing cut points through the text, small and large steps mixed, ending at its end. */
function cuts(text: string, rnd: () => number): number[] {
  const out: number[] = [];
  for (let at = 0; at < text.length; ) {
    at = Math.min(text.length, at + 1 + Math.floor(rnd() < 0.8 ? rnd() * 12 : rnd() * 400));
    out.push(at);
  }
  return out;
}

const flat = (view: ReturnType<IncrementalBlocks["update"]>) => [...view.groups.flatMap((g) => groupBlocks(g)), ...view.open];
const wholeBlocks = (text: string) => splitBlocks(text.replace(/\r\n?/g, "\n"));

describe("blocks of a growing text", () => {
  test.each(Object.keys(REPLIES))("random cuts of the %s reply give, at every step, the blocks of the whole text", (name) => {
    const text = REPLIES[name]!;
    for (let seed = 1; seed <= 12; seed++) {
      const rnd = random(seed);
      const blocks = new IncrementalBlocks();
      for (const at of cuts(text, rnd)) {
        const prefix = text.slice(0, at);
        const view = blocks.update(prefix);
        expect(flat(view), `${name}, seed ${seed}, cut ${at}`).toEqual(wholeBlocks(prefix));
        expect(view.heavy, `${name}, seed ${seed}, cut ${at}`).toBe(mayNeedHeavyParts(prefix));
      }
    }
  });

  test.each(Object.keys(REPLIES))("the %s reply fed as the pieces it grew by gives the blocks of the whole text, reading only the new part", (name) => {
    const text = REPLIES[name]!;
    for (let seed = 1; seed <= 6; seed++) {
      const rnd = random(seed);
      const log = new TextLog();
      let longestRead = 0;
      const slice = log.slice.bind(log);
      log.slice = (from, to) => {
        const part = slice(from, to);
        longestRead = Math.max(longestRead, part.length);
        return part;
      };
      const blocks = new IncrementalBlocks();
      let at = 0;
      for (const next of cuts(text, rnd)) {
        log.append(text.slice(at, next));
        at = next;
        const prefix = text.slice(0, at);
        const view = blocks.update({ log, length: at });
        expect(flat(view), `${name}, seed ${seed}, cut ${at}`).toEqual(wholeBlocks(prefix));
        expect(view.heavy, `${name}, seed ${seed}, cut ${at}`).toBe(mayNeedHeavyParts(prefix));
      }
      // The reply's end, handed over as one string, goes on from the pieces.
      expect(flat(blocks.update(text + "\n\nThe end."))).toEqual(wholeBlocks(text + "\n\nThe end."));
      // The pieces are read from the last block's start on (a cut can come after a few blocks
      // ended), never whole (the long reply's: the short ones are a few blocks in all).
      if (name === "bench") {
        const longest = Math.max(...wholeBlocks(text).map((b) => b.length));
        expect(longestRead, `${name}, seed ${seed}`).toBeLessThanOrEqual(longest + 800);
        expect(longestRead).toBeLessThan(text.length / 2);
      }
    }
  });

  test.each<[string, (log: TextLog, text: string) => Parameters<IncrementalBlocks["update"]>[0]]>([
    ["a string, then pieces of another log", (_log, text) => text],
    ["pieces of another log with the same text", (_log, text) => {
      const other = new TextLog();
      other.append(text);
      return { log: other, length: text.length };
    }],
  ])("%s: the splitter goes on from what it had only when the text is the same", (_name, first) => {
    const text = REPLIES.bench!.slice(0, 6000);
    const log = new TextLog();
    log.append(text.slice(0, 3000));
    log.append(text.slice(3000));
    const blocks = new IncrementalBlocks();
    blocks.update(first(log, text.slice(0, 3000)));
    expect(flat(blocks.update({ log, length: text.length }))).toEqual(wholeBlocks(text));
    const changed = new TextLog();
    changed.append("Another text.\n\n" + text.slice(15));
    expect(flat(blocks.update({ log: changed, length: text.length }))).toEqual(wholeBlocks("Another text.\n\n" + text.slice(15)));
    // The reply's end as a string that is not the pieces' text (a stop notice, a rewrite).
    const rewritten = text.slice(0, 2500) + "\n\nChanged.\n\n" + text.slice(2500) + "\n\nStopped.";
    expect(flat(blocks.update(rewritten))).toEqual(wholeBlocks(rewritten));
  });

  test("at the reply's end the final blocks hold slices of its final text, not the pieces they were read from", () => {
    const heap = heapAfterCollections(1);
    // 8 MB of paragraphs; every piece and the final text are strings of their own (not slices of one).
    let text = "";
    for (let i = 0; text.length < 8_000_000; i++) text += `Paragraph ${i}: ${"word ".repeat(300)}\n\n`;
    text = own(text);
    const final = own(text + "The end.");
    const rnd = random(7);
    const log = new TextLog();
    const blocks = new IncrementalBlocks();
    for (let at = 0; at < text.length; ) {
      const next = Math.min(text.length, at + 20_000 + Math.floor(rnd() * 100_000));
      log.append(own(text.slice(at, next)));
      at = next;
      blocks.update({ log, length: at });
    }
    const streamed = heap();
    // The reply's end: the text goes on from the pieces, and the view's log lets its pieces go.
    expect(flat(blocks.update(final))).toEqual(wholeBlocks(final));
    expect(log.keepAsStartOf(final)).toBe(true);
    // The pieces (8 MB) are let go: no block record keeps one.
    expect(streamed - heap()).toBeGreaterThan(text.length / 2);
    expect(flat(blocks.update(final + "\n\nMore."))).toEqual(wholeBlocks(final + "\n\nMore."));
  });

  test("a final block's record holds where the block is in the text, not a text of its own", () => {
    const heap = heapAfterCollections(1);
    let text = "";
    while (text.length < 4_000_000) text += REPLIES.bench!;
    text = own(text);
    const log = new TextLog();
    for (let at = 0; at < text.length; at += 16_384) log.append(own(text.slice(at, at + 16_384)));
    const before = heap();
    const blocks = new IncrementalBlocks();
    let view = blocks.update("");
    for (let at = 0; at < text.length; ) {
      at = Math.min(text.length, at + 16_384);
      view = blocks.update({ log, length: at });
    }
    const count = view.groups.reduce((n, g) => n + g.ends.length, 0);
    // Tens of thousands of blocks: their ends and heights (about 28 bytes a block with the
    // groups' records), where a block's own slice of the text adds an object of 32 bytes or more.
    expect(count).toBeGreaterThan(20_000);
    expect((heap() - before) / count).toBeLessThan(40);
    expect(flat(view)).toEqual(wholeBlocks(text).slice(0, -1).concat(view.open));
  });

  test("a text that does not continue the last one (a rewrite) is split from its start", () => {
    const blocks = new IncrementalBlocks();
    blocks.update(REPLIES.bench!.slice(0, 5000));
    const other = "Something else.\n\nEntirely.";
    expect(flat(blocks.update(other))).toEqual(wholeBlocks(other));
    // Shorter than before, cut inside a block that was final: the block is open again.
    const cut = REPLIES.bench!.slice(0, 2000);
    blocks.update(REPLIES.bench!.slice(0, 5000));
    expect(flat(blocks.update(cut))).toEqual(wholeBlocks(cut));
    // A text that was one block (block HTML, a think tag open at its start) replaced by one that is not.
    const tagged = "<think>\nweighing it\n\n" + REPLIES.bench!.slice(0, 3000);
    for (const end of [100, 2000, tagged.length]) expect(flat(blocks.update(tagged.slice(0, end)))).toEqual(wholeBlocks(tagged.slice(0, end)));
    const answer = REPLIES.bench!.slice(0, 4000);
    for (const end of [10, 1500, answer.length]) expect(flat(blocks.update(answer.slice(0, end)))).toEqual(wholeBlocks(answer.slice(0, end)));
  });

  test("final blocks are read once: the work of a stream grows with the reply, not with its square", () => {
    let text = "";
    while (text.length < 400_000) text += REPLIES.bench!;
    const blocks = new IncrementalBlocks();
    scanned.chars = 0;
    let last = blocks.update("");
    const groups: Array<ReturnType<IncrementalBlocks["update"]>["groups"][number]> = [];
    for (let at = 0; at < text.length; at += 200) {
      last = blocks.update(text.slice(0, at));
      // A full group keeps its identity once it is complete.
      last.groups.forEach((g, i) => {
        expect(g.start).toBe(i * GROUP_SIZE);
        if (g.ends.length === GROUP_SIZE) {
          if (groups[i]) expect(g).toBe(groups[i]);
          groups[i] = g;
        }
      });
    }
    last = blocks.update(text);
    expect(flat(last)).toEqual(wholeBlocks(text));
    // 2,000 updates; splitting the whole text each time would read about 400 MB.
    expect(scanned.chars).toBeLessThan(text.length * 3);
  });
});
