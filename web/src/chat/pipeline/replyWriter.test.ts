import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { DesktopChatStore, type ChatStore, type MessageAppend } from "../store/chatStore";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { installFakeChatCommands, seedChat, type FakeChat } from "../../test/fakeChatCommands";
import { ReplyWriter, textDigest } from "./replyWriter";
import { interruptedForm, interruptedParts, interruptedRest } from "./replyCompleteness";
import { THINKING_MARKER_BLOCK } from "../../models/thinking";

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
  it.each([
    ["a final write stored", 0, [["Tides.", false], ["Tides follow the moon.", true]], "Tides follow the moon."],
    ["no final write yet", 0, [["Tides.", false], ["Tides follow", false]], null],
    ["a write after the final one (stored as final too)", 0, [["Tides.", true], ["Tides follow the moon.", false]], "Tides follow the moon."],
    ["the final write failed", 1, [["Tides follow the moon.", true]], null],
  ] as const)("what the store holds of the reply: %s", async (_name, failFirst, writes, held) => {
    const rec = recordingStore({ failFirst });
    let clock = 0;
    const w = new ReplyWriter(rec.store, "c", "m", () => (clock += 1000));
    for (const [text, final] of writes) void w.write(text, final);
    expect(await w.storedFinal()).toBe(held);
  });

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

