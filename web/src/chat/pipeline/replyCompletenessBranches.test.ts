// Each rule of a reply that looks cut off, its stop reason and the history a model receives, with
// the nearest text that the rule must not take.
import { describe, expect, it } from "vitest";
import { buildModelHistory, canContinue, interruptedForm, isMeaningfulText, looksCutOff, markTruncated, stopReason } from "./replyCompleteness";
import { parseAssistantMeta, writeAssistantMeta } from "../store/messageMeta";
import { limitNotice, repetitionNotice, timeoutNotice } from "../../transport/guards/notices";

/** 48 characters that end a sentence, to put in front of a last line. */
const INTRO = "This first paragraph is long enough to count ok.";

describe("looks cut off, rule by rule", () => {
  it.each([
    // An open code block: counted by the lines that start with the fence.
    ["a closed code block before a last sentence", "```js\nx\n```\nDone.", false],
    ["a block opened on a later line", "Code:\n```js\nx", true],
    ["fences inside a line open nothing", "Use ``` and ``` in text.", false],
    // The last line alone is read.
    ["a list item after a short line", "A list:\n* first item", false],
    ["an unclosed __ on the last line", "Short __bold", true],
    ["closed __ pairs", "Short __b__ x.", false],
    ["a lone * after closed pairs", "Short *a* b *c.", true],
    ["an unclosed ** on an earlier line only", "Short **bold\nDone.", false],
    ["more [ than ] on the last line", "see [a] and [b.", true],
    ["more ] than [", "see [a] b].", false],
    ["code after the last word, then a full stop", "run `npm`.", false],
    ["an underscore after the last word", "the value_", true],
    // Sentence ends, with closing quotes or brackets after them.
    ...[".", "!", "?", "…", "。", "！", "？", "...", '."', ".'", ".”", ".)", ".]", ".」", ".』", ". )"].map(
      (end) => [`ends with ${JSON.stringify(end)}`, `${INTRO} and then it ended${end}`, false] as [string, string, boolean],
    ),
    ...[";", ",", ":", ".x"].map((end) => [`ends with ${JSON.stringify(end)}`, `${INTRO} and then it ended${end}`, true] as [string, string, boolean]),
    // Headings: cut off only in a long answer.
    ["a short heading that ends in a connective", "## Pros and", false],
    ["seven # are no heading: the connective counts", "####### Pros and", true],
    ["a # without a space is no heading", "#Pros and", true],
    ["a heading in a 48-character answer", "This intro has exactly forty characters.\n## Next", true],
    ["a heading in a 47-character answer", "This intro has exactly forty character.\n## Next", false],
    // Connectives, whole words in any case.
    ["AND in capitals", "Salt AND", true],
    ["a word that ends in a connective's letters", "the band", false],
    ["a connective alone", "and", true],
    ["a Chinese connective", "我们需要继续，但是", true],
    // Otherwise: 48 characters and a last line of two.
    ["47 characters without an end", "a".repeat(47), false],
    ["48 characters without an end", "a".repeat(48), true],
    ["a long answer whose last line is one character", `${INTRO}\nx`, false],
    ["... or two", `${INTRO}\nxy`, true],
  ])("%s", (_n, text, want) => expect(looksCutOff(text)).toBe(want));

  it.each([
    ["a trailing bibliography", `${"a".repeat(60)}.\n\nSources:\n1. [Example](https://example.com/a)`, false],
    ["the trailer", writeAssistantMeta("Done.", { followUpQuestions: ["And then what?"] }), false],
    ["blank text", "   ", false],
  ])("is read without %s", (_n, text, want) => expect(looksCutOff(text)).toBe(want));
});

