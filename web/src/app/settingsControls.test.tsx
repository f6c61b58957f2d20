import { afterEach, expect, test } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { ThemeProvider } from "../theme/ThemeProvider";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { AppearanceSetting } from "../theme/AppearanceSetting";
import { LanguageSetting } from "../settingsSheet/LanguageSetting";

afterEach(() => localStorage.clear());

function renderControls() {
  return render(
    <ThemeProvider>
      <LocaleProvider>
        <AppearanceSetting />
        <LanguageSetting />
      </LocaleProvider>
    </ThemeProvider>,
  );
}

test("appearance: choosing a theme stores it, Auto removes it", () => {
  localStorage.setItem("velmora.theme", "blue");
  renderControls();
  const select = screen.getByRole("combobox", { name: "Appearance" }) as HTMLSelectElement;
  expect(select.value).toBe("auto");
  fireEvent.change(select, { target: { value: "dark" } });
  expect(localStorage.getItem("velmora.theme")).toBe("dark");
  expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  fireEvent.change(select, { target: { value: "auto" } });
  expect(localStorage.getItem("velmora.theme")).toBeNull();
});

test("language: the texts switch at once and the Chinese option reads in Chinese in both languages", () => {
  localStorage.setItem("velmora.locale", "en");
  renderControls();
  const select = screen.getByRole("combobox", { name: "Language" }) as HTMLSelectElement;
  expect(screen.getByRole("option", { name: "简体中文" })).toBeTruthy();
  fireEvent.change(select, { target: { value: "zh-CN" } });
  expect(screen.getByRole("combobox", { name: "语言" })).toBeTruthy();
  expect(screen.getByRole("option", { name: "简体中文" })).toBeTruthy();
  expect(screen.getByRole("option", { name: "自动（跟随系统）" })).toBeTruthy();
  fireEvent.change(select, { target: { value: "auto" } });
  expect(localStorage.getItem("velmora.locale")).toBeNull();
});
