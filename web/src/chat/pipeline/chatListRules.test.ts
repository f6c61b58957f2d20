// The chat list, input by input: which ids are drafts, opening the chat that is open already or
// none, a read overtaken by another chat, a new draft or a newer read of the same chat, a long
// chat read in pieces, a chat opened while another chat's reply runs, and the storing of a draft
// while the user opens another chat.
import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, until, type Harness } from "../../test/chatEngineHarness";
import { seedChat, type FakeMessage } from "../../test/fakeChatCommands";
import { parseAssistantMeta } from "../store/messageMeta";

let h: Harness;
afterEach(() => h?.uninstall());

const shown = (hh: Harness) => hh.engine.getTranscript().activeMessages.map((m) => m.content);
const uuid = (n: number) => `00000000-0000-4000-8000-${n.toString(16).padStart(12, "0")}`;
const msgs = (n: number, tag: string, from = 0x100): FakeMessage[] =>
  Array.from({ length: n }, (_, i) => ({ id: uuid(from + i), role: i % 2 ? "assistant" : "user", content: `${tag}${i}`, timestamp: 10 + i }));
const reads = (hh: Harness) => hh.shell.calls.filter((c) => c.cmd === "desktop_get_chat_messages").length;
const problems = (hh: Harness) => hh.logs.filter((l) => l.level === "warn" || l.level === "error");

/**
 * Holds the next read of `chatId` (answered with the messages as they were when asked) until
 * `release`; other reads go through.
 */
function holdNextRead(hh: Harness, chatId: string) {
  const read = hh.shell.handlers.get("desktop_get_chat_messages")!;
  let release: () => void = () => {};
  let asked = false;
  let armed = true;
  hh.shell.on("desktop_get_chat_messages", async (a) => {
    if (!armed || a.chatId !== chatId) return read(a);
    armed = false;
    asked = true;
    const answer = await read(a);
    await new Promise<void>((r) => (release = r));
    return answer;
  });
  return { asked: () => asked, release: () => release() };
}

async function world(sizes: { a: number; b?: number }) {
  await h.engine.startStorageGate();
  const a = seedChat(h.data, { title: "A", messages: msgs(sizes.a, "a") });
  const b = seedChat(h.data, { title: "B", messages: msgs(sizes.b ?? 2, "b", 0x900) });
  await h.engine.reloadSummaries();
  return { a, b };
}

describe("which ids are drafts", () => {
  it("the open draft is one; a stored chat, a blank and no id are not", async () => {
    h = makeHarness();
    const { a } = await world({ a: 2 });
    const draft = h.engine.createChat();
    expect([draft, a.id, "", null, undefined].map((id) => h.engine.isDraft(id))).toEqual([true, false, false, false, false]);
  });
});

describe("the folder a new chat goes in", () => {
  it("with none chosen, choosing the top level chooses it", () => {
    h = makeHarness();
    expect(h.engine.getState().newChatTargetCategoryPath).toBeNull();
    h.engine.toggleNewChatTargetCategoryPath([]);
    expect(h.engine.getState().newChatTargetCategoryPath).toEqual([]);
  });
});

describe("opening a chat", () => {
  it("the open draft again: it stays the open draft, nothing is read or logged", async () => {
    h = makeHarness();
    await world({ a: 2 });
    const draft = h.engine.createChat();
    const before = reads(h);
    h.engine.selectChat(draft);
    await new Promise((r) => setTimeout(r, 20));
    expect(h.engine.getState().activeId).toBe(draft);
    expect(h.engine.getState().draftIds).toEqual([draft]);
    expect(shown(h)).toEqual([]);
    expect(reads(h)).toBe(before);
    expect(problems(h)).toEqual([]);
  });

  it("no chat, opened or read again: none shown, nothing read or logged", async () => {
    h = makeHarness();
    const { a } = await world({ a: 2 });
    h.engine.selectChat(a.id);
    await until(() => shown(h).length === 2);
    const before = reads(h);
    h.engine.selectChat("");
    await new Promise((r) => setTimeout(r, 20));
    expect(shown(h)).toEqual([]);
    await h.engine.reloadActiveTranscript();
    expect(shown(h)).toEqual([]);
    expect(reads(h)).toBe(before);
    expect(problems(h)).toEqual([]);
  });

  it("a stored chat that is not open: its messages come from the store", async () => {
    h = makeHarness();
    const { a, b } = await world({ a: 2 });
    h.engine.selectChat(b.id);
    await until(() => shown(h).length === 2);
    expect((await h.engine.getChatMessages(a.id)).map((m) => m.content)).toEqual(["a0", "a1"]);
  });

  it("a chat with an empty reply and an empty message of the user: only the reply is rewritten", async () => {
    h = makeHarness();
    await h.engine.startStorageGate();
    const chat = seedChat(h.data, {
      messages: [
        { id: uuid(1), role: "user", content: "", timestamp: 1 },
        { id: uuid(2), role: "assistant", content: "  ", timestamp: 2 },
      ],
    });
    h.engine.selectChat(chat.id);
    await until(() => shown(h)[1]?.startsWith("**Error**") === true);
    expect(chat.messages.map((m) => m.content)).toEqual(["", "**Error** — Reply was interrupted (app closed or send failed before completion)."]);
  });
});

