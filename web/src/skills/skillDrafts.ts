// Skills as the sheet edits them: drafts of the three fields, what may be published, and what is
// attached to the composer.
import type { SkillRecord } from "../chat/pipeline/types";

export interface HubSkillSummary {
  id: string;
  title: string;
  description: string;
  semver: string;
  updated_at: string;
  creator_id: string;
}

export interface HubSkill extends HubSkillSummary {
  steps: string[];
}

export interface HubHistoryEntry {
  version_id: string;
  semver: string;
  created_at: string;
}

export interface SkillDraft {
  title: string;
  description: string;
  stepsText: string;
}

export interface SkillDraftRecord extends SkillDraft {
  publishedSkillId?: string | null;
  publishedSemver?: string | null;
  updatedAt: number;
}

export interface PublishPayload {
  title: string;
  description: string;
  steps: string[];
}

export const NEW_DRAFT_KEY = "new";

export const stepsOf = (stepsText: string): string[] =>
  stepsText
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");

export const emptyDraft = (): SkillDraft => ({ title: "", description: "", stepsText: "" });

export const draftOfSkill = (skill: Pick<HubSkill, "title" | "description" | "steps">): SkillDraft => ({
  title: skill.title,
  description: skill.description,
  stepsText: skill.steps.join("\n"),
});

export const canPublish = (d: SkillDraft): boolean => d.title.trim() !== "" && stepsOf(d.stepsText).length > 0;

/** Against a base: any field differs exactly. Without one: any field holds something. */
export function isDirty(d: SkillDraft, base: SkillDraft | null): boolean {
  if (base) return d.title !== base.title || d.description !== base.description || d.stepsText !== base.stepsText;
  return d.title.trim() !== "" || d.description.trim() !== "" || d.stepsText.trim() !== "";
}

export const publishPayload = (d: SkillDraft): PublishPayload => ({ title: d.title.trim(), description: d.description.trim(), steps: stepsOf(d.stepsText) });

/** A skill handed to the composer; the send pipeline reads its SkillRecord fields. */
export type AttachedSkill =
  | (SkillRecord & { kind: "published"; id: string; semver: string })
  | (SkillRecord & { kind: "draft"; draft: true; draftKey: string; publishedSkillId?: string });

export function attachPublished(skill: HubSkill): AttachedSkill {
  return { kind: "published", id: skill.id, title: skill.title, description: skill.description, steps: skill.steps, semver: skill.semver };
}

export function attachDraft(d: SkillDraft, draftKey: string, editingPublished: boolean, untitled: string): AttachedSkill {
  const title = d.title.trim();
  return {
    kind: "draft",
    draft: true,
    title: title === "" ? untitled : title,
    description: d.description.trim(),
    steps: stepsOf(d.stepsText),
    draftKey,
    ...(editingPublished ? { publishedSkillId: draftKey } : {}),
  };
}

export interface SeedRequest {
  nonce: number;
  draft: SkillDraft;
}
