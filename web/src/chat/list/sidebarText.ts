// What the sidebar computes from the chat list: search results and their order, the rows' times,
// the exported Markdown file and its name, the text a chat is shared as, and where a menu opened
// at the pointer goes.
import { sortMessages, type ChatMessage, type ChatSummary } from "../store/chatStore";
import { MENU_MARGIN } from "../../ui";

/** Chats whose title, folder names or preview hold the query: title matches first, then folders, then previews; newest first within each. */
export function searchChats(summaries: readonly ChatSummary[], text: string, locale?: string): ChatSummary[] {
  const q = text.trim().toLocaleLowerCase(locale);
  if (!q) return [];
  const ranked: Array<{ s: ChatSummary; rank: number }> = [];
  for (const s of summaries) {
    const folders = (s.categoryPath ?? []).filter((n) => n.trim() !== "").join(" / ");
    let rank = -1;
    if (s.title.toLocaleLowerCase(locale).includes(q)) rank = 0;
    else if (folders && folders.toLocaleLowerCase(locale).includes(q)) rank = 1;
    else if (s.preview.trim().toLocaleLowerCase(locale).includes(q)) rank = 2;
    if (rank >= 0) ranked.push({ s, rank });
  }
  ranked.sort((a, b) => a.rank - b.rank || b.s.updatedAt - a.s.updatedAt);
  return ranked.map((r) => r.s);
}

/** A preview as the reader sees the text: without markdown's markers (emphasis, code, headings, quotes, links). */
export function previewText(preview: string): string {
  return preview
    .replace(/!?\[([^\]\n]*)\]\([^)\n]*\)/g, "$1")
    .replace(/(\*\*|__|~~|`+)(?=\S)([\s\S]*?\S)\1/g, "$2")
    .replace(/(^|[\s(])([*_])(?=\S)([^*_\n]*?\S)\2(?=[\s).,!?:;]|$)/g, "$1$3")
    .replace(/(^|\n)\s{0,3}(?:#{1,6}\s+|>\s?|[-*+]\s+(?=\S))/g, "$1")
    .replace(/\s+/g, " ")
    .trim();
}

const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

type Translate = (key: string, values?: Record<string, string | number>) => string;

/** "Just now", "5m ago", "3h ago", "2d ago" (whole numbers, rounded down), else the short month and day. */
export function relativeTime(updatedAt: number, now: number, t: Translate, locale?: string): string {
  const age = now - updatedAt;
  if (age < 45_000) return t("sidebar.justNow");
  if (age < HOUR) return t("sidebar.minutesAgo", { count: Math.floor(age / MIN) });
  if (age < DAY) return t("sidebar.hoursAgo", { count: Math.floor(age / HOUR) });
  if (age < 7 * DAY) return t("sidebar.daysAgo", { count: Math.floor(age / DAY) });
  return shortDate(locale).format(updatedAt);
}

const shortDates = new Map<string, Intl.DateTimeFormat>();
/** One date format per locale (making one per row would cost more than the row). */
function shortDate(locale: string | undefined): Intl.DateTimeFormat {
  const key = locale ?? "";
  let f = shortDates.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat(locale, { month: "short", day: "numeric" });
    shortDates.set(key, f);
  }
  return f;
}

export function exportFileName(title: string, chatId: string): string {
  const slug =
    title
      .toLowerCase()
      .trim()
      .replace(/[^a-z0-9]+/g, "-")
      .replace(/^-+|-+$/g, "")
      .slice(0, 48) || "chat";
  return `${slug}-${chatId.slice(0, 8)}.md`;
}

const CHAT_ID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$/;

/** A text as a YAML scalar: plain where it reads back as the same text, else quoted. */
function yamlText(s: string): string {
  if (/[\u0000-\u001f\u007f]/.test(s)) return JSON.stringify(s);
  const risky =
    s === "" ||
    /^\s|\s$/.test(s) ||
    /^[-?:,[\]{}#&*!|>'"%@`~]/.test(s) ||
    s.includes(": ") ||
    s.includes(" #") ||
    s.endsWith(":") ||
    /^(true|false|yes|no|on|off|null|~)$/i.test(s) ||
    /^[-+]?(\.?\d|0x|0o|\.inf|\.nan)/i.test(s);
  return risky ? `'${s.replace(/'/g, "''")}'` : s;
}

const iso = (ms: number): string => new Date(ms).toISOString();

function fenceFor(content: string): string {
  for (let n = 3; n <= 40; n++) {
    const f = "~".repeat(n);
    if (content.includes(`\n${f}\n`) || content.endsWith(`\n${f}`) || content.trimStart().startsWith(f)) continue;
    return f;
  }
  return "~".repeat(40);
}

/** A chat as a `conversation.md` text: its id, title and the time span of its messages in the front matter. */
export function exportMarkdown(chatId: string, title: string | undefined, messages: readonly ChatMessage[], now: number): string {
  if (!CHAT_ID.test(chatId)) throw new Error("invalid chat id");
  const sorted = sortMessages(messages);
  const first = sorted.length ? sorted[0]!.timestamp : now;
  const last = sorted.length ? sorted[sorted.length - 1]!.timestamp : now;
  const name = title?.trim() || "New chat";
  let out = `---\nchatId: ${chatId}\ntitle: ${yamlText(name)}\ncreatedAt: ${iso(first)}\nupdatedAt: ${iso(last)}\n---\n\n`;
  out += "# Velmora conversation\n\nEach message uses `## role · message-id · ISO-8601`, then a tilde fence with the raw text.\n\n";
  for (const m of sorted) {
    const f = fenceFor(m.content);
    out += `## ${m.role} · ${m.id} · ${iso(m.timestamp)}\n\n${f}\n${m.content}\n${f}\n\n`;
  }
  return out;
}

/** The chat as plain text for sharing: the title, an empty line, then "role: text" per message (500 characters each). */
export function shareText(title: string | undefined, messages: readonly ChatMessage[]): string {
  const lines = [title?.trim() || "Chat", ""];
  for (const m of messages) {
    if (m.role !== "user" && m.role !== "assistant") continue;
    const c = m.content.trim();
    lines.push(`${m.role}: ${c.slice(0, 500)}${c.length > 500 ? "…" : ""}`);
  }
  return lines.join("\n");
}

/** Where a menu opened at the pointer goes so that it stays 8 px inside the window. */
export function placeAtPointer(x: number, y: number, size: { width: number; height: number }, view: { width: number; height: number }): { left: number; top: number } {
  const m = MENU_MARGIN;
  let left = x;
  if (left + size.width > view.width - m) left = view.width - m - size.width;
  let top = y;
  if (top + size.height > view.height - m) {
    top = y - size.height;
    if (top < m) top = view.height - size.height - m;
  }
  return { left: Math.max(m, left), top: Math.max(m, top) };
}

/** Assumed menu sizes before the menu is measured. */
export const CHAT_MENU_SIZE = { width: 220, height: 360 };
export const FOLDER_MENU_SIZE = { width: 220, height: 72 };
