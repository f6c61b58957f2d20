// Tells the desktop shell the interface's language at start and whenever it changes, so that the
// window's own texts (the text fields' context menu) are in the same language as the page.
import { useEffect } from "react";
import { useLocale } from "../i18n/LocaleProvider";
import { isDesktopRuntime } from "../bridge/runtime";

export function ShellLanguage(): null {
  const { locale } = useLocale();
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    // A shell that cannot be told keeps its last language (English at first); nothing else depends on it.
    void import("../bridge/shell").then((m) => m.tellInterfaceLanguage(locale)).catch(() => undefined);
  }, [locale]);
  return null;
}
