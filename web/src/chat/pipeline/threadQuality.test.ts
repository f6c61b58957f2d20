import { afterEach, describe, expect, it } from "vitest";
import { translate } from "../../i18n/translate";
import { writeAssistantMeta } from "../store/messageMeta";
import {
  THREAD_QUALITY_KEY,
  bumpThreadCollapseCount,
  collapseSampling,
  continuationMessage,
  continuationTitle,
  isCollapseReply,
  isRepetitionProneModel,
  lastCollapseReplyId,
  resetThreadCollapseCount,
  setThreadCollapseCount,
  summarySampling,
  threadCollapseCount,
  threadSummaryRequest,
} from "./threadQuality";

afterEach(() => localStorage.clear());

const GEMMA = "gemma4:31b";

describe("the affected model family", () => {
  it.each([
    ["google/gemma-4-31b-it@velmora", true],
    ["gemma4:31b", true],
    ["ollama/gemma-4:e4b", true],
    ["GEMMA-4", true],
    ["hf.co/unsloth/gemma-4-e2b@lab", true],
    ["vendor_gemma4.q4", true],
    ["mirror/Google/Gemma-4-31B-IT", true],
    ["gemma-3-27b", false],
    ["gemma40", false],
    ["mygemma4", false],
    ["gemma-4b", false],
    ["llama3.2:3b@gemma4", true],
    [" GEMMA-4 ", true],
    ["MyGemma4:31B", true],
    ["xgemma-4-31b-it", true],
    ["", false],
  ])("%s → %s", (model, affected) => {
    expect(isRepetitionProneModel(model)).toBe(affected);
  });
});

describe("collapse counter", () => {
  it("counts per chat, stores rounded whole numbers above 0 and removes a chat at 0", () => {
    expect(bumpThreadCollapseCount(" c1 ")).toBe(1);
    expect(bumpThreadCollapseCount("c1")).toBe(2);
    bumpThreadCollapseCount("c2");
    setThreadCollapseCount("c3", 4.9);
    expect(JSON.parse(localStorage.getItem(THREAD_QUALITY_KEY)!)).toEqual({ c1: 2, c2: 1, c3: 4 });
    setThreadCollapseCount("c3", -1);
    resetThreadCollapseCount("c2");
    expect(JSON.parse(localStorage.getItem(THREAD_QUALITY_KEY)!)).toEqual({ c1: 2 });
    resetThreadCollapseCount("c1");
    expect(localStorage.getItem(THREAD_QUALITY_KEY)).toBeNull();
  });

  it.each([
    ["not json", { c1: 1 }],
    ["[1,2]", { c1: 1 }],
    ["[3]", { c1: 1 }],
    ["7", { c1: 1 }],
    ['{"c1":"3","c2":0,"c3":2}', { c3: 2, c1: 1 }],
    ['{"c1":1e999,"c2":2.7}', { c2: 2, c1: 1 }],
  ])("reads %j without failing, keeping only counts", (raw, after) => {
    localStorage.setItem(THREAD_QUALITY_KEY, raw);
    expect(threadCollapseCount("c1")).toBe(0);
    expect(bumpThreadCollapseCount("c1")).toBe(1);
    expect(JSON.parse(localStorage.getItem(THREAD_QUALITY_KEY)!)).toEqual(after);
  });

  it("a blank chat id is never stored; forgetting a chat without a count leaves the stored text as it is", () => {
    expect(bumpThreadCollapseCount("  ")).toBe(0);
    setThreadCollapseCount("", 3);
    expect(localStorage.getItem(THREAD_QUALITY_KEY)).toBeNull();
    localStorage.setItem(THREAD_QUALITY_KEY, '{"c1":"3","c2":2}');
    resetThreadCollapseCount("c9");
    expect(localStorage.getItem(THREAD_QUALITY_KEY)).toBe('{"c1":"3","c2":2}');
  });
});

describe("penalties", () => {
  it.each([
    [GEMMA, 0, null],
    [GEMMA, 1, { frequencyPenalty: 0.4, presencePenalty: 0.15 }],
    [GEMMA, 2, { frequencyPenalty: 0.55, presencePenalty: 0.15 }],
    [GEMMA, 3, { frequencyPenalty: 0.7, presencePenalty: 0.15 }],
    [GEMMA, 5, { frequencyPenalty: 1, presencePenalty: 0.15 }],
    [GEMMA, 10, { frequencyPenalty: 1, presencePenalty: 0.15 }],
    ["llama3.2:3b", 3, null],
  ])("%s with %i collapses → %j", (model, count, sampling) => {
    expect(collapseSampling(model, count)).toEqual(sampling);
  });

  it("the summary request uses 0.85 and 0.15 for the family only", () => {
    expect(summarySampling(GEMMA)).toEqual({ frequencyPenalty: 0.85, presencePenalty: 0.15 });
    expect(summarySampling("qwen3:8b")).toBeNull();
  });
});

