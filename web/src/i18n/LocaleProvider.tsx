import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import {
  adoptLocaleFromAddress,
  resolveLocale,
  setLocalePreference,
  storedLocalePreference,
  translate,
  type Locale,
  type LocalePreference,
  type TranslateValues,
} from "./translate";

export interface LocaleContextValue {
  locale: Locale;
  preference: LocalePreference;
  setPreference: (pref: LocalePreference) => void;
  t: (key: string, values?: TranslateValues) => string;
}

const LocaleContext = createContext<LocaleContextValue | null>(null);

function initialPreference(): LocalePreference {
  // A language named in the page address wins once, at start.
  adoptLocaleFromAddress();
  return storedLocalePreference() ?? "auto";
}

export function LocaleProvider({ children }: { children: ReactNode }) {
  const [preference, setPref] = useState<LocalePreference>(initialPreference);
  const locale = resolveLocale(preference);

  const setPreference = useCallback((pref: LocalePreference) => {
    setLocalePreference(pref);
    setPref(pref);
  }, []);

  useEffect(() => {
    if (typeof document !== "undefined") document.documentElement.lang = locale;
  }, [locale]);

  const value = useMemo<LocaleContextValue>(
    () => ({ locale, preference, setPreference, t: (key, values) => translate(locale, key, values) }),
    [locale, preference, setPreference],
  );
  return <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>;
}

export function useLocale(): LocaleContextValue {
  const v = useContext(LocaleContext);
  if (!v) throw new Error("useLocale must be used within LocaleProvider");
  return v;
}
