// The texts a reader keeps: what it made of each, read again only once it has gone.
import { describe, expect, it } from "vitest";
import { RecentReads } from "./recentReads";
import { splitThinking } from "./thinking";
import { parseAssistantMeta, writeAssistantMeta } from "../chat/store/messageMeta";

describe("recent reads", () => {
  it.each([
    ["each text once", ["a", "b", "c", "d"], ["a", "b", "c", "d"]],
    ["a text kept is not read again", ["a", "b", "a", "b", "a"], ["a", "b"]],
    ["the fifth text sends the one read longest ago", ["a", "b", "c", "d", "e", "a"], ["a", "b", "c", "d", "e", "a"]],
    ["a text read again is the newest", ["a", "b", "c", "d", "a", "e", "a", "b"], ["a", "b", "c", "d", "e", "b"]],
    ["an equal text built apart counts as the same", ["a".repeat(3), "b", ["a", "a", "a"].join("")], ["aaa", "b"]],
  ])("%s", (_n, texts, wantRead) => {
    const reads = new RecentReads<string>(4);
    const read: string[] = [];
    const got = texts.map((t) => reads.read(t, (x) => (read.push(x), `${x}!`)));
    expect(got).toEqual(texts.map((t) => `${t}!`));
    expect(read).toEqual(wantRead);
  });

  it("the rows of a chat read one after another each get their own reply's parts", () => {
    const replies = ["First.", "<think>Plan.</think>Second.", writeAssistantMeta("Third.", { followUpQuestions: ["Why so?"] }), "Fourth.", "Fifth."];
    const fresh = replies.map((r) => ({ meta: parseAssistantMeta(r), thinking: splitThinking(r) }));
    for (let round = 0; round < 3; round++) {
      for (const [i, r] of replies.entries()) {
        expect(parseAssistantMeta(r)).toEqual(fresh[i]!.meta);
        expect(splitThinking(r)).toEqual(fresh[i]!.thinking);
      }
    }
  });
});
