// The first-run introduction flag and the passkey nudge flags.
import { isDesktopRuntime, isGuestBrowsing } from "../../bridge/runtime";
import { readLocalJsonObject, safeLocalGet, safeLocalRemove, safeLocalSet, safeSessionGet, safeSessionRemove, safeSessionSet, writeLocalJson } from "../../settings/storage";

export const USER_INTRO_COMPLETED_KEY = "velmora.userIntro.completed";
export const PASSKEY_NUDGE_PENDING_KEY = "velmora.auth.passkeyEnrollNudge.pending.v1";
export const PASSKEY_NUDGE_DISMISSED_KEY = "velmora.auth.passkeyEnrollNudge.dismissed.v1";

export const isUserIntroCompleted = (): boolean => safeLocalGet(USER_INTRO_COMPLETED_KEY) === "1";
export const markUserIntroCompleted = (): void => safeLocalSet(USER_INTRO_COMPLETED_KEY, "1");
export const shouldShowUserIntro = ({ authLoading }: { authLoading: boolean }): boolean =>
  !isGuestBrowsing() && !isUserIntroCompleted() && !authLoading;
export const isUserIntroPending = (): boolean => !isGuestBrowsing() && !isUserIntroCompleted();

function userAgent(): string {
  try {
    return typeof navigator === "undefined" ? "" : navigator.userAgent;
  } catch {
    return "";
  }
}

const IN_APP_BROWSER = /FBAN|FBAV|Instagram|Line\/|MicroMessenger|WeChat|Twitter|TikTok/i;

/** Passkeys are offered only on Apple devices; the Linux desktop therefore shows no passkey controls. */
export function passkeyUiAvailable(): boolean {
  const ua = userAgent();
  return /iPhone|iPad|iPod|Macintosh|Mac OS X/i.test(ua) && !IN_APP_BROWSER.test(ua);
}

export function markPasskeyNudgePending(): void {
  if (!passkeyUiAvailable()) return;
  safeSessionSet(PASSKEY_NUDGE_PENDING_KEY, "1");
  if (isDesktopRuntime()) safeLocalSet(PASSKEY_NUDGE_PENDING_KEY, "1");
}

export const isPasskeyNudgePending = (): boolean =>
  safeSessionGet(PASSKEY_NUDGE_PENDING_KEY) === "1" || (isDesktopRuntime() && safeLocalGet(PASSKEY_NUDGE_PENDING_KEY) === "1");

function dismissedMap(): Record<string, true> {
  const out: Record<string, true> = {};
  for (const [k, v] of Object.entries(readLocalJsonObject(PASSKEY_NUDGE_DISMISSED_KEY) ?? {})) if (v === true) out[k] = true;
  return out;
}

export function isPasskeyNudgeDismissed(userId: string | null | undefined): boolean {
  const id = (userId ?? "").trim();
  return id !== "" && dismissedMap()[id] === true;
}

export function dismissPasskeyNudge(userId: string | null | undefined): void {
  const id = (userId ?? "").trim();
  if (id === "") return;
  writeLocalJson(PASSKEY_NUDGE_DISMISSED_KEY, { ...dismissedMap(), [id]: true });
  safeSessionRemove(PASSKEY_NUDGE_PENDING_KEY);
  safeLocalRemove(PASSKEY_NUDGE_PENDING_KEY);
}

export function shouldShowPasskeyNudge(o: {
  pending: boolean;
  passkeysUiEnabled: boolean;
  dismissed: boolean;
  userId: string | null | undefined;
  passkeyCount?: number | null;
}): boolean {
  return o.pending && o.passkeysUiEnabled && !o.dismissed && (o.userId ?? "").trim() !== "" && (o.passkeyCount ?? 0) === 0;
}
