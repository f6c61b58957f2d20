import { describe, expect, it } from "vitest";
import { buildModelHistory, canContinue, interruptedForm, looksCutOff, markTruncated, stopReason } from "./replyCompleteness";
import { parseAssistantMeta, writeAssistantMeta, writeUserMeta } from "../store/messageMeta";
import { isErrorReply, replyAnswerCore, replyAnswerText, usableReplyText } from "../store/replyText";
import { limitNotice, repetitionNotice, timeoutNotice } from "../../transport/guards/notices";
import { THINKING_MARKER_BLOCK } from "../../models/thinking";

const LONG = "This answer keeps going for quite a while without any stop";
const ERROR = "**Error** — POST http://127.0.0.1:11434/api/chat: 500 boom";
const GUARDED = writeAssistantMeta("Blocked.", { guardBlock: { phase: "prompt", riskLevel: "high", categories: [], backdown: [] } });

describe("looks cut off", () => {
  it.each([
    ["a long line without punctuation", LONG, true],
    ["a short reply of two words", "Two words", false],
    ["a sentence that ends", LONG + ".", false],
    ["a closing quote after the full stop", LONG + ".”", false],
    ["Chinese full stop", "这是一个很长的回答，它讲了很多内容，一直讲到最后才结束的句子在这里。", false],
    ["an open code block, short", "```js\nx", true],
    ["an unclosed bold", "Short **bold", true],
    ["closed emphasis then a full stop", "Short *a* and **b**.", false],
    ["a list item star is not emphasis", "* item done.", false],
    ["an open bracket", "see [the docs", true],
    ["a long answer ending in a bold sentence", LONG + " and then **it was done.**", false],
    ["a trailing backquote after words", "run `npm`", true],
    ["ends with because", "I stopped because", true],
    ["ends with a Chinese connective", "我们需要继续，因为", true],
    ["a short heading", "## Results", false],
    ["a long heading", "Intro paragraph that is long enough to matter here.\n## Results", true],
    ["an error reply", ERROR, false],
    ["thinking only", `Long reasoning text that goes on and on and on and on${THINKING_MARKER_BLOCK}`, false],
  ])("%s → %s", (_l, text, expected) => {
    expect(looksCutOff(text)).toBe(expected);
  });
});

describe("stop reason, continuation and truncation marks", () => {
  it.each([
    ["limit notice", "Partial." + limitNotice("en"), "length", true],
    ["repetition notice in Chinese", "Partial." + repetitionNotice("zh-CN"), "repetition", true],
    ["timeout notice", "Partial." + timeoutNotice("en"), "timeout", true],
    ["looks cut off", LONG, "length", true],
    ["complete", "Done.", null, false],
    ["failed", ERROR, null, false],
    ["empty", "", null, false],
  ])("%s", (_l, text, reason, cont) => {
    expect(stopReason(text)).toBe(reason);
    expect(canContinue(text)).toBe(cont);
  });

  it.each([
    ["English", "\n\n*Reply was interrupted (app closed or send failed before completion).*"],
    ["Chinese", "\n\n*回复被中断（应用已关闭，或发送在完成前失败）。*"],
  ])("a reply stored with the %s interrupted notice is cut off and can continue, though the notice ends a sentence", (_l, notice) => {
    const cut = interruptedForm("Short reply.", notice);
    expect(parseAssistantMeta(cut)).toEqual({ body: "Short reply." + notice, meta: { outputTruncated: true, truncationReason: "length" } });
    expect(canContinue(cut)).toBe(true);
    expect(stopReason(cut)).toBe("length");
    // Nothing to keep yet: the empty reply stays empty (opening the chat repairs it).
    expect(interruptedForm("  ", notice)).toBe("  ");
    // A reply with a trailer of its own is marked truncated in it.
    const withMeta = writeAssistantMeta("Body", { followUpQuestions: ["Next?"] });
    expect(parseAssistantMeta(interruptedForm(withMeta, notice)).meta).toMatchObject({ followUpQuestions: ["Next?"], outputTruncated: true });
  });

  it("keeps the trailer's reason, and a timeout stays a timeout when the text also looks cut off", () => {
    const timedOut = markTruncated(LONG + timeoutNotice("en"), "timeout");
    expect(parseAssistantMeta(timedOut).meta).toMatchObject({ outputTruncated: true, truncationReason: "timeout" });
    expect(stopReason(timedOut)).toBe("timeout");
    // Marking again changes nothing.
    expect(markTruncated(timedOut, "length")).toBe(timedOut);
    const flagged = writeAssistantMeta("Partial" + repetitionNotice("en"), { outputTruncated: true });
    expect(stopReason(flagged)).toBe("repetition");
    expect(markTruncated(ERROR)).toBe(ERROR);
    expect(markTruncated("   ")).toBe("   ");
  });
});

describe("answer helpers and model history", () => {
  it("tells error replies, guard blocks and usable answers apart", () => {
    const thinking = `Reasoning.${THINKING_MARKER_BLOCK}Answer.`;
    expect(replyAnswerText(thinking)).toBe("Answer.");
    expect(replyAnswerCore(`<think>only</think>`)).toBe("");
    expect(replyAnswerText(`Reasoning.${THINKING_MARKER_BLOCK}`)).toBe("");
    expect(isErrorReply(ERROR)).toBe(true);
    expect(isErrorReply(`Why it failed${THINKING_MARKER_BLOCK}${ERROR}`)).toBe(true);
    expect(isErrorReply(writeAssistantMeta(ERROR, { guardBlock: { phase: "stream", riskLevel: null, categories: [], backdown: [] } }))).toBe(false);
    expect(usableReplyText(thinking)).toBe("Answer.");
    expect(usableReplyText(GUARDED)).toBeNull();
  });

  it("builds the history a model receives", () => {
    const history = buildModelHistory([
      { role: "system", content: "Be brief." },
      { role: "user", content: writeUserMeta("Hello\uFFFD\uFFFD there", { attachments: [{ fileId: "f", fileName: "a.txt" }] }) },
      { role: "assistant", content: `Thinking.${THINKING_MARKER_BLOCK}Hi!\n\n<!-- velmora-meta: {"followUpQuestions":["x"]} -->\n` },
      { role: "user", content: "Again" },
      { role: "assistant", content: ERROR },
      { role: "assistant", content: GUARDED },
      { role: "user", content: "Third" },
      { role: "assistant", content: "\uFFFD" },
    ]);
    expect(history).toEqual([
      { role: "system", content: "Be brief." },
      { role: "user", content: "Hello there" },
      { role: "assistant", content: "Hi!" },
      { role: "user", content: "Again" },
      { role: "user", content: "Third" },
    ]);
  });
});
