// The data folder section of the settings sheet: where the chats live, and the button that moves
// them to another folder (with the offer to copy the existing data). A choice that fails names
// the folder and the reason.
import { useState } from "react";
import { logDiagnostic } from "../diagnostics/diagnosticsLog";
import { useLocale } from "../i18n/LocaleProvider";
import { Button, Notice } from "../ui";
import { folderChoiceFailureText } from "../chat/store/folderChoice";

export function FoldersPanel({ path, onChange }: { path: string | null; onChange?: () => Promise<boolean> }) {
  const { t } = useLocale();
  const [failure, setFailure] = useState<string | null>(null);
  const change = async () => {
    setFailure(null);
    try {
      await onChange?.();
    } catch (e) {
      logDiagnostic("warn", "change data folder failed", e instanceof Error ? e.message : String(e));
      setFailure(folderChoiceFailureText(e, t));
    }
  };
  return (
    <section className="settings-block">
      <h3>{t("settings.foldersConversations")}</h3>
      <p className="settings-hint">{t("settings.foldersDefaultHint")}</p>
      <p>
        <code className="data-folder-path">{path ?? "—"}</code>
      </p>
      <Button icon="folder" onClick={() => void change()}>
        {t("settings.foldersChange")}
      </Button>
      {failure && <Notice tone="error">{failure}</Notice>}
    </section>
  );
}
