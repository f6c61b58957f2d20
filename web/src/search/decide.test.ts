import { describe, expect, it } from "vitest";
import { decideSearch, isGreeting, searchNeedScore, trivialSkip } from "./decide";

describe("need-to-search decision", () => {
  it.each([
    ["ok!!", "short_ack"],
    ["Okay.", "short_ack"],
    ["hmmm?", "short_ack"],
    ["Continue your previous reply from exactly where you stopped.", "continue_reply"],
    ["请从你上次停下的位置继续之前的回复，不要重复已写过的内容。", "continue_reply"],
    ["write a poem about the sea and the wind at night", "creative_heuristic"],
    ["hello there, friend", "conversational_heuristic"],
    ["谢谢你的帮助", "conversational_heuristic"],
    ["yo?", "too_short"],
    ["tell me something fun about cats", "short_non_factual"],
    ["I was wondering whether you could help me think about my garden", "heuristic_no"],
    ["write a poem about today's news on the election results", "heuristic_yes"],
    ["what is the latest version of the Rust compiler?", "heuristic_yes"],
    ["最新的 Node 版本是什么", "heuristic_yes"],
  ])("%s -> %s", (text, reason) => {
    expect(decideSearch(text, 0.45, ["Continue your previous reply from exactly where you stopped. Do not repeat any text you already wrote."]).reason).toBe(reason);
  });

  it.each([
    ["what is the latest version of Node.js now?", 0.63],
    ["I was wondering whether you could help me think about my garden", 0.28],
    ["see https://example.com/notes and the 2026 plan please and thank me later", 0.48],
  ])("scores %s as %s", (text, score) => {
    expect(searchNeedScore(text)).toBe(score);
  });

  it.each([
    ["ok!!", "short_ack"],
    ["Hi!", "conversational_heuristic"],
    ["hi, what is the latest kernel?", null],
    ["abc", "too_short"],
    ["write me a haiku", null],
  ])("trivial skip of %s", (text, reason) => {
    expect(trivialSkip(text)).toBe(reason);
  });

  it.each([
    ["hello!", true],
    ["Good morning…", true],
    ["你好！", true],
    ["hi there", true],
    ["hi, how do I install node?", false],
  ])("greeting %s -> %s", (text, yes) => {
    expect(isGreeting(text)).toBe(yes);
  });
});
