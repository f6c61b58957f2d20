import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import { App } from "./App";
import { ROUTE_PATHS } from "./routes/AppRoutes";
import { mountApp } from "./mount";
import { navigateTo } from "./navigation";
import { readDiagnosticsEntries } from "../diagnostics/diagnosticsLog";
import { installFakeShell } from "../test/fakeShell";

// The chat page reads the gateway's remote configuration at start: no request leaves the machine.
beforeEach(() => {
  vi.stubGlobal(
    "fetch",
    vi.fn(async () => {
      throw new TypeError("Failed to fetch");
    }),
  );
});

afterEach(() => {
  vi.unstubAllGlobals();
  window.history.replaceState(null, "", "/");
  localStorage.clear();
  delete (window as { __VELMORA_INTERNALS__?: unknown }).__VELMORA_INTERNALS__;
  delete (window as { __VELMORA_DESKTOP__?: unknown }).__VELMORA_DESKTOP__;
});

/** Renders the application and lets its start-up effects (the token load) settle. */
async function renderApp() {
  const view = render(<App />);
  await act(async () => {});
  return view;
}

function at(path: string) {
  window.history.replaceState(null, "", path);
}

test("shows the product name", async () => {
  await renderApp();
  expect(screen.getByRole("heading").textContent).toContain("Velmora");
});

describe("routes", () => {
  test("the first load at /index.html lands on / without a history entry", async () => {
    at("/index.html");
    const before = window.history.length;
    await renderApp();
    await waitFor(() => expect(window.location.pathname).toBe("/"));
    expect(window.history.length).toBe(before);
    expect(screen.getByTestId("main-page")).toBeTruthy();
  });

  test("a path no route names is replaced by /", async () => {
    at("/settings");
    await renderApp();
    await waitFor(() => expect(window.location.pathname).toBe("/"));
  });

  test.each([
    ["/app", "main-page"],
    ["/login", "login-page"],
    ["/register", "register-page"],
    ["/forgot-password", "forgot-password-page"],
    ["/reset-password", "reset-password-page"],
    ["/verify", "verify-page"],
    ["/complete-signup", "complete-signup-page"],
    ["/privacy", "privacy-page"],
    ["/terms", "terms-page"],
    ["/account/security", "account-security-page"],
  ])("%s answers in place without sign-in", async (path, testId) => {
    at(path);
    await renderApp();
    // The account pages load on first use.
    expect(await screen.findByTestId(testId)).toBeTruthy();
    expect(window.location.pathname).toBe(path);
  });

  test("every route of the table is covered", () => {
    expect(ROUTE_PATHS).toHaveLength(11);
  });

  test("code outside the components navigates through the registered router", async () => {
    const view = await renderApp();
    act(() => {
      expect(navigateTo("/account/security", { replace: true })).toBe(true);
    });
    await screen.findByTestId("account-security-page");
    view.unmount();
    expect(navigateTo("/")).toBe(false);
  });
});

describe("providers", () => {
  test("theme and language are applied to the document", async () => {
    localStorage.setItem("velmora.theme", "dark");
    localStorage.setItem("velmora.locale", "zh-CN");
    await renderApp();
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(document.documentElement.lang).toBe("zh-CN");
    expect(screen.getByRole("heading").textContent).toBe("欢迎使用 Velmora");
  });

  test("external links on any page go to the link opener", async () => {
    const shell = installFakeShell();
    shell.on("desktop_open_external_http_url", () => null);
    shell.on("auth_get_access_token", () => null);
    await renderApp();
    const a = document.createElement("a");
    a.href = "https://example.com/docs";
    document.body.appendChild(a);
    a.click();
    a.remove();
    expect(shell.calls.some((c) => c.cmd === "desktop_open_external_http_url")).toBe(true);
  });

  test("uncaught errors are logged while the main page is mounted", async () => {
    const view = await renderApp();
    window.dispatchEvent(new ErrorEvent("error", { message: "boom", error: new Error("boom") }));
    view.unmount();
    window.dispatchEvent(new ErrorEvent("error", { message: "after" }));
    expect(readDiagnosticsEntries().map((e) => e.message)).toEqual(["boom"]);
  });
});

describe("mounting", () => {
  test("stops with a clear message when #root is missing", () => {
    const doc = document.implementation.createHTMLDocument("x");
    expect(() => mountApp(doc)).toThrow("Root element #root not found");
  });

  test("renders into #root", async () => {
    const el = document.createElement("div");
    el.id = "root";
    document.body.appendChild(el);
    vi.spyOn(console, "error").mockImplementation(() => {});
    const root = mountApp(document);
    await waitFor(() => expect(el.querySelector("[data-testid=main-page]")).not.toBeNull());
    act(() => root.unmount());
    el.remove();
  });
});

describe("transport wiring", () => {
  test("the transports log into the diagnostics log", async () => {
    const { wireTransportPorts } = await import("./wirePorts");
    const ports = await import("../transport/runtimePorts");
    wireTransportPorts();
    ports.logDiagnostic("warn", "local model disappeared", "m1");
    expect(readDiagnosticsEntries().at(-1)).toMatchObject({ level: "warn", message: "local model disappeared", detail: "m1" });
  });
});
