// Hosted model ids and the match of a model in an engine's list, each rule on its own.
import { describe, expect, test } from "vitest";
import { hostedModelId, matchHostedModel } from "./modelIds";

describe("hosted model ids", () => {
  test.each([
    ["chat-large", "chat-large@velmora"],
    ["  chat-large  ", "chat-large@velmora"],
    ["chat-large@other", "chat-large@other"],
    ["   ", "unknown@velmora"],
    ["", "unknown@velmora"],
  ])("%j is %j", (id, want) => {
    expect(hostedModelId(id)).toBe(want);
  });

  test.each([
    ["the same id", "chat-large", ["small", "chat-large@velmora"], "chat-large@velmora"],
    ["the same base under another suffix", "chat-large@velmora", ["small", "chat-large@edge"], "chat-large@edge"],
    ["a bare entry", "chat-large", ["small", "chat-large"], "chat-large@velmora"],
    ["the first match in list order", "chat-large", ["chat-large@b", "chat-large@a"], "chat-large@b"],
    ["no match: the first entry", "missing", ["small", "chat-large"], "small@velmora"],
    ["an empty list: the model itself", "missing", [], "missing@velmora"],
    ["an empty model and list", " ", [], "unknown@velmora"],
    ["a bare entry equal to the model's base, which ends in a space", "chat @x", ["small", "chat "], "chat@velmora"],
  ] as [string, string, string[], string][])("%s", (_name, model, list, want) => {
    expect(matchHostedModel(model, list)).toBe(want);
  });
});