describe("reply writer: each write adds what followed the stored text", () => {
  let shell: FakeShell;
  let chat: FakeChat;
  const NOTICE = "\n\n*Reply was interrupted.*";
  beforeEach(() => {
    shell = installFakeShell();
    const data = installFakeChatCommands(shell);
    chat = seedChat(data, { id: "c", messages: [{ id: "m", role: "assistant", content: "", timestamp: 1 }] });
  });
  afterEach(() => shell.uninstall());
  const stored = () => chat.messages[0]!.content;
  const updates = () => shell.calls.filter((c) => c.cmd === "desktop_update_chat_message").map((c) => c.args);
  /**
   * The writes after the first `whole` carried only their additions until the trailer's marker
   * came; with no marker, all the writes together sent fewer than `mostSent` characters.
   */
  const expectAdditionsAfter = (whole: number, mostSent: number) => {
    const sent = updates();
    const marked = sent.findIndex((a) => String(a.content).includes("velmora-meta:"));
    const additions = marked < 0 ? sent.slice(whole) : sent.slice(whole, marked);
    expect(additions.length).toBeGreaterThan(3);
    expect(additions.every((a) => typeof a.at === "number")).toBe(true);
    if (marked < 0) expect(sent.reduce((n, a) => n + String(a.content).length, 0)).toBeLessThan(mostSent);
  };

  function seeded(seed: number): () => number {
    let s = seed >>> 0;
    return () => {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      return s / 2 ** 32;
    };
  }

  it("computes the store's digest (FNV-1a over UTF-16 code units)", () => {
    // The same values as the program's own digest (StreamedText.TheDigestIsThePagesOwn).
    expect([textDigest(""), textDigest("a"), textDigest("h\u00e9llo \u4e2d\ud83d\ude00\r\n")]).toEqual(["811c9dc5", "e40c292c", "1c383516"]);
  });

  // Replies with every kind of boundary a cut can fall on: a surrogate pair, CR LF, white space
  // at the end of a piece, a code fence, a table; one with the trailer's marker in its text
  // (stored whole while it streams, as its trailer is rewritten).
  const REPLY = "Caf\u00e9 \ud83d\ude00\ud83d\ude00 done.\r\n\n```js\nlet x = 1;   \n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nIt ends.  \n\nLast line.";
  const MARKED = "An aside <!-- velmora-meta: no --> and more text after it.";

  const interrupted = (t: string) => interruptedParts(t, NOTICE);
  const interruptedEnd = (before: string, rest: string) => interruptedRest(before, rest, NOTICE);

  it.each([
    [1, REPLY, "whole"],
    [2, REPLY, "whole"],
    [3, REPLY, "by what each text added"],
    [4, MARKED, "by what each text added"],
    [5, REPLY + MARKED, "by what each text added"],
    [6, "     \n\n     \n" + REPLY, "by what each text added"],
    [7, "\ud83d\ude00" + REPLY, "by what each text added"],
  ])("stores the streamed text cut anywhere, its interrupted form until the end (seed %i), texts handed over %s", async (seed, reply, how) => {
    const next = seeded(seed);
    let clock = 0;
    const w = new ReplyWriter(new DesktopChatStore(), "c", "m", () => clock, 90, interrupted, interruptedEnd);
    for (let end = 0; end < reply.length;) {
      const from = end;
      end = Math.min(reply.length, end + 1 + Math.floor(next() * 6));
      clock += 100;
      const text = reply.slice(0, end);
      await (how === "whole" ? w.write(text) : w.write(text, false, text.slice(from)));
      // What was written so far: the text so far as it is stored while it streams, a surrogate
      // pair at its end held back.
      const held = /[\ud800-\udbff]$/.test(text) ? text.slice(0, -1) : text;
      expect(stored(), `${end} characters`).toBe(interruptedForm(held, NOTICE));
    }
    await w.write(reply, true);
    expect(stored()).toBe(reply);
    // Until the marker came, every write but the first carried only its addition.
    expectAdditionsAfter(1, reply.length + 20);
  });

  it.each([
    [1, "Let me weigh it.  \n\n" + REPLY, REPLY],
    [2, "\ud83d\ude00 half pairs \ud83d\ude00\ud83d\ude00 at cuts " + REPLY, "Answer."],
    [3, "   \n" + REPLY + MARKED + REPLY, REPLY],
  ])("stores a reply of thinking alone as its thinking grows, then its answer, each write with what came (seed %i)", async (seed, thought, answer) => {
    const next = seeded(seed);
    let clock = 0;
    const w = new ReplyWriter(new DesktopChatStore(), "c", "m", () => clock, 90, interrupted, interruptedEnd);
    const reply = thought + THINKING_MARKER_BLOCK + answer;
    let text = "";
    for (let end = 0; end < reply.length; ) {
      const from = end;
      end = Math.min(reply.length, end + 1 + Math.floor(next() * 6));
      clock += 100;
      if (end <= thought.length) {
        // The thinking so far followed by the marker block; after the first, what its thinking grew by.
        text = reply.slice(0, end) + THINKING_MARKER_BLOCK;
        await (from === 0 ? w.write(text) : w.write(text, false, { thinking: reply.slice(from, end) }));
        expect(stored(), `${end} characters`).toBe(interruptedForm(text, NOTICE));
        if (end === thought.length) end += THINKING_MARKER_BLOCK.length;
        continue;
      }
      const before = text;
      text = reply.slice(0, end);
      await w.write(text, false, text.slice(before.length));
      const held = /[\ud800-\udbff]$/.test(text) ? text.slice(0, -1) : text;
      expect(stored(), `${end} characters`).toBe(interruptedForm(held, NOTICE));
    }
    await w.write(reply, true);
    expect(stored()).toBe(reply);
    // Every write but the first two (the first text, then the thinking apart from its marker
    // block) carried only its addition, until the trailer's marker came.
    expectAdditionsAfter(2, reply.length + 60);
  });

  // A channel between the writer and the store that loses, repeats or holds back one addition.
  const faults: Array<[string, (append: (a: MessageAppend) => Promise<void>, a: MessageAppend) => Promise<void>]> = [
    ["an addition lost on the way", async () => {}],
    [
      "an addition delivered twice",
      async (append, a) => {
        await append(a);
        await append(a).catch(() => {});
      },
    ],
    [
      "an addition overtaken by the one after it",
      async (append, a) => {
        held = () => append(a).catch(() => {});
      },
    ],
    ["an addition with another text of the same length", (append, a) => append({ ...a, piece: a.piece.replace(/./u, "#") })],
  ];
  let held: (() => Promise<void>) | null = null;

  it.each(faults.flatMap(([name, fault]) => [[name, fault, false] as const, [name, fault, true] as const]))(
    "repairs %s: the reply is never stored wrong and ends whole (told what each text added: %s)",
    async (_name, fault, told) => {
      held = null;
      const store = new DesktopChatStore();
      let n = 0;
      const faulty = Object.assign(Object.create(store) as ChatStore, {
        appendMessageContent: async (chatId: string, messageId: string, a: MessageAppend) => {
          const append = (x: MessageAppend) => store.appendMessageContent(chatId, messageId, x);
          if (++n === 3) return fault(append, a);
          await append(a);
          if (held) {
            await held();
            held = null;
          }
        },
      });
      let clock = 0;
      const w = new ReplyWriter(faulty, "c", "m", () => clock, 90, interrupted, interruptedEnd);
      const prefixes = new Set<string>();
      for (let end = 0; end < REPLY.length; end += 7) {
        clock += 100;
        const text = REPLY.slice(0, end + 7);
        prefixes.add(interruptedForm(text.replace(/[\ud800-\udbff]$/, ""), NOTICE));
        await (told ? w.write(text, false, text.slice(end)) : w.write(text));
        // Behind, perhaps, but always the interrupted form of a text that was streamed.
        expect(prefixes.has(stored()) || stored() === "", stored()).toBe(true);
      }
      await w.write(REPLY, true);
      expect(stored()).toBe(REPLY);
    },
  );

  it.each([
    ["cut back and ended with a notice", ["Loop loop loop loop", "Loop\n\n*Stopped.*"]],
    ["rewritten at the same length", ["The first answer.", "The other answer."]],
    ["rewritten longer", ["Short.", "Something else, longer."]],
  ])("sends the whole text when the newest one does not extend the stored one: %s", async (_name, texts) => {
    let clock = 0;
    const w = new ReplyWriter(new DesktopChatStore(), "c", "m", () => clock);
    for (const t of texts) {
      clock += 100;
      await w.write(t);
      expect(stored()).toBe(t);
    }
    await w.write(texts.at(-1)! + " More.", true);
    expect(stored()).toBe(texts.at(-1)! + " More.");
  });

  it("sends a write that waited behind a slow one once, with the newest text", async () => {
    let release = () => {};
    const store = new DesktopChatStore();
    const slow = Object.assign(Object.create(store) as ChatStore, {
      updateMessageContent: async (c: string, m: string, content: string, tail?: string) => {
        await new Promise<void>((r) => (release = r));
        return store.updateMessageContent(c, m, content, tail);
      },
    });
    let clock = 0;
    const w = new ReplyWriter(slow, "c", "m", () => clock);
    void w.write("a");
    await Promise.resolve();
    for (const text of ["ab", "abc", "abcd", "abcde"]) {
      clock += 100;
      void w.write(text);
    }
    release();
    await w.settle();
    // The first write, then one addition of everything that came while it ran.
    expect(updates().map((a) => a.content)).toEqual(["a", "bcde"]);
    expect(stored()).toBe("abcde");
  });
});
