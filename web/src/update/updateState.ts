// The stored record of every update decision ("velmora.update.v1"): read field by field (a field
// of the wrong type gives its default), written back whole after merging each change.
import type { ReleaseRecord } from "../account/identity/clientVersion";

export const UPDATE_STATE_KEY = "velmora.update.v1";

export interface UpdateState {
  autoCheckEnabled: boolean;
  autoUpdateEnabled: boolean;
  lastCheckAt: string | null;
  nextCheckAt: string | null;
  snoozeUntil: string | null;
  dismissedVersion: string | null;
  dismissedReleaseKey: string | null;
  pendingRestartAt: string | null;
  pendingRestartReleaseKey: string | null;
  restartBannerDismissedReleaseKey: string | null;
  lastAcknowledgedVersionCode: number | null;
  lastAcknowledgedVersion: string | null;
  unackedPostUpdateReleaseKey: string | null;
  channel: "stable";
}

export function defaultUpdateState(desktop: boolean): UpdateState {
  return {
    autoCheckEnabled: desktop,
    autoUpdateEnabled: desktop,
    lastCheckAt: null,
    nextCheckAt: null,
    snoozeUntil: null,
    dismissedVersion: null,
    dismissedReleaseKey: null,
    pendingRestartAt: null,
    pendingRestartReleaseKey: null,
    restartBannerDismissedReleaseKey: null,
    lastAcknowledgedVersionCode: null,
    lastAcknowledgedVersion: null,
    unackedPostUpdateReleaseKey: null,
    channel: "stable",
  };
}

const TIME_FIELDS = ["lastCheckAt", "nextCheckAt", "snoozeUntil", "pendingRestartAt"] as const;
const TEXT_FIELDS = [
  "dismissedVersion",
  "dismissedReleaseKey",
  "pendingRestartReleaseKey",
  "restartBannerDismissedReleaseKey",
  "lastAcknowledgedVersion",
  "unackedPostUpdateReleaseKey",
] as const;

const isTime = (v: unknown): v is string => typeof v === "string" && !Number.isNaN(Date.parse(v));

/** The record as stored; a missing or unreadable one gives the defaults. */
export function parseUpdateState(raw: string | null, desktop: boolean): UpdateState {
  const state = defaultUpdateState(desktop);
  let stored: unknown;
  try {
    stored = raw === null ? null : JSON.parse(raw);
  } catch {
    return state;
  }
  if (stored === null || typeof stored !== "object" || Array.isArray(stored)) return state;
  const s = stored as Record<string, unknown>;
  if (typeof s.autoCheckEnabled === "boolean") state.autoCheckEnabled = s.autoCheckEnabled;
  if (typeof s.autoUpdateEnabled === "boolean") state.autoUpdateEnabled = s.autoUpdateEnabled;
  for (const k of TIME_FIELDS) if (isTime(s[k])) state[k] = s[k];
  for (const k of TEXT_FIELDS) if (typeof s[k] === "string") state[k] = s[k];
  // Records from before release keys carry only the skipped version.
  if (state.dismissedReleaseKey === null && state.dismissedVersion !== null) state.dismissedReleaseKey = state.dismissedVersion;
  const code = s.lastAcknowledgedVersionCode;
  if (typeof code === "number" && Number.isFinite(code)) state.lastAcknowledgedVersionCode = code;
  return state;
}

export interface StateStorage {
  get: (key: string) => string | null;
  set: (key: string, value: string) => void;
}

export function readUpdateState(storage: StateStorage, desktop: boolean): UpdateState {
  return parseUpdateState(storage.get(UPDATE_STATE_KEY), desktop);
}

/** Reads the record, merges the change and writes the whole record back; gives the result. */
export function patchUpdateState(storage: StateStorage, desktop: boolean, patch: Partial<UpdateState>): UpdateState {
  const next: UpdateState = { ...readUpdateState(storage, desktop), ...patch, channel: "stable" };
  storage.set(UPDATE_STATE_KEY, JSON.stringify(next));
  return next;
}

/** A release key back into its release: the version code is the text after the last "@". */
export function parseReleaseKey(key: string): ReleaseRecord {
  const at = key.lastIndexOf("@");
  if (at < 0) return { version: key };
  const tail = key.slice(at + 1);
  const code = tail.trim() === "" ? Number.NaN : Number(tail);
  return Number.isFinite(code) ? { version: key.slice(0, at), versionCode: code } : { version: key };
}

export const CLEARED_PENDING_RESTART: Pick<UpdateState, "pendingRestartAt" | "pendingRestartReleaseKey" | "restartBannerDismissedReleaseKey"> = {
  pendingRestartAt: null,
  pendingRestartReleaseKey: null,
  restartBannerDismissedReleaseKey: null,
};
