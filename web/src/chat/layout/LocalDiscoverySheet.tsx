// "Local AI found on this device": shown once per device, the first time a local model server
// answers. Every way of closing it (its buttons included) marks it as seen.
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, Dialog } from "../../ui";
import { useChat } from "../provider/ChatProvider";
import "../../trust/trustViews.css";

export function LocalDiscoverySheet({ onOpenSettings }: { onOpenSettings: () => void }) {
  const { t } = useLocale();
  const chat = useChat();
  const found = chat.localFoundNotice;
  if (!found) return null;
  return (
    <Dialog
      open
      title={t("localInference.discovery.title")}
      description={t("localInference.discovery.subtitle", { label: found.label })}
      closeLabel={t("common.close")}
      onClose={() => chat.dismissLocalFoundNotice()}
      testId="local-discovery-sheet"
      width={560}
      actions={
        <>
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
        </>
      }
    >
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
    </Dialog>
  );
}
