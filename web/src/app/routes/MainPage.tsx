import { useEffect } from "react";
import { installDiagnosticsGlobalHooks } from "../../diagnostics/diagnosticsLog";
import { useLocale } from "../../i18n/LocaleProvider";

/** Logs uncaught errors and unhandled rejections while the main page is mounted. */
export function DiagnosticsHooksInstaller(): null {
  useEffect(() => installDiagnosticsGlobalHooks(), []);
  return null;
}

/** The main page's frame; the chat provider and the main layout render inside it. */
export function MainPage() {
  const { t } = useLocale();
  return (
    <>
      <DiagnosticsHooksInstaller />
      <main className="main-page" data-testid="main-page">
        <section className="welcome-card">
          <h1>{t("chat.welcomeTitle")}</h1>
          <p>{t("chat.welcomeSubtitleDesktop")}</p>
        </section>
      </main>
    </>
  );
}
