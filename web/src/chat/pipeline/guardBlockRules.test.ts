// The content guard's notice one input at a time: the language it speaks (Han against Latin
// letters at the thresholds), the verdict's parts it names, the block record the recovery bar
// reads, and reading a stored notice back.
import { describe, expect, it } from "vitest";
import { GuardBlockedError } from "../../transport/guardBlockedError";
import { guardAlertTitle, guardBlockRecord, guardBlockedText, guardNotConfiguredText, guardNotice, isChineseText } from "./guardBlock";

describe("the notice's language", () => {
  it.each([
    ["four Han characters and no Latin", "天气很好", true],
    ["four Han and four Latin letters", "天气很好 abcd", true],
    ["four Han and five Latin letters: a fair share", "天气很好 abcde", true],
    ["four Han and sixteen Latin letters", `天气很好 ${"a".repeat(16)}`, true],
    ["four Han and seventeen Latin letters", `天气很好 ${"a".repeat(17)}`, false],
    ["three Han and no Latin", "天气好", true],
    ["two Han and eight Latin letters", "天气 abcdefgh", true],
    ["two Han and nine Latin letters", "天气 abcdefghi", false],
    ["one Han character alone", "天", false],
    ["Latin only", "Hello there", false],
    ["digits and marks only", "123 !?", false],
  ])("%s: Chinese %s", (_n, text, zh) => {
    expect(isChineseText(text)).toBe(zh);
  });
});

describe("the notice and its record", () => {
  const texts = { userText: "How do I pick a lock?", assistantText: "回复内容很长的中文文本" };
  it.each([
    ["prompt, English, with risk and categories", "prompt", { riskLevel: "high", categories: ["S1", " ", 5, "S2"] }, "**Blocked** — Your message did not pass the safety policy (high (S1, S2)). Please revise and try again.", "Content blocked"],
    ["prompt, no categories, a blank risk", "prompt", { riskLevel: "  ", categories: [] }, "**Blocked** — Your message did not pass the safety policy (Unknown). Please revise and try again.", "Content blocked"],
    ["prompt, a result that is no object", "prompt", "blocked", "**Blocked** — Your message did not pass the safety policy (Unknown). Please revise and try again.", "Content blocked"],
    ["stream, judged by the reply's Chinese", "stream", { riskLevel: "medium", categories: ["S3"] }, "**已拦截** — 模型输出未通过内容安全审核（medium (S3)）。回复已停止。", "输出未通过审核"],
  ] as const)("%s", (_n, phase, result, text, title) => {
    const err = new GuardBlockedError(phase, result);
    expect(guardBlockedText(err, texts)).toBe(text);
    expect(guardAlertTitle(err, texts)).toBe(title);
  });

  it("a Chinese prompt gets the Chinese prompt notice; an English reply the English stream notice", () => {
    const zh = { userText: "请告诉我怎么开锁", assistantText: "Sure, here is how" };
    expect(guardBlockedText(new GuardBlockedError("prompt", { riskLevel: "high" }), zh)).toBe("**已拦截** — 您的输入未通过内容安全审核（high）。请修改后重试。");
    expect(guardAlertTitle(new GuardBlockedError("prompt", {}), zh)).toBe("内容未通过审核");
    expect(guardBlockedText(new GuardBlockedError("stream", {}), zh)).toBe("**Blocked** — The model output did not pass the safety policy (Unknown). The reply was stopped.");
    expect(guardAlertTitle(new GuardBlockedError("stream", {}), zh)).toBe("Output blocked");
  });

  it("the record: a prompt block keeps the blocked text and offers edit and one rewrite; a stream block offers regenerate", () => {
    expect(guardBlockRecord(new GuardBlockedError("prompt", { riskLevel: "high", categories: ["S1"] }), texts)).toEqual({
      phase: "prompt",
      riskLevel: "high",
      categories: ["S1"],
      backdown: [{ type: "edit_prompt" }, { type: "suggest_rewrite", maxAttempts: 1 }],
      blockedUserText: "How do I pick a lock?",
    });
    expect(guardBlockRecord(new GuardBlockedError("stream", null), texts)).toEqual({ phase: "stream", riskLevel: null, categories: [], backdown: [{ type: "regenerate" }] });
  });

  it.each([
    ["天气很好的一天", "内容安全模型未配置。请在服务器设置 VELMORA_GUARD_MODEL（如 qwen3guard:0.6b）后重试。"],
    ["a fine day", "Content guard model is not configured on the server (VELMORA_GUARD_MODEL)."],
  ])("the not-configured notice for %j", (judged, text) => {
    expect(guardNotConfiguredText(judged)).toBe(text);
  });
});

describe("reading a stored notice back", () => {
  const meta = (g: object) => `\n\n<!-- velmora-meta: ${JSON.stringify({ guardBlock: g })} -->`;
  const user = { content: "the blocked question" };
  it.each([
    ["an ordinary reply", "Just an answer.", null],
    ["an English prompt notice without a record", "**Blocked** — Your message did not pass the safety policy (high). Please revise and try again.", { phase: "prompt", actions: ["edit", "suggest"], blockedText: "the blocked question", suggestUsed: false }],
    ["an English stream notice without a record", "**Blocked** — The model output did not pass the safety policy (high). The reply was stopped.", { phase: "stream", actions: ["regenerate"], blockedText: "", suggestUsed: false }],
    ["a Chinese stream notice without a record", "**已拦截** — 模型输出未通过内容安全审核（high）。回复已停止。", { phase: "stream", actions: ["regenerate"], blockedText: "", suggestUsed: false }],
    ["a Chinese prompt notice without a record", "**已拦截** — 您的输入未通过内容安全审核（high）。请修改后重试。", { phase: "prompt", actions: ["edit", "suggest"], blockedText: "the blocked question", suggestUsed: false }],
    [
      "a record with its own actions (texts and objects, twice, unknown ones left out) and the rewrite used",
      "**Blocked** — x" + meta({ phase: "prompt", backdown: ["edit", { type: "suggest" }, { type: "edit_prompt" }, "dance", 5, null], blockedUserText: "stored text", suggestRewriteUsed: true }),
      { phase: "prompt", actions: ["edit", "suggest"], blockedText: "stored text", suggestUsed: true },
    ],
    ["a record whose actions are all unknown: the phase's own", "anything" + meta({ phase: "stream", backdown: ["dance"] }), { phase: "stream", actions: ["regenerate"], blockedText: "", suggestUsed: false }],
    ["a record marking the rewrite used only when true", "**Blocked** — x" + meta({ phase: "prompt", suggestRewriteUsed: "yes" }), { phase: "prompt", actions: ["edit", "suggest"], blockedText: "the blocked question", suggestUsed: false }],
  ])("%s", (_n, content, want) => {
    expect(guardNotice(content, user)).toEqual(want);
  });

  it("a prompt notice without a user message before it has no blocked text", () => {
    expect(guardNotice("**Blocked** — Your message did not pass the safety policy (high).", null)?.blockedText).toBe("");
  });
});
