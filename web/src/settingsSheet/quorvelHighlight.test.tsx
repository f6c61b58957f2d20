import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { AuthProvider } from "../account/session/AuthProvider";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { resetEdgeAttestationForTests } from "../trust/edgeAttestation";
import { SettingsSheet } from "./SettingsSheet";

let shell: FakeShell;
const scrolled: ScrollIntoViewOptions[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.setItem("velmora.locale", "en");
  shell = installFakeShell();
  resetEdgeAttestationForTests();
  Element.prototype.scrollIntoView = function (o?: boolean | ScrollIntoViewOptions) {
    if (typeof o === "object") scrolled.push(o);
  };
});
afterEach(() => {
  vi.useRealTimers();
  shell.uninstall();
  localStorage.clear();
  scrolled.length = 0;
});

const panel = () => screen.getByTestId("quorvel-attestation-panel");
const outlined = () => panel().classList.contains("inference-highlight");

it("an opening request with highlight scrolls the attestation panel into view at 120 ms and outlines it until 2,120 ms; leaving the tab cancels both", () => {
  const view = render(
    <LocaleProvider>
      <AuthProvider>
        <SettingsSheet open onOpenChange={() => {}} onOpenDiagnostics={() => {}} initialFocus={{ category: "inference", sub: "quorvel", highlight: true }} />
      </AuthProvider>
    </LocaleProvider>,
  );
  expect(screen.getByRole("tab", { name: "Quorvel verify" }).getAttribute("aria-selected")).toBe("true");
  expect(panel().id).toBe("quorvel-attestation-settings");
  act(() => void vi.advanceTimersByTime(120 - 1));
  expect([outlined(), scrolled.length]).toEqual([false, 0]);
  act(() => void vi.advanceTimersByTime(1));
  expect(outlined()).toBe(true);
  expect(scrolled).toEqual([{ behavior: "smooth", block: "nearest" }]);
  act(() => void vi.advanceTimersByTime(2_120 - 120 - 1));
  expect(outlined()).toBe(true);
  act(() => void vi.advanceTimersByTime(1));
  expect(outlined()).toBe(false);
  view.unmount();

  // Without the request's highlight, or after moving away and back, nothing is outlined.
  render(
    <LocaleProvider>
      <AuthProvider>
        <SettingsSheet open onOpenChange={() => {}} onOpenDiagnostics={() => {}} initialFocus={{ category: "inference", sub: "quorvel", highlight: true }} />
      </AuthProvider>
    </LocaleProvider>,
  );
  fireEvent.click(screen.getByRole("tab", { name: "Hosted chat" }));
  fireEvent.click(screen.getByRole("tab", { name: "Quorvel verify" }));
  act(() => void vi.advanceTimersByTime(2_120));
  expect(outlined()).toBe(false);
  expect(scrolled).toHaveLength(1);
});
