import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import {
  applyThemeToDocument,
  LIGHT_QUERY,
  markDesktopSwitchesAppearance,
  resolveTheme,
  storedThemeChoice,
  storeThemePreference,
  THEME_RECHECK_MS,
  type Theme,
  type ThemePreference,
} from "./themeRules";

export interface ThemeContextValue {
  preference: ThemePreference;
  resolvedTheme: Theme;
  setPreference: (pref: ThemePreference) => void;
  toggleResolved: () => void;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [preference, setPref] = useState<ThemePreference>(() => storedThemeChoice() ?? "auto");
  // When the theme was last worked out: a new preference or a recheck reads the clock again.
  const [checkedAt, setCheckedAt] = useState(() => new Date());
  const resolvedTheme = useMemo(() => resolveTheme(preference, checkedAt), [preference, checkedAt]);

  useEffect(() => {
    applyThemeToDocument(resolvedTheme);
  }, [resolvedTheme]);

  useEffect(() => {
    const bump = () => {
      if (!storedThemeChoice()) setCheckedAt(new Date());
    };
    let query: MediaQueryList | null = null;
    const onChange = () => {
      markDesktopSwitchesAppearance();
      bump();
    };
    try {
      query = typeof window.matchMedia === "function" ? window.matchMedia(LIGHT_QUERY) : null;
      query?.addEventListener("change", onChange);
    } catch {
      query = null;
    }
    const timer = window.setInterval(bump, THEME_RECHECK_MS);
    return () => {
      query?.removeEventListener("change", onChange);
      window.clearInterval(timer);
    };
  }, []);

  const setPreference = useCallback((pref: ThemePreference) => {
    storeThemePreference(pref);
    setPref(pref);
    setCheckedAt(new Date());
  }, []);

  const toggleResolved = useCallback(() => {
    setPreference(resolvedTheme === "dark" ? "light" : "dark");
  }, [resolvedTheme, setPreference]);

  const value = useMemo(
    () => ({ preference, resolvedTheme, setPreference, toggleResolved }),
    [preference, resolvedTheme, setPreference, toggleResolved],
  );
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const v = useContext(ThemeContext);
  if (!v) throw new Error("useTheme must be used within ThemeProvider");
  return v;
}

/** The theme value, or nothing outside the provider (the human-verification widget uses it). */
export function useOptionalTheme(): ThemeContextValue | null {
  return useContext(ThemeContext);
}
