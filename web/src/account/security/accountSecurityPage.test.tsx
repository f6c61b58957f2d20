import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { installFakeShell } from "../../test/fakeShell";
import { fakeGatewayForFile } from "../../test/gatewayBaseMock";
import { resetAuthTokenMemoryForTests } from "../../bridge/authTokenStorage";
import { loadLocale, translate } from "../../i18n/translate";
import { AccountSecurityPage } from "./AccountSecurityPage";

vi.mock("../../config/buildConfig", async (orig) => (await import("../../test/gatewayBaseMock")).withGatewayBase(await orig()));
// The provider still holds the user from before; whether the session answers is the page's own probe.
const auth = { loading: false, user: { id: "u1", email: "ada@example.com", mfaEnabled: false }, refreshMe: vi.fn(async () => undefined), logout: vi.fn(async () => undefined) };
vi.mock("../session/AuthProvider", () => ({ useAuth: () => auth }));

const fake = fakeGatewayForFile({ beforeAll, afterAll });
let shell: ReturnType<typeof installFakeShell>;
afterEach(() => {
  shell.uninstall();
  resetAuthTokenMemoryForTests();
});

function openPage(lang = "en") {
  localStorage.setItem("velmora.locale", lang);
  shell = installFakeShell();
  shell.on("auth_get_access_token", () => "h.e30.s");
  shell.on("auth_get_refresh_token", () => null);
  fake.current.requests.length = 0;
  render(
    <LocaleProvider>
      <MemoryRouter>
        <AccountSecurityPage />
      </MemoryRouter>
    </LocaleProvider>,
  );
}

describe("the account security page", () => {
  test("a session that no longer answers: the session-invalid line with Sign in, and no session list is asked for", async () => {
    fake.current.reply("GET /api/auth/me", { status: 401, body: { error: "unauthorized" } });
    openPage();
    const line = await screen.findByText(/Your session is no longer valid\. Sign in again, then retry\./);
    expect(line.querySelector("a")?.getAttribute("href")).toBe("/login");
    expect(screen.getByText("ada@example.com")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Change password" })).toBeTruthy();
    expect(fake.current.requests.some((r) => r.path === "/api/auth/sessions")).toBe(false);
  });

  test("a live session: its sessions are listed and no session-invalid line shows", async () => {
    fake.current.reply("GET /api/auth/me", { body: { id: "u1", email: "ada@example.com" } });
    fake.current.reply("GET /api/auth/sessions", { body: { sessions: [{ id: "s1", current: true, clientLabel: "Velmora Desktop" }] } });
    openPage();
    expect(await screen.findByText("This device · Velmora Desktop")).toBeTruthy();
    expect(screen.queryByText(/Your session is no longer valid/)).toBeNull();
  });

  test.each(["en", "zh-CN"] as const)("an action whose request gets no answer is told in %s, the network's own text (not the advice) behind Details", async (lang) => {
    await loadLocale("zh-CN");
    fake.current.reply("GET /api/auth/me", { body: { id: "u1", email: "ada@example.com" } });
    fake.current.reply("GET /api/auth/sessions", { body: { sessions: [] } });
    fake.current.reply("GET /api/auth/config", { body: { csrfToken: "c1" } });
    fake.current.reply("POST /api/auth/mfa/totp/enroll", { drop: true });
    openPage(lang);
    fireEvent.change(document.querySelector("input[name=enrollPassword]")!, { target: { value: "pw" } });
    fireEvent.click(screen.getByRole("button", { name: translate(lang, "accountSecurity.totp.verifyPassword") }));
    expect((await screen.findByRole("alert")).textContent).toBe(translate(lang, "auth.errors.networkUnreachable"));
    expect(document.querySelector(".failure-details summary")!.textContent).toBe(translate(lang, "common.details"));
    expect(document.querySelector(".failure-details code")!.textContent).toMatch(/^(GET|POST) http\S+: (?!.*Check your internet)/);
  });

  test.each([
    { name: "the QR code of the setup URI", uri: "otpauth://totp/Velmora:ada?secret=JBSWY3DPEHPK3PXP&issuer=Velmora", shows: "image" },
    // Too long for a QR code: the placeholder stays, the URI can still be revealed.
    { name: "a placeholder when the URI cannot be encoded", uri: `otpauth://totp/Velmora:ada?secret=${"A".repeat(4000)}`, shows: "placeholder" },
  ])("TOTP set-up shows $name", async ({ uri, shows }) => {
    fake.current.reply("GET /api/auth/me", { body: { id: "u1", email: "ada@example.com" } });
    fake.current.reply("GET /api/auth/sessions", { body: { sessions: [] } });
    fake.current.reply("GET /api/auth/config", { body: { csrfToken: "c1" } });
    fake.current.reply("POST /api/auth/mfa/totp/enroll", { body: { provisioningUri: uri } });
    openPage();
    fireEvent.change(document.querySelector("input[name=enrollPassword]")!, { target: { value: "pw" } });
    fireEvent.click(screen.getByRole("button", { name: "Verify password" }));
    await screen.findByText("Password verified. Scan the QR code below.");
    if (shows === "image") {
      expect(await screen.findByAltText("QR code for authenticator app setup")).toBeTruthy();
    } else {
      await waitFor(() => expect(screen.getByTestId("totp-qr-placeholder").textContent).toBe("Loading QR…"));
      await new Promise((r) => setTimeout(r, 50));
      expect(screen.queryByAltText("QR code for authenticator app setup")).toBeNull();
    }
  });
});
