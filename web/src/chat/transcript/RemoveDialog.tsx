// The transcript's dialogs: the prompt before a reply or a whole round is removed.
import { useLocale } from "../../i18n/LocaleProvider";
import { ConfirmDialog } from "../../ui";

export function RemoveDialog({
  kind,
  onCancel,
  onConfirm,
}: {
  kind: "response" | "round";
  onCancel(): void;
  onConfirm(): void;
}) {
  const { t } = useLocale();
  return (
    <ConfirmDialog
      open
      title={kind === "response" ? t("chat.removeResponseTitle") : t("chat.removeRoundTitle")}
      message={<p>{kind === "response" ? t("chat.removeResponseBody") : t("chat.removeRoundBody")}</p>}
      confirmLabel={t("chat.delete")}
      cancelLabel={t("chat.cancel")}
      destructive
      onCancel={onCancel}
      onConfirm={onConfirm}
    />
  );
}
