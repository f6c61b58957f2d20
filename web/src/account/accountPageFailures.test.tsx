// A request of an account page that gets no answer: the page says so in the interface language,
// the network layer's own text waits behind "Details".
import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { loadLocale, translate } from "../i18n/translate";
import { installFakeShell } from "../test/fakeShell";
import { fakeGatewayForFile } from "../test/gatewayBaseMock";
import { AuthProvider } from "./session/AuthProvider";
import { CompleteSignupPage, ForgotPasswordPage, RegisterPage, ResetPasswordPage, VerifyAccountPage } from "./register/pages";

vi.mock("../config/buildConfig", async (orig) => (await import("../test/gatewayBaseMock")).withGatewayBase(await orig()));

const fake = fakeGatewayForFile({ beforeAll, afterAll });
let shell: ReturnType<typeof installFakeShell>;
afterEach(() => {
  shell?.uninstall();
  localStorage.clear();
});

const field = (placeholder: string, value: string) => fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value } });
const code = (value: string) => fireEvent.change(document.querySelector(".code-input-autofill")!, { target: { value } });

type Locale = "en" | "zh-CN";
const tr = (lang: Locale, key: string) => translate(lang, key);

const PAGES: Array<{ name: string; page: JSX.Element; entry?: string; route: string; fill: (lang: Locale) => Promise<void> }> = [
  {
    name: "Register",
    page: <RegisterPage />,
    route: "POST /api/auth/register",
    fill: async (lang) => {
      field(tr(lang, "auth.usernamePlaceholder"), "ada");
      await screen.findByText(/@ada/);
      field(tr(lang, "auth.emailPlaceholder"), "ada@example.com");
      field(tr(lang, "auth.register.passwordPlaceholder"), "longpassword");
      field(tr(lang, "auth.register.passwordConfirmPlaceholder"), "longpassword");
      fireEvent.submit(screen.getByTestId("register-form"));
    },
  },
  {
    name: "Verify",
    page: <VerifyAccountPage />,
    route: "POST /api/auth/verify",
    fill: async (lang) => {
      field(tr(lang, "auth.verify.userIdPlaceholder"), "u-1");
      code("123456");
      fireEvent.click(screen.getByRole("button", { name: tr(lang, "auth.verify.submit") }));
    },
  },
  {
    name: "Complete sign-up",
    page: <CompleteSignupPage />,
    route: "POST /api/auth/resend-verification",
    fill: async (lang) => {
      field(tr(lang, "auth.completeSignup.emailPlaceholder"), "ada@example.com");
      fireEvent.click(screen.getByRole("button", { name: tr(lang, "auth.completeSignup.sendCode") }));
    },
  },
  {
    name: "Forgot password",
    page: <ForgotPasswordPage />,
    route: "POST /api/auth/password-reset/request",
    fill: async (lang) => {
      field(tr(lang, "auth.completeSignup.emailPlaceholder"), "ada@example.com");
      fireEvent.click(screen.getByRole("button", { name: tr(lang, "auth.reset.send") }));
    },
  },
  {
    name: "Reset password",
    page: <ResetPasswordPage />,
    route: "POST /api/auth/password-reset/verify",
    fill: async (lang) => {
      field(tr(lang, "auth.completeSignup.emailPlaceholder"), "ada@example.com");
      code("123456");
      fireEvent.click(screen.getByRole("button", { name: tr(lang, "auth.reset.continue") }));
    },
  },
];

describe("an account page whose request gets no answer", () => {
  beforeAll(() => loadLocale("zh-CN"));

  test.each(PAGES.flatMap((p) => (["en", "zh-CN"] as const).map((lang) => ({ ...p, lang }))))("$name in $lang", async ({ page, route, fill, lang }) => {
    localStorage.setItem("velmora.locale", lang);
    shell = installFakeShell();
    shell.on("auth_get_access_token", () => null);
    shell.on("auth_get_refresh_token", () => null);
    fake.current.reply("GET /api/auth/config", { body: {} });
    fake.current.reply("GET /api/auth/check-username", { body: { available: true, username: "ada" } });
    fake.current.reply("GET /api/auth/route-preview", { body: { label: "Global", idp: "vm", region: "eu" } });
    fake.current.reply(route, { drop: true });
    const view = render(
      <LocaleProvider>
        <AuthProvider>
          <MemoryRouter>{page}</MemoryRouter>
        </AuthProvider>
      </LocaleProvider>,
    );
    await fill(lang);
    expect((await screen.findByRole("alert")).textContent).toBe(tr(lang, "auth.errors.networkUnreachable"));
    expect(view.container.querySelector(".failure-details summary")!.textContent).toBe(tr(lang, "common.details"));
    expect(view.container.querySelector(".failure-details code")!.textContent).toMatch(/^(GET|POST) http\S+: (?!.*Check your internet)/);
  });
});