describe("a read overtaken before it ends", () => {
  type Overtake = "another chat opened" | "a new chat started" | "the same chat opened again, its newer read first";
  const rows: Array<[number, Overtake]> = [];
  for (const size of [2, 100]) for (const o of ["another chat opened", "a new chat started", "the same chat opened again, its newer read first"] as const) rows.push([size, o]);

  it.each(rows)("a chat of %i messages, then %s: the view keeps what came after", async (size, overtake) => {
    h = makeHarness();
    const { a, b } = await world({ a: size });
    const held = holdNextRead(h, a.id);
    h.engine.selectChat(a.id);
    await until(held.asked);
    let want: string[];
    if (overtake === "another chat opened") {
      h.engine.selectChat(b.id);
      want = ["b0", "b1"];
    } else if (overtake === "a new chat started") {
      h.engine.createChat();
      want = [];
    } else {
      h.engine.selectChat(b.id);
      a.messages.push({ id: uuid(0xfff), role: "user", content: "newer", timestamp: 10_000 });
      h.engine.selectChat(a.id);
      want = [...msgs(size, "a").map((m) => m.content), "newer"];
    }
    await until(() => JSON.stringify(shown(h)) === JSON.stringify(want));
    held.release();
    await new Promise((r) => setTimeout(r, 30));
    expect(shown(h)).toEqual(want);
    expect(h.engine.getTranscript().partial).toBeUndefined();
    expect(problems(h)).toEqual([]);
  });
});

describe("a chat read in pieces", () => {
  it("a chat that fits the first piece is shown once, whole", async () => {
    h = makeHarness();
    const { a } = await world({ a: 60 });
    const partials: boolean[] = [];
    const off = h.engine.subscribeTranscript(() => partials.push(h.engine.getTranscript().partial === true));
    h.engine.selectChat(a.id);
    await until(() => shown(h).length === 60);
    off();
    expect(partials.filter(Boolean)).toEqual([]);
  });

  it("a longer chat: its newest messages show first, and the page gets a turn before the rest is read", async () => {
    h = makeHarness();
    const { a } = await world({ a: 1_200 });
    const seen: Array<{ partial: boolean; count: number }> = [];
    let asked = false;
    const off = h.engine.subscribeTranscript(() => {
      if (asked || h.engine.getTranscript().partial !== true) return;
      asked = true;
      // A task queued as the first piece shows runs before the next piece is read.
      setTimeout(() => seen.push({ partial: h.engine.getTranscript().partial === true, count: shown(h).length }), 0);
    });
    h.engine.selectChat(a.id);
    await until(() => shown(h).length === 1_200 && h.engine.getTranscript().partial === undefined);
    off();
    expect(seen).toEqual([{ partial: true, count: 60 }]);
  });
});

describe("a chat read in pieces, overtaken by a newer read of itself", () => {
  it("the last piece comes after the chat was read again whole: the newer read stays", async () => {
    h = makeHarness();
    const { a } = await world({ a: 1_200 });
    const read = h.shell.handlers.get("desktop_get_chat_messages")!;
    let release: () => void = () => {};
    let held = false;
    h.shell.on("desktop_get_chat_messages", async (x) => {
      if (x.chatId !== a.id || x.start !== 0) return read(x);
      const answer = await read(x);
      held = true;
      await new Promise<void>((r) => (release = r));
      return answer;
    });
    h.engine.selectChat(a.id);
    await until(() => held);
    a.messages.push({ id: uuid(0xfff), role: "user", content: "newer", timestamp: 10_000 });
    await h.engine.reloadActiveTranscript();
    expect(shown(h)).toHaveLength(1_201);
    release();
    await new Promise((r) => setTimeout(r, 30));
    expect(shown(h)).toHaveLength(1_201);
    expect(shown(h).at(-1)).toBe("newer");
  });
});

