// How a stored reply is offered to the user: normal, failed, or a content-guard notice.
import { isErrorReply } from "../store/replyText";
import { translate, type Locale } from "../../i18n/translate";
import { liveSlice, type LiveText } from "../store/liveText";

export const SCHEDULED_RESULT_PREFIX = "[Scheduled:";

export { guardNotice, type GuardAction, type GuardNotice } from "../pipeline/guardBlock";

/** A scheduled-task result message: "[Scheduled:" after any leading white space. */
export function isScheduledResult(content: string): boolean {
  return content.trimStart().startsWith(SCHEDULED_RESULT_PREFIX);
}

/** `isScheduledResult` for a streaming reply's pieces: only its start is read. */
export function isScheduledLiveResult(live: LiveText): boolean {
  const at = live.log.firstNonBlank(live.length);
  return at >= 0 && liveSlice(live, at, at + SCHEDULED_RESULT_PREFIX.length) === SCHEDULED_RESULT_PREFIX;
}

// "[Scheduled:", spaces, the title up to the first "]", "]", spaces, then a blank line, one line
// break or the end.
const SCHEDULED_RESULT = /^\[Scheduled: *([^\]]*)\] *(?:\n\n?|$)([\s\S]*)$/;

/** Title and body of a scheduled-task result message, or null when it does not have that form. */
export function parseScheduledResult(content: string): { title: string; body: string } | null {
  const m = SCHEDULED_RESULT.exec(content.trimStart());
  if (!m) return null;
  return { title: m[1]!.trim() || "Scheduled task", body: m[2]!.trim() };
}

export { isErrorReply };

/** "Just now", "5m ago", "3h ago", "2d ago", else the short month and day. */
export function relativeTime(timestamp: number, now: number, locale: string): string {
  const diff = Math.max(0, now - timestamp);
  const lang: Locale = locale === "zh-CN" ? "zh-CN" : "en";
  if (diff < 45_000) return translate(lang, "sidebar.justNow");
  if (diff < 3_600_000) return translate(lang, "sidebar.minutesAgo", { count: Math.floor(diff / 60_000) });
  if (diff < 86_400_000) return translate(lang, "sidebar.hoursAgo", { count: Math.floor(diff / 3_600_000) });
  if (diff < 7 * 86_400_000) return translate(lang, "sidebar.daysAgo", { count: Math.floor(diff / 86_400_000) });
  return monthDay(locale).format(new Date(timestamp));
}

/** One date format per locale: making one for every row drawn cost more than the row's text. */
const monthDayFormats = new Map<string, Intl.DateTimeFormat>();
function monthDay(locale: string): Intl.DateTimeFormat {
  let f = monthDayFormats.get(locale);
  if (!f) monthDayFormats.set(locale, (f = new Intl.DateTimeFormat(locale, { month: "short", day: "numeric" })));
  return f;
}
