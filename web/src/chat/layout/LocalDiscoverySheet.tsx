// "Local AI found on this device": a sheet at the foot of the chat column, shown once per device
// the first time a local model server answers. It leaves the page usable around it; every way of
// closing it (its buttons and Escape included) marks it as seen. Escape closes it wherever the
// focus is (unless a dialog above takes the key), and it goes by itself once the user sends a
// message: the chat below is what matters then.
import { useEffect, useId } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, IconButton } from "../../ui";
import { useChat } from "../provider/ChatProvider";
import "../../trust/trustViews.css";

export function LocalDiscoverySheet({ onOpenSettings }: { onOpenSettings: () => void }) {
  const { t } = useLocale();
  const chat = useChat();
  const titleId = useId();
  const bodyId = useId();
  const found = chat.localFoundNotice;
  const shown = found !== null;
  const dismiss = chat.dismissLocalFoundNotice;
  useEffect(() => {
    if (!shown) return;
    // Dialogs stop their own Escape before it reaches the window; a key already used is left alone.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || e.isComposing) return;
      const target = e.target instanceof Element ? e.target : null;
      const other = target?.closest('[role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"]');
      if (other && !other.classList.contains("local-discovery-sheet")) return;
      e.preventDefault();
      dismiss();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [shown, dismiss]);
  const sending = chat.isSending;
  useEffect(() => {
    if (shown && sending) dismiss();
  }, [shown, sending, dismiss]);
  if (!found) return null;
  return (
    <section
      role="dialog"
      aria-modal="false"
      aria-labelledby={titleId}
      aria-describedby={bodyId}
      className="local-discovery-sheet"
      data-testid="local-discovery-sheet"
    >
      <header className="local-discovery-header">
        <h2 id={titleId}>{t("localInference.discovery.title")}</h2>
        <IconButton label={t("common.close")} icon="close" size="sm" onClick={() => chat.dismissLocalFoundNotice()} />
      </header>
      <p id={bodyId}>{t("localInference.discovery.subtitle", { label: found.label })}</p>
      <div className="inference-cards">
        <section className="inference-card">
          <h3>{t("localInference.discovery.localTitle")}</h3>
          <p>{t("localInference.discovery.localBody")}</p>
        </section>
        <section className="inference-card">
          <h3>{t("localInference.discovery.confidentialTitle")}</h3>
          <p>{t("localInference.discovery.confidentialBody")}</p>
        </section>
      </div>
      <p className="settings-hint">{t("localInference.discovery.footer")}</p>
      <div className="settings-actions">
        <Button variant="primary" onClick={() => chat.dismissLocalFoundNotice("local")}>
          {t("localInference.discovery.useLocal")}
        </Button>
        <Button onClick={() => chat.dismissLocalFoundNotice("confidential")}>{t("localInference.discovery.stayConfidential")}</Button>
        <Button
          variant="ghost"
          onClick={() => {
            chat.dismissLocalFoundNotice();
            onOpenSettings();
          }}
        >
          {t("localInference.discovery.openSettings")}
        </Button>
      </div>
    </section>
  );
}
