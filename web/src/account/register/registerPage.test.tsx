import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { AuthProvider } from "../session/AuthProvider";
import { installFakeShell } from "../../test/fakeShell";
import { fakeGatewayForFile } from "../../test/gatewayBaseMock";
import { RegisterPage } from "./pages";
import { captureSignupAttribution, readSignupAttribution, SIGNUP_ATTRIBUTION_KEY, SignupAttributionCapture } from "./signupAttribution";

vi.mock("../../config/buildConfig", async (orig) => (await import("../../test/gatewayBaseMock")).withGatewayBase(await orig()));

const fake = fakeGatewayForFile({ beforeAll, afterAll });
let shell: ReturnType<typeof installFakeShell>;
afterEach(() => {
  shell?.uninstall();
  localStorage.clear();
});

function Where() {
  return <output data-testid="where">{useLocation().pathname}</output>;
}

function openRegisterPage(entry: string, preview: Record<string, unknown> = { label: "Global", idp: "vm", region: "eu" }) {
  localStorage.setItem("velmora.locale", "en");
  shell = installFakeShell();
  shell.on("auth_get_access_token", () => null);
  shell.on("auth_get_refresh_token", () => null);
  fake.current.reply("GET /api/auth/config", { body: {} });
  fake.current.reply("GET /api/auth/check-username", { body: { available: true, username: "ada" } });
  fake.current.reply("GET /api/auth/route-preview", { body: preview });
  fake.current.reply("POST /api/auth/register", { body: { userId: "u-new", verificationRequired: true } });
  fake.current.requests.length = 0;
  render(
    <LocaleProvider>
      <AuthProvider>
        <MemoryRouter initialEntries={[entry]}>
          <SignupAttributionCapture />
          <Routes>
            <Route path="/register" element={<RegisterPage />} />
            <Route path="*" element={<Where />} />
          </Routes>
        </MemoryRouter>
      </AuthProvider>
    </LocaleProvider>,
  );
}

/** What a password manager does: the element's value changes without any event. */
function fillSilently(el: HTMLElement, value: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
}

async function fillForm() {
  fireEvent.change(await screen.findByPlaceholderText("Username"), { target: { value: "ada" } });
  await screen.findByText("@ada is available");
  fireEvent.change(screen.getByPlaceholderText("you@example.com"), { target: { value: "ada@example.com" } });
}

describe("the registration page", () => {
  test("sends the sign-up attribution captured from the landing address, then removes it", async () => {
    openRegisterPage("/register?utm_source=newsletter&utm_campaign=%20launch%20");
    await fillForm();
    fireEvent.change(screen.getByPlaceholderText("Password (8+ characters)"), { target: { value: "longpassword" } });
    fireEvent.change(screen.getByPlaceholderText("Confirm password"), { target: { value: "longpassword" } });
    fireEvent.submit(screen.getByTestId("register-form"));
    expect((await screen.findByTestId("where")).textContent).toBe("/verify");
    const sent = JSON.parse(fake.current.requests.find((r) => r.path === "/api/auth/register")!.body) as Record<string, unknown>;
    expect(Object.keys(sent)).toEqual(["username", "country", "password", "registrationIntent", "email", "signupAttribution"]);
    expect(sent.signupAttribution).toEqual({
      utmSource: "newsletter",
      utmCampaign: "launch",
      landingPath: "/register?utm_source=newsletter&utm_campaign=%20launch%20",
      capturedAt: expect.any(Number),
    });
    expect(localStorage.getItem(SIGNUP_ATTRIBUTION_KEY)).toBeNull();
  });

  test("passwords a password manager filled in without events count; the footer offers sign-in", async () => {
    openRegisterPage("/register");
    await fillForm();
    const submit = screen.getByRole("button", { name: "Continue" }) as HTMLButtonElement;
    fillSilently(screen.getByPlaceholderText("Password (8+ characters)"), "longpassword");
    fillSilently(screen.getByPlaceholderText("Confirm password"), "longpassword");
    await waitFor(() => expect(submit.disabled).toBe(false));

    expect(screen.getByText(/Already have an account\?/)).toBeTruthy();
    expect(screen.getByRole("link", { name: "Sign in" }).getAttribute("href")).toBe("/login");
  });

  // The address where another region registers comes from the gateway: a link only when http(s).
  test.each([
    ["https://auth.eu.example/", "https://auth.eu.example/"],
    ["javascript:alert(document.domain)", null],
    ["velmora://localhost/index.html", null],
    ["file:///etc/passwd", null],
    ["data:text/html,<b>x</b>", null],
  ])("the other region's address %s is a link: %s", async (authOrigin, href) => {
    openRegisterPage("/register", { label: "EU", idp: "vm", region: "eu", registerOnThisOrigin: false, authOrigin });
    // The address is shown either way, and no anchor carries any other scheme.
    expect(await screen.findByText(authOrigin)).toBeTruthy();
    expect(screen.queryByRole("link", { name: authOrigin })?.getAttribute("href") ?? null).toBe(href);
    expect([...document.querySelectorAll("a[href]")].map((a) => a.getAttribute("href")).filter((h) => !/^(https?:|\/)/.test(h ?? ""))).toEqual([]);
  });
});

describe("sign-up attribution capture", () => {
  const NOW = Date.parse("2026-12-18T10:00:00.000Z");
  afterEach(() => localStorage.clear());

  test.each([
    { name: "campaign tags", search: "?utm_medium=mail", referrer: "", stored: { utmMedium: "mail", landingPath: "/?utm_medium=mail" } },
    { name: "a from key", search: "?from=blog", referrer: "", stored: { landingPath: "/?from=blog" } },
    { name: "a foreign referrer", search: "", referrer: "https://News.Example/item", stored: { referrerHost: "news.example", landingPath: "/" } },
    { name: "our own page as referrer", search: "", referrer: "https://app.velmora.test/x", stored: null },
    { name: "nothing to record", search: "?q=1", referrer: "", stored: null },
  ])("$name", ({ search, referrer, stored }) => {
    captureSignupAttribution({ pathname: "/", search }, referrer, "app.velmora.test", NOW);
    expect(readSignupAttribution(NOW)).toEqual(stored === null ? null : { ...stored, capturedAt: NOW, savedAt: NOW });
  });

  test("a value is cut to 128 characters; a kept record is not replaced, and expires after 720 hours", () => {
    captureSignupAttribution({ pathname: "/", search: `?utm_term=${"x".repeat(200)}` }, "", "app.velmora.test", NOW);
    expect(readSignupAttribution(NOW)?.utmTerm).toHaveLength(128);
    captureSignupAttribution({ pathname: "/", search: "?utm_source=other" }, "", "app.velmora.test", NOW + 1000);
    expect(readSignupAttribution(NOW)?.utmSource).toBeUndefined();
    expect(readSignupAttribution(NOW + 720 * 3_600_000)).not.toBeNull();
    expect(readSignupAttribution(NOW + 720 * 3_600_000 + 1)).toBeNull();
    expect(localStorage.getItem(SIGNUP_ATTRIBUTION_KEY)).toBeNull();
  });
});
