import { describe, expect, test, vi } from "vitest";
import { normalizeLoginSendStash } from "../../account/session/loginSendStash";
import { resumeStash } from "./interruptedSend";

function fakeChat(chatIds: string[]) {
  return {
    activeId: null,
    draftIds: [],
    newChatTargetCategoryPath: null,
    summaries: chatIds.map((id) => ({ id })) as never,
    prefillComposer: vi.fn(),
    createChat: vi.fn(() => "new-chat"),
    selectChat: vi.fn(),
    sendUserMessage: vi.fn(async () => true),
    regenerateAssistantMessage: vi.fn(async () => {}),
  };
}

describe("resuming a send stopped for sign-in", () => {
  test.each([
    { name: "the stashed chat still exists: sent into it", chats: ["c1"], stash: { chatId: "c1" }, target: "c1", created: false },
    { name: "the stashed chat was deleted: sent into a new chat", chats: ["c2"], stash: { chatId: "c1" }, target: "new-chat", created: true },
    { name: "a draft chat: sent into a new chat", chats: ["c1"], stash: { chatId: "c1", isDraft: true }, target: "new-chat", created: true },
    { name: "no chat: sent into a new chat", chats: [], stash: { chatId: null }, target: "new-chat", created: true },
  ])("$name", async ({ chats, stash, target, created }) => {
    const chat = fakeChat(chats);
    const s = normalizeLoginSendStash({ text: " hello ", autoSend: true, ...stash })!;
    expect(await resumeStash(chat, s)).toBe(true);
    expect(chat.sendUserMessage).toHaveBeenCalledTimes(1);
    expect(chat.sendUserMessage).toHaveBeenCalledWith("hello", { targetChatId: target });
    expect(chat.createChat).toHaveBeenCalledTimes(created ? 1 : 0);
  });

  test("a regenerate stash whose chat was deleted sends nothing", async () => {
    const chat = fakeChat([]);
    const s = normalizeLoginSendStash({ text: "", chatId: "gone", skipAddUser: true, assistantMessageId: "a1", autoSend: true })!;
    expect(await resumeStash(chat, s)).toBe(false);
    expect(chat.regenerateAssistantMessage).not.toHaveBeenCalled();
    expect(chat.sendUserMessage).not.toHaveBeenCalled();
  });

  test("a stash that is not sendable is not sent", async () => {
    const chat = fakeChat(["c1"]);
    expect(await resumeStash(chat, normalizeLoginSendStash({ text: "hi", chatId: "c1" })!)).toBe(false);
    expect(chat.sendUserMessage).not.toHaveBeenCalled();
  });
});
