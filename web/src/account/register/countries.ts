// The country list of the registration screens: names in the page's language, and the
// suggestions the country picker offers for what the user typed.
import { COUNTRY_CODES } from "../signin/dialCodes";

export interface CountryEntry {
  code: string;
  name: string;
}

const MAX_SUGGESTIONS = 14;
const POPULAR = ["US", "CN", "GB", "DE", "FR", "JP", "IN", "CA", "AU", "KR"];
const byLanguage = new Map<string, CountryEntry[]>();

/** Every country, named in `language` (then English, then the code), sorted by name. */
export function countryEntries(language: string): CountryEntry[] {
  const cached = byLanguage.get(language);
  if (cached) return cached;
  const namer = (langs: string[]): Intl.DisplayNames | undefined => {
    try {
      return new Intl.DisplayNames(langs, { type: "region" });
    } catch {
      return undefined;
    }
  };
  const local = namer([language]);
  const english = namer(["en"]);
  const nameOf = (code: string): string => {
    for (const n of [local, english]) {
      try {
        const name = n?.of(code);
        if (name && name !== code) return name;
      } catch {
        /* an unknown code for this namer */
      }
    }
    return code;
  };
  let collator: Intl.Collator;
  try {
    collator = new Intl.Collator(language, { sensitivity: "base" });
  } catch {
    collator = new Intl.Collator("en", { sensitivity: "base" });
  }
  const entries = COUNTRY_CODES.map((code) => ({ code, name: nameOf(code) })).sort((a, b) => collator.compare(a.name, b.name));
  byLanguage.set(language, entries);
  return entries;
}

export const entryText = (e: CountryEntry): string => `${e.name} (${e.code})`;

const fold = (text: string): string =>
  text
    .trim()
    .toLowerCase()
    .normalize("NFD")
    .replace(/\p{M}/gu, "");

/** At most 14 suggestions: scored matches for a query, else the current and popular ones first. */
export function countrySuggestions(entries: readonly CountryEntry[], query: string, current: string): CountryEntry[] {
  const q = fold(query);
  if (!q) {
    const byCode = new Map(entries.map((e) => [e.code, e]));
    const first: CountryEntry[] = [];
    for (const code of [current.trim().toUpperCase(), ...POPULAR]) {
      const e = byCode.get(code);
      if (e && !first.includes(e)) first.push(e);
    }
    return [...first, ...entries.filter((e) => !first.includes(e))].slice(0, MAX_SUGGESTIONS);
  }
  // The entries are already in name order, so a stable sort by score keeps names in order.
  const scored: { e: CountryEntry; score: number }[] = [];
  for (const e of entries) {
    const code = e.code.toLowerCase();
    const name = fold(e.name);
    const score =
      code === q ? 100 : code.startsWith(q) ? 80 : name.startsWith(q) ? 60 : name.includes(q) ? 40 : `${name} ${code}`.includes(q) ? 20 : 0;
    if (score > 0) scored.push({ e, score });
  }
  scored.sort((a, b) => b.score - a.score);
  return scored.slice(0, MAX_SUGGESTIONS).map((s) => s.e);
}
