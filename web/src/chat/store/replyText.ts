// The answer part of a stored reply, error replies and what may be sent back to a model.

import { parseAssistantMeta } from "./messageMeta";
import { answerOnly, splitThinkTags } from "../../models/thinking";

/** The form of every stored failure reply: "**Error** — " and the reason. */
export const ERROR_REPLY_PREFIX = "**Error** — ";

export function errorReplyText(reason: string): string {
  return ERROR_REPLY_PREFIX + reason;
}

/** The answer alone: no trailer and no thinking; "" for a reply of thinking only. */
export function replyAnswerText(text: string): string {
  return answerOnly(parseAssistantMeta(text).body).trim();
}

export function replyAnswerCore(text: string): string {
  const { body } = parseAssistantMeta(text);
  const answer = answerOnly(body).trim();
  return answer || splitThinkTags(body).answerBody.trim();
}

/** What the user sees of a reply: no trailer, no thinking. */
export const visibleAnswerText = replyAnswerCore;

export function isGuardBlockedReply(text: string): boolean {
  return parseAssistantMeta(text).meta.guardBlock !== undefined;
}

export function isErrorReply(text: string): boolean {
  if (isGuardBlockedReply(text)) return false;
  return replyAnswerCore(text).startsWith("**Error**");
}

/** The reply's answer when it may go back to a model, else null. */
export function usableReplyText(text: string): string | null {
  if (isGuardBlockedReply(text)) return null;
  const core = replyAnswerCore(text);
  if (!core || core.startsWith("**Error**")) return null;
  return core;
}
