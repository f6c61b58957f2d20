import { afterAll, beforeAll, describe, expect, test, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router-dom";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { startFakeGateway, type FakeGateway } from "../../test/fakeGateway";
import { gatewayBase } from "../../test/gatewayBaseMock";
import { ForgotPasswordPage, ResetPasswordPage } from "./pages";
import { maskedDestination } from "./destination";

vi.mock("../../config/buildConfig", async (orig) => (await import("../../test/gatewayBaseMock")).withGatewayBase(await orig()));

let gw: FakeGateway;
beforeAll(async () => {
  gw = await startFakeGateway();
  gatewayBase.value = gw.base;
  localStorage.setItem("velmora.locale", "en");
});
afterAll(() => gw.close());

const page = (el: JSX.Element) =>
  render(
    <LocaleProvider>
      <MemoryRouter>{el}</MemoryRouter>
    </LocaleProvider>,
  );

describe("password reset pages show texts, not server codes", () => {
  test.each([
    { code: "rate_limited", text: "Too many attempts. Wait a minute and try again." },
    { code: "invalid_email", text: "Enter a valid email address." },
  ])("request answered with $code", async ({ code, text }) => {
    gw.reply("POST /api/auth/password-reset/request", { status: 400, body: { error: code } });
    page(<ForgotPasswordPage />);
    fireEvent.change(screen.getByPlaceholderText("Email"), { target: { value: "a@b.example" } });
    fireEvent.click(screen.getByRole("button", { name: "Send reset code" }));
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    expect(document.body.textContent).not.toContain(code);
  });

  test("a wrong code shows its text; the new password must be typed twice", async () => {
    gw.reply("POST /api/auth/password-reset/verify", { status: 400, body: { error: "code_invalid" } });
    page(<ResetPasswordPage />);
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect((await screen.findByRole("alert")).textContent).toBe("That code is incorrect. Check your email and try again.");
    gw.reply("POST /api/auth/password-reset/verify", { body: { ok: true } });
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    const update = await screen.findByRole("button", { name: "Update password" });
    fireEvent.change(screen.getByPlaceholderText("Password (8+ characters)"), { target: { value: "longpassword" } });
    fireEvent.change(screen.getByPlaceholderText("Confirm password"), { target: { value: "longpassworx" } });
    expect((update as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Passwords do not match.")).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("Confirm password"), { target: { value: "longpassword" } });
    expect((update as HTMLButtonElement).disabled).toBe(false);
  });
});

test.each([
  ["ab@example.com", undefined, "a@example.com"],
  ["alice@example.com", undefined, "al***@example.com"],
  ["@example.com", undefined, undefined],
  [undefined, "+49 151 2345", "+** *** 2345"],
  [undefined, "123", undefined],
])("destination of %s / %s is %s", (email, phone, want) => {
  expect(maskedDestination(email, phone)).toBe(want);
});
