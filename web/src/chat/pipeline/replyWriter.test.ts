import { describe, expect, it } from "vitest";
import type { ChatStore } from "../store/chatStore";
import { ReplyWriter } from "./replyWriter";

function recordingStore(opts: { delayMs?: number; failFirst?: number } = {}) {
  const writes: string[] = [];
  let active = 0;
  let overlapped = false;
  let calls = 0;
  const store = {
    async updateMessageContent(_c: string, _m: string, content: string) {
      calls++;
      active++;
      if (active > 1) overlapped = true;
      await new Promise((r) => setTimeout(r, opts.delayMs ?? 0));
      active--;
      if (opts.failFirst && calls <= opts.failFirst) throw new Error("disk full");
      writes.push(content);
    },
  } as unknown as ChatStore;
  return { store, writes, overlapped: () => overlapped, calls: () => calls };
}

describe("reply writer", () => {
  it("1,000 deltas within 900 ms start at most 11 writes and store the final text", async () => {
    const rec = recordingStore({ delayMs: 3 });
    let clock = 0;
    const w = new ReplyWriter(rec.store, "c", "m", () => clock);
    let text = "";
    for (let i = 0; i < 1000; i++) {
      clock = Math.floor((i * 900) / 1000);
      text += `t${i} `;
      void w.write(text);
    }
    await w.write(text, true);
    expect(rec.calls()).toBeLessThanOrEqual(11);
    expect(rec.writes[rec.writes.length - 1]).toBe(text);
    expect(rec.overlapped()).toBe(false);
  });

  it("a failed write skips the later streamed writes and is reported to whoever waits", async () => {
    const rec = recordingStore({ failFirst: 1 });
    let clock = 0;
    const w = new ReplyWriter(rec.store, "c", "m", () => clock);
    void w.write("a");
    clock = 200;
    void w.write("ab");
    await expect(w.settle()).rejects.toThrow("disk full");
    expect(rec.writes).toEqual([]);
  });

  it("an error write after a failed chain still reaches the store", async () => {
    const rec = recordingStore({ failFirst: 1 });
    const w = new ReplyWriter(rec.store, "c", "m", () => 0);
    void w.write("partial");
    await w.settleQuietly();
    await w.writeFinalRecovering("**Error** — boom");
    expect(rec.writes).toEqual(["**Error** — boom"]);
  });
});