/**
 * Opens `chatId` (two messages), sends "more" with a reply that streams "Hel" and then waits,
 * and opens `otherId` while it runs; `running` is the send.
 */
async function leaveWhileStreaming(chatId: string, otherId: string): Promise<{ running: Promise<boolean> }> {
  h.engine.selectChat(chatId);
  await until(() => shown(h).length === 2);
  h.replies.push({ pieces: ["Hel"], hang: true });
  const running = h.engine.sendUserMessage("more");
  await until(() => shown(h).includes("Hel"));
  h.engine.selectChat(otherId);
  return { running };
}

describe("opening a chat while another chat's reply runs", () => {
  it("the chat of the reply, opened again, shows at once from the run's own copy", async () => {
    h = makeHarness();
    const { a, b } = await world({ a: 2 });
    const { running } = await leaveWhileStreaming(a.id, b.id);
    await until(() => shown(h)[0] === "b0");
    const before = reads(h);
    h.engine.selectChat(a.id);
    expect(shown(h)).toEqual(["a0", "a1", "more", "Hel"]);
    expect(reads(h)).toBe(before);
    h.engine.stopGeneration();
    await running;
  });

  it("its empty replies are still rewritten as interrupted", async () => {
    h = makeHarness();
    await h.engine.startStorageGate();
    const a = seedChat(h.data, { messages: msgs(2, "a") });
    const b = seedChat(h.data, { messages: [{ id: uuid(0x901), role: "user", content: "left", timestamp: 1 }, { id: uuid(0x902), role: "assistant", content: "", timestamp: 2 }] });
    await h.engine.reloadSummaries();
    const { running } = await leaveWhileStreaming(a.id, b.id);
    await until(() => shown(h)[1]?.startsWith("**Error**") === true);
    expect(b.messages[1]!.content).toBe("**Error** — Reply was interrupted (app closed or send failed before completion).");
    h.engine.stopGeneration();
    await running;
  });

  it("a message queued for it, opened while its own send starts: its own messages, not the chat before", async () => {
    h = makeHarness();
    const { a, b } = await world({ a: 2 });
    h.engine.selectChat(a.id);
    await until(() => shown(h).length === 2);
    // The first reply runs until the second message has been queued behind it.
    let finishFirst: () => void = () => {};
    h.replies.push({ pieces: ["First reply."], held: new Promise<void>((r) => (finishFirst = r)) });
    const running = h.engine.sendUserMessage("to a");
    await until(() => h.streams.length === 1);
    h.engine.selectChat(b.id);
    await until(() => shown(h).length === 2 && shown(h)[0] === "b0");
    await h.engine.sendUserMessage("to b");
    // The queued send stores its message in B; while that write waits, B is opened again.
    const add = h.shell.handlers.get("desktop_add_chat_message")!;
    let open: () => void = () => {};
    let waiting = false;
    h.shell.on("desktop_add_chat_message", async (x) => {
      if (x.chatId === b.id && x.role === "user") {
        waiting = true;
        await new Promise<void>((r) => (open = r));
      }
      return add(x);
    });
    finishFirst();
    await until(() => waiting);
    h.engine.selectChat(a.id);
    await until(() => shown(h)[0] === "a0");
    h.engine.selectChat(b.id);
    await until(() => shown(h)[0] === "b0");
    expect(shown(h)).toEqual(["b0", "b1"]);
    open();
    await running;
    expect(b.messages.map((m) => m.content).slice(0, 3)).toEqual(["b0", "b1", "to b"]);
  });
});

