import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  adoptLocaleFromAddress,
  isLocaleLoaded,
  loadLocale,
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

  // A language whose table is not here yet is shown once it has loaded (English if it cannot be);
  // only the latest choice takes effect.
  const choice = useRef(0);
  const setPreference = useCallback((pref: LocalePreference) => {
    setLocalePreference(pref);
    const n = ++choice.current;
    const wanted = resolveLocale(pref);
    if (isLocaleLoaded(wanted)) {
      setPref(pref);
      return;
    }
    const show = () => {
      if (choice.current === n) setPref(pref);
    };
    loadLocale(wanted).then(show, show);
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
