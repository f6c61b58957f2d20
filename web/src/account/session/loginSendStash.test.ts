import { afterEach, describe, expect, test } from "vitest";
import {
  LOGIN_SEND_STASH_KEY,
  isAutoSendStash,
  isResumeReplyStash,
  normalizeAttachmentRefs,
  normalizePendingSkill,
  peekLoginSendStash,
  saveLoginSendStash,
  stashToSendRequest,
  takeLoginSendStash,
} from "./loginSendStash";

afterEach(() => sessionStorage.clear());

const ref = { fileId: "f1", fileName: "a.txt", scope: "chat", manifest: {} };

describe("stash normalisers", () => {
  test.each([
    { name: "published skill kept", v: { kind: "published", id: "s", title: "T", description: "D", steps: [1], semver: "1.0.0" }, ok: true },
    { name: "draft skill kept", v: { kind: "draft", title: "T", description: "D", steps: [] }, ok: true },
    { name: "published without semver dropped", v: { kind: "published", id: "s", title: "T", description: "D", steps: [] }, ok: false },
    { name: "steps not a list dropped", v: { kind: "draft", title: "T", description: "D", steps: "x" }, ok: false },
    { name: "unknown kind dropped", v: { kind: "other", title: "T", description: "D", steps: [] }, ok: false },
  ])("$name", ({ v, ok }) => {
    expect(normalizePendingSkill(v) !== null).toBe(ok);
  });

  test("invalid attachment references are dropped; none left gives null", () => {
    const bad = [
      { ...ref, fileId: " " },
      { ...ref, fileName: 3 },
      { ...ref, scope: "org" },
      { ...ref, manifest: null },
      { ...ref, chatId: 7 },
      "x",
    ];
    expect(normalizeAttachmentRefs(bad)).toBeNull();
    expect(normalizeAttachmentRefs([...bad, { ...ref, scope: "team", chatId: "c" }])).toEqual([{ ...ref, scope: "team", chatId: "c" }]);
  });

  test("a stored record is read back normalised; savedAt defaults to the reading time; bad JSON gives nothing and is removed", () => {
    sessionStorage.setItem(
      LOGIN_SEND_STASH_KEY,
      JSON.stringify({ text: "hi", chatId: 5, newChatTargetCategoryPath: ["a", 2, "b"], autoSend: "yes", pendingAttachments: [] }),
    );
    const s = peekLoginSendStash()!;
    expect(s).toMatchObject({ text: "hi", chatId: null, newChatTargetCategoryPath: ["a", "b"], autoSend: false, pendingAttachments: null });
    expect(Math.abs(s.savedAt - Date.now())).toBeLessThan(5000);
    sessionStorage.setItem(LOGIN_SEND_STASH_KEY, "{nope");
    expect(takeLoginSendStash()).toBeNull();
    expect(sessionStorage.getItem(LOGIN_SEND_STASH_KEY)).toBeNull();
  });
});

describe("saving and sending", () => {
  test("an empty text without a chat id is never written", () => {
    saveLoginSendStash({ text: "   ", chatId: " " });
    expect(sessionStorage.getItem(LOGIN_SEND_STASH_KEY)).toBeNull();
  });

  test("send request: trimmed text and ids, a copy of attachments, a blank assistant id left out", () => {
    saveLoginSendStash({ text: "  hello ", chatId: "c1", autoSend: true, skipAddUser: true, assistantMessageId: "  ", pendingAttachments: [ref] as never });
    const s = takeLoginSendStash()!;
    expect(peekLoginSendStash()).toBeNull();
    expect(isAutoSendStash(s)).toBe(true);
    expect(isResumeReplyStash(s)).toBe(false);
    const req = stashToSendRequest(s);
    expect(req).toEqual({ text: "hello", targetChatId: "c1", attachments: [ref], skipAddUser: true });
    expect(req.attachments).not.toBe(s.pendingAttachments);
  });
});
