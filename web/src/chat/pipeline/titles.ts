// Titles for chats that still carry the default title: from their first messages, or named by
// the background model.
import type { ChatMessage } from "../store/chatStore";
import { parseUserMeta } from "../store/messageMeta";
import { isErrorReply, usableReplyText } from "../store/replyText";

export const DEFAULT_CHAT_TITLE = "New chat";
const TITLE_FROM_MESSAGES_MAX = 72;
const MODEL_TITLE_MAX = 120;
const TRANSCRIPT_BUDGET = 6_000;
export const TITLE_TIMEOUT_MS = 45_000;

export function hasDefaultTitle(title: string | null | undefined): boolean {
  return (title ?? "").trim().toLowerCase() === "new chat";
}

/** The title as the sidebar and the chat show it: the stored default title in the interface language. */
export function displayChatTitle(title: string | null | undefined, t: (key: string) => string): string {
  if (!title || !title.trim()) return t("chat.menuDefaultTitle");
  return hasDefaultTitle(title) ? t("chat.newChat") : title;
}

function snippet(text: string): string {
  const t = text.trim().replace(/\s+/g, " ");
  if (!t) return "";
  return t.length > 40 ? `${t.slice(0, 39)}…` : t;
}

/**
 * What of a message may name its chat: the user's text without its trailer, a reply's answer
 * without thinking or trailer; nothing for error and blocked replies (a failure is not a topic).
 */
function nameableText(m: ChatMessage): string {
  if (m.role === "user") return parseUserMeta(m.content).body;
  if (m.role === "assistant") return usableReplyText(m.content) ?? "";
  return "";
}

export function titleFromMessages(messages: readonly ChatMessage[]): string {
  const parts: string[] = [];
  for (const m of messages) {
    if (m.role !== "user" && m.role !== "assistant") continue;
    const s = snippet(nameableText(m));
    if (s) parts.push(s);
    if (parts.length >= 6) break;
  }
  if (parts.length === 0) return DEFAULT_CHAT_TITLE;
  const joined = parts.join(" · ");
  return joined.length > TITLE_FROM_MESSAGES_MAX ? `${joined.slice(0, TITLE_FROM_MESSAGES_MAX - 1)}…` : joined;
}

/** Whether a chat with these messages should be named now. */
export function wantsTitle(title: string | null | undefined, messages: readonly ChatMessage[]): boolean {
  if (!hasDefaultTitle(title)) return false;
  // Only a real exchange names a chat: a user message and a reply that is not an error.
  const has = (role: string) => messages.some((m) => m.role === role && nameableText(m).trim() !== "");
  return has("user") && has("assistant");
}

/** The transcript handed to the background model: labelled lines within a 6,000-character budget. */
export function titleTranscript(messages: readonly ChatMessage[]): string {
  const lines: string[] = [];
  let used = 0;
  for (const m of messages) {
    if (m.role !== "user" && m.role !== "assistant") continue;
    const content = nameableText(m).trim();
    if (!content) continue;
    const label = m.role === "user" ? "User" : "Assistant";
    const line = `${label}: ${content}`;
    if (used + line.length + 2 > TRANSCRIPT_BUDGET) {
      const allowance = Math.max(0, TRANSCRIPT_BUDGET - used - 50);
      if (allowance > 40) lines.push(`${label}: ${content.slice(0, allowance)}…`);
      break;
    }
    lines.push(line);
    used += line.length + 2;
  }
  return lines.join("\n\n");
}

export const TITLE_SYSTEM_PROMPT =
  "You name chats for a file folder. Reply with ONE short title only: 2–8 words, plain text, no quotes, no markdown, no trailing punctuation. Describe the user's topic from the transcript.";

export function titleRequestMessages(transcript: string): Array<{ role: string; content: string }> {
  return [
    { role: "system", content: TITLE_SYSTEM_PROMPT },
    { role: "user", content: `Transcript:\n\n${transcript}\n\nTitle:` },
  ];
}

/** Cleans a model's answer into a title; empty when nothing usable is left. */
export function cleanModelTitle(answer: string): string {
  // A failure written as a reply is not a title.
  if (isErrorReply(answer)) return "";
  let t = answer.trim();
  t = (t.split("\n")[0] ?? "").trim();
  t = t.replace(/^["'`]+/, "").replace(/["'`]+$/, "");
  t = t.replace(/^\s*title\s*:\s*/i, "");
  t = t.replace(/\*\*/g, "");
  t = t.replace(/^#+\s*/, "");
  t = t.trim().replace(/\.+$/, "").trim();
  if (!t) return "";
  return t.length > MODEL_TITLE_MAX ? `${t.slice(0, 117)}…` : t;
}
