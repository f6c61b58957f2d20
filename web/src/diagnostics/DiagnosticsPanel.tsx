import { useEffect, useState } from "react";
import { isDesktopRuntime } from "../bridge/runtime";
import { useLocale } from "../i18n/LocaleProvider";
import { clearDiagnosticsLog, downloadDiagnosticsLogFile, getDiagnosticsLogText } from "./diagnosticsLog";

export interface DiagnosticsPanelProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

/** The log viewer: re-reads the log when opened and after Clear; does not follow new entries. */
export function DiagnosticsPanel({ open, onOpenChange }: DiagnosticsPanelProps) {
  const { t } = useLocale();
  const [text, setText] = useState("");

  useEffect(() => {
    if (open) setText(getDiagnosticsLogText());
  }, [open]);

  if (!open) return null;
  const shown = text === "" ? t("diagnostics.empty") : text;

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(shown);
    } catch {
      /* a failed copy is silent */
    }
  };

  return (
    <div className="sheet-backdrop" onClick={() => onOpenChange(false)}>
      <aside
        role="dialog"
        aria-modal="true"
        aria-labelledby="diagnostics-title"
        className="sheet sheet-right"
        style={{ maxWidth: 480 }}
        onClick={(e) => e.stopPropagation()}
      >
        <header className="sheet-header">
          <h2 id="diagnostics-title">
            <span aria-hidden="true">🩺 </span>
            {t("diagnostics.title")}
          </h2>
          <p>{t(isDesktopRuntime() ? "diagnostics.bodyDesktop" : "diagnostics.bodyWeb")}</p>
          <button type="button" className="sheet-close" aria-label={t("common.close")} onClick={() => onOpenChange(false)}>
            ×
          </button>
        </header>
        <div className="sheet-actions">
          <button type="button" onClick={() => void copy()}>
            {t("diagnostics.copy")}
          </button>
          <button type="button" onClick={() => downloadDiagnosticsLogFile()}>
            {t("diagnostics.saveFile")}
          </button>
          <button
            type="button"
            className="destructive"
            onClick={() => {
              clearDiagnosticsLog();
              setText(getDiagnosticsLogText());
            }}
          >
            {t("diagnostics.clear")}
          </button>
        </div>
        <pre
          data-testid="diagnostics-text"
          style={{ fontFamily: "monospace", fontSize: 11, whiteSpace: "pre-wrap", wordBreak: "break-word", overflow: "auto" }}
        >
          {shown}
        </pre>
      </aside>
    </div>
  );
}
