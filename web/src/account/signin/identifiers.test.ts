import { afterEach, describe, expect, test } from "vitest";
import {
  guessCountryCode,
  loginIdentifierCandidates,
  normalizeIdentifierInput,
  normalizeLoginIdentifier,
  readLastCountry,
  safeReturnPath,
  LAST_COUNTRY_KEY,
} from "./identifiers";
import { COUNTRY_CODES, DIAL_CODES } from "./dialCodes";

afterEach(() => localStorage.clear());

describe("phone completion", () => {
  test.each([
    { name: "German mobile drops its leading zero", id: "0151 2345 678", country: "DE", want: "+491512345678" },
    { name: "Italian landline keeps its leading zero", id: "06 1234 5678", country: "IT", want: "+390612345678" },
    { name: "a number already in + form is left alone", id: " +44 20 7946 0958 ", country: "DE", want: "+44 20 7946 0958" },
    { name: "an e-mail is left alone", id: " Ann@Example.com ", country: "DE", want: "Ann@Example.com" },
    { name: "letters are left alone", id: "ann99", country: "DE", want: "ann99" },
    { name: "no country, no completion", id: "0151", country: "", want: "0151" },
    { name: "a country without dial code", id: "0151", country: "AQ", want: "0151" },
  ])("$name", ({ id, country, want }) => {
    expect(normalizeLoginIdentifier(id, country)).toBe(want);
  });

  test("a name of digits only is tried as a phone first and then as typed", () => {
    expect(loginIdentifierCandidates("12345", "US")).toEqual(["+112345", "12345"]);
    expect(loginIdentifierCandidates("(555) 123-4567", "US")).toEqual(["+15551234567"]);
    expect(loginIdentifierCandidates("ann", "US")).toEqual(["ann"]);
  });

  test("the country table holds every assigned code once, with the stated exceptions", () => {
    expect(COUNTRY_CODES).toHaveLength(249);
    for (const c of ["AQ", "BV", "EH", "GS", "HM", "IO", "MF", "TF", "UM"]) expect(DIAL_CODES.get(c)).toBe("");
    expect([DIAL_CODES.get("PN"), DIAL_CODES.get("KZ"), DIAL_CODES.get("JE"), DIAL_CODES.get("CA")]).toEqual(["870", "7", "44", "1"]);
  });
});

describe("country", () => {
  test.each([
    { langs: ["en"], zone: "Europe/Berlin", want: "DE" },
    { langs: ["zh-Hans"], zone: undefined, want: "CN" },
    { langs: ["en-GB", "de"], zone: "Asia/Tokyo", want: "GB" },
    { langs: ["", "xx"], zone: "Mars/Olympus", want: "US" },
  ])("$langs / $zone → $want", ({ langs, zone, want }) => {
    expect(guessCountryCode(langs, zone)).toBe(want);
  });

  test("the last country is read upper-cased and only when two letters", () => {
    localStorage.setItem(LAST_COUNTRY_KEY, " de ");
    expect(readLastCountry()).toBe("DE");
    localStorage.setItem(LAST_COUNTRY_KEY, "DEU");
    expect(readLastCountry()).toBeUndefined();
  });
});

describe("field input and return path", () => {
  test.each([
    ["AnnE", "anne"],
    ["Ann@Example.com", "Ann@Example.com"],
    ["+1 (555)", "+1 (555)"],
    ["ÄBC", "Äbc"],
  ])("%s is shown as %s", (typed, shown) => {
    expect(normalizeIdentifierInput(typed)).toBe(shown);
  });

  test.each([
    ["/settings", "/settings"],
    ["//evil.example/x", "/"],
    ["https://evil.example", "/"],
    ["chats", "/"],
    [undefined, "/"],
  ])("returnTo %s → %s", (given, want) => {
    expect(safeReturnPath(given)).toBe(want);
  });
});
