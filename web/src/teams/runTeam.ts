// One agent-team run: quota, plan, the consumed run, the workers in up to three lanes, the merged
// citations and the streamed synthesis.
import { mergeWorkerCitations, type TeamHit } from "./citations";
import type { ResearchTools, TeamChannel } from "./channel";
import { fallbackPlan, parsePlan, plannerContext, plannerPrompt, teamTopic, type ContextMessage, type PlanWorker, type TeamPlan } from "./plan";
import { mergeQuota, quotaState, type AgentTeamQuota, type AgentTeamQuotaClient, type QuotaState } from "./quota";
import { runWorker, type WorkerResult } from "./run-worker";
import { buildSynthesizerMessages } from "./synthesize-team-results";

export const MAX_WORKERS = 4;
export const WORKER_CONCURRENCY = 3;
export const PLANNER_MAX_TOKENS = 1024;
export const SYNTH_MAX_TOKENS = 16_384;

export type WorkerStatus = "pending" | "running" | "done" | "failed";
export interface WorkerProgress {
  id: string;
  role: string;
  brief: string;
  status: WorkerStatus;
}

export type TeamSendStatus = { kind: "agent_plan" } | { kind: "agent_worker"; detail: string } | { kind: "agent_synthesize" } | { kind: "fetch_url"; detail: string } | { kind: "search_query"; detail: string };

export interface TeamRequest {
  sendId: string;
  userText: string;
  /** The conversation as sent to the model (system messages, earlier turns, the message). */
  apiMessages: ReadonlyArray<{ role: string; content: string }>;
  /** Earlier user and assistant messages (usable replies only), for the planner. */
  earlier: readonly ContextMessage[];
  conversationId: string;
  locale: string;
  maxWorkers: number;
  workerConcurrency?: number;
  channel: TeamChannel;
  quotaClient: AgentTeamQuotaClient;
  /** The quota held so far (merged into). */
  heldQuota: AgentTeamQuota | null;
  researchTools?: ResearchTools;
  redact(text: string): string;
  now(): Date;
  signal: AbortSignal;
  /** Whether a planner model is known (the engine's model). */
  hasPlanner: boolean;
  onStatus(status: TeamSendStatus): void;
  onWorkerProgress(workers: WorkerProgress[]): void;
  /** The synthesis so far; `added`, when given, is what it adds to the text of the call before. */
  onDelta(text: string, hits: readonly TeamHit[], added?: string): void | Promise<void>;
  onQuota(quota: AgentTeamQuota | null): void;
}

export type TeamOutcome =
  | { ok: true; plan: TeamPlan; workers: WorkerResult[]; runtime: "hosted"; quota: AgentTeamQuota | null; searchHits: Array<TeamHit & { refIndex: number }>; text: string }
  | { ok: false; fallback: true; reason: string }
  | { ok: false; fallback: false; error: string; quotaState?: QuotaState; quota?: AgentTeamQuota | null; refusal?: WorkerResult["refusal"] };

const isAbort = (e: unknown, signal: AbortSignal) => signal.aborted || (e as { name?: string } | null)?.name === "AbortError";

/** Runs tasks in plan order on up to `lanes` at a time; results keep plan order. */
export async function inLanes<T, R>(items: readonly T[], lanes: number, run: (item: T, index: number) => Promise<R>): Promise<R[]> {
  const out: R[] = new Array(items.length);
  let next = 0;
  const lane = async () => {
    while (next < items.length) {
      const i = next++;
      out[i] = await run(items[i]!, i);
    }
  };
  await Promise.all(Array.from({ length: Math.min(lanes, items.length) }, lane));
  return out;
}

