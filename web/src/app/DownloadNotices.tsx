// Tells the user where a download was saved, or why it could not be saved.
import { useEffect } from "react";
import { isDesktopRuntime, listen } from "../bridge/desktopBridge";
import { logDiagnostic } from "../diagnostics/diagnosticsLog";
import { useLocale } from "../i18n/LocaleProvider";
import { showToast } from "../ui";

interface DownloadOutcome {
  ok: boolean;
  path?: string;
  name?: string;
  message?: string;
}

export function DownloadNotices(): null {
  const { t } = useLocale();
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    let stop: (() => Promise<void>) | undefined;
    let live = true;
    void listen<DownloadOutcome>("velmora://download", ({ payload }) => {
      const file = payload.path ?? payload.name ?? "";
      if (payload.ok) {
        showToast(t("downloads.saved", { path: file }));
      } else {
        logDiagnostic("error", "download failed", `${file}: ${payload.message ?? ""}`);
        showToast(t("downloads.failed", { name: file.split("/").pop() ?? file }), "error");
      }
    }).then(
      (fn) => {
        if (live) stop = fn;
        else void fn().catch(() => {});
      },
      () => {},
    );
    return () => {
      live = false;
      // The page may already have lost its bridge (a test's, or a closing window's).
      void stop?.().catch(() => {});
    };
  }, [t]);
  return null;
}
