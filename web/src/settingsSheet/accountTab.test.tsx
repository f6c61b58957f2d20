import { afterAll, beforeAll, expect, test, vi } from "vitest";
import { render, screen } from "@testing-library/react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { ThemeProvider } from "../theme/ThemeProvider";
import { AuthProvider } from "../account/session/AuthProvider";
import { installFakeShell } from "../test/fakeShell";
import { startFakeGateway, type FakeGateway } from "../test/fakeGateway";
import { gatewayBase } from "../test/gatewayBaseMock";
import { SettingsSheet } from "./SettingsSheet";

vi.mock("../config/buildConfig", async (orig) => (await import("../test/gatewayBaseMock")).withGatewayBase(await orig()));

let gw: FakeGateway;
beforeAll(async () => {
  gw = await startFakeGateway();
  gatewayBase.value = gw.base;
});
afterAll(() => gw.close());

test("signed in, the Account tab shows the user, the security link and the API keys with their slots", async () => {
  localStorage.setItem("velmora.locale", "en");
  const exp = Math.floor(Date.now() / 1000) + 3600;
  const token = `h.${btoa(JSON.stringify({ exp })).replace(/=+$/, "")}.s`;
  const shell = installFakeShell();
  shell.on("auth_get_access_token", () => token);
  shell.on("auth_get_refresh_token", () => "refresh-1");
  gw.reply("GET /api/auth/me", { status: 200, body: { id: "u1", username: "ada", publicUid: "VM-42", mfaEnabled: true } });
  gw.reply("GET /api/quorvel/keys", {
    status: 200,
    body: { keys: [{ keyId: "k1", label: "agent", prefix: "vq_ab", lastUsedAt: null, revokedAt: null }], activeCount: 1, maxActiveKeys: 5, monthlyQuota: 0, usedThisMonth: 0 },
  });
  render(
    <ThemeProvider>
      <LocaleProvider>
        <AuthProvider>
          <SettingsSheet open onOpenChange={() => {}} onOpenDiagnostics={() => {}} />
        </AuthProvider>
      </LocaleProvider>
    </ThemeProvider>,
  );
  expect(await screen.findByText("@ada")).toBeTruthy();
  expect(screen.getByRole("button", { name: "Account security" })).toBeTruthy();
  expect(screen.getByRole("heading", { name: "API keys" })).toBeTruthy();
  expect(await screen.findByText("Keys: 1 / 5 active")).toBeTruthy();
  expect(screen.getByLabelText("Label")).toBe(document.getElementById("quorvel-key-label"));
  expect(gw.requests.some((r) => r.method === "GET" && r.path === "/api/quorvel/keys")).toBe(true);
  shell.uninstall();
});

test.each([
  ["en", "Support UID: VM-42", "Account", "API keys"],
  ["zh-CN", "支持 UID：VM-42", "账户", "API 密钥"],
])("%s: the support id reads with the language's colon; the tab's headings are of one level", async (lang, uid, account, keys) => {
  localStorage.setItem("velmora.locale", lang);
  const exp = Math.floor(Date.now() / 1000) + 3600;
  const token = `h.${btoa(JSON.stringify({ exp })).replace(/=+$/, "")}.s`;
  const shell = installFakeShell();
  shell.on("auth_get_access_token", () => token);
  shell.on("auth_get_refresh_token", () => "refresh-1");
  gw.reply("GET /api/auth/me", { status: 200, body: { id: "u1", username: "ada", publicUid: "VM-42", mfaEnabled: true } });
  gw.reply("GET /api/quorvel/keys", { status: 200, body: { keys: [], activeCount: 0, maxActiveKeys: 5, monthlyQuota: 0, usedThisMonth: 0 } });
  const view = render(
    <ThemeProvider>
      <LocaleProvider>
        <AuthProvider>
          <SettingsSheet open onOpenChange={() => {}} onOpenDiagnostics={() => {}} />
        </AuthProvider>
      </LocaleProvider>
    </ThemeProvider>,
  );
  expect(await screen.findByText("@ada")).toBeTruthy();
  expect([...document.querySelectorAll("p")].map((p) => p.textContent)).toContain(uid);
  expect(screen.getByRole("heading", { name: account }).tagName).toBe("H3");
  expect(screen.getByRole("heading", { name: keys }).tagName).toBe("H3");
  view.unmount();
  shell.uninstall();
});
