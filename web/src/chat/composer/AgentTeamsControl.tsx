// The composer's agent-team control: the per-message switch with the runs left, the quota hints,
// the nudge for a multi-part prompt, and the worker chips while a team runs.
import { useSyncExternalStore } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button } from "../../ui";
import { useChat } from "../provider/ChatProvider";
import { quotaState, remainingRuns } from "../../teams/quota";
import { suggestTeams } from "../../teams/suggest";
import { teamsStore } from "../../teams/teamsStore";

const ROLE_ICON: Record<string, string> = { research: "🔎", analysis: "📊", critique: "🧭" };

export function WorkerChips() {
  const { t } = useLocale();
  const { workers } = useSyncExternalStore(teamsStore.subscribe, teamsStore.getState);
  if (workers.length === 0) return null;
  return (
    <ul className="team-chips" aria-live="polite" data-testid="team-chips">
      {workers.map((w) => {
        const state = t(`agentTeams.workerChip.${w.status}`);
        const brief = w.brief.length > 22 ? `${w.brief.slice(0, 22)}…` : w.brief;
        return (
          <li key={w.id} className={`team-chip team-chip-${w.status}`} title={`${w.role}: ${w.brief} — ${state}`}>
            <span aria-hidden="true">{ROLE_ICON[w.role] ?? "•"}</span> {w.role} · {brief} <span className="team-chip-state">{state}</span>
          </li>
        );
      })}
    </ul>
  );
}

export function AgentTeamsControl({ draft }: { draft: string }) {
  const { t } = useLocale();
  const chat = useChat();
  const teams = useSyncExternalStore(teamsStore.subscribe, teamsStore.getState);
  if (chat.remoteAppConfig?.agentTeamsEnabled !== true) return null;
  const q = teams.quota;
  const confidential = chat.confidentialModeEnabled;
  const available = confidential && (!q || (q.mode !== "off" && q.allowed));
  const hourlyCapped = q && q.hourlyLimit > 0 && q.hourlyUsed >= q.hourlyLimit;
  const left = q && confidential ? ` (${remainingRuns(q)} left${q.hourlyLimit > 0 ? ` · ${Math.max(0, q.hourlyLimit - q.hourlyUsed)}/${q.hourlyLimit} this hr` : ""})` : "";
  const suggestion = teams.autoSuggest && !teams.sessionOn && available && suggestTeams(draft).suggest;
  return (
    <div className="composer-teams">
      <label>
        <input
          type="checkbox"
          checked={teams.sessionOn}
          disabled={!available}
          aria-label={t("agentTeams.composer.enabledAria")}
          onChange={(e) => {
            teamsStore.setSessionOn(e.target.checked);
            if (e.target.checked && chat.researchSearchAllowed && chat.threadSearchExperience !== "research") void chat.setThreadSearchExperience("research");
          }}
        />
        {t("agentTeams.composer.label")}
        {left}
      </label>
      {q && (
        <span className="composer-hint">
          {quotaState(q) === "load_gate"
            ? t("agentTeams.composer.loadGateHint")
            : hourlyCapped
              ? t("agentTeams.composer.hourlyCapHint", { hourlyLimit: q.hourlyLimit })
              : t("agentTeams.composer.hintDaily", { remaining: remainingRuns(q), hourlyLimit: q.hourlyLimit })}
        </span>
      )}
      {suggestion && (
        <span className="composer-teams-suggest" role="status">
          {t("agentTeams.composer.suggestEnable")}{" "}
          <Button size="sm" variant="ghost" onClick={() => teamsStore.setSessionOn(true)}>
            {t("agentTeams.composer.label")}
          </Button>
        </span>
      )}
    </div>
  );
}