describe("collapse replies", () => {
  const notice = (locale: "en" | "zh-CN") => `Some text\n\n*${translate(locale, "chat.output.repetitionNotice")}*`;
  it.each([
    ["the English notice", notice("en"), true],
    ["the Chinese notice", notice("zh-CN"), true],
    ["a repetition trailer", writeAssistantMeta("Looped text", { outputTruncated: true, truncationReason: "repetition" }), true],
    ["a length stop", writeAssistantMeta("Long text", { outputTruncated: true, truncationReason: "length" }), false],
    ["a plain reply", "All good.", false],
  ])("%s", (_l, text, collapse) => {
    expect(isCollapseReply(text)).toBe(collapse);
  });

  it("finds the last assistant collapse reply", () => {
    const msgs = [
      { id: "a1", role: "assistant", content: notice("en") },
      { id: "u1", role: "user", content: notice("en") },
      { id: "a2", role: "assistant", content: writeAssistantMeta("x", { outputTruncated: true, truncationReason: "repetition" }) },
      { id: "a3", role: "assistant", content: "fine" },
    ];
    expect(lastCollapseReplyId(msgs)).toBe("a2");
    expect(lastCollapseReplyId(msgs.slice(3))).toBeNull();
    // The first message, and a user message quoting the notice after the reply.
    expect(lastCollapseReplyId(msgs.slice(0, 2))).toBe("a1");
  });
});

describe("summary request and continuation", () => {
  const RULES =
    "Summarize this conversation for continuing in a fresh thread.\n\nRules:\n- Capture goals, decisions, constraints, and open questions.\n- Use concise bullet points; omit repetitive model glitches and filler.\n- Do not invent facts that are not in the transcript.\n- Plain text only (no code fences).";

  it("writes the transcript: trailers dropped, errors and empty bodies skipped, long bodies cut, the last 32 blocks", () => {
    const long = "x".repeat(2600);
    const msgs = [
      { role: "user", content: "Plan a trip" },
      { role: "assistant", content: writeAssistantMeta("Go to Kyoto.", { outputTruncated: true, truncationReason: "repetition" }) },
      { role: "assistant", content: "**Error** the server went away" },
      { role: "system", content: "   " },
      { role: "tool", content: long },
    ];
    const req = threadSummaryRequest(msgs, " Trip ");
    expect(req.role).toBe("user");
    expect(req.content).toBe(
      `${RULES}\n\nOriginal chat title: Trip\n\nTranscript:\n\n### User\nPlan a trip\n\n### Assistant\nGo to Kyoto.\n\n### tool\n${"x".repeat(2500)}…`,
    );
    const many = Array.from({ length: 40 }, (_v, i) => ({ role: "user", content: `m${i}` }));
    const blocks = threadSummaryRequest(many, "").content.split("Transcript:\n\n")[1]!.split("\n\n");
    expect(blocks).toHaveLength(32);
    expect(blocks[0]).toBe("### User\nm8");
    expect(threadSummaryRequest([], null).content).toBe(`${RULES}\n\n(Transcript empty — summarize from the title only.)`);
  });

  it.each([
    ["a body of 2,500 characters is kept whole", "y".repeat(2500), "y".repeat(2500)],
    ["one of 2,501 is cut with an ellipsis", "y".repeat(2501), `${"y".repeat(2500)}…`],
    ["a body is trimmed", "  padded  \n", "padded"],
  ])("the transcript's blocks: %s", (_n, content, block) => {
    expect(threadSummaryRequest([{ role: "user", content }], "").content.split("Transcript:\n\n")[1]).toBe(`### User\n${block}`);
  });

  it.each([
    ["Trip", "Continue our conversation from **Trip**. Here is a summary of what we covered:", "Trip (continued)"],
    ["  ", "Continue our conversation. Here is a summary of what we covered:", "Continued conversation"],
    [null, "Continue our conversation. Here is a summary of what we covered:", "Continued conversation"],
    [undefined, "Continue our conversation. Here is a summary of what we covered:", "Continued conversation"],
  ])("continuation of %j", (title, lead, newTitle) => {
    expect(continuationMessage("  - goal: Kyoto \n", title)).toBe(`${lead}\n\n- goal: Kyoto\n\nPlease pick up from here — do not repeat the summary verbatim.`);
    expect(continuationTitle(title)).toBe(newTitle);
  });
});
