import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { ThemeProvider, useOptionalTheme, useTheme } from "./ThemeProvider";
import { installFakeColorScheme } from "../test/fakeMatchMedia";

const bootScript = readFileSync(resolve(__dirname, "../../public/theme-boot.js"), "utf8");
const root = document.documentElement;

function resetDocument() {
  root.className = "";
  root.removeAttribute("data-theme");
  root.style.colorScheme = "";
  document.head.innerHTML = '<meta name="theme-color" content="#ebe6de"><meta name="color-scheme" content="light dark">';
}

function atLocalTime(h: number, m = 0) {
  vi.setSystemTime(new Date(2026, 5, 15, h, m, 0));
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
  resetDocument();
});
afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

describe("boot script", () => {
  const runBoot = () => new Function(bootScript)();

  test.each([
    { name: "fixed dark at noon, light desktop", theme: "dark", marker: null, light: true, hour: 12, want: "dark" },
    { name: "fixed light at night, dark desktop", theme: "light", marker: null, light: false, hour: 23, want: "light" },
    { name: "no choice, dark desktop, noon", theme: null, marker: null, light: false, hour: 12, want: "dark" },
    { name: "no choice, light desktop, night", theme: null, marker: null, light: true, hour: 2, want: "light" },
    { name: "a stored 'blue' counts as no choice", theme: "blue", marker: null, light: false, hour: 12, want: "dark" },
    { name: "marker, 06:59", theme: null, marker: "auto", light: true, hour: 6, minute: 59, want: "dark" },
    { name: "marker, 07:00", theme: null, marker: "auto", light: false, hour: 7, want: "light" },
    { name: "marker, 18:59", theme: null, marker: "auto", light: false, hour: 18, minute: 59, want: "light" },
    { name: "marker, 19:00", theme: null, marker: "auto", light: true, hour: 19, want: "dark" },
  ])("$name → $want", ({ theme, marker, light, hour, minute, want }) => {
    if (theme) localStorage.setItem("velmora.theme", theme);
    if (marker) localStorage.setItem("velmora.os-appearance", marker);
    atLocalTime(hour, minute ?? 0);
    const scheme = installFakeColorScheme(light);
    try {
      runBoot();
    } finally {
      scheme.uninstall();
    }
    expect(root.getAttribute("data-theme")).toBe(want);
    expect(root.classList.contains("dark")).toBe(want === "dark");
    expect(root.style.colorScheme).toBe("");
  });

  test("without the media-query facility nothing is applied", () => {
    const original = window.matchMedia;
    // @ts-expect-error removing the facility on purpose
    delete window.matchMedia;
    try {
      runBoot();
    } finally {
      window.matchMedia = original;
    }
    expect(root.hasAttribute("data-theme")).toBe(false);
  });

  test("unreadable storage counts as no choice and no marker", () => {
    const proto = Object.getPrototypeOf(localStorage) as Storage;
    const get = proto.getItem;
    proto.getItem = () => {
      throw new Error("denied");
    };
    const scheme = installFakeColorScheme(false);
    try {
      runBoot();
    } finally {
      proto.getItem = get;
      scheme.uninstall();
    }
    expect(root.getAttribute("data-theme")).toBe("dark");
  });
});

function Probe() {
  const { preference, resolvedTheme, setPreference, toggleResolved } = useTheme();
  return (
    <div>
      <span data-testid="state">{`${preference}/${resolvedTheme}`}</span>
      <button onClick={() => setPreference("auto")}>auto</button>
      <button onClick={() => toggleResolved()}>toggle</button>
    </div>
  );
}

const state = () => screen.getByTestId("state").textContent;
const metaColor = () => document.querySelector('meta[name="theme-color"]')!.getAttribute("content");
const metaSchemes = () => document.querySelector('meta[name="color-scheme"]')!.getAttribute("content");

describe("ThemeProvider", () => {
  test("a fixed choice wins and is applied with its colours", () => {
    localStorage.setItem("velmora.theme", "dark");
    atLocalTime(12);
    const scheme = installFakeColorScheme(true);
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(state()).toBe("dark/dark");
    expect(root.classList.contains("dark")).toBe(true);
    expect(root.style.colorScheme).toBe("dark");
    expect(metaColor()).toBe("#111827");
    scheme.uninstall();
  });

  test("a light page on a dark desktop declares light only, so native lists open light", () => {
    localStorage.setItem("velmora.theme", "light");
    const scheme = installFakeColorScheme(false);
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(state()).toBe("light/light");
    expect([root.style.colorScheme, metaSchemes()]).toEqual(["light", "light"]);
    act(() => screen.getByText("toggle").click());
    expect([root.style.colorScheme, metaSchemes()]).toEqual(["dark", "dark"]);
    scheme.uninstall();
  });

  test("a desktop switch sets the marker; from then on the time of day decides, within a minute", () => {
    atLocalTime(18, 59);
    const scheme = installFakeColorScheme(false);
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(state()).toBe("auto/dark");
    act(() => scheme.setLight(true));
    expect(localStorage.getItem("velmora.os-appearance")).toBe("auto");
    expect(state()).toBe("auto/light"); // 18:59 is still day
    expect(metaColor()).toBe("#ebe6de");
    act(() => {
      vi.advanceTimersByTime(60_000); // 19:00
    });
    expect(state()).toBe("auto/dark");
    scheme.uninstall();
  });

  test("toggle fixes the opposite theme; choosing Auto removes the stored choice", () => {
    atLocalTime(12);
    const scheme = installFakeColorScheme(true);
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(state()).toBe("auto/light");
    act(() => screen.getByText("toggle").click());
    expect(state()).toBe("dark/dark");
    expect(localStorage.getItem("velmora.theme")).toBe("dark");
    act(() => screen.getByText("auto").click());
    expect(localStorage.getItem("velmora.theme")).toBeNull();
    expect(state()).toBe("auto/light");
    scheme.uninstall();
  });

  test("unmounting removes the listener and the timer", () => {
    const scheme = installFakeColorScheme(true);
    const view = render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(scheme.listenerCount()).toBe(1);
    view.unmount();
    expect(scheme.listenerCount()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
    scheme.uninstall();
  });

  test("useTheme outside the provider throws; the optional accessor answers nothing", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow("useTheme must be used within ThemeProvider");
    function Optional() {
      return <span data-testid="opt">{useOptionalTheme() === null ? "none" : "some"}</span>;
    }
    render(<Optional />);
    expect(screen.getByTestId("opt").textContent).toBe("none");
  });
});
