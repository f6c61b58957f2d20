import { afterEach, describe, expect, it } from "vitest";
import {
  applyPenalties,
  clampPenalty,
  isGreeting,
  outputBudget,
  readOutputBudgetOverride,
  shouldEnableThinking,
  toChatMessages,
  withThinkingFlag,
  writeOutputBudgetOverride,
} from "./requestOptions";

afterEach(() => localStorage.clear());

describe("request options", () => {
  it.each([
    [1.5, 1.5],
    [-1, 0],
    [3, 2],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
    ["1", 0],
  ])("clampPenalty(%j) = %d", (v, expected) => {
    expect(clampPenalty(v)).toBe(expected);
  });

  it("sets only the penalties given, on a copy", () => {
    const req = { model: "m" };
    expect(applyPenalties(req, { presencePenalty: 5 })).toEqual({ model: "m", presence_penalty: 2 });
    expect(applyPenalties(req, null)).toEqual({ model: "m" });
    expect(req).toEqual({ model: "m" });
  });

  it("puts images after the text as data URLs and keeps tool fields", () => {
    expect(
      toChatMessages([
        { role: "user", content: "What is this?", images: ["AAA", "BBB"], imageMediaTypes: ["image/png"] },
        { role: "user", content: "  ", images: ["CCC"] },
        { role: "assistant", content: "", tool_calls: [{ id: "c1" }] },
        { role: "tool", content: "42", tool_call_id: "c1", name: "calc" },
        { role: "assistant", content: "x", tool_calls: [] },
      ]),
    ).toEqual([
      {
        role: "user",
        content: [
          { type: "text", text: "What is this?" },
          { type: "image_url", image_url: { url: "data:image/png;base64,AAA" } },
          { type: "image_url", image_url: { url: "data:image/jpeg;base64,BBB" } },
        ],
      },
      { role: "user", content: [{ type: "image_url", image_url: { url: "data:image/jpeg;base64,CCC" } }] },
      { role: "assistant", content: "", tool_calls: [{ id: "c1" }] },
      { role: "tool", content: "42", tool_call_id: "c1", name: "calc" },
      { role: "assistant", content: "x" },
    ]);
  });

  it.each([
    ["Good morning!", true],
    ["你好~", true],
    ["hey there 👋", true],
    ["Hello, can you summarize this?", false],
    ["", false],
    ["hi " + "!".repeat(50), false],
  ])("isGreeting(%j) = %s", (text, expected) => {
    expect(isGreeting(text)).toBe(expected);
  });

  it("decides thinking from tools, preference, stored mode and greetings", () => {
    const msgs = (text: string) => [{ role: "user", content: text }];
    expect(shouldEnableThinking({ preference: true, toolsActive: true })).toBe(false);
    expect(shouldEnableThinking({ preference: true, agentTeamsActive: true })).toBe(false);
    expect(shouldEnableThinking({ preference: false, mode: "on" })).toBe(false);
    expect(shouldEnableThinking({ mode: "auto", researchActive: true, messages: msgs("Compare these two papers") })).toBe(true);
    expect(shouldEnableThinking({ mode: "auto", researchActive: false, messages: msgs("Compare") })).toBe(false);
    expect(shouldEnableThinking({ mode: "on", messages: msgs("Good morning!") })).toBe(false);
    localStorage.setItem("velmora.chat.enableThinking", "on");
    expect(shouldEnableThinking({ messages: [{ role: "user", content: [{ type: "text", text: "Explain" }] }] })).toBe(true);
    expect(shouldEnableThinking({ messages: [{ role: "user", content: [{ type: "text", text: "你好" }] }] })).toBe(false);
  });

  it("sets the thinking flag without losing other extra_body members", () => {
    expect(withThinkingFlag({ model: "m", extra_body: { top_k: 5, chat_template_kwargs: { a: 1 } } }, false)).toEqual({
      model: "m",
      extra_body: { top_k: 5, chat_template_kwargs: { a: 1, enable_thinking: false } },
    });
  });

  it.each([
    [null, null, 16_384, 8_192],
    ["100", 256, 256, 256],
    ["50000", 32_768, 32_768, 32_768],
    ["abc", null, 16_384, 8_192],
    ["-5", null, 16_384, 8_192],
  ])("budget stored %j reads %j (chat %d, task %d)", (stored, override, chat, task) => {
    if (stored !== null) localStorage.setItem("velmora.chat.numPredict", stored);
    expect(readOutputBudgetOverride()).toBe(override);
    expect(outputBudget("chat")).toBe(chat);
    expect(outputBudget("task")).toBe(task);
  });

  it("writes a floored, clamped budget and removes it for null", () => {
    writeOutputBudgetOverride(1000.9);
    expect(localStorage.getItem("velmora.chat.numPredict")).toBe("1000");
    writeOutputBudgetOverride(null);
    expect(localStorage.getItem("velmora.chat.numPredict")).toBeNull();
  });
});
