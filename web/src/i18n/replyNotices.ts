// Notices appended to a reply that stopped early, the prompt that asks a model to continue,
// and their recognition in stored replies whatever language they were written in.
import { currentLocale, isLocaleLoaded, SUPPORTED_LOCALES, translate, type Locale } from "./translate";

function tableText(key: string, locale: Locale): string {
  return translate(locale, key).trim();
}

/**
 * The Chinese texts that are recognised in stored replies and prompts whatever the interface
 * language (the Chinese table loads only for a Chinese interface); the same as that table's.
 */
export const CHINESE_RECOGNISED: Readonly<Record<string, string>> = {
  "chat.output.limitNotice": "生成已停止：模型已达到输出 token 上限。点「继续」接上回复，不会重新搜索。",
  "chat.output.timeoutNotice": "生成已停止：回复流在完成前超时。点「继续」接上回复，不会重新搜索。",
  "chat.output.repetitionNotice": "生成已停止：模型陷入重复循环。点「继续」接上回复，不会重新搜索。",
  "chat.output.continueUserPrompt": "请从你上次停下的位置继续之前的回复，不要重复已写过的内容。",
};

/** A text as recognised in any interface language, whether or not that language's table is here. */
function recognisedText(key: string, locale: Locale): string {
  if (locale === "zh-CN" && !isLocaleLoaded(locale)) return (CHINESE_RECOGNISED[key] ?? "").trim();
  return tableText(key, locale);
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

/** The continue prompt of a language as recognised in sent text (see `CHINESE_RECOGNISED`). */
export function recognisedContinuePrompt(locale: Locale): string {
  return recognisedText("chat.output.continueUserPrompt", locale);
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
  // A notice that holds the marker is not in a text without it: the text is not searched again.
  return SUPPORTED_LOCALES.some((l) => {
    const notice = recognisedText(key, l);
    return notice !== "" && !notice.includes(marker) && text.includes(notice);
  });
}

export const hasLimitNotice = (text: string): boolean => hasNotice(text, "output token limit", "chat.output.limitNotice");
export const hasRepetitionNotice = (text: string): boolean =>
  hasNotice(text, "repetitive loop", "chat.output.repetitionNotice");
export const hasTimeoutNotice = (text: string): boolean =>
  hasNotice(text, "timed out before completion", "chat.output.timeoutNotice");
