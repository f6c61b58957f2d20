// Agent teams in a send: whether the send is answered by a team, the run with its chips and
// status lines, the stored reply with the team's record, and the quota kept up to date.
import { isConfidentialCryptoAvailable, loadConfidentialCryptoPort } from "../confidential/cryptoPort";
import { trustPorts } from "../trust/ports";
import { writeAssistantMeta } from "../chat/store/messageMeta";
import { metricsAddresses, postAgentTeamRunMetric } from "../chat/pipeline/metrics";
import type { SendFeatureHost } from "../chat/pipeline/featureHost";
import type { AgentTeamSendResult, AlertRecord, SendContext, SendExtensions } from "../chat/pipeline/types";
import { usableReplyText } from "../chat/store/replyText";
import { redactPii } from "../search";
import type { ResearchTools, TeamChannel } from "./channel";
import type { ContextMessage } from "./plan";
import { AgentTeamQuotaClient, quotaState, readTeamsSessionFlag, type AgentTeamQuota, type QuotaState } from "./quota";
import type { TeamSendStatus } from "./runTeam";
import { teamsStore, type TeamsStore } from "./teamsStore";

export interface AgentTeamSeamDeps {
  /** The remote configuration enables teams. */
  enabled(): boolean;
  /** The most workers the account may ask for. */
  maxWorkers(): number;
  /** The confidential channel of the chosen engine, or null when there is none. */
  channel(ctx: SendContext): Promise<TeamChannel | null>;
  /** Web search for the research worker, when search is on for the send. */
  researchTools?(ctx: SendContext): Promise<ResearchTools | undefined>;
  /** The metrics ingest address of the remote configuration. */
  metricsIngestUrl?(): string | null;
  store: TeamsStore;
  quotaClient?: AgentTeamQuotaClient;
  translate(key: string, values?: Record<string, string | number>): string;
  locale(): string;
  now?(): Date;
  log?(level: "warn" | "info", message: string, detail?: string): void;
}

/** The alert of a run the gateway refused. */
export function teamRefusalAlert(error: string, state: QuotaState | undefined, quota: AgentTeamQuota | null | undefined, t: AgentTeamSeamDeps["translate"]): AlertRecord {
  if (error === "load_gate" || state === "load_gate") return { title: t("agentTeams.error.loadGate"), body: quota?.loadGateReason || t("agentTeams.error.loadGateBody") };
  if (error === "not_allowed" || state === "off") return { title: t("agentTeams.alert.notAvailableTitle"), body: t("agentTeams.alert.notAvailableBody") };
  if (state === "hourly" && quota) return { title: t("agentTeams.alert.limitTitle"), body: t("agentTeams.error.quotaHourly", { hourlyLimit: quota.hourlyLimit }) };
  return { title: t("agentTeams.alert.limitTitle"), body: t("agentTeams.error.quota") };
}

/** The run record's address: the ingest address with "/agent-team-run" for its last segment "/query"; https only. */
export function teamMetricsUrl(ingest: string): string | null {
  return metricsAddresses({ metricsIngestEnabled: true, metricsIngestUrl: ingest })?.agentTeamRun ?? null;
}

function statusText(s: TeamSendStatus, t: AgentTeamSeamDeps["translate"]): string {
  switch (s.kind) {
    case "agent_plan":
      return t("status.agent.plan");
    case "agent_worker":
      return t("status.agent.worker", { detail: s.detail });
    case "agent_synthesize":
      return t("status.agent.synthesize");
    default:
      return s.detail;
  }
}

function earlierMessages(ctx: SendContext): ContextMessage[] {
  const out: ContextMessage[] = [];
  const upTo = ctx.messages.slice(0, -1);
  for (const m of upTo) {
    if (m.role === "user") out.push({ role: "user", text: m.content.replace(/<!--[\s\S]*?-->/g, "").trim() });
    else if (m.role === "assistant") {
      const text = usableReplyText(m.content);
      if (text) out.push({ role: "assistant", text });
    }
  }
  // The message being sent is the last user entry: the planner takes it apart.
  if (out.length > 0 && out[out.length - 1]!.role === "user") out.pop();
  return out;
}

