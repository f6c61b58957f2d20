// Notices appended to a reply that stopped early, the prompt that asks a model to continue,
// and their recognition in stored replies whatever language they were written in.
import { currentLocale, SUPPORTED_LOCALES, translate, type Locale } from "./translate";

function tableText(key: string, locale: Locale): string {
  return translate(locale, key).trim();
}

/** A notice as appended to the reply: a blank line, then the text in italics. */
function appended(key: string, locale: Locale): string {
  return `\n\n*${tableText(key, locale)}*`;
}

export const limitNotice = (locale: Locale = currentLocale()): string => appended("chat.output.limitNotice", locale);
export const timeoutNotice = (locale: Locale = currentLocale()): string => appended("chat.output.timeoutNotice", locale);
export const repetitionNotice = (locale: Locale = currentLocale()): string =>
  appended("chat.output.repetitionNotice", locale);
export const cutShortNotice = (locale: Locale = currentLocale()): string => appended("confidential.cutShortNotice", locale);

export function continuePrompt(locale: Locale = currentLocale()): string {
  return tableText("chat.output.continueUserPrompt", locale);
}

const seconds = (ms: number): number => Math.round(ms / 1000);

export function streamTimeoutErrorText(ms: number, locale: Locale = currentLocale()): string {
  return translate(locale, "chat.output.streamTimeoutError", { sec: seconds(ms) }).trim();
}

export function streamTimeoutHintText(ms: number, locale: Locale = currentLocale()): string {
  return translate(locale, "chat.output.streamTimeoutHint", { sec: seconds(ms) }).trim();
}

function hasNotice(text: string, marker: string, key: string): boolean {
  if (text.includes(marker)) return true;
  return SUPPORTED_LOCALES.some((l) => text.includes(tableText(key, l)));
}

export const hasLimitNotice = (text: string): boolean => hasNotice(text, "output token limit", "chat.output.limitNotice");
export const hasRepetitionNotice = (text: string): boolean =>
  hasNotice(text, "repetitive loop", "chat.output.repetitionNotice");
export const hasTimeoutNotice = (text: string): boolean =>
  hasNotice(text, "timed out before completion", "chat.output.timeoutNotice");
