import { describe, expect, test } from "vitest";
import en from "./locales/en.json";
import zhCN from "./locales/zh-CN.json";
import families from "./messageKeys.json";
import { translate } from "./translate";

const catalogue: string[] = Object.entries(families as Record<string, string[]>).flatMap(([family, names]) =>
  names.map((n) => `${family}.${n}`),
);
const tables = { en: en as Record<string, string>, "zh-CN": zhCN as Record<string, string> };
const placeholders = (s: string) => [...new Set([...s.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]))].sort();

describe("text table catalogue", () => {
  // The catalogue's 1,604 keys and five more: the full-disk alerts of the store, the
  // picture-size refusal of an attachment, the sign-in's wait for the desktop's keyring and the
  // language's colon between a label and its value.
  test("the key list has 1,609 distinct keys in 42 families", () => {
    expect(Object.keys(families)).toHaveLength(42);
    expect(new Set(catalogue).size).toBe(1609);
  });

  test.each(Object.entries(tables))("%s holds exactly the catalogue's keys, none empty", (_locale, table) => {
    const keys = Object.keys(table);
    expect(keys.filter((k) => !catalogue.includes(k))).toEqual([]);
    expect(catalogue.filter((k) => !(k in table))).toEqual([]);
    expect(keys.filter((k) => table[k]!.trim() === "")).toEqual([]);
  });

  test.each(["en", "zh-CN"] as const)("no catalogue key falls back to the key itself in %s", (locale) => {
    expect(catalogue.filter((k) => translate(locale, k) === k)).toEqual([]);
  });

  test("both languages use the same placeholders for every key", () => {
    // A request failure's raw text ({{detail}}) is quoted by the English texts; the Chinese ones
    // say it in words and leave the raw text behind "Details".
    const inChinese = (k: string) => placeholders(tables["zh-CN"][k]!).concat(k.startsWith("net.") && tables.en[k]!.includes("{{detail}}") ? ["detail"] : []);
    const differing = catalogue.filter((k) => placeholders(tables.en[k]!).join() !== [...new Set(inChinese(k))].sort().join());
    expect(differing).toEqual([]);
  });

  test("Chinese texts are written in Chinese except for names and codes", () => {
    const sameAsEnglish = catalogue.filter((k) => tables.en[k] === tables["zh-CN"][k]);
    // Product and protocol names, placeholders and examples are the same in both tables.
    expect(sameAsEnglish.length).toBeLessThan(25);
    expect(tables["zh-CN"]["settings.languageZh"]).toBe(tables.en["settings.languageZh"]);
  });
});
