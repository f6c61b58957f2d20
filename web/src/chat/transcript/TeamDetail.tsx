// Under a reply an agent team wrote: how many workers completed, and (opened) the synthesis brief
// and each worker's brief with its summary or error.
import { useLocale } from "../../i18n/LocaleProvider";
import { parseAssistantMeta, writeAssistantMeta } from "../store/messageMeta";
import type { ChatMessage } from "../store/chatStore";
import { MessageBody } from "./MessageBody";
import { liveParts, liveThinkingAlone } from "./messageParts";
import { liveTextOf, liveThinkingOf } from "../store/liveText";

const ROLE_KEYS: Record<string, string> = {
  research: "agentTeams.detail.roleResearch",
  analysis: "agentTeams.detail.roleAnalysis",
  critique: "agentTeams.detail.roleCritique",
};

export function TeamDetail({ message }: { message: Pick<ChatMessage, "content"> }) {
  const { t } = useLocale();
  // A streaming reply read as pieces, known to hold no trailer, has no detail (and is not read whole).
  const live = liveTextOf(message);
  const thinking = live ? undefined : liveThinkingOf(message);
  const known = live ? liveParts(live) : thinking ? liveThinkingAlone(thinking) : null;
  const { meta } = known ? { meta: null } : parseAssistantMeta(message.content);
  const detail = meta?.agentTeamDetail;
  if (!meta || !detail) return null;
  const done = detail.workers.filter((w) => w.ok).length;
  const catalog = meta.sourceCatalog ?? [];
  return (
    <details className="team-detail" data-testid="team-detail">
      <summary>{t("agentTeams.detail.summaryHosted", { count: done, total: detail.workers.length })}</summary>
      <h4>{t("agentTeams.detail.synthesis")}</h4>
      <p>{detail.synthesisBrief}</p>
      {detail.workers.map((w) => (
        <section key={w.id} className="team-detail-worker">
          <h4>
            {ROLE_KEYS[w.role] ? t(ROLE_KEYS[w.role]!) : w.role} · {w.ok ? t("agentTeams.detail.workerOk") : t("agentTeams.detail.workerFailed")}
          </h4>
          <p className="team-detail-brief">{w.brief}</p>
          {w.ok && w.summary ? (
            <MessageBody message={{ role: "assistant", content: writeAssistantMeta(w.summary, catalog.length > 0 ? { sourceCatalog: catalog } : {}) }} />
          ) : (
            w.error && <p className="team-detail-error">{w.error}</p>
          )}
        </section>
      ))}
    </details>
  );
}
