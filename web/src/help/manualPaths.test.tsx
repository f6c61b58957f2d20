// Every settings path the user manual names ("Settings → Inference → On this device") leads
// somewhere in the real settings sheet, in both languages: the section, then the tab, then a
// heading, label or button of that name on the open page.
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { ThemeProvider } from "../theme/ThemeProvider";
import { AuthProvider } from "../account/session/AuthProvider";
import { installFakeShell } from "../test/fakeShell";
import { loadLocale } from "../i18n/translate";
import { SettingsSheet } from "../settingsSheet/SettingsSheet";
import { VaultAccessContext, type VaultAccess } from "../vault/vaultAccess";
import { MANUAL_EN } from "./manual/en";
import en from "../i18n/locales/en.json";
import zhCN from "../i18n/locales/zh-CN.json";
import { MANUAL_ZH_CN } from "./manual/zhCN";

// The desktop program's vault: the team reference files are offered.
const DESKTOP_VAULT: VaultAccess = {
  chatId: null,
  readChatAttachment: async () => null,
  readTeamFile: async () => null,
  readChatDerived: async () => null,
  sendText: () => {},
  teamVault: { enabled: true, stagedIds: [], list: async () => [], upload: async () => [], attach: async () => {} },
};

const MANUALS = { en: { pages: MANUAL_EN, root: "Settings" }, "zh-CN": { pages: MANUAL_ZH_CN, root: "设置" } } as const;

/** The bold settings paths of a manual, each as its steps after the root. */
function pathsIn(lang: keyof typeof MANUALS): string[][] {
  const { pages, root } = MANUALS[lang];
  const found = new Set<string>();
  for (const page of pages) for (const m of page.markdown.matchAll(/\*\*([^*]+)\*\*/g)) if (m[1]!.startsWith(`${root} →`)) found.add(m[1]!);
  // The screens' own texts that send the user somewhere in the settings.
  const table = lang === "en" ? en : zhCN;
  for (const text of Object.values(table as Record<string, string>)) {
    for (const m of text.matchAll(new RegExp(`${root} → [^.。,，;；:：()（）“”"]+`, "g"))) found.add(m[0].trim());
  }
  return [...found].map((p) => p.split("→").map((s) => s.trim()).slice(1));
}

beforeAll(() => loadLocale("zh-CN"));
beforeEach(() => void installFakeShell());
afterEach(() => {
  cleanup();
  localStorage.clear();
});

/** Opens the sheet and follows `steps`; answers the step that led nowhere, or null. */
function follow(steps: string[]): string | null {
  render(
    <ThemeProvider>
      <LocaleProvider>
        <AuthProvider>
          <VaultAccessContext.Provider value={DESKTOP_VAULT}>
            <SettingsSheet open onOpenChange={() => {}} onOpenDiagnostics={() => {}} dataFolderPath="/home/me/Velmora" onChangeDataFolder={async () => true} />
          </VaultAccessContext.Provider>
        </AuthProvider>
      </LocaleProvider>
    </ThemeProvider>,
  );
  const sheet = screen.getByTestId("settings-sheet");
  const [section, ...rest] = steps;
  const sectionButton = within(sheet.querySelector("nav")!).queryAllByRole("button").find((b) => section!.startsWith(b.textContent!.trim()));
  if (!sectionButton) return section!;
  fireEvent.click(sectionButton);
  // A step of a sentence may run on into the sentence ("Hosted chat before sending…"): the
  // place's name begins it. A label may say more than the step ("Idle timeout seconds").
  const names = (a: string, b: string) => a.toLowerCase().startsWith(b.toLowerCase()) || b.toLowerCase().startsWith(a.toLowerCase());
  for (const step of rest) {
    const tab = within(sheet).queryAllByRole("tab").find((t) => step.startsWith(t.textContent!.trim()));
    if (tab) {
      act(() => tab.click());
      continue;
    }
    const page = sheet.querySelector(".settings-content")!;
    const named = [...page.querySelectorAll("h3, h4, legend, label, button, summary")].some((e) => e.textContent!.trim() !== "" && names(step, e.textContent!.trim()));
    if (!named) return step;
  }
  return null;
}

describe("the manual's settings paths", () => {
  it.each(["en", "zh-CN"] as const)("%s: every path leads to a place of the sheet", (lang) => {
    localStorage.setItem("velmora.locale", lang);
    const paths = pathsIn(lang);
    expect(paths.length).toBeGreaterThan(8);
    const broken = paths.map((p) => ({ path: p.join(" → "), missing: (cleanup(), follow(p)) })).filter((r) => r.missing !== null);
    expect(broken).toEqual([]);
  });
});
