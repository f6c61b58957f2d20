// The readers that keep what they read last answer for the text they are given: another text of
// the same length, read in between, or read after, gets its own answer.
import { describe, expect, it } from "vitest";
import { parseAssistantMeta } from "./messageMeta";
import { splitThinking } from "../../models/thinking";
import { stripTrailingBibliography } from "../../search/webSources";

const A = 'Answer A.\n\n<!-- velmora-meta: {"followUpQuestions":["Why A?"]} -->\n';
const B = 'Answer B.\n\n<!-- velmora-meta: {"followUpQuestions":["Why B?"]} -->\n';
const THINK_A = "Think A.\n\n<!-- velmora:thinking-end -->\n\nSay A.";
const THINK_B = "Think B.\n\n<!-- velmora:thinking-end -->\n\nSay B.";
const BIB_A = "Fact A.\n\n**Sources:**\n[1] One — https://1.test";
const BIB_B = "Fact B.\n\nNo bibliography, just more words her.";

describe("readers that keep their last text", () => {
  it.each([
    ["the trailer", (t: string) => parseAssistantMeta(t), A, B, { body: "Answer A.", meta: { followUpQuestions: ["Why A?"] } }, { body: "Answer B.", meta: { followUpQuestions: ["Why B?"] } }],
    ["the thinking", (t: string) => splitThinking(t), THINK_A, THINK_B, { thinking: "Think A.", answer: "Say A." }, { thinking: "Think B.", answer: "Say B." }],
    ["the bibliography", (t: string) => stripTrailingBibliography(t), BIB_A, BIB_B, "Fact A.", "Fact B.\n\nNo bibliography, just more words her."],
  ] as const)("%s: each text of one length gets its own answer, read in any order", (_name, read, a, b, wantA, wantB) => {
    expect(a.length).toBe(b.length);
    for (const [text, want] of [[a, wantA], [a, wantA], [b, wantB], [a, wantA], [b, wantB], [b, wantB]] as const) expect(read(text)).toEqual(want);
  });
});
