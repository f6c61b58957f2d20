// The metrics records the interface posts when the remote configuration switches metrics on:
// one per user query, per skill attachment and per hosted agent-team run (the repetition stop is
// posted by the stream guard). Only the members below are sent.
import { metricsAddresses, postMetric, type MetricsAddresses, type MetricsConfig } from "../../transport/guards/qualityIncident";

/** What the query record reads of a chat's summary. */
export interface FiledChat {
  categoryPath?: string[];
  categoryPathManual?: true;
  categoryAutoAtUserTurns?: number;
}

export { metricsAddresses, type MetricsAddresses, type MetricsConfig };

/** The query record: the folder path only when auto-organize filed the chat, never a hand-placed one. */
export function queryMetricRecord(summary: FiledChat | null | undefined): { categoryPath?: string[] } {
  const path = summary?.categoryPath ?? [];
  if (summary?.categoryPathManual || summary?.categoryAutoAtUserTurns === undefined || path.length < 1 || path.length > 2) return {};
  return { categoryPath: [...path] };
}

export interface SkillAttachRecord {
  skillKind: "published" | "draft";
  skillId?: string;
  parentSkillId?: string;
}

/** A published skill names its id; a draft names the published skill it was made from, when any. */
export function skillAttachRecord(skill: { id?: string; draft?: boolean; publishedSkillId?: string }): SkillAttachRecord {
  if (!skill.draft && skill.id) return { skillKind: "published", skillId: skill.id };
  return skill.publishedSkillId ? { skillKind: "draft", parentSkillId: skill.publishedSkillId } : { skillKind: "draft" };
}

export function postQueryMetric(address: string | null | undefined, record: { categoryPath?: string[] }, signal?: AbortSignal): void {
  postMetric(address, record, signal);
}

export function postSkillAttachMetric(address: string | null | undefined, record: SkillAttachRecord, signal?: AbortSignal): void {
  postMetric(address, record, signal);
}

export function postAgentTeamRunMetric(address: string | null | undefined, record: { mode: string; workerCount: number }, signal?: AbortSignal): void {
  postMetric(address, record, signal);
}
