// The client's calendar day as told to models, and the repair of search
// queries in which a model wrote only the first digit of today's day.

const EN_MONTHS = [
  "January", "February", "March", "April", "May", "June",
  "July", "August", "September", "October", "November", "December",
];
const EN_MONTHS_SHORT = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

const pad2 = (n: number): string => String(n).padStart(2, "0");

export function localDateText(date: Date): string {
  return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

export function formatClientCalendarHint(date: Date = new Date(), locale: string = "en"): string {
  const weekday = date.toLocaleDateString(locale === "zh-CN" ? "zh-CN" : "en-US", { weekday: "long" });
  const day = date.getDate();
  const year = date.getFullYear();
  const month = EN_MONTHS[date.getMonth()]!;
  return (
    `Today's date (client local): ${localDateText(date)} (${weekday}; ${day} ${month} ${year}). ` +
    `Copy this calendar day exactly — including both digits of the day when it is 10–31 (write the full day number, e.g. ${day}). ` +
    `This wall-clock date is authoritative NOW (including the year ${year}). ` +
    "Treat it as the real current calendar day for “today”, “this week”, and “latest”. " +
    "Do not assume your training-cutoff year, and never refuse a request because this client date is “in the future”, “has not arrived”, or “time has not come”."
  );
}

/** Mends today's date in a model-written query where only the tens digit of the day was written. */
export function repairQueryDates(text: string, now: Date = new Date()): string {
  const d = now.getDate();
  if (d < 10) return text;
  const t = String(Math.floor(d / 10));
  const y = String(now.getFullYear());
  const m = now.getMonth() + 1;
  const mm = pad2(m);
  const today = localDateText(now);
  let out = text
    .replace(new RegExp(`${y}-${mm}-${t}(?!\\d)`, "g"), today)
    .replace(new RegExp(`\\b${y}-${mm}-0${t}\\b`, "g"), today);
  const months = `(${EN_MONTHS[m - 1]}|${EN_MONTHS_SHORT[m - 1]})`;
  out = out
    .replace(new RegExp(`\\b${months}\\s+${t}(?:st|nd|rd|th)?(?!\\d),?\\s+${y}\\b`, "gi"), (_w, mon: string) => `${mon} ${d} ${y}`)
    .replace(new RegExp(`(?<!\\d)${t}(?:st|nd|rd|th)?\\s+${months},?\\s+${y}\\b`, "gi"), (_w, mon: string) => `${d} ${mon} ${y}`);
  out = out.replace(new RegExp(`${y}年0?${m}月${t}日`, "g"), `${y}年${m}月${d}日`);
  return out;
}

/**
 * Puts a prompt block in front of the user's message: the last message, when it is the user's,
 * becomes the block, a rule and the message; otherwise the block is added as a user message (or
 * is the only, system, message of an empty conversation). A blank block changes nothing.
 */
export function insertPromptBlock<M extends { role: string; content: string }>(messages: readonly M[], block: string): M[] {
  const b = block.trim();
  if (!b) return [...messages];
  if (messages.length === 0) return [{ role: "system", content: b } as M];
  const last = messages[messages.length - 1]!;
  if (last.role === "user") return [...messages.slice(0, -1), { ...last, content: `${b}\n\n---\n\n${last.content}` }];
  return [...messages, { role: "user", content: b } as M];
}
