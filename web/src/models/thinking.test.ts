import { describe, expect, it } from "vitest";
import { answerOnly, normalizeThinkTags, splitThinkTags, splitThinking, ThinkTagsFollower, THINKING_MARKER_BLOCK } from "./thinking";

const M = "<!-- velmora:thinking-end -->";

describe("thinking split", () => {
  it.each([
    ["framed marker", `Plan the answer.${THINKING_MARKER_BLOCK}The answer.`, { thinking: "Plan the answer.", answer: "The answer." }],
    ["CRLF line breaks", `Plan.\r\n\r\n${M}\r\n\r\nAnswer.`, { thinking: "Plan.", answer: "Answer." }],
    ["bare marker with single line breaks", `Plan.\n${M}\nAnswer.`, { thinking: "Plan.", answer: "Answer." }],
    ["thinking only, stored trimmed", `Long thought.\n\n${M}`, { thinking: "Long thought.", answer: "" }],
    ["think tags and marker both", `<think>tag part</think>Marker part.${THINKING_MARKER_BLOCK}Answer.`, { thinking: "tag part\n\nMarker part.", answer: "Answer." }],
    ["tags in any case", "<THINK>upper</think>Rest", { thinking: "upper", answer: "Rest" }],
    ["redacted_thinking tags", "<redacted_thinking>hidden</redacted_thinking>\nVisible", { thinking: "hidden", answer: "\nVisible" }],
    ["no thinking at all", "Just an answer.", null],
    ["empty think tags", "<think>  </think>Answer", null],
  ])("%s", (_l, text, expected) => {
    expect(splitThinking(text)).toEqual(expected);
  });

  it("ignores a marker inside fenced code and takes the last one outside", () => {
    const inFence = "```\nexample:\n\n" + M + "\n\nend\n```\nAfter code.";
    expect(splitThinking(inFence)).toBeNull();
    const two = `first${THINKING_MARKER_BLOCK}second${THINKING_MARKER_BLOCK}answer`;
    expect(splitThinking(two)).toEqual({ thinking: `first${THINKING_MARKER_BLOCK}second`, answer: "answer" });
  });

  it("answerOnly keeps the text without thinking and trims the answer with it", () => {
    expect(answerOnly("  plain  ")).toBe("  plain  ");
    expect(answerOnly(`t${THINKING_MARKER_BLOCK}  a  `)).toBe("a");
    expect(answerOnly(`t${THINKING_MARKER_BLOCK}`)).toBe("");
  });

  it("joins several think spans with blank lines", () => {
    expect(splitThinkTags("<think> one </think>x<think>two</think>y")).toEqual({ answerBody: "xy", thinkingText: "one\n\ntwo" });
  });

  it.each([
    ["tags with an answer", "<think>why</think>\n\nBecause.", `why${THINKING_MARKER_BLOCK}Because.`],
    ["tags and an empty answer", "<think>only thinking</think>  ", `only thinking${THINKING_MARKER_BLOCK}`],
    ["already has the marker", `<think>x</think>${THINKING_MARKER_BLOCK}y`, `<think>x</think>${THINKING_MARKER_BLOCK}y`],
    ["blank", "   ", "   "],
    ["no tags", "Plain.", "Plain."],
  ])("normalizeThinkTags: %s", (_l, text, expected) => {
    expect(normalizeThinkTags(text)).toBe(expected);
  });
});

describe("think tags followed as a text grows", () => {
  const prose = "An answer without tags, long enough to be read in pieces. ".repeat(3);
  // Each text, cut in two at every place and then handed over as the pieces it grew by: every
  // result is what the whole text gives, and an addition told is the result before followed by it.
  it.each([
    ["no tags", prose],
    ["an opening tag after plain text", `${prose}<think>a second look</think> Then the rest.`],
    ["a tag in upper case", `${prose}<THINK>loud</THINK>rest`],
    ["redacted thinking", `${prose}<redacted_thinking>hidden</redacted_thinking>shown`],
    ["the marker after tags", `${prose}<think>x</think>${THINKING_MARKER_BLOCK}y`],
    ["the marker's word in plain text", `${prose}velmora:thinking-end <think>kept</think>`],
    ["blank first", `   \n<think>why</think>Because.`],
  ])("%s", (_name, text) => {
    for (let cut = 0; cut <= text.length; cut++) {
      const follower = new ThinkTagsFollower();
      let before: string | null = null;
      const ends = [cut, text.length].filter((end, i, all) => end > 0 && all.indexOf(end) === i);
      let at = 0;
      for (const end of ends) {
        const out = follower.normalize(text.slice(0, end), at === 0 ? undefined : text.slice(at, end));
        expect(out.text, `cut at ${cut}, up to ${end}`).toBe(normalizeThinkTags(text.slice(0, end)));
        if (out.added !== undefined) expect(out.text, `cut at ${cut}`).toBe(before! + out.added);
        before = out.text;
        at = end;
      }
    }
  });

  it.each([
    ["an opening tag not closed yet, then its close and a long answer", `  <think>${prose}`, `</think>\n\n${prose}  \n\n${prose}\t`],
    ["a span, white space, then the answer", `<think>${prose}</think>`, ` \n \n${prose}${prose}`],
    ["an answer with a second span", `<think>first</think>${prose}`, `${prose}<think>second</think>${prose}`],
    ["an answer that opens a tag it never closes", `<think>first</think>${prose}`, `<think>open ${prose}`],
  ])("%s: as the whole text in every piece, and what each adds once the tags are behind", (_name, head, rest) => {
    const text = head + rest;
    for (const size of [1, 3, 7, 40]) {
      const follower = new ThinkTagsFollower();
      let before = "";
      let told = 0;
      for (let at = 0; at < text.length; ) {
        const end = Math.min(text.length, at + size);
        const out = follower.normalize(text.slice(0, end), at === 0 ? undefined : text.slice(at, end));
        const where = `${size}/${end}`;
        expect(out.text, where).toBe(normalizeThinkTags(text.slice(0, end)));
        if (out.added !== undefined) {
          expect(out.text, where).toBe(before + out.added);
          told++;
        }
        // Once no tag is within the last pieces, each result says what it added (but while a
        // tag opened after a span may close).
        const sofar = text.slice(0, end);
        const reopened = /<\/think>/.test(sofar) && /<think>(?![\s\S]*<\/think>)/.test(sofar.replace(/<think>[\s\S]*?<\/think>/g, ""));
        if (at > 0 && !/<\/?think>/i.test(text.slice(Math.max(0, at - 20), end)) && !reopened) expect(out.added, where).toBeDefined();
        before = out.text;
        at = end;
      }
      expect(told).toBeGreaterThan(0);
    }
  });

  it("tells what a text without tags added, and nothing once a tag has come", () => {
    const follower = new ThinkTagsFollower();
    const told = ["Plain ", "words. ", "<thi", "nk>x</think>", " more"].map((piece, i, all) => {
      const text = all.slice(0, i + 1).join("");
      return follower.normalize(text, i === 0 ? undefined : piece).added;
    });
    expect(told).toEqual([undefined, "words. ", "<thi", undefined, undefined]);
  });

  it("a text that does not follow the one before is looked at whole", () => {
    const follower = new ThinkTagsFollower();
    follower.normalize("<think>a</think>b");
    expect(follower.normalize("fresh text", "xt")).toEqual({ text: "fresh text" });
    expect(follower.normalize("fresh text!", "!")).toEqual({ text: "fresh text!", added: "!" });
  });
});
