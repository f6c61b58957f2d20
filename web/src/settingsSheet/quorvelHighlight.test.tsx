import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { AuthProvider } from "../account/session/AuthProvider";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { resetEdgeAttestationForTests, runEdgeAttestation } from "../trust/edgeAttestation";
import { loadLocale } from "../i18n/translate";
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

it.each([
  ["en", "tls: tcp quorvel.velmora.app:443: failed to lookup address information", "Can't reach the Quorvel service. Check your internet connection and try again.", "Details"],
  ["zh-CN", "tls: tcp quorvel.velmora.app:443: failed to lookup address information", "无法连接 Quorvel 服务。请检查网络连接后重试。", "详细信息"],
  ["zh-CN", "measurement mismatch", "验证失败。请检查网络后重试。", "详细信息"],
] as const)("a failed verification is told in the user's words (%s), the raw text behind Details: %s", async (lang, raw, said, details) => {
  vi.useRealTimers();
  localStorage.setItem("velmora.locale", lang);
  await loadLocale("zh-CN");
  shell.on("desktop_verify_quorvel_attestation", () => {
    throw raw;
  });
  render(
    <LocaleProvider>
      <AuthProvider>
        <SettingsSheet open onOpenChange={() => {}} onOpenDiagnostics={() => {}} initialFocus={{ category: "inference", sub: "quorvel" }} />
      </AuthProvider>
    </LocaleProvider>,
  );
  await act(async () => void (await runEdgeAttestation()));
  const failed = screen.getByTestId("quorvel-fail");
  expect(failed.querySelector("p")!.textContent).toBe(said);
  expect(failed.querySelector("summary")!.textContent).toBe(details);
  expect(failed.querySelector("code")!.textContent).toBe(raw);
});
