// Every full-window account page has a visible way back: to the page the user came from, or to
// the chats when the page was the first one opened.
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { loadLocale } from "../../i18n/translate";
import { AuthProvider } from "../session/AuthProvider";
import { installFakeShell } from "../../test/fakeShell";
import { ForgotPasswordPage, RegisterPage } from "../register/pages";
import { LoginPage } from "./LoginPage";

function Where() {
  return <output data-testid="where">{useLocation().pathname}</output>;
}

beforeAll(() => loadLocale("zh-CN"));
afterEach(() => {
  cleanup();
  localStorage.clear();
});

const PAGES = [
  ["/login", <LoginPage key="l" />],
  ["/register", <RegisterPage key="r" />],
  ["/forgot-password", <ForgotPasswordPage key="f" />],
] as const;

describe("account pages' way back", () => {
  it.each(PAGES.flatMap(([path, page]) => [["en", "← Back", path, page] as const, ["zh-CN", "← 返回", path, page] as const]))(
    "%s: “%s” on %s goes back to where the user came from, else to the chats",
    (lang, label, path, page) => {
      localStorage.setItem("velmora.locale", lang);
      installFakeShell();
      for (const [entries, lands] of [
        [["/skills", path], "/skills"],
        [[path], "/"],
      ] as const) {
        render(
          <LocaleProvider>
            <AuthProvider>
              <MemoryRouter initialEntries={[...entries]} initialIndex={entries.length - 1}>
                <Routes>
                  <Route path={path} element={page} />
                  <Route path="*" element={<Where />} />
                </Routes>
              </MemoryRouter>
            </AuthProvider>
          </LocaleProvider>,
        );
        const back = screen.getByTestId("auth-page-back");
        expect(back.textContent).toBe(label);
        fireEvent.click(back);
        expect(screen.getByTestId("where").textContent).toBe(lands);
        cleanup();
      }
    },
  );
});
