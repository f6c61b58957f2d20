import { afterEach, describe, expect, test, vi } from "vitest";
import { render, screen, act } from "@testing-library/react";
import zhCN from "./locales/zh-CN.json";
import {
  adoptLocaleFromAddress,
  currentLocale,
  localeFromParam,
  setLocalePreference,
  storedLocalePreference,
  translate,
} from "./translate";
import { LocaleProvider, useLocale } from "./LocaleProvider";

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
  window.history.replaceState(null, "", "/");
});

function browserLanguage(lang: string | undefined) {
  vi.spyOn(navigator, "language", "get").mockReturnValue(lang as string);
}

describe("effective locale", () => {
  test.each([
    { stored: null, browser: "zh-TW", want: "zh-CN" },
    { stored: null, browser: "en-GB", want: "en" },
    { stored: null, browser: undefined, want: "en" },
    { stored: "fr", browser: "en-US", want: "en" },
    { stored: "auto", browser: "zh", want: "zh-CN" },
    { stored: "en", browser: "zh-CN", want: "en" },
    { stored: "zh-CN", browser: "en", want: "zh-CN" },
  ])("stored $stored, browser $browser → $want", ({ stored, browser, want }) => {
    if (stored !== null) localStorage.setItem("velmora.locale", stored);
    browserLanguage(browser);
    expect(currentLocale()).toBe(want);
  });

  test("auto is never stored", () => {
    setLocalePreference("zh-CN");
    expect(storedLocalePreference()).toBe("zh-CN");
    setLocalePreference("auto");
    expect(localStorage.getItem("velmora.locale")).toBeNull();
  });
});

describe("lookup", () => {
  test("a key missing in Chinese falls back to English; missing in both shows the key", () => {
    const table = zhCN as Record<string, string>;
    const saved = table["common.close"];
    delete table["common.close"];
    try {
      expect(translate("zh-CN", "common.close")).toBe("Close");
    } finally {
      table["common.close"] = saved!;
    }
    expect(translate("zh-CN", "no.such.key")).toBe("no.such.key");
  });

  test("placeholders: every occurrence replaced, unknown ones kept", () => {
    expect(translate("en", "folder.deleteFolderConfirm", { count: 3 })).toBe("Delete 3 conversations");
    expect(translate("en", "settings.streamTimeoutRange", { min: 30 })).toBe("Allowed range: 30s–{{max}}s.");
    expect(translate("en", "no.such", { a: 1 })).toBe("no.such");
    const table = zhCN as Record<string, string>;
    table["test.twice"] = "{{count}} / {{count}} {{other}}";
    try {
      expect(translate("zh-CN", "test.twice", { count: 2 })).toBe("2 / 2 {{other}}");
    } finally {
      delete table["test.twice"];
    }
  });
});

describe("language from the page address", () => {
  test.each([
    ["en", "en"], ["zh-CN", "zh-CN"], ["EN-US", "en"], ["ZH", "zh-CN"], ["zh-hans", "zh-CN"], ["zh-TW", undefined], ["fr", undefined],
  ])("%s → %s", (name, want) => {
    expect(localeFromParam(name)).toBe(want);
  });

  test("lang is stored and removed; the rest of the address stays", () => {
    window.history.replaceState(null, "", "/account/security?lang=zh-hans&x=1&locale=en#frag");
    const before = window.history.length;
    expect(adoptLocaleFromAddress()).toBe("zh-CN");
    expect(localStorage.getItem("velmora.locale")).toBe("zh-CN");
    expect(window.location.pathname + window.location.search + window.location.hash).toBe("/account/security?x=1#frag");
    expect(window.history.length).toBe(before);
  });

  test("an unknown name is ignored and the address kept", () => {
    window.history.replaceState(null, "", "/?locale=de");
    expect(adoptLocaleFromAddress()).toBeUndefined();
    expect(window.location.search).toBe("?locale=de");
    expect(localStorage.getItem("velmora.locale")).toBeNull();
  });
});

describe("LocaleProvider", () => {
  function Probe() {
    const { t, locale, preference, setPreference } = useLocale();
    return (
      <div>
        <span data-testid="text">{t("common.cancel")}</span>
        <span data-testid="state">{`${locale}/${preference}`}</span>
        <button onClick={() => setPreference("zh-CN")}>zh</button>
        <button onClick={() => setPreference("auto")}>auto</button>
      </div>
    );
  }

  test("switches texts and the document language together", () => {
    browserLanguage("en-US");
    render(
      <LocaleProvider>
        <Probe />
      </LocaleProvider>,
    );
    expect(screen.getByTestId("text").textContent).toBe("Cancel");
    expect(document.documentElement.lang).toBe("en");
    act(() => screen.getByText("zh").click());
    expect(screen.getByTestId("text").textContent).toBe("取消");
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(localStorage.getItem("velmora.locale")).toBe("zh-CN");
    act(() => screen.getByText("auto").click());
    expect(screen.getByTestId("state").textContent).toBe("en/auto");
    expect(localStorage.getItem("velmora.locale")).toBeNull();
  });

  test("useLocale outside the provider throws", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useLocale must be used within LocaleProvider");
  });
});
