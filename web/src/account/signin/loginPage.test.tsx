import { afterAll, afterEach, beforeAll, expect, test, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { AuthProvider } from "../session/AuthProvider";
import { installFakeShell } from "../../test/fakeShell";
import { startFakeGateway, type FakeGateway } from "../../test/fakeGateway";
import { gatewayBase } from "../../test/gatewayBaseMock";
import { resetAuthTokenMemoryForTests } from "../../bridge/authTokenStorage";
import { resetRefreshForTests } from "../session/tokens";
import { LoginPage } from "./LoginPage";

vi.mock("../../config/buildConfig", async (orig) => (await import("../../test/gatewayBaseMock")).withGatewayBase(await orig()));

let gw: FakeGateway;
beforeAll(async () => {
  gw = await startFakeGateway();
  gatewayBase.value = gw.base;
  localStorage.setItem("velmora.locale", "en");
});
afterAll(() => gw.close());
afterEach(() => {
  resetAuthTokenMemoryForTests();
  resetRefreshForTests();
});

function Where() {
  return <output data-testid="where">{useLocation().pathname}</output>;
}

test.each([
  { returnTo: "/account/security", lands: "/account/security" },
  // Only a path of this origin is followed: "//host" would leave it.
  { returnTo: "//evil.example/x", lands: "/" },
])("password, then the second factor by recovery code, then back to $returnTo", async ({ returnTo, lands }) => {
  const shell = installFakeShell();
  const store = { access: "", refresh: "" };
  shell.on("auth_get_access_token", () => store.access || null);
  shell.on("auth_get_refresh_token", () => store.refresh || null);
  shell.on("auth_set_access_token", (a) => ((store.access = String(a.token)), null));
  shell.on("auth_set_refresh_token", (a) => ((store.refresh = String(a.token)), null));
  gw.reply("POST /api/auth/login", { status: 200, body: { mfaRequired: true, mfaToken: "mfa-1" } });
  gw.reply("POST /api/auth/login/mfa", (req) => {
    const body = JSON.parse(req.body) as { mfaToken?: string; recoveryCode?: string };
    return body.mfaToken === "mfa-1" && body.recoveryCode === "rc-1234"
      ? { status: 200, body: { accessToken: "h.e30.s", refreshToken: "r-1", user: { id: "u1", username: "ada", verificationStatus: "verified" } } }
      : { status: 400, body: { error: "code_invalid" } };
  });
  gw.reply("GET /api/auth/me", (req) =>
    req.headers.authorization === "Bearer h.e30.s"
      ? { status: 200, body: { id: "u1", username: "ada", verificationStatus: "verified" } }
      : { status: 401, body: { error: "unauthorized" } },
  );
  render(
    <LocaleProvider>
      <AuthProvider>
        <MemoryRouter initialEntries={[{ pathname: "/login", state: { returnTo } }]}>
          <Routes>
            <Route path="/login" element={<LoginPage />} />
            <Route path="*" element={<Where />} />
          </Routes>
        </MemoryRouter>
      </AuthProvider>
    </LocaleProvider>,
  );
  // The fields keep their ids, and their labels still name them.
  expect(await screen.findByLabelText("Username, email, or phone")).toBe(document.getElementById("login-identifier"));
  expect(screen.getByLabelText("Password")).toBe(document.getElementById("login-password"));
  fireEvent.change(await screen.findByPlaceholderText("Username, email, or phone"), { target: { value: "ada" } });
  fireEvent.change(await screen.findByPlaceholderText("Password"), { target: { value: "pw" } });
  fireEvent.submit(screen.getByTestId("login-form"));
  fireEvent.click(await screen.findByRole("button", { name: "I cannot access my OTP / MFA" }));
  fireEvent.change(await screen.findByPlaceholderText("Backup recovery code"), { target: { value: "rc-1234" } });
  fireEvent.click(screen.getByRole("button", { name: "Verify" }));
  expect((await screen.findByTestId("where")).textContent).toBe(lands);
  expect(store.refresh).toBe("r-1");
  shell.uninstall();
});

test.each([
  ["en", "Waiting for your desktop's keyring… Enter its password in the window it opened to finish signing in.", "Sign in"],
  ["zh-CN", "正在等待桌面密钥环……请在它打开的窗口中输入密钥环密码以完成登录。", "登录"],
])("%s: while the desktop asks for the keyring's password the form says so, and not before", async (lang, said, submit) => {
  localStorage.setItem("velmora.locale", lang);
  const shell = installFakeShell();
  let unlock: () => void = () => {};
  const unlocked = new Promise<void>((r) => (unlock = r));
  const store = { access: "" };
  shell.on("auth_get_access_token", () => store.access || null);
  shell.on("auth_get_refresh_token", () => null);
  // The keyring's unlock prompt keeps the first write waiting.
  shell.on("auth_set_access_token", (a) => unlocked.then(() => ((store.access = String(a.token)), null)));
  shell.on("auth_set_refresh_token", () => null);
  gw.reply("POST /api/auth/login", { status: 200, body: { accessToken: "h.e30.s", refreshToken: "r-1", user: { id: "u1", username: "ada", verificationStatus: "verified" } } });
  gw.reply("GET /api/auth/me", (req) =>
    req.headers.authorization === "Bearer h.e30.s"
      ? { status: 200, body: { id: "u1", username: "ada", verificationStatus: "verified" } }
      : { status: 401, body: { error: "unauthorized" } },
  );
  render(
    <LocaleProvider>
      <AuthProvider>
        <MemoryRouter initialEntries={["/login"]}>
          <Routes>
            <Route path="/login" element={<LoginPage />} />
            <Route path="*" element={<Where />} />
          </Routes>
        </MemoryRouter>
      </AuthProvider>
    </LocaleProvider>,
  );
  // The provider's first look for a stored sign-in ends before the user signs in.
  await waitFor(() => expect(shell.calls.some((c) => c.cmd === "auth_get_refresh_token")).toBe(true));
  await new Promise((r) => setTimeout(r, 100));
  fireEvent.change(await screen.findByPlaceholderText(lang === "en" ? "Username, email, or phone" : "用户名、邮箱或手机号"), { target: { value: "ada" } });
  fireEvent.change(screen.getByPlaceholderText(lang === "en" ? "Password" : "密码"), { target: { value: "pw" } });
  fireEvent.submit(screen.getByTestId("login-form"));
  await new Promise((r) => setTimeout(r, 200));
  // A quick store says nothing of a keyring.
  expect(screen.queryByTestId("login-keyring-wait")).toBeNull();
  expect((await screen.findByTestId("login-keyring-wait", {}, { timeout: 2000 })).textContent).toBe(said);
  unlock();
  expect((await screen.findByTestId("where")).textContent).toBe("/");
  expect(store.access).toBe("h.e30.s");
  expect(screen.queryByText(submit)).toBeNull();
  shell.uninstall();
  localStorage.setItem("velmora.locale", "en");
});
