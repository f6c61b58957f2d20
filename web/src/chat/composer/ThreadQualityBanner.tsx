// The reply-quality notice above the composer: shown for the open chat once the affected model
// family hit a repetition stop there, until dismissed or the next stop.
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, Icon, IconButton } from "../../ui";
import { useChat } from "../provider/ChatProvider";

export function ThreadQualityBanner() {
  const { t } = useLocale();
  const chat = useChat();
  const count = chat.activeThreadCollapseCount;
  if (count <= 0 || chat.threadQualityBannerDismissed) return null;
  const busy = chat.isSending;
  return (
    <div role="alert" aria-live="polite" className="ui-notice ui-notice-warning thread-quality-banner" data-testid="thread-quality-banner">
      <Icon name="warning" className="ui-notice-icon" />
      <div className="ui-notice-content">
        <strong className="ui-notice-title">{t("threadQuality.bannerTitle")}</strong>
        <div className="ui-notice-body">
          <p>{t("threadQuality.bannerBody")}</p>
        </div>
        <div className="ui-notice-actions">
          <Button size="sm" disabled={busy} onClick={() => void chat.regenerateLastRepetitionAssistant()}>
            {t("threadQuality.regenerate")}
          </Button>
          <Button size="sm" disabled={busy} onClick={() => chat.createChat()}>
            {t("threadQuality.newThread")}
          </Button>
          {count >= 2 && (
            <Button size="sm" variant="primary" disabled={busy} onClick={() => void chat.summarizeAndContinueThread()}>
              {t("threadQuality.summarizeContinue")}
            </Button>
          )}
        </div>
      </div>
      <IconButton label={t("threadQuality.dismissBanner")} icon="close" size="sm" className="ui-notice-dismiss" onClick={chat.dismissThreadQualityBanner} />
    </div>
  );
}
