import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { installFakeChatCommands, seedChat, type FakeChatData } from "../../test/fakeChatCommands";
import { DesktopChatStore, type ChatMessage } from "../store/chatStore";
import { insertionSlot, reserveInsertionSlot } from "./insertionSlot";

const msg = (id: string, role: string, timestamp: number): ChatMessage => ({ id, role, content: id, timestamp });

describe("insertion slot", () => {
  const list = [msg("x1", "user", 10), msg("x2", "assistant", 13), msg("u1", "user", 100), msg("a1", "assistant", 200), msg("u2", "user", 201), msg("a2", "assistant", 201)];
  it.each([
    ["anchor not found gives now", "zz", 5000, 5000],
    ["between two messages: the midpoint", "u1", 5000, 150],
    ["last message: the larger of s + 1 and now", "a2", 100, 202],
    ["last message, now later", "a2", 9000, 9000],
    ["next message 1 ms later: no slot", "a1", 5000, null],
    ["next message at the same time: s + 1", "u2", 5000, 202],
    ["an anchor in other letters and with blanks is found", " U1 ", 5000, 150],
    ["no anchor gives now, to the whole millisecond", null, 5000.9, 5000],
    ["last message, now later by a fraction: now to the whole millisecond", "a2", 9000.7, 9000],
    ["a gap of three: the midpoint to the whole millisecond", "x1", 0, 11],
  ])("%s", (_n, after, now, expected) => {
    expect(insertionSlot(list, after, now)).toBe(expected);
  });
});

describe("making room when no millisecond is free", () => {
  let shell: FakeShell;
  let data: FakeChatData;
  const store = new DesktopChatStore();
  beforeEach(() => {
    shell = installFakeShell();
    data = installFakeChatCommands(shell);
  });
  afterEach(() => shell.uninstall());

  async function insertAfter(chatId: string, anchor: string, role: "user" | "assistant") {
    const messages = await store.getMessages(chatId);
    const slot = await reserveInsertionSlot(store, chatId, messages, anchor, 99_999);
    const stored = await store.addMessage(chatId, { role, content: "NEW", timestamp: slot.timestamp });
    const after = await store.getMessages(chatId);
    return { ids: after.map((m) => m.content), stored };
  }

  it.each([
    ["regenerated reply, next round 1 ms later", [msg("u1", "user", 100), msg("u2", "user", 101), msg("a2", "assistant", 102)], "u1", "assistant", ["u1", "NEW", "u2", "a2"]],
    // At the anchor's own time the next millisecond is taken and nothing is stored again.
    ["regenerated reply, next round at the same time", [msg("u1", "user", 100), msg("u2", "user", 100), msg("a2", "assistant", 100)], "u1", "assistant", ["u1", "u2", "a2", "NEW"]],
    ["continue prompt after a reply followed by a user message 1 ms later", [msg("u1", "user", 100), msg("a1", "assistant", 101), msg("u2", "user", 102)], "a1", "user", ["u1", "a1", "NEW", "u2"]],
  ] as const)("%s", async (_n, messages, anchor, role, expected) => {
    const chat = seedChat(data, { messages: messages.map((m) => ({ ...m })) });
    const { ids } = await insertAfter(chat.id, anchor, role);
    expect(ids).toEqual(expected);
  });

  it("a next message at the anchor's time is not stored again: every later message keeps its id", async () => {
    const chat = seedChat(data, { messages: [msg("u1", "user", 100), msg("u2", "user", 100), msg("a2", "assistant", 100)] });
    const slot = await reserveInsertionSlot(store, chat.id, await store.getMessages(chat.id), "u1", 99_999);
    expect(slot.timestamp).toBe(101);
    expect(chat.messages.map((m) => `${m.id}@${m.timestamp}`)).toEqual(["u1@100", "u2@100", "a2@100"]);
  });

  it("an old copy that cannot be removed is left in place with a warning; the new message still follows its anchor", async () => {
    const chat = seedChat(data, { messages: [msg("u1", "user", 100), msg("u2", "user", 101), msg("a2", "assistant", 102)] });
    data.failures.set("desktop_delete_message_range", (a) => (a.fromMessageId === "u2" ? "busy" : null));
    const warnings: string[] = [];
    const slot = await reserveInsertionSlot(store, chat.id, await store.getMessages(chat.id), "u1", 1, (m, d) => warnings.push(`${m}: ${d}`));
    expect(slot.timestamp).toBe(101);
    expect(warnings).toEqual(["insertion slot: old copy left in place: busy"]);
    // The messages as they now are: the anchor, then the copies 2 ms on.
    expect(slot.messages.map((m) => `${m.content}@${m.timestamp}`)).toEqual(["u1@100", "u2@102", "a2@103"]);
    expect(chat.messages.map((m) => `${m.content}@${m.timestamp}`)).toEqual(["u1@100", "u2@101", "u2@102", "a2@103"]);
  });

  it("a failed copy takes back what it wrote and loses nothing", async () => {
    const chat = seedChat(data, { messages: [msg("u1", "user", 100), msg("u2", "user", 101), msg("a2", "assistant", 102)] });
    let adds = 0;
    data.failures.set("desktop_add_chat_message", () => (++adds === 2 ? "disk full" : null));
    const warnings: string[] = [];
    const slot = await reserveInsertionSlot(store, chat.id, await store.getMessages(chat.id), "u1", 1, (m) => warnings.push(m));
    expect(slot.timestamp).toBe(101);
    expect(warnings).toEqual(["insertion slot: could not make room"]);
    expect(chat.messages.map((m) => `${m.content}@${m.timestamp}`)).toEqual(["u1@100", "u2@101", "a2@102"]);
  });
});
