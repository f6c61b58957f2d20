// The two text tables, the effective locale and message lookup. The English table is part of the
// start-up script; the Chinese one is a part of its own, loaded before the first drawing when the
// interface starts in Chinese and before switching to Chinese otherwise (`loadLocale`).
import en from "./locales/en.json";
import { KEYS } from "../settings/keys";
import { safeLocalGet, safeLocalRemove, safeLocalSet } from "../settings/storage";

export const SUPPORTED_LOCALES = ["en", "zh-CN"] as const;
export type Locale = (typeof SUPPORTED_LOCALES)[number];
export type LocalePreference = "auto" | Locale;
export type MessageKey = keyof typeof en;
export type TranslateValues = Record<string, string | number | boolean | null | undefined>;

const TABLES: Partial<Record<Locale, Record<string, string>>> & { en: Record<string, string> } = { en };
let chineseLoad: Promise<void> | null = null;

/** Whether the locale's table is here (English always is). */
export function isLocaleLoaded(locale: Locale): boolean {
  return TABLES[locale] !== undefined;
}

/**
 * Loads the locale's table once. Until it is here, lookups in that locale give the English text;
 * a failed load is not kept, so the next call tries again.
 */
export function loadLocale(locale: Locale): Promise<void> {
  if (isLocaleLoaded(locale)) return Promise.resolve();
  chineseLoad ??= import("./locales/zh-CN.json").then(
    (m) => {
      TABLES["zh-CN"] = m.default as Record<string, string>;
    },
    (err: unknown) => {
      chineseLoad = null;
      throw err;
    },
  );
  return chineseLoad;
}

export function isSupportedLocale(v: unknown): v is Locale {
  return v === "en" || v === "zh-CN";
}

/** The system language: Chinese when the browser language starts with "zh", else English. */
export function systemLocale(): Locale {
  let lang = "";
  try {
    lang = typeof navigator !== "undefined" && typeof navigator.language === "string" ? navigator.language : "";
  } catch {
    lang = "";
  }
  return lang.toLowerCase().startsWith("zh") ? "zh-CN" : "en";
}

export function storedLocalePreference(): Locale | undefined {
  const v = safeLocalGet(KEYS.locale);
  return isSupportedLocale(v) ? v : undefined;
}

export function setLocalePreference(pref: LocalePreference): void {
  if (pref === "auto") safeLocalRemove(KEYS.locale);
  else if (isSupportedLocale(pref)) safeLocalSet(KEYS.locale, pref);
}

/** The effective locale outside components. */
export function currentLocale(): Locale {
  return storedLocalePreference() ?? systemLocale();
}

export function resolveLocale(pref: LocalePreference): Locale {
  return pref === "auto" ? systemLocale() : pref;
}

/**
 * The text of a key: the locale's, else the English, else the key itself; then every
 * "{{name}}" with a given value is replaced (all occurrences). Placeholders without a value stay.
 */
export function translate(locale: Locale, key: string, values?: TranslateValues): string {
  const table = TABLES[locale] ?? TABLES.en;
  let text = table[key] ?? TABLES.en[key] ?? key;
  if (values) {
    for (const [name, value] of Object.entries(values)) {
      if (value === undefined) continue;
      text = text.split(`{{${name}}}`).join(String(value));
    }
  }
  return text;
}

/** The English texts, for what goes to the diagnostics log or to callers that read the text. */
export const englishTexts = (key: string, values?: TranslateValues): string => translate("en", key, values);

/** Whether a table holds a key (for checks; lookups never fail). */
export function hasMessage(locale: Locale, key: string): boolean {
  const table = TABLES[locale];
  return table !== undefined && Object.prototype.hasOwnProperty.call(table, key);
}

/**
 * The language the interface starts in (a language named in the page address is taken as the
 * stored preference first), with its table loaded: the first drawing is in that language. A table
 * that cannot be loaded leaves the English texts.
 */
export function prepareStartLocale(): Promise<Locale> {
  adoptLocaleFromAddress();
  const locale = currentLocale();
  return loadLocale(locale).then(
    () => locale,
    () => locale,
  );
}

/** Reads a language name given in the page address ("lang" or "locale"). */
export function localeFromParam(name: string | null | undefined): Locale | undefined {
  if (name === null || name === undefined) return undefined;
  if (name === "en" || name === "zh-CN") return name;
  const lower = name.toLowerCase();
  if (lower === "en" || lower === "en-us") return "en";
  if (lower === "zh" || lower === "zh-cn" || lower === "zh-hans") return "zh-CN";
  return undefined;
}

/**
 * Takes a "lang" (else "locale") query parameter as the stored preference and removes both
 * parameters from the address in place. Returns the locale taken, if any.
 */
export function adoptLocaleFromAddress(): Locale | undefined {
  if (typeof window === "undefined") return undefined;
  let url: URL;
  try {
    url = new URL(window.location.href);
  } catch {
    return undefined;
  }
  const raw = url.searchParams.has("lang") ? url.searchParams.get("lang") : url.searchParams.get("locale");
  const locale = localeFromParam(raw);
  if (!locale) return undefined;
  setLocalePreference(locale);
  url.searchParams.delete("lang");
  url.searchParams.delete("locale");
  try {
    window.history.replaceState(window.history.state, "", `${url.pathname}${url.search}${url.hash}`);
  } catch {
    /* the address stays as it was */
  }
  return locale;
}
