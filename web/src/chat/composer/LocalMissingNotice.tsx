// Local was chosen while no local server answers: said where the user chose it (the first-run
// introduction, the route picker), with a button that looks for servers again at once and one
// that opens the place its text names (Settings → Inference → On this device), above whatever
// screen the notice is on.
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, Notice } from "../../ui";
import type { ChatContextValue } from "../provider/ChatProvider";
import { requestSettings } from "../provider/settingsRequest";

type Chat = Pick<ChatContextValue, "localMissingNotice" | "localRechecking" | "recheckLocalServers" | "dismissLocalMissingNotice">;

export function LocalMissingNotice({ chat, className }: { chat: Chat; className?: string }) {
  const { t } = useLocale();
  if (!chat.localMissingNotice) return null;
  return (
    <Notice
      tone="warning"
      className={className}
      testId="local-missing-notice"
      title={t("localInference.unavailable.title")}
      onDismiss={chat.dismissLocalMissingNotice}
      dismissLabel={t("common.close")}
      actions={
        <>
          <Button size="sm" icon="refresh" disabled={chat.localRechecking} aria-busy={chat.localRechecking || undefined} onClick={() => void chat.recheckLocalServers()}>
            {chat.localRechecking ? t("localInference.settings.checking") : t("localInference.unavailable.checkNow")}
          </Button>
          <Button size="sm" onClick={() => requestSettings({ category: "inference", sub: "local" })}>
            {t("localInference.unavailable.configure")}
          </Button>
        </>
      }
    >
      <p>{chat.localRechecking ? t("localInference.settings.checking") : t("localInference.settings.nothingAnswered")}</p>
    </Notice>
  );
}
