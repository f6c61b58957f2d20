import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { ThemeProvider } from "../theme/ThemeProvider";
import { AuthProvider } from "../account/session/AuthProvider";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { forgetSearchSettingsCache, readSearchSettings, saveSearchSettings } from "../search/settings";
import { SettingsSheet } from "./SettingsSheet";

// The chat page's search permissions and route, as the sheet reads them.
const chat = { researchSearchAllowed: false, confidentialModeEnabled: true };
vi.mock("../chat/provider/ChatProvider", () => ({ useOptionalChat: () => chat }));

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
  shell.on("auth_get_access_token", () => null);
  localStorage.setItem("velmora.locale", "en");
  localStorage.setItem("velmora.confidentialMode", "1");
  forgetSearchSettingsCache();
});
afterEach(() => {
  shell.uninstall();
  localStorage.clear();
  forgetSearchSettingsCache();
});

const sheet = () => (
  <ThemeProvider>
    <LocaleProvider>
      <AuthProvider>
        <SettingsSheet open onOpenChange={() => undefined} onOpenDiagnostics={() => undefined} initialFocus={{ category: "search" }} />
      </AuthProvider>
    </LocaleProvider>
  </ThemeProvider>
);

it("the Research default can be chosen once research search is allowed, and the form reloads when that changes", () => {
  const view = render(sheet());
  const research = () => screen.getByLabelText(/^Research/) as HTMLInputElement;
  expect(research().disabled).toBe(true);

  // Stored meanwhile (another window of the page, say): the reloaded form shows it.
  saveSearchSettings("remote", { ...readSearchSettings("remote"), cacheTtlMinutes: 7 });
  chat.researchSearchAllowed = true;
  view.rerender(sheet());
  expect(research().disabled).toBe(false);
  expect((screen.getByLabelText("Cache results (minutes)") as HTMLInputElement).value).toBe("7");
  fireEvent.click(research());
  expect(readSearchSettings("remote").searchExperienceDefault).toBe("research");
});
