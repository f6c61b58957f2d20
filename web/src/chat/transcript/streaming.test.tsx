import { describe, expect, test, vi } from "vitest";
import { render } from "@testing-library/react";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { MessageBody } from "./MessageBody";
import { sentenceCut, StreamAnnouncer } from "./StreamAnnouncer";
import { splitBlocks } from "./markdown/prepare";
import { replyTokens } from "../../../../bench/transcript/reply.mjs";
import { TextLog } from "../store/liveText";
import { liveThinkingView, liveView, randomEnds, view } from "../../test/streamedReply";
import { THINKING_MARKER_BLOCK } from "../../models/thinking";

const prepared = vi.hoisted(() => ({ calls: 0 }));
vi.mock("./markdown/prepare", async (importOriginal) => {
  const real = await importOriginal<typeof import("./markdown/prepare")>();
  return {
    ...real,
    prepareMarkdown: (...args: Parameters<typeof real.prepareMarkdown>) => {
      prepared.calls++;
      return real.prepareMarkdown(...args);
    },
  };
});

const REPLY = [
  "## Comparison",
  "",
  "Here is a table of the **models** with a formula $E = mc^2$ and a list:",
  "",
  "| Model | Params | Note |",
  "|---|---:|---|",
  "| small | 7B | fast |",
  "| large | 70B | slow |",
  "",
  "1. first item",
  "",
  "   continued paragraph of the first item",
  "",
  "2. second item",
  "",
  "```python",
  "def f(x):",
  "",
  "    return x ** 2",
  "```",
  "",
  "$$",
  "\\int_0^1 x^2 \\, dx = \\frac{1}{3}",
  "",
  "$$",
  "",
  "> a quote",
  "",
  "Closing words with a [link](https://example.test/).",
].join("\n");

/** The markup of `content` drawn whole, as a stored message is. */
function drawn(content: string): string {
  const whole = render(view(content));
  const html = whole.container.innerHTML;
  whole.unmount();
  return html;
}

