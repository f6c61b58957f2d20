// The message stopped because the user is not signed in: kept in session storage, sent once
// after sign-in into the chat it was typed in, or into a new chat when that chat is gone.
import type { ChatContextValue } from "../../chat/provider/ChatProvider";
import type { ChatEngine } from "../../chat/pipeline/chatEngine";
import type { SendExtensions, SkillRecord } from "../../chat/pipeline/types";
import {
  isAutoSendStash,
  isResumeReplyStash,
  saveLoginSendStash,
  stashToSendRequest,
  type LoginSendStash,
  type PendingSkill,
} from "../../account/session/loginSendStash";
import { requestSignIn } from "../../account/signin/requestSignIn";

type StashInput = Parameters<NonNullable<SendExtensions["stashForSignIn"]>>[0];
type ChatPart = Pick<
  ChatContextValue,
  "activeId" | "draftIds" | "newChatTargetCategoryPath" | "prefillComposer" | "createChat" | "selectChat" | "sendUserMessage" | "regenerateAssistantMessage"
> & { engine: Pick<ChatEngine, "setPendingSkill" | "getState"> };

/** An attached skill as the stash keeps it: published with its id and version, else a draft. */
export function stashedSkill(skill: SkillRecord | null | undefined): PendingSkill | null {
  if (!skill) return null;
  const { title, description, steps } = skill;
  if (!skill.draft && skill.id && skill.semver) return { kind: "published", id: skill.id, title, description, steps: [...steps], semver: skill.semver };
  return { kind: "draft", title, description, steps: [...steps] };
}

/** The composer's skill record of a stashed skill. */
export function skillFromStash(p: PendingSkill): SkillRecord {
  const steps = p.steps.filter((s): s is string => typeof s === "string");
  if (p.kind === "published") return { id: p.id, title: p.title, description: p.description, steps, semver: p.semver };
  return { title: p.title, description: p.description, steps, draft: true };
}

/** A stash that is not sent: its text back on the composer and its skill as the pending skill. */
export function restoreToComposer(chat: Pick<ChatPart, "prefillComposer" | "engine">, stash: LoginSendStash | null): void {
  if (!stash) return;
  if (stash.text.trim() !== "") chat.prefillComposer(stash.text);
  if (stash.pendingSkill) chat.engine.setPendingSkill(skillFromStash(stash.pendingSkill));
}

export function stashForSignIn(chat: ChatPart, s: StashInput, message: string, returnTo: string): void {
  const chatId = s.chatId ?? chat.activeId;
  saveLoginSendStash({
    text: s.text,
    chatId: chatId ?? null,
    isDraft: !!chatId && chat.draftIds.includes(chatId),
    newChatTargetCategoryPath: chat.newChatTargetCategoryPath,
    pendingSkill: stashedSkill(s.skill),
    pendingAttachments: s.attachments as LoginSendStash["pendingAttachments"],
    autoSend: true,
    skipAddUser: s.skipAddUser === true,
    assistantMessageId: s.regenerateMessageId ?? null,
  });
  if (s.text.trim() !== "") chat.prefillComposer(s.text);
  if (s.skill) chat.engine.setPendingSkill(s.skill);
  requestSignIn({ message, returnTo: returnTo || "/", allowLocalInferenceFallback: true, resumeSendOnSuccess: true });
}

/**
 * Where a resumed send goes: the stashed chat while the chat list still holds it; a draft or a
 * chat deleted meanwhile gets a fresh chat, so the message is never written to a missing id.
 */
export function resumeTarget(chat: Pick<ChatPart, "engine" | "createChat">, stash: LoginSendStash): string | null {
  const id = stash.chatId;
  if (id && !stash.isDraft && listed(chat, id)) return id;
  if (id || stash.text.trim() !== "") return chat.createChat();
  return null;
}

/** Whether the chat list holds the chat now. */
function listed(chat: Pick<ChatPart, "engine">, id: string | null | undefined): boolean {
  return chat.engine.getState().summaries.some((c) => c.id === id);
}

/** Sends a sendable stash once; answers whether anything was sent. */
export async function resumeStash(chat: ChatPart, stash: LoginSendStash): Promise<boolean> {
  if (!isAutoSendStash(stash) && !isResumeReplyStash(stash)) return false;
  const req = stashToSendRequest(stash);
  if (isResumeReplyStash(stash) && req.assistantMessageId) {
    if (!listed(chat, stash.chatId)) {
      // The reply's chat is gone: nothing to regenerate; the text (if any) goes back to the composer.
      if (req.text) chat.prefillComposer(req.text);
      return false;
    }
    chat.selectChat(stash.chatId!);
    await chat.regenerateAssistantMessage(req.assistantMessageId);
    return true;
  }
  const target = resumeTarget(chat, stash);
  if (target) chat.selectChat(target);
  // The skill shown on the composer while signing in goes with this message, not the next one.
  if (req.skill) chat.engine.setPendingSkill(null);
  await chat.sendUserMessage(req.text, {
    targetChatId: target,
    ...(req.skill ? { skill: skillFromStash(req.skill) } : {}),
    ...(req.attachments ? { attachments: req.attachments } : {}),
  });
  return true;
}
