import { describe, expect, test } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { countryEntries, countrySuggestions } from "./countries";
import { CountryPicker } from "./CountryPicker";

const en = countryEntries("en");
const codes = (query: string, current = "") => countrySuggestions(en, query, current).map((e) => e.code);

describe("country suggestions", () => {
  test("every country is named once, in name order", () => {
    expect(en).toHaveLength(249);
    expect(en.find((e) => e.code === "DE")?.name).toBe("Germany");
    const names = en.map((e) => e.name);
    expect(names.indexOf("Austria")).toBeLessThan(names.indexOf("Germany"));
  });

  test.each([
    // An exact code beats a code prefix, which beats a name prefix, then a name containing it.
    { query: "de", first: ["DE"], has: "DE" },
    { query: "  DE ", first: ["DE"], has: "DE" },
    { query: "ger", first: ["DE"], has: "DE" },
    // Accents are ignored in names (Curaçao, Réunion, Åland Islands).
    { query: "curacao", first: ["CW"], has: "CW" },
    { query: "reunion", first: ["RE"], has: "RE" },
    { query: "aland", first: ["AX"], has: "AX" },
    // A name followed by its code: "many (de" is not what is tested, "many de" is.
    { query: "germany de", first: ["DE"], has: "DE" },
  ])("$query", ({ query, first, has }) => {
    const got = codes(query);
    expect(got.slice(0, first.length)).toEqual(first);
    expect(got).toContain(has);
    expect(got.length).toBeLessThanOrEqual(14);
  });

  test("the exact code first, then names starting with the text, then names containing it", () => {
    const got = codes("in");
    expect(got.slice(0, 2)).toEqual(["IN", "ID"]); // India by its code, Indonesia by its name
    const contains = got.slice(2).map((c) => en.find((e) => e.code === c)!.name);
    expect(contains.every((n) => n.toLowerCase().includes("in") && !n.toLowerCase().startsWith("in"))).toBe(true);
    expect(contains).toEqual([...contains].sort((a, b) => a.localeCompare(b, "en", { sensitivity: "base" })));
  });

  test("nothing matches: no suggestions", () => {
    expect(codes("zzzz")).toEqual([]);
  });

  test("without a query: the current country, then the popular ones, each once, 14 in all", () => {
    const got = codes("", "fr");
    expect(got.slice(0, 11)).toEqual(["FR", "US", "CN", "GB", "DE", "JP", "IN", "CA", "AU", "KR", en[0]!.code]);
    expect(new Set(got).size).toBe(got.length);
    expect(got).toHaveLength(14);
  });
});

function Harness() {
  const [code, setCode] = useState("US");
  return (
    <LocaleProvider>
      <CountryPicker value={code} onChange={setCode} />
      <output data-testid="picked">{code}</output>
    </LocaleProvider>
  );
}

describe("country picker", () => {
  test("typing filters, arrows move, Enter picks and closes; Escape closes without a change", () => {
    render(<Harness />);
    const box = screen.getByRole("combobox", { name: "Country / region" });
    expect((box as HTMLInputElement).value).toBe("United States (US)");
    fireEvent.focus(box);
    expect(box.getAttribute("aria-expanded")).toBe("true");
    fireEvent.change(box, { target: { value: "united" } });
    const options = screen.getAllByRole("option").map((o) => o.textContent);
    expect(options[0]).toBe("United Arab Emirates (AE)");
    fireEvent.keyDown(box, { key: "ArrowDown" });
    expect(screen.getAllByRole("option")[1]!.getAttribute("aria-selected")).toBe("true");
    expect(box.getAttribute("aria-activedescendant")).toBe(screen.getAllByRole("option")[1]!.id);
    fireEvent.keyDown(box, { key: "Enter" });
    expect(screen.getByTestId("picked").textContent).toBe(en.filter((e) => e.name.startsWith("United"))[1]!.code);
    expect(screen.queryByRole("listbox")).toBeNull();

    fireEvent.keyDown(box, { key: "ArrowDown" });
    fireEvent.change(box, { target: { value: "japan" } });
    fireEvent.keyDown(box, { key: "Escape" });
    expect(screen.queryByRole("listbox")).toBeNull();
    expect(screen.getByTestId("picked").textContent).not.toBe("JP");
  });

  test("a press on a suggestion picks it; a press outside closes the list", () => {
    render(<Harness />);
    const box = screen.getByRole("combobox", { name: "Country / region" });
    fireEvent.focus(box);
    fireEvent.change(box, { target: { value: "jp" } });
    fireEvent.pointerDown(screen.getByRole("option", { name: "Japan (JP)" }));
    expect(screen.getByTestId("picked").textContent).toBe("JP");
    expect((box as HTMLInputElement).value).toBe("Japan (JP)");
    fireEvent.focus(box);
    expect(screen.getByRole("listbox")).toBeTruthy();
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});
