// The notices of a reply that stopped early, as the stream guards and the
// transports use them. The texts live in the text tables (chat.output.*).

import type { Locale } from "../../i18n/translate";

export type NoticeLocale = Locale;

export {
  continuePrompt,
  hasLimitNotice,
  hasRepetitionNotice,
  hasTimeoutNotice,
  limitNotice,
  repetitionNotice,
  streamTimeoutErrorText,
  streamTimeoutHintText,
  timeoutNotice,
} from "../../i18n/replyNotices";

/** The form in which a notice is appended to a reply: a blank line and the text in asterisks. */
export function noticeBlock(noticeText: string): string {
  return `\n\n*${noticeText.trim()}*`;
}
