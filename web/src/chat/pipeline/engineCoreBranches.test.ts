// The engine core's own branches: the chat list from a store that gives no list tokens, the open
// chat kept or closed by the list, an engine closed while a reply streams, and message ids where
// the page has no random UUIDs.
import { afterEach, describe, expect, it, vi } from "vitest";
import { makeHarness, until, type Harness } from "../../test/chatEngineHarness";
import { seedChat } from "../../test/fakeChatCommands";
import { DesktopChatStore, type ChatStore } from "../store/chatStore";

let h: Harness;
afterEach(() => {
  h?.uninstall();
  vi.unstubAllGlobals();
});

/** The desktop store without list tokens: every listing is the whole list. */
const storeWithoutTokens = (): ChatStore =>
  new Proxy(new DesktopChatStore(), { get: (t, k, r) => (k === "listSummariesSince" ? undefined : Reflect.get(t, k, r)) });

describe("the chat list from a store without list tokens", () => {
  it("an empty folder is listed once; an unchanged list publishes nothing; a changed one publishes", async () => {
    h = makeHarness({ store: storeWithoutTokens() });
    let published = 0;
    h.engine.subscribe(() => published++);
    await h.engine.reloadSummaries();
    expect(h.engine.getState()).toMatchObject({ summaries: [], summariesListed: true });
    expect(published).toBe(1);
    await h.engine.reloadSummaries();
    expect(published).toBe(1);
    const chat = seedChat(h.data, { title: "New", messages: [] });
    await h.engine.reloadSummaries();
    expect(published).toBe(2);
    const shown = h.engine.getState().summaries;
    expect(shown.map((s) => s.title)).toEqual(["New"]);
    await h.engine.reloadSummaries();
    expect(h.engine.getState().summaries).toBe(shown);
    expect(published).toBe(2);
    expect(h.shell.calls.filter((c) => c.cmd === "desktop_list_chat_summaries").every((c) => c.args.listToken === undefined)).toBe(true);
    // The open chat gone from the list is closed.
    h.engine.selectChat(chat.id);
    await until(() => h.engine.getState().activeId === chat.id);
    h.data.chats.delete(chat.id);
    await h.engine.reloadSummaries();
    expect(h.engine.getState().activeId).toBeNull();
  });
});

describe("the open chat and the list", () => {
  it.each([
    ["listed in other letters: stays open", (id: string) => id.toUpperCase(), true],
    ["not listed: closed, its messages gone from view", null, false],
  ] as const)("%s", async (_n, listAs, stays) => {
    h = makeHarness();
    const chat = seedChat(h.data, { id: "abcdef00-0000-4000-8000-0000000000f0", title: "Open", messages: [{ id: "00000000-0000-4000-8000-0000000000f1", role: "user", content: "hi", timestamp: 1 }] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(chat.id);
    await until(() => h.engine.getTranscript().activeMessages.length === 1);
    h.data.chats.delete(chat.id);
    if (listAs) seedChat(h.data, { ...chat, id: listAs(chat.id) });
    await h.engine.reloadSummaries();
    expect(h.engine.getState().activeId).toBe(stays ? chat.id : null);
    expect(h.engine.getTranscript().activeMessages).toHaveLength(stays ? 1 : 0);
  });
});

describe("an engine closed while a reply streams", () => {
  it("stops the reply and publishes nothing more", async () => {
    h = makeHarness();
    h.replies.push({ pieces: ["part"], hang: true });
    h.engine.createChat();
    const running = h.engine.sendUserMessage("a long question");
    await until(() => h.engine.getState().sendStatus !== null && h.streams.length === 1);
    let published = 0;
    h.engine.subscribe(() => published++);
    h.engine.subscribeTranscript(() => published++);
    h.engine.dispose();
    expect(h.streams[0]!.signal?.aborted).toBe(true);
    await running;
    expect(published).toBe(0);
    // What was streamed is kept.
    expect([...h.data.chats.values()][0]!.messages[1]!.content).toBe("part");
  });
});

describe("message ids without random UUIDs", () => {
  it("queued messages get ids of their own, so each is edited alone", async () => {
    vi.stubGlobal("crypto", {});
    h = makeHarness();
    h.replies.push({ pieces: ["x"], hang: true });
    h.engine.createChat();
    const running = h.engine.sendUserMessage("running one");
    await until(() => h.engine.getState().streamingAssistantMessageId !== null);
    await h.engine.sendUserMessage("first queued");
    await h.engine.sendUserMessage("second queued");
    const [a, b] = h.engine.getState().queuedUserMessages;
    expect(a!.id).toMatch(/^q-\d+-[0-9a-z]{1,8}$/);
    expect(a!.id).not.toBe(b!.id);
    h.engine.updateQueuedUserMessage(b!.id, "second, edited");
    expect(h.engine.getState().queuedUserMessages.map((q) => q.text)).toEqual(["first queued", "second, edited"]);
    h.engine.stopGeneration();
    await running;
  });
});
