import { useEffect, useState } from "react";
import { isDesktopRuntime } from "../bridge/runtime";
import { useLocale } from "../i18n/LocaleProvider";
import { Button, Sheet } from "../ui";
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
    <Sheet
      open
      title={t("diagnostics.title")}
      description={t(isDesktopRuntime() ? "diagnostics.bodyDesktop" : "diagnostics.bodyWeb")}
      closeLabel={t("common.close")}
      onClose={() => onOpenChange(false)}
    >
      <div className="sheet-actions">
        <Button icon="copy" onClick={() => void copy()}>
          {t("diagnostics.copy")}
        </Button>
        <Button onClick={() => downloadDiagnosticsLogFile()}>{t("diagnostics.saveFile")}</Button>
        <Button
          variant="danger"
          icon="trash"
          onClick={() => {
            clearDiagnosticsLog();
            setText(getDiagnosticsLogText());
          }}
        >
          {t("diagnostics.clear")}
        </Button>
      </div>
      <pre className="diagnostics-text" data-testid="diagnostics-text">
        {shown}
      </pre>
    </Sheet>
  );
}
