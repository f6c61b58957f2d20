import { afterEach, describe, expect, it } from "vitest";
import {
  continuePrompt,
  hasLimitNotice,
  hasRepetitionNotice,
  hasTimeoutNotice,
  limitNotice,
  repetitionNotice,
  streamTimeoutErrorText,
  streamTimeoutHintText,
  timeoutNotice,
} from "./replyNotices";

afterEach(() => localStorage.clear());

describe("reply notices", () => {
  it("appends each notice as a blank line and the text in asterisks", () => {
    expect(limitNotice("en")).toBe(
      "\n\n*Generation stopped: the model hit its output token limit. Tap Continue to resume without re-running search.*",
    );
    expect(timeoutNotice("zh-CN")).toBe("\n\n*生成已停止：回复流在完成前超时。点「继续」接上回复，不会重新搜索。*");
    expect(continuePrompt("en")).toBe(
      "Continue your previous reply from exactly where you stopped. Do not repeat any text you already wrote.",
    );
  });

  it("uses the interface locale when none is given", () => {
    localStorage.setItem("velmora.locale", "zh-CN");
    expect(repetitionNotice()).toContain("模型陷入重复循环");
  });

  it("rounds the timeout to whole seconds in the error and hint", () => {
    expect(streamTimeoutErrorText(30_499, "en")).toBe("No new tokens for 30s (network or model stalled).");
    expect(streamTimeoutErrorText(300_500, "zh-CN")).toBe("超过 301 秒没有新 token（网络或模型停滞）。");
    const hint = streamTimeoutHintText(45_000, "en");
    expect(hint.startsWith("Increase the idle limit: Settings → General → Preferences → Reply limits → idle timeout (seconds) → Save.")).toBe(true);
    expect(hint.endsWith("Current idle limit was 45s.")).toBe(true);
  });

  it("recognises notices of either language and the bare phrases", () => {
    const table: Array<[string, boolean, boolean, boolean]> = [
      ["Answer." + limitNotice("zh-CN"), true, false, false],
      ["Answer." + repetitionNotice("zh-CN"), false, true, false],
      ["Answer." + timeoutNotice("en"), false, false, true],
      ["it hit the output token limit", true, false, false],
      ["stuck in a repetitive loop", false, true, false],
      ["the request timed out before completion", false, false, true],
      ["A plain answer.", false, false, false],
    ];
    for (const [text, limit, repetition, timeout] of table) {
      expect([hasLimitNotice(text), hasRepetitionNotice(text), hasTimeoutNotice(text)]).toEqual([
        limit,
        repetition,
        timeout,
      ]);
    }
  });

  it("notices are appended as a blank line and italic text", () => {
    expect(limitNotice("en")).toBe(
      "\n\n*Generation stopped: the model hit its output token limit. Tap Continue to resume without re-running search.*",
    );
    expect(timeoutNotice("zh-CN").startsWith("\n\n*生成已停止")).toBe(true);
    expect(continuePrompt("en")).toMatch(/^Continue your previous reply/);
    expect(streamTimeoutErrorText(45_500, "en")).toBe("No new tokens for 46s (network or model stalled).");
    expect(streamTimeoutHintText(300_000, "zh-CN")).toContain("300 秒");
  });

  it("recognised whatever language the reply was written in", () => {
    localStorage.setItem("velmora.locale", "en");
    const zhReply = `答案${repetitionNotice("zh-CN")}`;
    expect(hasRepetitionNotice(zhReply)).toBe(true);
    expect(hasLimitNotice(zhReply)).toBe(false);
    expect(hasLimitNotice("cut at the output token limit")).toBe(true);
    expect(hasTimeoutNotice(`x${timeoutNotice("zh-CN")}`)).toBe(true);
    expect(hasTimeoutNotice("all good")).toBe(false);
  });
});
