import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { ThemeProvider } from "../theme/ThemeProvider";
import { AuthProvider } from "../account/session/AuthProvider";
import { installFakeShell } from "../test/fakeShell";
import { KEYS } from "../settings/keys";
import { checkIdleTimeoutSeconds, checkOutputTokens } from "./replyLimits";
import { SettingsSheet, settingsPlaceFor, type SettingsFocus, type SettingsSheetProps } from "./SettingsSheet";

beforeEach(() => {
  installFakeShell();
});
afterEach(() => localStorage.clear());

function renderSheet(props: Partial<SettingsSheetProps> = {}) {
  const onOpenChange = vi.fn();
  const onOpenDiagnostics = vi.fn();
  const view = render(
    <ThemeProvider>
      <LocaleProvider>
        <AuthProvider>
          <SettingsSheet open onOpenChange={onOpenChange} onOpenDiagnostics={onOpenDiagnostics} {...props} />
        </AuthProvider>
      </LocaleProvider>
    </ThemeProvider>,
  );
  return { ...view, onOpenChange, onOpenDiagnostics };
}

describe("reply limits", () => {
  it.each([
    ["45.7", { ok: true, value: 45_000 }],
    ["30", { ok: true, value: 30_000 }],
    ["7200", { ok: true, value: 7_200_000 }],
    ["20", { ok: false, error: "out_of_range", min: 30, max: 7200 }],
    ["7201", { ok: false, error: "out_of_range", min: 30, max: 7200 }],
    ["", { ok: false, error: "invalid", min: 30, max: 7200 }],
    ["abc", { ok: false, error: "invalid", min: 30, max: 7200 }],
  ])("idle timeout %j", (text, want) => expect(checkIdleTimeoutSeconds(text)).toEqual(want));

  it.each([
    ["256", { ok: true, value: 256 }],
    ["32768", { ok: true, value: 32_768 }],
    ["100", { ok: false, error: "out_of_range", min: 256, max: 32768 }],
    ["40000", { ok: false, error: "out_of_range", min: 256, max: 32768 }],
    ["many", { ok: false, error: "invalid", min: 256, max: 32768 }],
  ])("output tokens %j", (text, want) => expect(checkOutputTokens(text)).toEqual(want));

  it("the forms store only valid values, show the texts, clear errors on typing and refill from storage", () => {
    localStorage.setItem("velmora.locale", "en");
    const first = renderSheet({ initialFocus: { category: "general", sub: "preferences" } });
    const idle = screen.getByRole("spinbutton", { name: "Idle timeout seconds" }) as HTMLInputElement;
    expect(idle.value).toBe("300");
    fireEvent.change(idle, { target: { value: "20" } });
    fireEvent.click(screen.getByRole("button", { name: "Save timeout" }));
    expect(screen.getByText("Use 30–7200 seconds.")).toBeTruthy();
    expect(localStorage.getItem(KEYS.streamTimeoutMs)).toBeNull();
    fireEvent.change(idle, { target: { value: "45.7" } });
    expect(screen.queryByText("Use 30–7200 seconds.")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Save timeout" }));
    expect(localStorage.getItem(KEYS.streamTimeoutMs)).toBe("45000");
    expect(idle.value).toBe("45");

    const tokens = screen.getByRole("spinbutton", { name: "Max output tokens" }) as HTMLInputElement;
    expect(tokens.value).toBe("16384");
    fireEvent.change(tokens, { target: { value: "100" } });
    fireEvent.click(screen.getByRole("button", { name: "Save limit" }));
    expect(screen.getByText("Use 256–32768 tokens.")).toBeTruthy();
    fireEvent.change(tokens, { target: { value: "2048" } });
    fireEvent.click(screen.getByRole("button", { name: "Save limit" }));
    expect(localStorage.getItem(KEYS.numPredict)).toBe("2048");

    fireEvent.click(screen.getByRole("radio", { name: /^Off/ }));
    expect(localStorage.getItem(KEYS.enableThinking)).toBe("off");
    first.unmount();

    // A new opening reads storage again; Clear falls back to the defaults.
    renderSheet({ initialFocus: { category: "general", sub: "preferences" } });
    expect((screen.getByRole("spinbutton", { name: "Idle timeout seconds" }) as HTMLInputElement).value).toBe("45");
    expect((screen.getByRole("spinbutton", { name: "Max output tokens" }) as HTMLInputElement).value).toBe("2048");
    expect((screen.getByRole("radio", { name: /^Off/ }) as HTMLInputElement).checked).toBe(true);
    const clears = screen.getAllByRole("button", { name: "Clear override" });
    clears.forEach((b) => fireEvent.click(b));
    expect((screen.getByRole("spinbutton", { name: "Idle timeout seconds" }) as HTMLInputElement).value).toBe("300");
    expect((screen.getByRole("spinbutton", { name: "Max output tokens" }) as HTMLInputElement).value).toBe("16384");
    expect(localStorage.getItem(KEYS.numPredict)).toBeNull();
  });
});

describe("settings sheet", () => {
  it.each<[SettingsFocus | undefined, string, string | null]>([
    [undefined, "general", "account"],
    [{ category: "general", sub: "about" }, "general", "about"],
    [{ category: "inference", sub: "quorvel", highlight: true }, "inference", "quorvel"],
    [{ category: "inference" }, "inference", "hosted"],
    [{ category: "search", sub: "providers" }, "search", "providers"],
    [{ category: "search", sub: "anything" }, "search", "overview"],
  ])("opening at %j", (focus, section, tab) => {
    const p = settingsPlaceFor(focus);
    expect(p.section).toBe(section);
    if (section === "general") expect(p.general).toBe(tab);
    if (section === "inference") expect(p.inference).toBe(tab);
    if (section === "search") expect(p.search).toBe(tab);
  });

  it("a request while open moves the sheet and is used once; the user's moves stay until the next opening", () => {
    localStorage.setItem("velmora.locale", "en");
    const consumed = vi.fn();
    const wrap = (props: Partial<SettingsSheetProps>) => (
      <ThemeProvider>
        <LocaleProvider>
          <AuthProvider>
            <SettingsSheet open onOpenChange={() => {}} onOpenDiagnostics={() => {}} onInitialFocusConsumed={consumed} {...props} />
          </AuthProvider>
        </LocaleProvider>
      </ThemeProvider>
    );
    const view = render(wrap({}));
    expect(screen.getByRole("tab", { name: "Account" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    view.rerender(wrap({}));
    expect(screen.getByTestId("settings-section-advanced")).toBeTruthy();
    view.rerender(wrap({ initialFocus: { category: "search", sub: "providers" } }));
    expect(screen.getByRole("tab", { name: "Endpoints" }).getAttribute("aria-selected")).toBe("true");
    expect(consumed).toHaveBeenCalledTimes(1);
    // Closed and opened again without a request: back at the start.
    view.rerender(wrap({ open: false }));
    view.rerender(wrap({}));
    expect(screen.getByRole("tab", { name: "Account" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Inference" }));
    expect(screen.getByRole("tab", { name: "Hosted chat" }).getAttribute("aria-selected")).toBe("true");
  });

  it.each([
    ["en", ["General", "Inference", "Models & API", "Web search", "Folders", "Advanced"], "Settings sections"],
    ["zh-CN", null, null],
  ])("every section opens (%s)", (locale, labels, navName) => {
    localStorage.setItem("velmora.locale", locale);
    renderSheet();
    const nav = screen.getByRole("navigation", navName ? { name: navName } : {});
    const buttons = within(nav).getAllByRole("button");
    if (labels) expect(buttons.map((b) => b.textContent)).toEqual(labels);
    expect(buttons).toHaveLength(6);
    const ids = ["general", "inference", "models", "search", "folders", "advanced"];
    buttons.forEach((b, i) => {
      fireEvent.click(b);
      expect(screen.getByTestId(`settings-section-${ids[i]}`)).toBeTruthy();
      expect(b.getAttribute("aria-current")).toBe("page");
    });
  });

  it("general preferences mount the language, appearance and reply-limit controls", () => {
    localStorage.setItem("velmora.locale", "en");
    renderSheet();
    fireEvent.click(screen.getByRole("tab", { name: "Preferences" }));
    expect(screen.getByRole("tab", { name: "Preferences" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.change(screen.getByRole("combobox", { name: "Appearance" }), { target: { value: "dark" } });
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    expect(screen.getByText(/Running in Desktop\. Chats are stored as Markdown files/)).toBeTruthy();
    fireEvent.change(screen.getByRole("combobox", { name: "Language" }), { target: { value: "zh-CN" } });
    expect(screen.getByRole("heading", { name: "设置" })).toBeTruthy();
  });

  it("Open diagnostics log… opens the panel and closes the sheet; the folder section shows and changes the folder", async () => {
    localStorage.setItem("velmora.locale", "en");
    const change = vi.fn(async () => {
      throw new Error("EACCES");
    });
    const { onOpenChange, onOpenDiagnostics } = renderSheet({ dataFolderPath: "/home/u/Velmora", onChangeDataFolder: change });
    fireEvent.click(screen.getByRole("button", { name: "Advanced" }));
    fireEvent.click(screen.getByRole("button", { name: "Open diagnostics log…" }));
    expect(onOpenDiagnostics).toHaveBeenCalledTimes(1);
    expect(onOpenChange).toHaveBeenCalledWith(false);
    fireEvent.click(screen.getByRole("button", { name: "Folders" }));
    expect(screen.getByText("/home/u/Velmora")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Change folder…" }));
    expect(await screen.findByText(/The data folder could not be changed/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close settings" }));
    expect(onOpenChange).toHaveBeenLastCalledWith(false);
  });
});