export function agentTeamSendExtension(deps: AgentTeamSeamDeps): NonNullable<SendExtensions["agentTeam"]> {
  const quotaClient = deps.quotaClient ?? new AgentTeamQuotaClient();
  return {
    wanted: (ctx) => {
      if (!deps.enabled() || ctx.transport !== "hosted") return false;
      const q = deps.store.getState().quota;
      if (q && (q.mode === "off" || !q.allowed)) return false;
      return ctx.job.agentTeams ?? readTeamsSessionFlag();
    },
    run: async (ctx, onDelta): Promise<AgentTeamSendResult> => {
      const channel = await deps.channel(ctx);
      if (!channel) return { kind: "fallback" };
      const researchTools = deps.researchTools ? await deps.researchTools(ctx) : undefined;
      try {
        // The team run is a part of its own, loaded with the first team send (a failed load fails the run).
        const { runAgentTeam, teamDetail } = await import("./runTeam");
        const outcome = await runAgentTeam({
          sendId: globalThis.crypto.randomUUID(),
          userText: ctx.text,
          apiMessages: ctx.history,
          earlier: earlierMessages(ctx),
          conversationId: `agent-teams:${ctx.chatId}`,
          locale: deps.locale(),
          maxWorkers: deps.maxWorkers(),
          channel,
          quotaClient,
          heldQuota: deps.store.getState().quota,
          ...(researchTools ? { researchTools } : {}),
          redact: redactPii,
          now: () => deps.now?.() ?? new Date(),
          signal: ctx.signal,
          hasPlanner: channel.model.trim() !== "",
          onStatus: (s) => ctx.setStatus(statusText(s, deps.translate)),
          onWorkerProgress: (w) => deps.store.setWorkers(w),
          onDelta: (t, _hits, added) => (added === undefined ? onDelta(t) : onDelta(t, added)),
          onQuota: (q) => deps.store.mergeQuota(q),
        });
        deps.store.setWorkers([]);
        if (!outcome.ok && outcome.fallback) {
          deps.log?.("info", "agent team fell back to a single reply", outcome.reason);
          return { kind: "fallback" };
        }
        if (!outcome.ok) return { kind: "refused", alert: teamRefusalAlert(outcome.error, outcome.quotaState ?? quotaState(outcome.quota ?? null), outcome.quota, deps.translate) };
        deps.store.mergeQuota(outcome.quota);
        void quotaClient.readQuota().then((q) => deps.store.mergeQuota(q));
        deps.store.setSessionOn(false);
        const ingest = deps.metricsIngestUrl?.();
        if (ingest && outcome.quota && outcome.quota.mode !== "off") {
          postAgentTeamRunMetric(teamMetricsUrl(ingest), { mode: outcome.quota.mode, workerCount: outcome.plan.workers.length });
        }
        const text = writeAssistantMeta(outcome.text, {
          agentTeamDetail: teamDetail(outcome),
          ...(outcome.searchHits.length > 0 ? { sources: outcome.searchHits.map((h) => ({ title: h.title ?? "", url: h.url, index: h.refIndex })) } : {}),
        });
        return { kind: "done", text };
      } catch (error) {
        deps.store.setWorkers([]);
        return { kind: "failed", error };
      }
    },
  };
}

/** Agent teams in the chat page's sends, over the confidential route of the chosen engine. */
export function teamSeam(host: SendFeatureHost): Pick<SendExtensions, "agentTeam"> {
  return {
    agentTeam: agentTeamSendExtension({
      enabled: () => host.config()?.agentTeamsEnabled === true,
      maxWorkers: () => host.config()?.agentTeamsMaxWorkersPro ?? 4,
      channel: async (ctx) => {
        const engineId = host.route.getState().confidentialEngineId;
        if (!engineId || !isConfidentialCryptoAvailable()) return null;
        const [crypto, { confidentialTeamChannel }] = await Promise.all([loadConfidentialCryptoPort(), import("./confidentialChannel")]);
        return confidentialTeamChannel({ apiBase: trustPorts().deployment.gatewayBase(), engineId, model: ctx.model, crypto });
      },
      researchTools: (ctx) =>
        import("./researchTools").then((m) =>
          m.researchToolsFor(
            ctx,
            (id) => host.store.getChatSearchEnabled(id),
            () => host.chatState()?.threadSearchExperience ?? "expert",
          ),
        ),
      // The query address, only while metrics are on and it is https (the run record goes beside it).
      metricsIngestUrl: () => metricsAddresses(host.config())?.query ?? null,
      store: teamsStore,
      translate: host.translate,
      locale: host.locale,
      log: host.log,
    }),
  };
}