export async function runAgentTeam(req: TeamRequest): Promise<TeamOutcome> {
  const { signal } = req;
  req.onStatus({ kind: "agent_plan" });
  let held = mergeQuota(req.heldQuota, await req.quotaClient.readQuota());
  req.onQuota(held);
  const state = quotaState(held);
  if (state === "off") return { ok: false, fallback: false, error: "not_allowed", quotaState: state, quota: held };
  if (state === "load_gate") return { ok: false, fallback: false, error: "load_gate", quotaState: state, quota: held };
  if (state !== null) return { ok: false, fallback: false, error: "quota_exceeded", quotaState: state, quota: held };
  // A missing maxWorkers reads as 0: fewer than two workers fall back before a run is consumed.
  const n = Math.max(0, Math.min(req.maxWorkers, held!.maxWorkers, MAX_WORKERS));

  // No planner call and no consumed run for a team that could not have two workers.
  if (n < 2) return { ok: false, fallback: true, reason: "too_few_workers" };

  const earlierUsers = req.earlier.filter((m) => m.role === "user").map((m) => m.text);
  const topic = teamTopic(earlierUsers, null, req.userText);
  const placeholder = fallbackPlan(topic, n);
  req.onWorkerProgress(placeholder.workers.map((w) => ({ id: w.id, role: w.role, brief: w.brief, status: "pending" })));

  let plan: TeamPlan;
  if (!req.hasPlanner) {
    plan = placeholder;
  } else {
    let reply: string;
    try {
      const context = plannerContext(req.earlier, req.userText, req.redact);
      const prompt = plannerPrompt(req.redact(req.userText.slice(0, 4000)), n, context, req.now(), req.locale);
      reply = await req.channel.complete({ messages: [{ role: "user", content: prompt }], maxTokens: PLANNER_MAX_TOKENS, conversationId: `${req.conversationId}:plan`, signal });
    } catch (e) {
      req.onWorkerProgress([]);
      if (isAbort(e, signal)) throw e;
      return { ok: false, fallback: true, reason: "planner_error" };
    }
    const parsed = parsePlan(reply, n);
    if (!parsed.ok) {
      req.onWorkerProgress([]);
      return { ok: false, fallback: true, reason: parsed.reason };
    }
    plan = parsed.plan;
  }
  if (plan.workers.length < 2) {
    req.onWorkerProgress([]);
    return { ok: false, fallback: true, reason: "too_few_workers" };
  }
  if (req.researchTools && !plan.workers.some((w) => w.role === "research")) {
    plan = { ...plan, workers: [fallbackPlan(topic, 1).workers[0]!, ...plan.workers].slice(0, n) };
  }

  const c = Math.min(req.workerConcurrency ?? WORKER_CONCURRENCY, WORKER_CONCURRENCY, plan.workers.length);
  const consumed = await req.quotaClient.consume({ send_id: req.sendId, worker_count: plan.workers.length, concurrent_slots: c });
  if (!consumed.ok) {
    if (consumed.quota) {
      held = mergeQuota(held, consumed.quota);
      req.onQuota(held);
    }
    return { ok: false, fallback: false, error: consumed.error || "quota_exceeded", quotaState: quotaState(held) ?? "daily", quota: held };
  }
  held = mergeQuota(held, consumed.quota ?? (await req.quotaClient.readQuota()));
  req.onQuota(held);

  const progress: WorkerProgress[] = plan.workers.map((w) => ({ id: w.id, role: w.role, brief: w.brief, status: "pending" }));
  const publish = () => req.onWorkerProgress(progress.map((p) => ({ ...p })));
  publish();
  const results = await inLanes(plan.workers, c, async (worker: PlanWorker, i) => {
    progress[i]!.status = "running";
    publish();
    req.onStatus({ kind: "agent_worker", detail: `${worker.role}: ${worker.brief.slice(0, 120)}` });
    const r = await runWorker({
      worker,
      channel: req.channel,
      conversationId: req.conversationId,
      sendId: req.sendId,
      signal,
      now: req.now(),
      locale: req.locale,
      ...(req.researchTools ? { researchTools: req.researchTools } : {}),
      topicQuery: teamTopic(earlierUsers, worker.brief, req.userText),
      onStatus: (kind, detail) => req.onStatus({ kind, detail }),
    });
    progress[i]!.status = r.ok ? "done" : "failed";
    publish();
    return r;
  });

  const refused = results.find((r) => r.refusal);
  if (refused?.refusal) return { ok: false, fallback: false, error: refused.refusal.code, refusal: refused.refusal, quota: held };
  if (!results.some((r) => r.ok && r.content.trim())) return { ok: false, fallback: true, reason: "all_workers_failed" };

  const merged = mergeWorkerCitations(results);
  req.onStatus({ kind: "agent_synthesize" });
  const messages = buildSynthesizerMessages({
    systemMessages: req.apiMessages.filter((m) => m.role === "system"),
    userText: req.userText,
    synthesisBrief: plan.synthesis_brief,
    workers: merged.workers,
    hits: merged.hits,
    now: req.now(),
    locale: req.locale,
  });
  const text = await req.channel.stream({
    messages,
    maxTokens: SYNTH_MAX_TOKENS,
    conversationId: `${req.conversationId}:synth`,
    sendId: req.sendId,
    signal,
    onDelta: (t, added) => (added === undefined ? req.onDelta(t, merged.hits) : req.onDelta(t, merged.hits, added)),
  });
  return { ok: true, plan, workers: merged.workers, runtime: "hosted", quota: held, searchHits: merged.hits, text };
}

/** The reply's record of the team's work. */
export function teamDetail(outcome: Extract<TeamOutcome, { ok: true }>) {
  return {
    runtime: "hosted" as const,
    synthesisBrief: outcome.plan.synthesis_brief,
    workers: outcome.workers.map((w) => {
      const s = w.content.trim();
      return {
        id: w.id,
        role: w.role,
        ok: w.ok,
        brief: w.brief,
        summary: s.length > 480 ? `${s.slice(0, 480)}…` : s,
        ...(w.error ? { error: w.error } : {}),
      };
    }),
  };
}
