// What a typed message takes with it and where it goes: the files whose ingest ends as it is sent,
// the search it skips, and the chat a message typed during a reply waits for.
import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, until, type Harness } from "../../test/chatEngineHarness";
import { seedChat } from "../../test/fakeChatCommands";
import { parseUserMeta } from "../store/messageMeta";
import type { PendingAttachment, SendContext } from "./types";

let h: Harness;
afterEach(() => h?.uninstall());

const file = (id: string): PendingAttachment => ({ fileId: id, fileName: `${id}.pdf`, scope: "chat" });
const storedFiles = (hh: Harness) =>
  hh.shell.calls
    .filter((c) => c.cmd === "desktop_add_chat_message" && c.args.role === "user")
    .map((c) => (parseUserMeta(String(c.args.content)).meta.attachments ?? []).map((a) => a.fileId));

describe("files whose ingest ends as the message is sent", () => {
  it.each([
    // A file added right before send is staged by the ingest's end and goes with the message.
    ["staged on the composer: those staged by the ingest's end", undefined, [["f1", "f2"]], []],
    ["given with the send: those given, the staged ones left on the composer", [file("g1")], [["g1"]], ["f1", "f2"]],
  ] as const)("%s", async (_n, given, stored, left) => {
    const order: string[] = [];
    h = makeHarness({
      extensions: {
        attachmentIngestChain: async () => {
          order.push("ingest ends");
          await new Promise((r) => setTimeout(r, 5));
          h.engine.setPendingAttachments([file("f1"), file("f2")]);
        },
        searchAugmentation: async () => (order.push("search"), null),
      },
    });
    h.engine.setPendingAttachments([file("f1")]);
    h.engine.createChat();
    expect(await h.engine.sendUserMessage("with my files", given ? { attachments: [...given] } : {})).toBe(true);
    expect(storedFiles(h)).toEqual(stored);
    expect(h.engine.getState().pendingAttachments.map((a) => a.fileId)).toEqual(left);
    expect(order).toEqual(["ingest ends", "search"]);
  });

  it("an ingest that fails does not stop the message", async () => {
    h = makeHarness({ extensions: { attachmentIngestChain: () => Promise.reject(new Error("ingest broke")) } });
    h.engine.setPendingAttachments([file("f1")]);
    h.engine.createChat();
    expect(await h.engine.sendUserMessage("still goes")).toBe(true);
    expect(storedFiles(h)).toEqual([["f1"]]);
    expect(h.engine.getState().pendingAttachments).toEqual([]);
  });

  it("files alone are a message; nothing at all is none", async () => {
    h = makeHarness();
    h.engine.createChat();
    expect(await h.engine.sendUserMessage("   ", { attachments: [] })).toBe(false);
    expect(await h.engine.sendUserMessage("   ", { attachments: [file("f1")] })).toBe(true);
    expect(storedFiles(h)).toEqual([["f1"]]);
  });
});

describe("the search a message skips", () => {
  it.each([
    ["a plain question searches", "what is the tide today?", {}, 1],
    ["asked to skip", "what is the tide today?", { skipSearch: true }, 0],
    ["a continue prompt", "Continue your previous reply exactly where it stopped.", {}, 0],
    ["skip set to false on a plain question", "what is the tide today?", { skipSearch: false }, 1],
  ] as const)("%s", async (_n, text, options, searches) => {
    const seen: SendContext[] = [];
    h = makeHarness({ extensions: { searchAugmentation: async (ctx) => (seen.push(ctx), null) } });
    h.engine.createChat();
    await h.engine.sendUserMessage(text, { ...options });
    expect(seen).toHaveLength(searches);
    expect(h.streams).toHaveLength(1);
  });
});

describe("where a message typed during a reply goes", () => {
  it.each([
    ["the chat it names, not the open one", true],
    ["without a name, the open chat", false],
  ])("%s", async (_n, naming) => {
    h = makeHarness();
    const open = seedChat(h.data, { title: "Open", messages: [] });
    const named = seedChat(h.data, { title: "Named", messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(open.id);
    h.replies.push({ pieces: ["one", " two"], gapMs: 15 }, { pieces: ["Queued answer."] });
    const running = h.engine.sendUserMessage("first message");
    await until(() => h.engine.getState().streamingAssistantMessageId !== null);
    await h.engine.sendUserMessage("typed meanwhile", naming ? { targetChatId: named.id } : {});
    await running;
    const texts = (c: typeof open) => c.messages.map((m) => parseUserMeta(m.content).body.split("\n")[0]);
    expect(texts(open)).toEqual(naming ? ["first message", "one two"] : ["first message", "one two", "typed meanwhile", "Queued answer."]);
    expect(texts(named)).toEqual(naming ? ["typed meanwhile", "Queued answer."] : []);
  });
});
