// The reply writer's throttle at its edge, what each write stores (the newest text, in its
// streaming form until the final write) and how a failed chain is left for the final write.
import { describe, expect, it } from "vitest";
import type { ChatStore } from "../store/chatStore";
import { ReplyWriter } from "./replyWriter";

function store(failOn: (n: number) => boolean = () => false) {
  const writes: string[] = [];
  let n = 0;
  const s = {
    async updateMessageContent(chatId: string, messageId: string, content: string) {
      n++;
      if (failOn(n)) throw new Error("disk full");
      writes.push(`${chatId}/${messageId}:${content}`);
    },
  } as unknown as ChatStore;
  return { s, writes };
}

const streaming = (t: string) => `${t} [cut]`;

describe("what a streaming reply stores", () => {
  // Each step: [clock, text, final].
  it.each<[string, Array<[number, string, boolean]>, string[]]>([
    ["the first write goes at once, even at clock 0", [[0, "a", false]], ["c/m:a [cut]"]],
    ["a write 89 ms after the last start is held; the write running then stores the newest text", [[0, "a", false], [89, "ab", false]], ["c/m:ab [cut]"]],
    ["a write 90 ms after the last start, while that one still waits for its turn, joins it", [[1000, "a", false], [1090, "ab", false]], ["c/m:ab [cut]"]],
    ["writes held or asked while one waits for its turn are one write of the newest text", [[0, "a", false], [50, "ab", false], [100, "abc", false], [140, "abcd", false]], ["c/m:abcd [cut]"]],
    ["a final write is never held: the write waiting stores the text as it is", [[0, "a", false], [1, "ab", true]], ["c/m:ab"]],
    ["once the final write is asked, the write still queued stores the final form", [[0, "a", false], [200, "ab", false], [201, "abc", true]], ["c/m:abc"]],
  ])("%s", async (_n, steps, want) => {
    const rec = store();
    let clock = 0;
    const w = new ReplyWriter(rec.s, "c", "m", () => clock, 90, streaming);
    for (const [at, text, final] of steps) {
      clock = at;
      void w.write(text, final);
    }
    await w.settle();
    expect(rec.writes).toEqual(want);
  });

  it("without a streaming form the text is stored as it is, every 90 ms by default", async () => {
    const rec = store();
    let clock = 0;
    const w = new ReplyWriter(rec.s, "c", "m", () => clock);
    void w.write("a");
    clock = 89;
    void w.write("ab");
    await w.settle();
    clock = 179;
    void w.write("abc");
    await w.settle();
    expect(rec.writes).toEqual(["c/m:ab", "c/m:abc"]);
  });
});

describe("a failed write", () => {
  it("is reported to whoever waits, and settling quietly swallows it", async () => {
    const rec = store((n) => n === 1);
    const w = new ReplyWriter(rec.s, "c", "m", () => 0);
    const first = w.write("a");
    await expect(first).rejects.toThrow("disk full");
    await expect(w.settleQuietly()).resolves.toBeUndefined();
    // A plain final write stays on the failed chain: it never reaches the store.
    await expect(w.write("ab", true)).rejects.toThrow("disk full");
    expect(rec.writes).toEqual([]);
  });

  it.each([
    ["after a failure, the recovering write starts a fresh chain", (n: number) => n === 1, ["c/m:final"]],
    ["without a failure it is an ordinary final write after the others", () => false, ["c/m:a", "c/m:final"]],
  ])("%s", async (_n, failOn, want) => {
    const rec = store(failOn);
    const w = new ReplyWriter(rec.s, "c", "m", () => 0);
    void w.write("a");
    await w.settleQuietly();
    await w.writeFinalRecovering("final");
    expect(rec.writes).toEqual(want);
  });

  it("a recovering write after a recovered failure does not hide a new failure from the next waiter", async () => {
    const rec = store((n) => n <= 2);
    const w = new ReplyWriter(rec.s, "c", "m", () => 0);
    void w.write("a");
    await w.settleQuietly();
    await expect(w.writeFinalRecovering("b")).rejects.toThrow("disk full");
    await w.writeFinalRecovering("c");
    expect(rec.writes).toEqual(["c/m:c"]);
  });
});

describe("writes that each end before the next is asked", () => {
  it("one write starts per 90 ms: a text 89 ms after the last start waits, one 90 ms after goes", async () => {
    const rec = store();
    let clock = 0;
    const w = new ReplyWriter(rec.s, "c", "m", () => clock, 90, streaming);
    for (const [at, text] of [
      [1000, "a"],
      [1089, "ab"],
      [1090, "abc"],
    ] as const) {
      clock = at;
      void w.write(text);
      await w.settle();
    }
    expect(rec.writes).toEqual(["c/m:a [cut]", "c/m:abc [cut]"]);
  });
});
