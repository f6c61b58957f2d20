// Notices appended to a reply that stopped early, the prompt that asks a model
// to go on, and the idle-timeout texts. The texts are those of the text tables
// (keys chat.output.*); both languages are kept here so that stored replies can
// be recognised whatever language the interface runs in now.

export type NoticeLocale = "en" | "zh-CN";

export const OUTPUT_NOTICE_TEXTS = {
  en: {
    "chat.output.limitNotice":
      "Generation stopped: the model hit its output token limit. Tap Continue to resume without re-running search.",
    "chat.output.timeoutNotice":
      "Generation stopped: the reply stream timed out before completion. Tap Continue to resume without re-running search.",
    "chat.output.repetitionNotice":
      "Generation stopped: the model entered a repetitive loop. Tap Continue to resume without re-running search.",
    "chat.output.continueUserPrompt":
      "Continue your previous reply from exactly where you stopped. Do not repeat any text you already wrote.",
    "chat.output.streamTimeoutError": "No new tokens for {{sec}}s (network or model stalled).",
    "chat.output.streamTimeoutHint":
      "Increase the idle limit: Settings → General → Reply limits → idle timeout (seconds) → Save. The default comes from the build setting VITE_CHAT_STREAM_TIMEOUT_MS when it is set. Current idle limit was {{sec}}s.",
  },
  "zh-CN": {
    "chat.output.limitNotice": "生成已停止：模型已达到输出 token 上限。点「继续」接上回复，不会重新搜索。",
    "chat.output.timeoutNotice": "生成已停止：回复流在完成前超时。点「继续」接上回复，不会重新搜索。",
    "chat.output.repetitionNotice": "生成已停止：模型陷入重复循环。点「继续」接上回复，不会重新搜索。",
    "chat.output.continueUserPrompt": "请从你上次停下的位置继续之前的回复，不要重复已写过的内容。",
    "chat.output.streamTimeoutError": "超过 {{sec}} 秒没有新 token（网络或模型停滞）。",
    "chat.output.streamTimeoutHint":
      "请提高空闲上限：设置 → 通用 → 回复限制 → 空闲超时（秒）→ 保存。设置了构建参数 VITE_CHAT_STREAM_TIMEOUT_MS 时，默认值取自该参数。本次的空闲上限为 {{sec}} 秒。",
  },
} as const satisfies Record<NoticeLocale, Record<string, string>>;

type NoticeKey = keyof (typeof OUTPUT_NOTICE_TEXTS)["en"];

let localeSource: () => NoticeLocale = defaultLocale;

function defaultLocale(): NoticeLocale {
  try {
    const stored = globalThis.localStorage?.getItem("velmora.locale");
    if (stored === "en" || stored === "zh-CN") return stored;
  } catch {
    // storage unavailable: fall back to the system language
  }
  const lang = typeof navigator !== "undefined" ? navigator.language : "";
  return (lang ?? "").toLowerCase().startsWith("zh") ? "zh-CN" : "en";
}

/** Lets the text-table module supply the effective interface locale. */
export function setNoticeLocaleSource(source: () => NoticeLocale): void {
  localeSource = source;
}

export function currentNoticeLocale(): NoticeLocale {
  return localeSource();
}

function text(key: NoticeKey, locale?: NoticeLocale): string {
  const loc = locale === "zh-CN" || locale === "en" ? locale : currentNoticeLocale();
  return OUTPUT_NOTICE_TEXTS[loc][key].trim();
}

/** The form in which a notice is appended to a reply: a blank line and the text in asterisks. */
export function noticeBlock(noticeText: string): string {
  return `\n\n*${noticeText.trim()}*`;
}

export function limitNotice(locale?: NoticeLocale): string {
  return noticeBlock(text("chat.output.limitNotice", locale));
}

export function timeoutNotice(locale?: NoticeLocale): string {
  return noticeBlock(text("chat.output.timeoutNotice", locale));
}

export function repetitionNotice(locale?: NoticeLocale): string {
  return noticeBlock(text("chat.output.repetitionNotice", locale));
}

export function continuePrompt(locale?: NoticeLocale): string {
  return text("chat.output.continueUserPrompt", locale);
}

function secondsOf(timeoutMs: number): string {
  return String(Math.round(timeoutMs / 1000));
}

export function streamTimeoutErrorText(timeoutMs: number, locale?: NoticeLocale): string {
  return text("chat.output.streamTimeoutError", locale).replaceAll("{{sec}}", secondsOf(timeoutMs));
}

export function streamTimeoutHintText(timeoutMs: number, locale?: NoticeLocale): string {
  return text("chat.output.streamTimeoutHint", locale).replaceAll("{{sec}}", secondsOf(timeoutMs));
}

function carries(textToCheck: string, marker: string, key: NoticeKey): boolean {
  if (!textToCheck) return false;
  if (textToCheck.includes(marker)) return true;
  return (Object.keys(OUTPUT_NOTICE_TEXTS) as NoticeLocale[]).some((loc) =>
    textToCheck.includes(OUTPUT_NOTICE_TEXTS[loc][key].trim()),
  );
}

export function hasLimitNotice(textToCheck: string): boolean {
  return carries(textToCheck, "output token limit", "chat.output.limitNotice");
}

export function hasRepetitionNotice(textToCheck: string): boolean {
  return carries(textToCheck, "repetitive loop", "chat.output.repetitionNotice");
}

export function hasTimeoutNotice(textToCheck: string): boolean {
  return carries(textToCheck, "timed out before completion", "chat.output.timeoutNotice");
}
