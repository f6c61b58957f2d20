// Where a reply or a continue prompt goes when it must stand right after a given message.
import type { ChatMessage, ChatStore } from "../store/chatStore";
import { compareMessages } from "../store/chatStore";

/**
 * The whole millisecond for a message inserted right after `afterId` (messages in list order).
 * An anchor that is not found gives `now`; an anchor that is last gives the larger of s + 1 and
 * now; a next message at or before the anchor's time gives s + 1; null when the next message lies
 * exactly 1 ms after the anchor (no whole millisecond between them).
 */
export function insertionSlot(messages: readonly ChatMessage[], afterId: string | null | undefined, now: number): number | null {
  const i = afterId ? indexOfMessage(messages, afterId) : -1;
  if (i < 0) return Math.floor(now);
  const s = messages[i]!.timestamp;
  const next = messages[i + 1];
  if (!next) return Math.max(s + 1, Math.floor(now));
  const o = next.timestamp;
  if (o > s + 1) return s + Math.floor((o - s) / 2);
  if (o <= s) return s + 1;
  return null;
}

/** The message's position: exact id first, else ignoring letter case. */
export function indexOfMessage(messages: readonly ChatMessage[], id: string): number {
  const want = id.trim();
  const exact = messages.findIndex((m) => m.id === want);
  if (exact >= 0) return exact;
  const lower = want.toLowerCase();
  return messages.findIndex((m) => m.id.toLowerCase() === lower);
}

export interface SlotResult {
  timestamp: number;
  /** The chat's messages after any room was made (list order). */
  messages: ChatMessage[];
}

/**
 * The insertion slot, making room when the next message lies exactly 1 ms after the anchor:
 * every later message is stored again 2 ms (or more) later and its old copy removed, so the
 * inserted message is listed right after its anchor whatever the times were. Copies are written
 * before any original is removed, so a failure loses nothing: copies already written are taken
 * back and the plain next millisecond is used.
 */
export async function reserveInsertionSlot(
  store: ChatStore,
  chatId: string,
  messages: readonly ChatMessage[],
  afterId: string,
  now: number,
  onWarn: (message: string, detail: string) => void = () => {},
): Promise<SlotResult> {
  const sorted = [...messages].sort(compareMessages);
  const slot = insertionSlot(sorted, afterId, now);
  if (slot !== null) return { timestamp: slot, messages: sorted };
  const i = indexOfMessage(sorted, afterId);
  const s = sorted[i]!.timestamp;
  const later = sorted.slice(i + 1);
  const shift = s + 2 - later[0]!.timestamp;
  const copies: ChatMessage[] = [];
  try {
    for (const m of later) {
      copies.push(await store.addMessage(chatId, { id: null, role: m.role, content: m.content, timestamp: m.timestamp + shift }));
    }
  } catch (err) {
    onWarn("insertion slot: could not make room", errorText(err));
    for (const c of copies) {
      await store.deleteMessageRange(chatId, c.id, c.id).catch(() => {});
    }
    return { timestamp: s + 1, messages: sorted };
  }
  for (const m of later) {
    try {
      await store.deleteMessageRange(chatId, m.id, m.id);
    } catch (err) {
      onWarn("insertion slot: old copy left in place", errorText(err));
    }
  }
  return { timestamp: s + 1, messages: [...sorted.slice(0, i + 1), ...copies].sort(compareMessages) };
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
