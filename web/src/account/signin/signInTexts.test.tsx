import { afterEach, describe, expect, test, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { LoginForm } from "./LoginForm";
import { loadLocale } from "../../i18n/translate";
import { LoginPage } from "./LoginPage";
import { PrivacyPage, TermsPage } from "../register/legalPages";
import { SidebarAccountFooter } from "./SidebarAccountFooter";
import { AuthNetworkError } from "../identity/authFetch";

const auth: { loading: boolean; user: { id: string; username?: string } | null; canUseApp: boolean; adoptSignIn: () => void } = {
  loading: false,
  user: null,
  canUseApp: false,
  adoptSignIn: vi.fn(),
};
vi.mock("../session/AuthProvider", () => ({ useAuth: () => auth }));
const rejection: { value: unknown } = { value: undefined };
vi.mock("../client/authClient", async (orig) => ({
  ...(await orig<typeof import("../client/authClient")>()),
  fetchAuthConfig: async () => ({}),
  loginAccount: async () => {
    throw rejection.value;
  },
}));

const inPage = (el: JSX.Element, lang = "en") => {
  localStorage.setItem("velmora.locale", lang);
  return render(
    <LocaleProvider>
      <MemoryRouter>{el}</MemoryRouter>
    </LocaleProvider>,
  );
};

afterEach(() => {
  auth.loading = false;
  auth.user = null;
});

describe("sign-in texts", () => {
  test.each([
    { name: "a thrown value that is not an error", thrown: "webauthn_macos_unavailable", shown: "Login failed" },
    { name: "an error without a message", thrown: new Error(""), shown: "Sign-in failed. Try again." },
  ])("$name shows “$shown”", async ({ thrown, shown }) => {
    rejection.value = thrown;
    inPage(<LoginForm />);
    fireEvent.change(screen.getByPlaceholderText("Username, email, or phone"), { target: { value: "ada" } });
    fireEvent.change(screen.getByPlaceholderText("Password"), { target: { value: "pw" } });
    fireEvent.submit(screen.getByTestId("login-form"));
    expect((await screen.findByRole("alert")).textContent).toBe(shown);
  });

  test.each([
    ["en", "Can't reach the Velmora account service. Check your internet connection and try again.", "Details"],
    ["zh-CN", "无法连接 Velmora 账户服务。请检查网络连接后重试。", "详细信息"],
  ])("a sign-in that cannot reach the service is told in %s, the network's own text (not the advice again) behind Details", async (lang, shown, details) => {
    const advice = "Sign-in couldn't connect. Check your internet connection and try again. A VPN, firewall, or work network may be blocking access.";
    const raw = "POST http://127.0.0.1:9/api/auth/login: Could not connect to server";
    rejection.value = new AuthNetworkError(advice, raw);
    await loadLocale("zh-CN");
    const view = inPage(<LoginForm />, lang);
    fireEvent.change(screen.getByRole("textbox", { name: /./ }), { target: { value: "ada" } });
    fireEvent.change(view.container.querySelector('input[type="password"]')!, { target: { value: "pw" } });
    fireEvent.submit(screen.getByTestId("login-form"));
    expect((await screen.findByRole("alert")).textContent).toBe(shown);
    expect(view.container.querySelector(".failure-details summary")!.textContent).toBe(details);
    expect(view.container.querySelector(".failure-details code")!.textContent).toBe(raw);
  });

  test("the sign-in page says Loading… while the account provider loads", () => {
    auth.loading = true;
    inPage(<LoginPage />);
    expect(screen.getByRole("status").textContent).toBe("Loading…");
  });
});

describe("legal pages", () => {
  test.each([
    {
      Page: PrivacyPage,
      title: "Privacy Policy",
      date: "Last updated: 2026-06-11",
      headings: ["Sign-in and sessions", "Operational logs", "China content moderation (when enabled)"],
    },
    { Page: TermsPage, title: "Terms of Service", date: "Last updated: 2026-05-29", headings: [] },
  ])("$title: its date, sections and the way back to Velmora", ({ Page, title, date, headings }) => {
    inPage(<Page />);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(title);
    expect(screen.getByText(date)).toBeTruthy();
    expect(screen.queryAllByRole("heading", { level: 2 }).map((h) => h.textContent)).toEqual(headings);
    expect(document.querySelectorAll(".legal-article p").length).toBeGreaterThanOrEqual(3);
    expect(screen.getByRole("link", { name: "Back to Velmora" }).getAttribute("href")).toBe("/");
  });
});

describe("the sidebar's account footer", () => {
  test.each([
    { user: { id: "u1", username: "ada" }, name: "@ada" },
    { user: { id: "u2" }, name: "@user" },
  ])("signed in as $name: account icon and name, then Settings and Sign out", ({ user, name }) => {
    auth.user = user;
    inPage(<SidebarAccountFooter onOpenSettings={() => undefined} />);
    const who = screen.getByText(name);
    expect(who.querySelector("svg")).toBeTruthy();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Settings", "Sign out"]);
    expect(screen.getByRole("button", { name: "Sign out" })).toBeTruthy();
  });

  test("signed out: Sign in, Register and Settings", () => {
    inPage(<SidebarAccountFooter onOpenSettings={() => undefined} />);
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Sign in", "Register", "Settings"]);
  });
});