describe("storing a draft while the user opens another chat", () => {
  /** Holds `desktop_create_chat` until `finish` answers it (with `answer`, or the failure). */
  function holdCreate(hh: Harness) {
    const create = hh.shell.handlers.get("desktop_create_chat")!;
    let finish: (how: { fail?: string; preferredChatId?: string }) => void = () => {};
    let asked = false;
    hh.shell.on("desktop_create_chat", async (a) => {
      asked = true;
      const how = await new Promise<{ fail?: string; preferredChatId?: string }>((r) => (finish = r));
      if (how.fail) throw how.fail;
      return create(how.preferredChatId ? { ...a, preferredChatId: how.preferredChatId } : a);
    });
    return { asked: () => asked, finish: (how: { fail?: string; preferredChatId?: string }) => finish(how) };
  }

  it("storing fails: the other chat stays open; the draft, opened again, is empty and has no messages", async () => {
    h = makeHarness();
    const { b } = await world({ a: 2 });
    const hold = holdCreate(h);
    const draft = h.engine.createChat();
    const sent = h.engine.sendUserMessage("first words");
    await until(hold.asked);
    h.engine.selectChat(b.id);
    await until(() => shown(h)[0] === "b0");
    hold.finish({ fail: "read-only file system" });
    expect(await sent).toBe(false);
    expect(h.engine.getState().activeId).toBe(b.id);
    expect(await h.engine.getChatMessages(draft)).toEqual([]);
    h.engine.selectChat(draft);
    await until(() => shown(h).length === 0);
    expect(h.engine.getState().activeId).toBe(draft);
  });

  it("stored under another id: the other chat stays open, and the stored chat opens later with its messages", async () => {
    h = makeHarness();
    const { b } = await world({ a: 2 });
    const hold = holdCreate(h);
    h.engine.createChat();
    const sent = h.engine.sendUserMessage("first words");
    await until(hold.asked);
    h.engine.selectChat(b.id);
    await until(() => shown(h)[0] === "b0");
    hold.finish({ preferredChatId: uuid(0xbeef) });
    expect(await sent).toBe(true);
    expect(h.engine.getState().activeId).toBe(b.id);
    expect(shown(h)).toEqual(["b0", "b1"]);
    h.engine.selectChat(uuid(0xbeef));
    await until(() => shown(h)[0] === "first words");
    expect(shown(h).map((c) => parseAssistantMeta(c).body)).toEqual(["first words", "Hello."]);
  });

  it("the list read again while the draft is stored, then unreadable: the new chat is listed once", async () => {
    h = makeHarness();
    await world({ a: 2 });
    const place = h.shell.handlers.get("desktop_set_chat_category_path")!;
    let open: () => void = () => {};
    let placing = false;
    h.shell.on("desktop_set_chat_category_path", async (a) => {
      placing = true;
      await new Promise<void>((r) => (open = r));
      return place(a);
    });
    const draft = h.engine.createChat();
    const storing = h.engine.persistDraftChat(draft, ["Work"]);
    await until(() => placing);
    // The chat is in the store already: a list read meanwhile holds it.
    await h.engine.reloadSummaries();
    expect(h.engine.getState().summaries.map((s) => s.id)).toContain(draft);
    h.data.failures.set("desktop_list_chat_summaries", "busy");
    open();
    expect(await storing).toBe(draft);
    expect(h.engine.getState().summaries.map((s) => s.id).filter((id) => id === draft)).toEqual([draft]);
  });
});

describe("renaming and removing", () => {
  it("a title of 72 characters with blanks around it is taken, trimmed", async () => {
    h = makeHarness();
    const { a } = await world({ a: 2 });
    const title = "x".repeat(72);
    expect(await h.engine.renameChat(a.id, `  ${title}  `)).toBe(true);
    expect(a.title).toBe(title);
    expect(h.alerts).toEqual([]);
  });

  it("removing the open draft leaves an empty view", async () => {
    h = makeHarness();
    await world({ a: 2 });
    const draft = h.engine.createChat();
    expect(await h.engine.removeChat(draft)).toBe(true);
    expect(h.engine.getTranscript().activeMessages).toEqual([]);
  });

  it("a chat read again while another chat is opened: the view keeps the chat opened", async () => {
    h = makeHarness();
    const { a, b } = await world({ a: 2 });
    h.engine.selectChat(a.id);
    await until(() => shown(h).length === 2);
    const held = holdNextRead(h, a.id);
    const reloading = h.engine.reloadActiveTranscript();
    await until(held.asked);
    h.engine.selectChat(b.id);
    await until(() => shown(h)[0] === "b0");
    held.release();
    await reloading;
    expect(shown(h)).toEqual(["b0", "b1"]);
  });
});