describe("streamed replies", () => {
  test("block splitting keeps fences, display math and indented continuations whole", () => {
    const blocks = splitBlocks(REPLY);
    expect(blocks.join("\n")).toBe(REPLY);
    expect(blocks.find((b) => b.startsWith("```python"))).toBe("```python\ndef f(x):\n\n    return x ** 2\n```\n");
    expect(blocks.find((b) => b.startsWith("$$"))).toContain("\\frac{1}{3}\n\n$$");
    expect(blocks.find((b) => b.startsWith("1. first"))).toContain("   continued paragraph");
    // Blocks that refer to each other stay together.
    expect(splitBlocks("See [a].\n\n[a]: https://a.test/")).toHaveLength(1);
    expect(splitBlocks("<details>\n\ninner\n\n</details>")).toHaveLength(1);
  });

  test("a reply streamed in small pieces ends exactly as it renders in one go, re-preparing only the tail", () => {
    const whole = render(view(REPLY));
    const expected = whole.container.innerHTML;
    whole.unmount();

    prepared.calls = 0;
    const streamed = render(view(""));
    let updates = 0;
    for (let end = 3; end < REPLY.length; end += 3) {
      streamed.rerender(view(REPLY.slice(0, end)));
      updates++;
    }
    streamed.rerender(view(REPLY));
    updates++;
    // React leaves an emptied style attribute behind where a half-typed formula failed before.
    expect(streamed.container.innerHTML.replaceAll(' style=""', "")).toBe(expected);
    const blocks = splitBlocks(REPLY).length;
    // One preparation per update for the changing block, plus about one more per block as it
    // finishes; re-preparing every block on every update would be updates × blocks / 2.
    expect(prepared.calls).toBeLessThanOrEqual(updates + 3 * blocks);
  });

  test.each([1, 2, 3])("random cuts of a long reply, drawn as they come, end as the whole reply drawn at once (seed %i)", (seed) => {
    const reply = replyTokens(260).join("") + "\n\n" + REPLY;
    const whole = render(view(reply));
    const expected = whole.container.innerHTML;
    whole.unmount();
    const streamed = render(view(""));
    for (const end of randomEnds(reply, 0, seed)) streamed.rerender(view(reply.slice(0, end)));
    expect(streamed.container.innerHTML.replaceAll(' style=""', "")).toBe(expected);
  });

  test.each([1, 2, 3])("a reply handed over as the pieces it grew by draws from them alone, and ends as the whole reply drawn at once (seed %i)", (seed) => {
    const reply = replyTokens(260).join("") + "\n\n" + REPLY + "\n\n";
    const whole = render(view(reply));
    const expected = whole.container.innerHTML;
    whole.unmount();
    const log = new TextLog();
    const streamed = render(view(""));
    let end = 0;
    for (const next of randomEnds(reply, end, seed)) {
      log.append(reply.slice(end, next));
      end = next;
      streamed.rerender(liveView(log, end));
      expect(streamed.container.textContent).not.toContain("\u2588");
    }
    expect(streamed.container.innerHTML.replaceAll(' style=""', "")).toBe(expected);
    // The reply's end comes as its text: the drawing goes on from the pieces drawn.
    prepared.calls = 0;
    streamed.rerender(view(reply));
    expect(streamed.container.innerHTML.replaceAll(' style=""', "")).toBe(expected);
    expect(prepared.calls).toBeLessThanOrEqual(2);
  });

  const THOUGHT = "Let me think about the **models**.\n\n1. size\n2. speed";
  test.each([
    [1, "the marker", THOUGHT + THINKING_MARKER_BLOCK],
    [2, "the marker", THOUGHT + THINKING_MARKER_BLOCK],
    [3, "tags", "<think>" + THOUGHT + "</think>\n\n"],
  ])("a thinking reply handed over as the pieces its answer grew by draws its thinking and answer from them alone (seed %i, %s)", (seed, _kind, head) => {
    const reply = head + replyTokens(260).join("") + "\n\n" + REPLY + "\n\n";
    const whole = render(view(reply));
    const expected = whole.container.innerHTML;
    const thinking = whole.container.querySelector(".msg-thinking")!.innerHTML;
    whole.unmount();
    // The thinking came whole (the marker after it moved as it grew); the answer comes as pieces.
    const log = new TextLog();
    let end = head.length + 3;
    log.append(reply.slice(0, end));
    const streamed = render(liveView(log, end));
    for (const next of randomEnds(reply, end, seed)) {
      log.append(reply.slice(end, next));
      end = next;
      streamed.rerender(liveView(log, end));
      expect(streamed.container.textContent).not.toContain("\u2588");
      expect(streamed.container.querySelector(".msg-thinking")?.innerHTML).toBe(thinking);
    }
    expect(streamed.container.innerHTML.replaceAll(' style=""', "")).toBe(expected);
    prepared.calls = 0;
    streamed.rerender(view(reply));
    expect(streamed.container.innerHTML.replaceAll(' style=""', "")).toBe(expected);
    expect(prepared.calls).toBeLessThanOrEqual(2);
  });

  test.each([1, 2])(
    "a reply of thinking alone handed over as the pieces its thinking grew by draws its thinking from them alone, then its answer, and ends as the whole reply drawn at once (seed %i)",
    (seed) => {
      // Thinking without backticks: a fence left open at a cut is read whole (as the whole text has no thinking then).
      const thought = " \n" + (replyTokens(300).join("") + "\n\n" + REPLY).replaceAll("```", "~~~") + "\n\n";
      const reply = thought + THINKING_MARKER_BLOCK + replyTokens(120).join("") + "\n\n" + REPLY;
      const log = new TextLog();
      const streamed = render(liveThinkingView(log, 0));
      let end = 0;
      const ends = randomEnds(thought, 0, seed);
      for (const [i, next] of ends.entries()) {
        log.append(thought.slice(end, next));
        end = next;
        streamed.rerender(liveThinkingView(log, end));
        expect(streamed.container.textContent).not.toContain("\u2588");
        if (i % 40 === 0 || end === thought.length) {
          expect(streamed.container.innerHTML.replaceAll(' style=""', ""), `${end}`).toBe(drawn(thought.slice(0, end) + THINKING_MARKER_BLOCK));
        }
      }
      // The answer after the marker block, on the same pieces.
      log.append(THINKING_MARKER_BLOCK);
      end += THINKING_MARKER_BLOCK.length;
      for (const next of randomEnds(reply, end, seed)) {
        log.append(reply.slice(end, next));
        end = next;
        streamed.rerender(liveView(log, end));
        expect(streamed.container.textContent).not.toContain("\u2588");
      }
      const expected = drawn(reply);
      expect(streamed.container.innerHTML.replaceAll(' style=""', "")).toBe(expected);
      streamed.rerender(view(reply));
      expect(streamed.container.innerHTML.replaceAll(' style=""', "")).toBe(expected);
    },
  );

  test.each([1, 2])("a reply that opens a think tag, handed over as the pieces it grew by, draws from them alone while the tag is open and after it closes (seed %i)", (seed) => {
    const open = "<think>" + replyTokens(300).join("") + "\n\n";
    const reply = open + "</think>\n\n" + replyTokens(120).join("") + "\n\n" + REPLY;
    const log = new TextLog();
    const streamed = render(view(""));
    let end = 0;
    for (const [i, next] of randomEnds(reply, 0, seed).entries()) {
      log.append(reply.slice(end, next));
      end = next;
      streamed.rerender(liveView(log, end));
      expect(streamed.container.textContent).not.toContain("\u2588");
      // While the tag is open the reply is its answer (its whole text holds no thinking yet).
      if (end <= open.length && (i % 30 === 0 || end === open.length)) expect(streamed.container.innerHTML.replaceAll(' style=""', ""), `${end}`).toBe(drawn(reply.slice(0, end)));
    }
    const expected = drawn(reply);
    expect(streamed.container.innerHTML.replaceAll(' style=""', "")).toBe(expected);
  });

  test("a sentence's end is found from the text's end back where a search from the start finds its last", () => {
    // The last end at or after `from` of a mark before white space or the text's end, or a line break.
    const reference = (text: string, from: number): number => {
      const re = /[.!?。！？…](?=\s|$)|\n/g;
      re.lastIndex = from;
      let cut = 0;
      for (let m = re.exec(text); m; m = re.exec(text)) cut = m.index + m[0].length;
      return cut;
    };
    const alphabet = ["a", "b", " ", ".", "!", "?", "。", "！", "？", "…", "\n", "\t", "\u00a0", "\u3000", "x.y", "1.5"];
    let a = 5;
    const rnd = () => ((a = (a * 1103515245 + 12345) % 2147483648) / 2147483648);
    for (let round = 0; round < 400; round++) {
      let text = "";
      const n = Math.floor(rnd() * 24);
      for (let i = 0; i < n; i++) text += alphabet[Math.floor(rnd() * alphabet.length)];
      for (let from = 0; from <= text.length + 1; from++) expect(sentenceCut(text, from), JSON.stringify([text, from])).toBe(reference(text, from));
    }
  });

  test("a sentence that ended long before a reply's end is read (the end is looked for further back)", () => {
    const text = "Start here. The middle ends here." + " long".repeat(3000);
    const r = render(<StreamAnnouncer messageId="r" text={text} streaming />);
    expect(r.container.textContent).toBe("Start here. The middle ends here.");
  });

  test.each([
    [1, "", ""],
    [2, "", ""],
    [3, " after thinking", "Thinking it over. Twice." + THINKING_MARKER_BLOCK],
    [4, " after thinking in tags", "<think>Thinking it over. Twice.</think>\n"],
  ])("the screen reader hears the same from a reply's pieces as from its texts (seed %i%s)", (seed, _kind, head) => {
    // Sentences, a run of text longer than the region takes at once, and a reply's end without a
    // stop; the thinking before it (whole, the answer as pieces) is not read out.
    const reply = head + "  First sentence. Second one!\n\n" + replyTokens(120).join("") + "Word ".repeat(900) + "end. Last words without a stop";
    const ends = randomEnds(reply, head.length, seed, 30, 3000);
    const region = (text: string, live: Parameters<typeof StreamAnnouncer>[0]["live"], streaming: boolean) => (
      <StreamAnnouncer messageId="r" text={text} streaming={streaming} {...(live ? { live } : {})} />
    );
    const fromTexts = render(region("", undefined, true));
    const log = new TextLog();
    const fromPieces = render(region("", undefined, true));
    let at = 0;
    for (const end of ends) {
      log.append(reply.slice(at, end));
      at = end;
      fromTexts.rerender(region(reply.slice(0, end), undefined, true));
      fromPieces.rerender(region("\u2588".repeat(end), { log, length: end }, true));
      expect(fromPieces.container.innerHTML, `${end}`).toBe(fromTexts.container.innerHTML);
    }
    fromTexts.rerender(region(reply, undefined, false));
    fromPieces.rerender(region("\u2588".repeat(reply.length), { log, length: reply.length }, false));
    expect(fromPieces.container.innerHTML).toBe(fromTexts.container.innerHTML);
    expect(fromPieces.container.textContent).toContain("Last words without a stop");
    expect(fromPieces.container.textContent).not.toContain("Twice");
  });
});
