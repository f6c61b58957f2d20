// The transcript's dialogs: the prompt before a reply or a whole round is removed.
import { useEffect, useRef } from "react";
import { useLocale } from "../../i18n/LocaleProvider";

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
  const confirmRef = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    confirmRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onCancel();
      } else if (e.key === "Enter") {
        e.preventDefault();
        onConfirm();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onCancel, onConfirm]);
  const title = kind === "response" ? t("chat.removeResponseTitle") : t("chat.removeRoundTitle");
  return (
    <div className="transcript-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="transcript-dialog" role="alertdialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        <p>{kind === "response" ? t("chat.removeResponseBody") : t("chat.removeRoundBody")}</p>
        <div className="transcript-dialog-actions">
          <button type="button" onClick={onCancel}>
            {t("chat.cancel")}
          </button>
          <button type="button" ref={confirmRef} className="destructive" onClick={onConfirm}>
            {t("chat.delete")}
          </button>
        </div>
      </div>
    </div>
  );
}
