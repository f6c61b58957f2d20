// Thread quality: some local models fall into repetition loops as a chat grows. Per chat we count
// the replies the repetition guard stopped for that model family, raise the sampling penalties of
// later requests in the chat, and build the summary request and the message that continues the
// chat in a fresh one.
import { parseAssistantMeta } from "../store/messageMeta";
import { hasRepetitionNotice } from "../../transport/guards/notices";
import type { Sampling } from "../../models/requestOptions";
import { safeLocalGet, safeLocalRemove, safeLocalSet } from "../../settings/storage";

export const THREAD_QUALITY_KEY = "velmora.threadQuality.v1";

// "gemma" with an optional "-" and then "4", at the start or after / @ : _ -, followed by
// . / @ : _ - or the end.
const FAMILY = /(?:^|[/@:_-])gemma-?4(?=[./@:_-]|$)/i;
const FAMILY_NAMES = ["google/gemma-4", "gemma-4-31b", "gemma4:31b"];

/** Whether a model id belongs to the family known for repetition loops. */
export function isRepetitionProneModel(model: string | null | undefined): boolean {
  const id = (model ?? "").trim();
  if (!id) return false;
  // A family name just before an "@" suffix matches too: "@" may follow it.
  if (FAMILY.test(id)) return true;
  const lower = id.toLowerCase();
  return FAMILY_NAMES.some((n) => lower.includes(n));
}

type Counts = Record<string, number>;

function readCounts(): Counts {
  try {
    const raw = safeLocalGet(THREAD_QUALITY_KEY);
    const parsed: unknown = raw ? JSON.parse(raw) : {};
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return {};
    const out: Counts = {};
    for (const [id, n] of Object.entries(parsed as Record<string, unknown>)) {
      if (typeof n === "number" && Number.isFinite(n) && n >= 1) out[id] = Math.floor(n);
    }
    return out;
  } catch {
    return {};
  }
}

function writeCounts(counts: Counts): void {
  try {
    if (Object.keys(counts).length === 0) safeLocalRemove(THREAD_QUALITY_KEY);
    else safeLocalSet(THREAD_QUALITY_KEY, JSON.stringify(counts));
  } catch {
    // A storage failure leaves the count as it was.
  }
}

export function threadCollapseCount(chatId: string): number {
  const id = chatId.trim();
  return id ? (readCounts()[id] ?? 0) : 0;
}

/** Stores a chat's count, rounded down; 0 or less removes the chat's member. */
export function setThreadCollapseCount(chatId: string, count: number): void {
  const id = chatId.trim();
  if (!id) return;
  const counts = readCounts();
  const n = Number.isFinite(count) ? Math.floor(count) : 0;
  if (n <= 0) {
    if (!(id in counts)) return;
    delete counts[id];
  } else {
    counts[id] = n;
  }
  writeCounts(counts);
}

/** Adds one to a chat's count; answers the new count. */
export function bumpThreadCollapseCount(chatId: string): number {
  const next = threadCollapseCount(chatId) + 1;
  setThreadCollapseCount(chatId, next);
  return threadCollapseCount(chatId);
}

/** Forgets a chat's count (a continuation chat starts clean; a deleted chat leaves nothing behind). */
export function resetThreadCollapseCount(chatId: string): void {
  setThreadCollapseCount(chatId, 0);
}

/** A reply the repetition guard stopped: its trailer says so, or it carries the notice in any language. */
export function isCollapseReply(text: string): boolean {
  return parseAssistantMeta(text).meta.truncationReason === "repetition" || hasRepetitionNotice(text);
}

/** The id of the last assistant message that is a collapse reply, or null. */
export function lastCollapseReplyId(messages: ReadonlyArray<{ id: string; role: string; content: string }>): string | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!;
    if (m.role === "assistant" && isCollapseReply(m.content)) return m.id;
  }
  return null;
}

export const COLLAPSE_PRESENCE_PENALTY = 0.15;

/** Penalties for later requests in a chat: 0.4 + 0.15 per further collapse (at most 1.0), and 0.15. */
export function collapseSampling(model: string | null | undefined, count: number): Sampling | null {
  if (!isRepetitionProneModel(model) || !(count >= 1)) return null;
  const frequency = Math.min(1, 0.4 + 0.15 * (Math.floor(count) - 1));
  return { frequencyPenalty: Math.round(frequency * 100) / 100, presencePenalty: COLLAPSE_PRESENCE_PENALTY };
}

export function summarySampling(model: string | null | undefined): Sampling | null {
  return isRepetitionProneModel(model) ? { frequencyPenalty: 0.85, presencePenalty: COLLAPSE_PRESENCE_PENALTY } : null;
}

const TRANSCRIPT_BLOCKS = 32;
const BLOCK_CHARS = 2_500;

function roleName(role: string): string {
  if (role === "user") return "User";
  if (role === "assistant") return "Assistant";
  return role;
}

/** The one user message that asks the model to summarise a chat for a fresh one. */
export function threadSummaryRequest(messages: ReadonlyArray<{ role: string; content: string }>, title: string | null | undefined): { role: "user"; content: string } {
  const blocks: string[] = [];
  for (const m of messages) {
    const body = parseAssistantMeta(m.content).body.trim();
    if (!body || body.startsWith("**Error**")) continue;
    const text = body.length > BLOCK_CHARS ? `${body.slice(0, BLOCK_CHARS)}…` : body;
    blocks.push(`### ${roleName(m.role)}\n${text}`);
  }
  const lines = [
    "Summarize this conversation for continuing in a fresh thread.",
    "",
    "Rules:",
    "- Capture goals, decisions, constraints, and open questions.",
    "- Use concise bullet points; omit repetitive model glitches and filler.",
    "- Do not invent facts that are not in the transcript.",
    "- Plain text only (no code fences).",
  ];
  const name = title?.trim() ?? "";
  if (name) lines.push("", `Original chat title: ${name}`);
  if (blocks.length > 0) lines.push("", "Transcript:", "", blocks.slice(-TRANSCRIPT_BLOCKS).join("\n\n"));
  else lines.push("", "(Transcript empty — summarize from the title only.)");
  return { role: "user", content: lines.join("\n") };
}

/** The first message of the continuation chat. */
export function continuationMessage(summary: string, title: string | null | undefined): string {
  const name = title?.trim() ?? "";
  const lead = name ? `Continue our conversation from **${name}**. Here is a summary of what we covered:` : "Continue our conversation. Here is a summary of what we covered:";
  return `${lead}\n\n${summary.trim()}\n\nPlease pick up from here — do not repeat the summary verbatim.`;
}

export function continuationTitle(title: string | null | undefined): string {
  const name = title?.trim() ?? "";
  return name ? `${name} (continued)` : "Continued conversation";
}
