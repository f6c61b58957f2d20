// Preferences → Agent Teams: whether the composer may suggest a team for complex prompts. Shown
// only when the remote configuration enables agent teams.
import { useSyncExternalStore } from "react";
import { useLocale } from "../i18n/LocaleProvider";
import { useOptionalChat } from "../chat/provider/ChatProvider";
import { teamsStore } from "../teams/teamsStore";

export function AgentTeamsSetting() {
  const { t } = useLocale();
  const chat = useOptionalChat();
  const teams = useSyncExternalStore(teamsStore.subscribe, teamsStore.getState);
  if (chat?.remoteAppConfig?.agentTeamsEnabled !== true) return null;
  return (
    <section className="settings-block" data-testid="agent-teams-setting">
      <h3>{t("settings.agentTeamsHeading")}</h3>
      <p className="settings-hint">{t("settings.agentTeamsAutoSuggestDesc")}</p>
      <label className="settings-check">
        <input type="checkbox" checked={teams.autoSuggest} onChange={(e) => teamsStore.setAutoSuggest(e.target.checked)} />
        {t("settings.agentTeamsAutoSuggestLabel")}
      </label>
    </section>
  );
}
