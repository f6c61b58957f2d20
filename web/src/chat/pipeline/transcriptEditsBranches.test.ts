// The transcript edits' branches: what regenerate and continue refuse, removing one reply or a
// whole round (in the open chat or another), and the round a stopped send takes back.
import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, until, type Harness } from "../../test/chatEngineHarness";
import { seedChat, type FakeMessage } from "../../test/fakeChatCommands";
import { parseAssistantMeta } from "../store/messageMeta";

let h: Harness;
afterEach(() => h?.uninstall());

const id = (n: number) => `00000000-0000-4000-8000-${n.toString(16).padStart(12, "0")}`;
const msg = (n: number, role: string, content: string): FakeMessage => ({ id: id(n), role, content, timestamp: 100 + n });
const CUT = "This reply was cut off in the middle of a long sentence about the";
const bodies = (messages: FakeMessage[]) => messages.map((m) => parseAssistantMeta(m.content).body);
const deletes = (hh: Harness) => hh.shell.calls.filter((c) => c.cmd === "desktop_delete_message_range").map((c) => [c.args.fromMessageId, c.args.toMessageId]);

async function openChat(messages: FakeMessage[]) {
  h = makeHarness();
  const chat = seedChat(h.data, { title: "T", messages });
  await h.engine.startStorageGate();
  h.engine.selectChat(chat.id);
  await until(() => h.engine.getTranscript().activeMessages.length === messages.length);
  return chat;
}

describe("what regenerate and continue leave alone", () => {
  const ONLY_ATTACHMENT = '\n\n<!-- velmora-user-meta: {"attachments":[{"fileId":"f1","fileName":"a.pdf"}]} -->\n';
  it.each<[string, FakeMessage[], number]>([
    ["a user message", [msg(1, "user", "Q"), msg(2, "assistant", CUT)], 1],
    ["a message not in the chat", [msg(1, "user", "Q"), msg(2, "assistant", CUT)], 9],
    ["a reply with no user message before it", [msg(2, "assistant", CUT)], 2],
    ["a reply whose user message holds only files", [msg(1, "user", ONLY_ATTACHMENT), msg(2, "assistant", CUT)], 2],
  ])("regenerate of %s", async (_n, messages, target) => {
    const chat = await openChat(messages);
    await h.engine.regenerateAssistantMessage(id(target));
    expect(h.streams).toEqual([]);
    expect(deletes(h)).toEqual([]);
    expect(chat.messages).toHaveLength(messages.length);
  });

  it.each<[string, FakeMessage[], number]>([
    ["a complete reply", [msg(1, "user", "Q"), msg(2, "assistant", "All done.")], 2],
    ["a user message", [msg(1, "user", CUT), msg(2, "assistant", "All done.")], 1],
    ["a message not in the chat", [msg(1, "user", "Q"), msg(2, "assistant", CUT)], 9],
  ])("continue of %s", async (_n, messages, target) => {
    const chat = await openChat(messages);
    await h.engine.continueAssistantMessage(id(target));
    expect(h.streams).toEqual([]);
    expect(chat.messages).toHaveLength(messages.length);
  });

  it("neither runs while a reply streams, nor without an open chat", async () => {
    const chat = await openChat([msg(1, "user", "Q"), msg(2, "assistant", CUT)]);
    h.replies.push({ pieces: ["x"], hang: true });
    const running = h.engine.sendUserMessage("another");
    await until(() => h.streams.length === 1);
    await h.engine.regenerateAssistantMessage(id(2));
    await h.engine.continueAssistantMessage(id(2));
    expect(h.streams).toHaveLength(1);
    h.engine.stopGeneration();
    await running;
    await h.engine.removeChat(chat.id);
    expect(h.engine.getState().activeId).toBeNull();
    await h.engine.regenerateAssistantMessage(id(2));
    await h.engine.continueAssistantMessage(id(2));
    expect(h.streams).toHaveLength(1);
  });

});

describe("the files a rebuilt reply goes with", () => {
  const WITH_FILE = 'Q\n\n<!-- velmora-user-meta: {"attachments":[{"fileId":"f1","fileName":"a.pdf","textQuality":"good","modality":"document"}]} -->\n';
  const FILE = { fileId: "f1", fileName: "a.pdf", scope: "chat", manifest: { fileId: "f1", fileName: "a.pdf", textQuality: "good", modality: "document" } };
  async function rebuild(messages: FakeMessage[], action: "regenerate" | "continue", target: number) {
    const sent: unknown[] = [];
    h = makeHarness({
      extensions: {
        sharedContext: async (ctx) => {
          sent.push(ctx.job.pendingAttachments);
          return null;
        },
      },
    });
    const chat = seedChat(h.data, { title: "T", messages });
    await h.engine.startStorageGate();
    h.engine.selectChat(chat.id);
    await until(() => h.engine.getTranscript().activeMessages.length === messages.length);
    h.replies.push({ pieces: ["rest of it."] });
    if (action === "regenerate") await h.engine.regenerateAssistantMessage(id(target));
    else await h.engine.continueAssistantMessage(id(target));
    return { chat, sent };
  }

  it.each<[string, "regenerate" | "continue", FakeMessage[], boolean]>([
    ["regenerate: the turn's file with its record", "regenerate", [msg(1, "user", WITH_FILE), msg(2, "assistant", "Old.")], true],
    ["regenerate: a turn without files goes without", "regenerate", [msg(1, "user", "Q"), msg(2, "assistant", "Old.")], false],
    ["continue: the turn's file", "continue", [msg(1, "user", WITH_FILE), msg(2, "assistant", CUT)], true],
    ["continue: a turn without files goes without", "continue", [msg(1, "user", "Q"), msg(2, "assistant", CUT)], false],
    ["continue: a first reply with no user message before it goes without", "continue", [msg(2, "assistant", CUT)], false],
  ])("%s", async (_n, action, messages, withFile) => {
    const { chat, sent } = await rebuild(messages, action, 2);
    expect(sent).toEqual([withFile ? [{ ...FILE, chatId: chat.id }] : []]);
  });

  it("continue stores its prompt as the user's message after the cut reply, and the new reply after it", async () => {
    const { chat } = await rebuild([msg(2, "assistant", CUT)], "continue", 2);
    expect(chat.messages.map((m) => [m.role, parseAssistantMeta(m.content).body])).toEqual([
      ["assistant", CUT],
      ["user", "Continue your previous reply from exactly where you stopped. Do not repeat any text you already wrote."],
      ["assistant", "rest of it."],
    ]);
  });
});

