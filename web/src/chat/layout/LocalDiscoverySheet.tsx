// "Local AI found on this device": a sheet at the foot of the chat column, shown once per device
// the first time a local model server answers. It leaves the page usable around it; every way of
// closing it (its buttons and Escape included) marks it as seen.
import { useId, type KeyboardEvent } from "react";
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
  if (!found) return null;
  const onKeyDown = (e: KeyboardEvent<HTMLElement>) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    chat.dismissLocalFoundNotice();
  };
  return (
    <section
      role="dialog"
      aria-modal="false"
      aria-labelledby={titleId}
      aria-describedby={bodyId}
      className="local-discovery-sheet"
      data-testid="local-discovery-sheet"
      onKeyDown={onKeyDown}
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
