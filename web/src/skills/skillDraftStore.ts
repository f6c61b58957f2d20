// Drafts in the data folder (skills/drafts/, skills/published/) through the native commands, with
// the one-time move of drafts that earlier builds kept in browser storage.
import { invoke } from "../bridge/desktopBridge";
import type { HubSkill, SkillDraftRecord } from "./skillDrafts";

export const LEGACY_DRAFT_PREFIX = "velmora.skill-draft.v1:";

export interface SkillDraftStore {
  load(key: string): Promise<SkillDraftRecord | null>;
  save(record: SkillDraftRecord): Promise<void>;
  clear(key: string): Promise<void>;
  savePublishedCopy(skill: HubSkill): Promise<void>;
}

let sessionMoved = false;

/** Once per page load: session-storage drafts move to local storage (a local entry wins). */
function moveSessionDrafts(): void {
  if (sessionMoved) return;
  sessionMoved = true;
  try {
    const keys: string[] = [];
    for (let i = 0; i < sessionStorage.length; i++) {
      const k = sessionStorage.key(i);
      if (k !== null && k.startsWith(LEGACY_DRAFT_PREFIX)) keys.push(k);
    }
    for (const k of keys) {
      const v = sessionStorage.getItem(k);
      if (v !== null && localStorage.getItem(k) === null) localStorage.setItem(k, v);
      sessionStorage.removeItem(k);
    }
  } catch {
    // Storage unavailable: nothing to move.
  }
}

export function resetLegacyDraftMoveForTests(): void {
  sessionMoved = false;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export function desktopSkillDraftStore(call: Invoke = invoke): SkillDraftStore {
  const save = async (record: SkillDraftRecord) => {
    await call("desktop_save_skill_draft", { record });
  };
  return {
    async load(key) {
      const stored = await call<SkillDraftRecord | null>("desktop_load_skill_draft", { draftKey: key });
      if (stored) return stored;
      moveSessionDrafts();
      const name = `${LEGACY_DRAFT_PREFIX}${key}`;
      let parsed: unknown = null;
      try {
        const raw = localStorage.getItem(name);
        parsed = raw === null ? null : JSON.parse(raw);
      } catch {
        parsed = null;
      }
      if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed) || typeof (parsed as { title?: unknown }).title !== "string") return null;
      const record = parsed as SkillDraftRecord;
      await save(record);
      localStorage.removeItem(name);
      return record;
    },
    save,
    async clear(key) {
      await call("desktop_clear_skill_draft", { draftKey: key });
    },
    async savePublishedCopy(skill) {
      const { id, title, description, steps, semver } = skill;
      await call("desktop_save_skill_published_cache", { skill: { id, title, description, steps, semver } });
    },
  };
}