describe("removing a reply or a round", () => {
  const round = () => [msg(1, "user", "Q1"), msg(2, "assistant", "A1."), msg(3, "user", "Q2"), msg(4, "assistant", "A2.")];
  it.each<[string, boolean, boolean, number, string[]]>([
    ["one reply of the open chat", true, false, 4, ["Q1", "A1.", "Q2"]],
    ["one round of the open chat", true, true, 4, ["Q1", "A1."]],
    ["the first round of the open chat", true, true, 2, ["Q2", "A2."]],
    ["one reply of a chat not open", false, false, 2, ["Q1", "Q2", "A2."]],
    ["one round of a chat not open", false, true, 4, ["Q1", "A1."]],
  ])("%s", async (_n, open, wholeRound, target, left) => {
    h = makeHarness();
    const chat = seedChat(h.data, { title: "T", messages: round() });
    await h.engine.startStorageGate();
    if (open) {
      h.engine.selectChat(chat.id);
      await until(() => h.engine.getTranscript().activeMessages.length === 4);
    }
    if (wholeRound) await h.engine.removeConversationRound(chat.id, id(target));
    else await h.engine.removeAssistantMessage(chat.id, id(target));
    expect(bodies(chat.messages)).toEqual(left);
    expect(h.engine.getTranscript().activeMessages.map((m) => m.content)).toEqual(open ? left : []);
    expect(h.alerts).toEqual([]);
  });

  it("a round whose reply has no user message before it is the reply alone", async () => {
    const chat = await openChat([msg(2, "assistant", "Hello."), msg(3, "user", "Q2"), msg(4, "assistant", "A2.")]);
    await h.engine.removeConversationRound(chat.id, id(2));
    expect(bodies(chat.messages)).toEqual(["Q2", "A2."]);
  });

  it.each([
    ["a user message", false, 1, "Could not remove response\n\nCould not find that assistant response in this chat."],
    ["a message not in the chat", true, 9, "Could not remove round\n\nCould not find that assistant response in this chat."],
  ])("removing %s alerts and keeps the chat", async (_n, wholeRound, target, alert) => {
    const chat = await openChat(round());
    if (wholeRound) await h.engine.removeConversationRound(chat.id, id(target));
    else await h.engine.removeAssistantMessage(chat.id, id(target));
    expect(h.alerts).toEqual([alert]);
    expect(chat.messages).toHaveLength(4);
    expect(deletes(h)).toEqual([]);
  });

  it("without a chat nothing is asked", async () => {
    await openChat(round());
    await h.engine.removeAssistantMessage("", id(2));
    expect(h.alerts).toEqual([]);
    expect(deletes(h)).toEqual([]);
  });
});

describe("the round a send takes back when the message goes back to the composer", () => {
  const stopped = { stop: { replyText: "", keepQueue: false, restoreComposer: true } };
  it("the new message and its placeholder go; the earlier round stays; the text is on the composer", async () => {
    h = makeHarness({ extensions: { searchAugmentation: async () => stopped } });
    const chat = seedChat(h.data, { title: "T", messages: [msg(1, "user", "Q1"), msg(2, "assistant", "A1.")] });
    await h.engine.startStorageGate();
    h.engine.selectChat(chat.id);
    await until(() => h.engine.getTranscript().activeMessages.length === 2);
    const told: string[] = [];
    h.engine.registerComposerPrefillHandler((t) => told.push(t));
    await h.engine.sendUserMessage("edit me first");
    expect(bodies(chat.messages)).toEqual(["Q1", "A1."]);
    expect(h.engine.getTranscript().activeMessages.map((m) => m.content)).toEqual(["Q1", "A1."]);
    expect(told).toEqual(["edit me first"]);
    expect(h.streams).toEqual([]);
  });

  it("a store that refuses the removal: logged, the text still back on the composer", async () => {
    h = makeHarness({ extensions: { searchAugmentation: async () => stopped } });
    await h.engine.startStorageGate();
    h.engine.createChat();
    const told: string[] = [];
    h.engine.registerComposerPrefillHandler((t) => told.push(t));
    h.data.failures.set("desktop_delete_message_range", "disk full");
    await h.engine.sendUserMessage("edit me first");
    expect(h.logs).toContainEqual({ level: "warn", message: "preview edit message rollback failed", detail: "disk full" });
    expect(told).toEqual(["edit me first"]);
    const chat = [...h.data.chats.values()][0]!;
    expect(chat.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
  });
});
