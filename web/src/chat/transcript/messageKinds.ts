// How a stored reply is offered to the user: normal, failed, or a content-guard notice.
import { parseAssistantMeta, userBodyText } from "../messageMeta";
import { isErrorReply, replyAnswerCore } from "../replyText";
import type { ChatMessage } from "../store/chatStore";

export const SCHEDULED_RESULT_PREFIX = "[Scheduled:";

export type GuardAction = "edit" | "suggest" | "regenerate";

export interface GuardNotice {
  phase: "prompt" | "stream";
  actions: GuardAction[];
  blockedText: string;
  suggestUsed: boolean;
}

const STREAM_PHASE_TEXTS = ["model output did not pass", "the reply was stopped", "模型输出未通过", "回复已停止"];

function actionOf(entry: unknown): GuardAction | null {
  const type = typeof entry === "string" ? entry : typeof entry === "object" && entry !== null ? (entry as { type?: unknown }).type : null;
  if (type === "edit_prompt" || type === "edit") return "edit";
  if (type === "suggest_rewrite" || type === "suggest") return "suggest";
  if (type === "regenerate") return "regenerate";
  return null;
}

/** The guard notice of a reply, or null when the reply is not one. */
export function guardNotice(content: string, previousUser: ChatMessage | null): GuardNotice | null {
  const { meta } = parseAssistantMeta(content);
  const core = replyAnswerCore(content);
  const g = meta.guardBlock;
  if (!g && !core.startsWith("**Blocked**") && !core.startsWith("**已拦截**")) return null;
  const lower = core.toLowerCase();
  const phase = g?.phase ?? (STREAM_PHASE_TEXTS.some((s) => lower.includes(s)) ? "stream" : "prompt");
  const listed = (g?.backdown ?? []).map(actionOf).filter((a): a is GuardAction => a !== null);
  const actions: GuardAction[] = listed.length > 0 ? [...new Set(listed)] : phase === "prompt" ? ["edit", "suggest"] : ["regenerate"];
  const blockedText = g?.blockedUserText ?? (phase === "prompt" && previousUser ? userBodyText(previousUser.content) : "");
  return { phase, actions, blockedText, suggestUsed: g?.suggestRewriteUsed === true };
}

export function isScheduledResult(content: string): boolean {
  return content.startsWith(SCHEDULED_RESULT_PREFIX);
}

/** Title and result of a scheduled-task result message. */
export function scheduledResult(content: string): { title: string; result: string } {
  const close = content.indexOf("]");
  const title = (close > 0 ? content.slice(SCHEDULED_RESULT_PREFIX.length, close) : "").trim() || "Scheduled task";
  const result = (close > 0 ? content.slice(close + 1) : content.slice(SCHEDULED_RESULT_PREFIX.length)).trim();
  return { title, result };
}

export { isErrorReply };

/** "Just now", "5m ago", "3h ago", "2d ago", else the short month and day. */
export function relativeTime(timestamp: number, now: number, locale: string): string {
  const diff = Math.max(0, now - timestamp);
  if (diff < 45_000) return "Just now";
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)}m ago`;
  if (diff < 86_400_000) return `${Math.floor(diff / 3_600_000)}h ago`;
  if (diff < 7 * 86_400_000) return `${Math.floor(diff / 86_400_000)}d ago`;
  return new Date(timestamp).toLocaleDateString(locale, { month: "short", day: "numeric" });
}
