// How the light or dark look is decided.
import { KEYS } from "../settings/keys";
import { safeLocalGet, safeLocalRemove, safeLocalSet } from "../settings/storage";

export type Theme = "light" | "dark";
export type ThemePreference = "auto" | Theme;

export const THEME_COLORS: Record<Theme, string> = { light: "#ebe6de", dark: "#111827" };
export const LIGHT_FROM_HOUR = 7;
export const DARK_FROM_HOUR = 19;
export const THEME_RECHECK_MS = 60_000;
export const LIGHT_QUERY = "(prefers-color-scheme: light)";

/** The stored fixed choice; any other stored value counts as none. */
export function storedThemeChoice(): Theme | undefined {
  const v = safeLocalGet(KEYS.theme);
  return v === "light" || v === "dark" ? v : undefined;
}

export function storeThemePreference(pref: ThemePreference): void {
  if (pref === "auto") safeLocalRemove(KEYS.theme);
  else safeLocalSet(KEYS.theme, pref);
}

/** True once the desktop has been seen switching its appearance while the interface ran. */
export function desktopSwitchesAppearance(): boolean {
  return safeLocalGet(KEYS.osAppearance) === "auto";
}

export function markDesktopSwitchesAppearance(): void {
  safeLocalSet(KEYS.osAppearance, "auto");
}

export function timeOfDayTheme(now: Date = new Date()): Theme {
  const h = now.getHours();
  return h >= LIGHT_FROM_HOUR && h < DARK_FROM_HOUR ? "light" : "dark";
}

export function systemTheme(): Theme {
  if (typeof window === "undefined" || typeof window.matchMedia !== "function") return "dark";
  try {
    return window.matchMedia(LIGHT_QUERY).matches ? "light" : "dark";
  } catch {
    return "dark";
  }
}

export function automaticTheme(now: Date = new Date()): Theme {
  const fixed = storedThemeChoice();
  if (fixed) return fixed;
  return desktopSwitchesAppearance() ? timeOfDayTheme(now) : systemTheme();
}

export function resolveTheme(pref: ThemePreference, now: Date = new Date()): Theme {
  return pref === "light" || pref === "dark" ? pref : automaticTheme(now);
}

export function applyThemeToDocument(theme: Theme, doc: Document = document): void {
  const root = doc.documentElement;
  root.classList.toggle("dark", theme === "dark");
  root.setAttribute("data-theme", theme);
  root.style.colorScheme = theme;
  const meta = doc.querySelector('meta[name="theme-color"]');
  if (meta) meta.setAttribute("content", THEME_COLORS[theme]);
  // The page's declared schemes decide how the web view paints its native parts (the open
  // list of a dropdown, scrollbars): with "light dark" it takes the desktop's, so a light
  // page on a dark desktop would open dark lists.
  const schemes = doc.querySelector('meta[name="color-scheme"]');
  if (schemes) schemes.setAttribute("content", theme);
}
