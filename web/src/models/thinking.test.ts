import { describe, expect, it } from "vitest";
import { answerOnly, normalizeThinkTags, splitThinkTags, splitThinking, THINKING_MARKER_BLOCK } from "./thinking";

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