describe("stop reasons", () => {
  const truncated = (body: string, reason?: "length" | "timeout" | "repetition") => writeAssistantMeta(body, { outputTruncated: true, ...(reason ? { truncationReason: reason } : {}) });
  it.each([
    ["the trailer's reason before any notice", truncated(`Partial.${timeoutNotice("en")}`, "repetition"), "repetition"],
    ["marked truncated with the repetition notice", truncated(`Partial.${repetitionNotice("en")}`), "repetition"],
    ["marked truncated with the timeout notice", truncated(`Partial.${timeoutNotice("en")}`), "timeout"],
    ["marked truncated without a notice", truncated("Done."), "length"],
    ["the limit notice before the others", `Partial.${limitNotice("en")}${timeoutNotice("en")}`, "length"],
    ["the repetition notice before the timeout notice", `Partial.${repetitionNotice("en")}${timeoutNotice("en")}`, "repetition"],
  ])("%s", (_n, text, want) => expect(stopReason(text)).toBe(want));

  it.each([
    ["Done.", "timeout", "timeout"],
    ["Done.", undefined, "length"],
    [`Partial.${repetitionNotice("en")}`, "timeout", "repetition"],
  ] as const)("marking %j truncated (default %s) gives %s", (text, fallback, want) => {
    expect(parseAssistantMeta(markTruncated(text, fallback)).meta).toEqual({ outputTruncated: true, truncationReason: want });
  });
});

describe("can continue", () => {
  it.each([
    ["the English interrupted notice", "Short.\n\n*Reply was interrupted (app closed).*", true],
    ["the Chinese interrupted notice", "短。\n\n*回复被中断（应用已关闭）。*", true],
    ["the words without their italics", "Short. Reply was interrupted (app closed).", false],
    ["a limit notice on a failure", `**Error** — boom${limitNotice("en")}`, false],
    ["a complete short reply", "Short.", false],
  ])("%s: %s", (_n, text, want) => expect(canContinue(text)).toBe(want));

  it("the rows of a chat asking one after another, again and again, each get their own reply's answer", () => {
    // Five replies of the same length, the answer different for neighbours.
    const replies = ["Short and done.", "Cuts off in the", "Also done here.", "It stops at **a", "Finished, too!!"];
    expect(new Set(replies.map((r) => r.length))).toEqual(new Set([15]));
    const want = [false, true, false, true, false];
    for (let round = 0; round < 3; round++) expect(replies.map((r) => canContinue(r))).toEqual(want);
  });

  it.each([
    ["text", "Done.", true],
    ["blank", " \n ", false],
    ["a failure", "**Error** — boom", false],
  ])("%s is meaningful: %s", (_n, text, want) => expect(isMeaningfulText(text)).toBe(want));
});

describe("the streaming form", () => {
  it("trims the end before the notice, and marks the reply truncated for its output limit", () => {
    const cut = interruptedForm("Partial  \n", "\n\n*Reply was interrupted.*");
    expect(parseAssistantMeta(cut)).toEqual({ body: "Partial\n\n*Reply was interrupted.*", meta: { outputTruncated: true, truncationReason: "length" } });
  });

  it("a reply with a trailer keeps its body and gets no notice", () => {
    const cut = interruptedForm(writeAssistantMeta("Partial", { followUpQuestions: ["Next one?"] }), "\n\n*Reply was interrupted.*");
    expect(parseAssistantMeta(cut).body).toBe("Partial");
  });
});

describe("the history a model receives", () => {
  it.each([
    ["an empty reply inside the history is kept", [["user", "a"], ["assistant", "\uFFFD"], ["user", "b"]], [["user", "a"], ["assistant", ""], ["user", "b"]]],
    ["an empty user message at the end stays", [["user", "a"], ["user", "\uFFFD"]], [["user", "a"], ["user", ""]]],
    ["other roles lose their replacement characters too", [["system", "be\uFFFD\uFFFD brief"]], [["system", "be brief"]]],
    ["an empty reply at the end goes", [["user", "a"], ["assistant", "\uFFFD\uFFFD"]], [["user", "a"]]],
    ["nothing", [], []],
  ])("%s", (_n, stored, want) => {
    const history = buildModelHistory(stored.map(([role, content]) => ({ role: role!, content: content! })));
    expect(history.map((m) => [m.role, m.content])).toEqual(want);
  });
});
