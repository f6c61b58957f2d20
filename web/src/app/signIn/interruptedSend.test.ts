import { afterEach, describe, expect, test, vi } from "vitest";
import { normalizeLoginSendStash, peekLoginSendStash, takeLoginSendStash } from "../../account/session/loginSendStash";
import { registerSignInDialog } from "../../account/signin/requestSignIn";
import type { SkillRecord } from "../../chat/pipeline/types";
import { restoreToComposer, resumeStash, stashForSignIn } from "./interruptedSend";

function fakeChat(chatIds: string[]) {
  return {
    activeId: null,
    draftIds: [],
    newChatTargetCategoryPath: null,
    prefillComposer: vi.fn(),
    createChat: vi.fn(() => "new-chat"),
    selectChat: vi.fn(),
    sendUserMessage: vi.fn(async () => true),
    regenerateAssistantMessage: vi.fn(async () => {}),
    engine: { setPendingSkill: vi.fn(), getState: () => ({ summaries: chatIds.map((id) => ({ id })) }) as never },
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

describe("a stashed send keeps its skill", () => {
  const published: SkillRecord = { id: "sk-1", title: "Tidy notes", description: "Clean up", steps: ["Read", "Sort"], semver: "1.2.0" };
  const draft: SkillRecord = { title: "My draft", description: "Local", steps: ["One"], draft: true };
  let unregister: () => void = () => undefined;
  afterEach(() => {
    unregister();
    sessionStorage.clear();
  });

  test.each([
    { name: "a published skill", skill: published },
    { name: "a draft skill", skill: draft },
  ])("$name is read back from the stash and sent with the message after sign-in", async ({ skill }) => {
    const opened = vi.fn();
    unregister = registerSignInDialog(opened);
    const chat = fakeChat(["c1"]);
    stashForSignIn(chat, { text: "summarise this", skill, attachments: [] }, "Sign in first", "/");
    expect(opened).toHaveBeenCalledTimes(1);
    // The composer shows the message and its skill while the user signs in.
    expect(chat.prefillComposer).toHaveBeenCalledWith("summarise this");
    expect(chat.engine.setPendingSkill).toHaveBeenLastCalledWith(skill);

    // Read back as after a reload of the interface.
    const stash = normalizeLoginSendStash(JSON.parse(JSON.stringify(takeLoginSendStash())))!;
    expect(await resumeStash(chat, stash)).toBe(true);
    expect(chat.sendUserMessage).toHaveBeenCalledWith("summarise this", { targetChatId: "new-chat", skill });
    expect(chat.engine.setPendingSkill).toHaveBeenLastCalledWith(null);
  });

  test("closing the sign-in dialog puts the text and the skill back on the composer", () => {
    unregister = registerSignInDialog(() => undefined);
    const chat = fakeChat([]);
    stashForSignIn(chat, { text: "draft this", skill: published, attachments: [] }, "Sign in first", "/");
    const other = fakeChat([]);
    restoreToComposer(other, peekLoginSendStash());
    expect(other.prefillComposer).toHaveBeenCalledWith("draft this");
    expect(other.engine.setPendingSkill).toHaveBeenCalledWith(published);
  });
});
