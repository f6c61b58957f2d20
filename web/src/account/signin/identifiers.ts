// Sign-in identifiers: the country used for phone numbers, phone completion and field input.
import { safeLocalGet, safeLocalSet } from "../../settings/storage";
import { DIAL_CODES } from "./dialCodes";

export const LAST_COUNTRY_KEY = "velmora.auth.lastCountry";

const LANGUAGE_COUNTRY: Record<string, string> = {
  zh: "CN", ja: "JP", ko: "KR", hi: "IN", ar: "SA", he: "IL", th: "TH", vi: "VN", id: "ID", ms: "MY",
  pt: "BR", es: "ES", fr: "FR", de: "DE", it: "IT", nl: "NL", pl: "PL", ru: "RU", tr: "TR",
};

const ZONE_COUNTRY: Record<string, string> = {
  "Asia/Shanghai": "CN", "Asia/Chongqing": "CN", "Asia/Hong_Kong": "HK", "Asia/Taipei": "TW", "Asia/Tokyo": "JP",
  "Asia/Seoul": "KR", "Asia/Singapore": "SG", "Europe/London": "GB", "Europe/Paris": "FR", "Europe/Berlin": "DE",
  "America/New_York": "US", "America/Los_Angeles": "US", "America/Chicago": "US", "America/Toronto": "CA", "Australia/Sydney": "AU",
};

export function dialCodeFor(code: string | null | undefined): string {
  return DIAL_CODES.get((code ?? "").trim().toUpperCase()) ?? "";
}

export function guessCountryCode(
  languages: readonly string[] = typeof navigator === "undefined" ? [] : navigator.languages?.length ? navigator.languages : [navigator.language],
  timeZone: string | undefined = (() => {
    try {
      return Intl.DateTimeFormat().resolvedOptions().timeZone;
    } catch {
      return undefined;
    }
  })(),
): string {
  for (const lang of languages) {
    if (!lang) continue;
    const parts = lang.split("-");
    const last = parts[parts.length - 1]!.toUpperCase();
    if (parts.length >= 2 && last.length === 2 && DIAL_CODES.has(last)) return last;
    const primary = LANGUAGE_COUNTRY[parts[0]!.toLowerCase()];
    if (primary) return primary;
  }
  return (timeZone && ZONE_COUNTRY[timeZone]) || "US";
}

export function readLastCountry(): string | undefined {
  const v = (safeLocalGet(LAST_COUNTRY_KEY) ?? "").trim().toUpperCase();
  return v.length === 2 ? v : undefined;
}

export function saveLastCountry(code: string): void {
  safeLocalSet(LAST_COUNTRY_KEY, code.trim().toUpperCase());
}

export const signInCountry = (): string => readLastCountry() ?? guessCountryCode();

/** Countries whose national numbers keep their leading zero after the calling code (Italian landlines). */
const KEEPS_LEADING_ZERO = new Set(["IT", "SM", "VA"]);

const PHONE_LIKE = /^[\d\s\-().]+$/;

export function normalizeLoginIdentifier(identifier: string, country: string | null | undefined): string {
  const t = identifier.trim();
  if (t === "" || t.includes("@") || t.startsWith("+") || !country || !PHONE_LIKE.test(t)) return t;
  const dial = dialCodeFor(country);
  const digits = t.replace(/\D/g, "");
  const national = KEEPS_LEADING_ZERO.has(country.trim().toUpperCase()) ? digits : digits.replace(/^0+/, "");
  return dial !== "" && national !== "" ? `+${dial}${national}` : t;
}

/**
 * What the sign-in form tries, in order: the completed phone number first and then, for a text
 * of digits only, the text as typed, since user names may consist of digits too.
 */
export function loginIdentifierCandidates(identifier: string, country: string | null | undefined): string[] {
  const t = identifier.trim();
  const phone = normalizeLoginIdentifier(t, country);
  return phone !== t && /^\d+$/.test(t) ? [phone, t] : [phone];
}

export const lowercaseAsciiLetters = (text: string): string => text.replace(/[A-Z]/g, (c) => c.toLowerCase());

export function normalizeIdentifierInput(text: string): string {
  if (text.trim() !== "" && (text.includes("@") || text.startsWith("+") || /^[\d\s\-().+]+$/.test(text))) return text;
  return lowercaseAsciiLetters(text);
}

/** The return path after a page sign-in: an absolute path of this program, else "/". */
export function safeReturnPath(returnTo: unknown): string {
  const t = typeof returnTo === "string" ? returnTo.trim() : "";
  return t.startsWith("/") && !t.startsWith("//") ? t : "/";
}
