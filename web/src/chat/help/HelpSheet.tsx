// The help sheet: the quick reference of the slash commands, or a question asked with /help.
import { useLocale } from "../../i18n/LocaleProvider";
import { Sheet } from "../../ui";
import { SLASH_PALETTE } from "../slashCommands";

/** The built-in user manual's version, shown in the sheet's footer and in Settings → About. */
export const USER_MANUAL_VERSION = "1";

export interface HelpSheetProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  mode: "quick" | "ask";
  question?: string;
  /** The background model that answers questions; empty when none is set. */
  taskModel: string;
}

export function HelpSheet({ open, onOpenChange, mode, question, taskModel }: HelpSheetProps) {
  const { t } = useLocale();
  if (!open) return null;
  const ask = mode === "ask";
  const q = question?.trim() ?? "";
  return (
    <Sheet
      open
      title={t(ask ? "slash.help.sheetAsk" : "slash.help.sheetQuick")}
      description={ask ? q || t("slash.help.sheetAsk") : t("slash.help.quickIntro")}
      closeLabel={t("common.close")}
      onClose={() => onOpenChange(false)}
      width={520}
      testId="help-sheet"
    >
      {ask ? (
        (q === "" || taskModel.trim() === "") && <p className="help-note">{t("slash.help.noTaskModel")}</p>
      ) : (
        <dl className="help-commands">
          {SLASH_PALETTE.map((e) => (
            <div key={e.insert}>
              <dt>
                <code>{e.insert}</code>
              </dt>
              <dd>{t(e.descriptionKey)}</dd>
            </div>
          ))}
        </dl>
      )}
      <p className="help-footer">{t("slash.help.manualVersion", { version: USER_MANUAL_VERSION })}</p>
    </Sheet>
  );
}
