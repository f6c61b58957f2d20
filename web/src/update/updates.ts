// The update controller's logic: the release manifest, the daily schedule, the check that merges
// the manifest with the shell's signed feed, the install through the shell, and what is known
// after a restart. Plain TypeScript; the banner and the About section call it.
import {
  compareVersions,
  computeVersionCode,
  formatClientVersionLabel,
  isBelowMinimumVersion,
  isReleaseNewer,
  parseVersionTriple,
  releaseKey,
  splitReleaseVersion,
  versionCodeForRelease,
  type ClientVersion,
  type ReleaseRecord,
} from "../account/identity/clientVersion";
import type { OfferedUpdate, UpdateDownloadEvent } from "../bridge/shell";
import { updatePorts } from "./ports";
import { CLEARED_PENDING_RESTART, parseReleaseKey, patchUpdateState, readUpdateState, type UpdateState } from "./updateState";

export const DAY_MS = 86_400_000;
export const SCHEDULER_INTERVAL_MS = 60_000;
export const JUST_UPDATED_ACK_MS = 120_000;
export const MANIFEST_SCHEMA = "velmora-client-releases/v1";
export const MANIFEST_PATH = "/api/client/update-manifest";
/** The desktop program's key in a release's `platforms`. */
export const DESKTOP_PLATFORM_KEY = "desktop-linux-x86_64";

// ---- stored state

const storage = () => {
  const p = updatePorts();
  return { get: p.storageGet, set: p.storageSet };
};
export const loadUpdateState = (): UpdateState => readUpdateState(storage(), updatePorts().isDesktop());
export const saveUpdateState = (patch: Partial<UpdateState>): UpdateState => patchUpdateState(storage(), updatePorts().isDesktop(), patch);

// ---- the release manifest

export type LocalizedText = { en?: string; "zh-CN"?: string };

export interface ReleaseEntry {
  version: string;
  versionCode?: number;
  minSupportedVersion?: string;
  breaking?: boolean;
  breakingNotice?: LocalizedText;
  releaseNotes?: LocalizedText;
  affectedSettings?: string[];
  platforms?: Record<string, { url?: string; storeUrl?: string }>;
}

export type ManifestFailure =
  "invalid_manifest_url" | "manifest_fetch_failed" | "manifest_invalid_json" | "manifest_schema_mismatch" | "manifest_channel_missing";

export type ManifestResult = { ok: true; manifest: Record<string, unknown>; entry: ReleaseEntry } | { ok: false; reason: ManifestFailure };

const isRecord = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

function localized(v: unknown): LocalizedText | undefined {
  if (!isRecord(v)) return undefined;
  const out: LocalizedText = {};
  if (typeof v.en === "string") out.en = v.en;
  if (typeof v["zh-CN"] === "string") out["zh-CN"] = v["zh-CN"];
  return out;
}

function readEntry(v: unknown): ReleaseEntry | undefined {
  if (!isRecord(v) || typeof v.version !== "string" || v.version.trim() === "") return undefined;
  const e: ReleaseEntry = { version: v.version };
  if (typeof v.versionCode === "number" && Number.isFinite(v.versionCode) && v.versionCode > 0) e.versionCode = v.versionCode;
  if (typeof v.minSupportedVersion === "string") e.minSupportedVersion = v.minSupportedVersion;
  if (typeof v.breaking === "boolean") e.breaking = v.breaking;
  e.breakingNotice = localized(v.breakingNotice);
  e.releaseNotes = localized(v.releaseNotes);
  if (Array.isArray(v.affectedSettings)) e.affectedSettings = v.affectedSettings.filter((s): s is string => typeof s === "string");
  if (isRecord(v.platforms)) e.platforms = v.platforms as ReleaseEntry["platforms"];
  return e;
}

/** https only; the test build's loopback gateway (set by its profile) may use plain HTTP. */
function manifestUrlAllowed(url: string, allowLoopbackHttp: boolean): boolean {
  try {
    const u = new URL(url);
    if (u.protocol === "https:") return true;
    return allowLoopbackHttp && u.protocol === "http:" && ["127.0.0.1", "localhost", "[::1]"].includes(u.hostname);
  } catch {
    return false;
  }
}

export async function fetchReleaseManifest(override?: string, channel = "stable"): Promise<ManifestResult> {
  const p = updatePorts();
  let url: string;
  if (override !== undefined) url = override;
  else if (p.isDesktop()) url = `${p.gatewayBase().replace(/\/+$/, "")}${MANIFEST_PATH}`;
  else url = p.webManifestUrl();
  if (!manifestUrlAllowed(url, override === undefined && p.gatewayIsTestOverride())) return { ok: false, reason: "invalid_manifest_url" };
  let body: string;
  try {
    const res = await p.fetch(url, { method: "GET", headers: { Accept: "application/json" }, cache: "no-store", credentials: "omit" });
    if (!res.ok) return { ok: false, reason: "manifest_fetch_failed" };
    body = await res.text();
  } catch {
    return { ok: false, reason: "manifest_fetch_failed" };
  }
  let manifest: unknown;
  try {
    manifest = JSON.parse(body);
  } catch {
    return { ok: false, reason: "manifest_invalid_json" };
  }
  if (!isRecord(manifest) || manifest.schema !== MANIFEST_SCHEMA || !isRecord(manifest.channels)) return { ok: false, reason: "manifest_schema_mismatch" };
  const entry = readEntry(manifest.channels[channel]);
  if (!entry) return { ok: false, reason: "manifest_channel_missing" };
  return { ok: true, manifest, entry };
}

/** The installer link for this program: `url`, else `storeUrl`; only an https address counts. */
export function installerLink(entry: ReleaseEntry): string | undefined {
  const platform = entry.platforms?.[DESKTOP_PLATFORM_KEY];
  if (!isRecord(platform)) return undefined;
  const candidate = typeof platform.url === "string" && platform.url.trim() !== "" ? platform.url : platform.storeUrl;
  if (typeof candidate !== "string") return undefined;
  try {
    return new URL(candidate.trim()).protocol === "https:" ? candidate.trim() : undefined;
  } catch {
    return undefined;
  }
}

/** "zh-CN" text when the interface is in Chinese, else "en", falling back to "en". */
export function pickText(text: LocalizedText | undefined, language: string): string | undefined {
  if (!text) return undefined;
  if (language.toLowerCase().startsWith("zh") && text["zh-CN"] !== undefined) return text["zh-CN"];
  return text.en;
}

// ---- schedule

/** The start of the next local day plus a random moment of that day. */
export function nextDailyCheckTime(now: number, random: () => number = updatePorts().random): string {
  const d = new Date(now);
  const nextDay = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1).getTime();
  return new Date(nextDay + Math.floor(random() * DAY_MS)).toISOString();
}

export const isCheckDue = (s: UpdateState, now: number): boolean => s.nextCheckAt === null || now >= Date.parse(s.nextCheckAt);
export const isSnoozed = (s: UpdateState, now: number): boolean => s.snoozeUntil !== null && now < Date.parse(s.snoozeUntil);
export const snoozeValue = (now: number): string => new Date(now + DAY_MS).toISOString();

// ---- the shell's feed record

let cachedRecord: { record: OfferedUpdate | null } | undefined;

/** The feed's record (cached until cleared); a forced fetch asks the shell again. */
export async function shellUpdateRecord(force = false): Promise<OfferedUpdate | null> {
  if (cachedRecord && !force) return cachedRecord.record;
  if (force) clearShellUpdateCache();
  const record = await updatePorts().shell.check();
  cachedRecord = { record };
  return record;
}

/** Drops the cached record and releases it in the shell. */
export function clearShellUpdateCache(): void {
  const rid = cachedRecord?.record?.rid;
  cachedRecord = undefined;
  if (typeof rid === "number")
    void updatePorts()
      .shell.release(rid)
      .catch(() => undefined);
}

/** The release a feed version stands for, against the running build. */
export function feedRelease(feedVersion: string, current: Pick<ClientVersion, "platformVersion">): ReleaseRecord {
  const split = splitReleaseVersion(feedVersion, current.platformVersion);
  let code: number | undefined;
  if (split) {
    try {
      code = computeVersionCode(split.platformVersion, split.clientRevision);
    } catch {
      code = undefined;
    }
  }
  code ??= versionCodeForRelease(feedVersion, current.platformVersion);
  return code === undefined ? { version: split?.version ?? feedVersion.trim() } : { version: split?.version ?? feedVersion.trim(), versionCode: code };
}

/** The running build as a release. */
export function runningRelease(v: ClientVersion): ReleaseRecord {
  return v.versionCode > 0 ? { version: formatClientVersionLabel(v), versionCode: v.versionCode } : { version: formatClientVersionLabel(v) };
}

// ---- the check

export type UpdateStatus = "up_to_date" | "update_available" | "dismissed" | "error";

export interface UpdateCheckResult {
  status: UpdateStatus;
  currentVersion: string;
  currentVersionCode?: number;
  currentPlatformVersion: string;
  latestVersion?: string;
  latestVersionCode?: number;
  minSupportedVersion?: string;
  belowMinSupported: boolean;
  breaking: boolean;
  breakingNotice?: LocalizedText;
  releaseNotes?: LocalizedText;
  affectedSettings: string[];
  storeUrl?: string;
  errorReason?: string;
  checkedAt: string;
  prefs: UpdateState;
  inAppUpdateAvailable: boolean;
}

export async function checkForUpdates(scheduleNext: boolean): Promise<UpdateCheckResult> {
  const p = updatePorts();
  const now = p.now();
  const current = await p.clientVersion();
  const before = loadUpdateState();
  const manifest = await fetchReleaseManifest(undefined, before.channel);
  const patch: Partial<UpdateState> = { lastCheckAt: new Date(now).toISOString() };
  if (scheduleNext) patch.nextCheckAt = nextDailyCheckTime(now);
  const prefs = saveUpdateState(patch);
  const base = {
    currentVersion: current.version,
    ...(current.versionCode > 0 ? { currentVersionCode: current.versionCode } : {}),
    currentPlatformVersion: current.platformVersion,
    checkedAt: new Date(now).toISOString(),
    prefs,
  };
  if (!manifest.ok) {
    return {
      ...base,
      status: "error",
      errorReason: manifest.reason,
      belowMinSupported: false,
      breaking: false,
      affectedSettings: [],
      inAppUpdateAvailable: false,
    };
  }
  const e = manifest.entry;
  let latest: ReleaseRecord = e.versionCode !== undefined ? { version: e.version.trim(), versionCode: e.versionCode } : { version: e.version.trim() };
  const min = e.minSupportedVersion?.trim() || undefined;
  const belowMin = min !== undefined && isBelowMinimumVersion(current.platformVersion, min);
  let status: UpdateStatus;
  if (!belowMin && prefs.dismissedReleaseKey === releaseKey(latest)) status = "dismissed";
  else if (!isReleaseNewer(latest, runningRelease(current)) && !belowMin) status = "up_to_date";
  else status = "update_available";

  let inApp = false;
  if (p.isDesktop()) {
    try {
      const record = await shellUpdateRecord();
      if (record) {
        inApp = true;
        if (status !== "dismissed" && status !== "update_available") {
          status = "update_available";
          latest = feedRelease(record.version, current);
        }
      }
    } catch (err) {
      clearShellUpdateCache();
      p.log("warn", "update feed check failed", String(err));
    }
  }
  return {
    ...base,
    status,
    latestVersion: latest.version,
    ...(typeof latest.versionCode === "number" ? { latestVersionCode: latest.versionCode } : {}),
    ...(min !== undefined ? { minSupportedVersion: min } : {}),
    belowMinSupported: belowMin,
    breaking: e.breaking === true,
    breakingNotice: e.breakingNotice,
    releaseNotes: e.releaseNotes,
    affectedSettings: e.affectedSettings ?? [],
    storeUrl: installerLink(e),
    inAppUpdateAvailable: inApp,
  };
}

/** The checked latest release of a result. */
export function latestOf(result: UpdateCheckResult): ReleaseRecord | undefined {
  if (!result.latestVersion) return undefined;
  return typeof result.latestVersionCode === "number"
    ? { version: result.latestVersion, versionCode: result.latestVersionCode }
    : { version: result.latestVersion };
}

/** True when a restart is pending for a release that `release` is newer than. */
export function isNewerThanPending(state: UpdateState, release: ReleaseRecord): boolean {
  if (state.pendingRestartAt === null || state.pendingRestartReleaseKey === null) return false;
  return isReleaseNewer(release, parseReleaseKey(state.pendingRestartReleaseKey));
}

// ---- install and restart

export type InstallOutcome = { ok: true } | { ok: false; reason: "not_desktop" | "no_update" | "download_failed"; message?: string };

export async function installUpdate(target: ReleaseRecord, onProgress?: (e: UpdateDownloadEvent) => void): Promise<InstallOutcome> {
  const p = updatePorts();
  if (!p.isDesktop()) return { ok: false, reason: "not_desktop" };
  const state = loadUpdateState();
  const pending = state.pendingRestartAt !== null;
  const newerThanPending = isNewerThanPending(state, target);
  const alreadyInstalled = pending && !newerThanPending;
  try {
    if (newerThanPending) saveUpdateState(CLEARED_PENDING_RESTART);
    const current = await p.clientVersion();
    const lowerThanTarget = (r: OfferedUpdate | null): boolean => {
      if (r === null || typeof target.versionCode !== "number") return false;
      const code = feedRelease(r.version, current).versionCode;
      return typeof code === "number" && code < target.versionCode;
    };
    let record = await shellUpdateRecord(true);
    if (lowerThanTarget(record)) {
      record = await shellUpdateRecord(true);
      // A feed that still offers an older package than the release asked for is not installed:
      // its restart would be recorded under the newer release's key.
      if (lowerThanTarget(record)) record = null;
    }
    if (!record) return alreadyInstalled ? { ok: true } : { ok: false, reason: "no_update" };
    await p.shell.downloadAndInstall(record.rid, onProgress ?? (() => undefined));
    return { ok: true };
  } catch (err) {
    if (alreadyInstalled) return { ok: true };
    const message = err instanceof Error ? err.message : String(err);
    p.log("warn", "update install failed", message);
    return { ok: false, reason: "download_failed", message };
  }
}

/** Records that `target` was installed and waits for a restart. */
export function recordPendingRestart(target: ReleaseRecord): UpdateState {
  return saveUpdateState({
    pendingRestartAt: new Date(updatePorts().now()).toISOString(),
    pendingRestartReleaseKey: releaseKey(target),
    restartBannerDismissedReleaseKey: null,
  });
}

export async function relaunchApp(): Promise<void> {
  clearShellUpdateCache();
  await updatePorts().shell.restart();
}

// ---- after a restart

export type AppliedUpdate = { status: "none" } | { status: "pending" } | { status: "applied"; version: string; versionCode?: number };

export async function checkAppliedUpdate(): Promise<AppliedUpdate> {
  const state = loadUpdateState();
  if (state.pendingRestartAt === null) return { status: "none" };
  let current: ClientVersion;
  try {
    current = await updatePorts().clientVersion();
  } catch {
    return { status: "pending" };
  }
  const pending = parseReleaseKey(state.pendingRestartReleaseKey ?? "");
  const running = runningRelease(current);
  const applied =
    typeof pending.versionCode === "number"
      ? current.versionCode >= pending.versionCode
      : // A release without a version code is applied once the running version reaches it.
        parseVersionTriple(pending.version) !== undefined &&
        parseVersionTriple(running.version) !== undefined &&
        compareVersions(running.version, pending.version) >= 0;
  if (!applied) return { status: "pending" };
  saveUpdateState(CLEARED_PENDING_RESTART);
  return { status: "applied", version: running.version, ...(typeof running.versionCode === "number" ? { versionCode: running.versionCode } : {}) };
}

/** The just-updated build to show, if any (run at start when nothing is pending). */
export async function detectJustCompletedUpdate(): Promise<string | null> {
  const state = loadUpdateState();
  if (state.unackedPostUpdateReleaseKey !== null) return parseReleaseKey(state.unackedPostUpdateReleaseKey).version;
  const current = await updatePorts().clientVersion();
  const running = runningRelease(current);
  if (state.lastAcknowledgedVersionCode === null) {
    saveUpdateState({ lastAcknowledgedVersionCode: current.versionCode, lastAcknowledgedVersion: running.version });
    return null;
  }
  if (current.versionCode > state.lastAcknowledgedVersionCode) {
    saveUpdateState({ unackedPostUpdateReleaseKey: releaseKey(running) });
    return running.version;
  }
  return null;
}

/** Stores an applied update as the one the just-updated banner shows. */
export function markUnacknowledged(release: ReleaseRecord): void {
  saveUpdateState({ unackedPostUpdateReleaseKey: releaseKey(release) });
}

/** "Got it": the shown build becomes the acknowledged one. */
export async function acknowledgeUpdate(): Promise<void> {
  const state = loadUpdateState();
  let shown: ReleaseRecord | undefined = state.unackedPostUpdateReleaseKey !== null ? parseReleaseKey(state.unackedPostUpdateReleaseKey) : undefined;
  if (!shown || typeof shown.versionCode !== "number") {
    try {
      shown = runningRelease(await updatePorts().clientVersion());
    } catch {
      /* keep what the key says */
    }
  }
  saveUpdateState({
    lastAcknowledgedVersionCode: typeof shown?.versionCode === "number" ? shown.versionCode : state.lastAcknowledgedVersionCode,
    lastAcknowledgedVersion: shown?.version ?? state.lastAcknowledgedVersion,
    unackedPostUpdateReleaseKey: null,
  });
}

// ---- decisions the banner and the About section share

/** An available, non-breaking release is installed without asking when the user allows it. */
export const shouldAutoInstall = (result: UpdateCheckResult, state: UpdateState): boolean =>
  state.autoUpdateEnabled && !result.breaking && result.status === "update_available";

/** After a check: a newer release than the one waiting for a restart replaces it. */
export function dropOlderPendingRestart(result: UpdateCheckResult): void {
  const latest = latestOf(result);
  if (result.status !== "update_available" || !latest) return;
  if (isNewerThanPending(loadUpdateState(), latest)) {
    saveUpdateState(CLEARED_PENDING_RESTART);
    clearShellUpdateCache();
  }
}

/** "Later": the update banner stays hidden for a day. */
export const snoozeUpdate = (): UpdateState => saveUpdateState({ snoozeUntil: snoozeValue(updatePorts().now()) });

/** "Skip": this release is not offered again (unless the running version falls below the minimum). */
export function skipRelease(result: UpdateCheckResult): UpdateState {
  const latest = latestOf(result);
  return saveUpdateState({
    dismissedVersion: latest?.version ?? null,
    dismissedReleaseKey: latest ? releaseKey(latest) : null,
    snoozeUntil: snoozeValue(updatePorts().now()),
  });
}

/** The pending restart is shown unless the checked release is newer than the pending one. */
export function restartIsShown(state: UpdateState, result: UpdateCheckResult | null): boolean {
  if (state.pendingRestartAt === null) return false;
  const latest = result ? latestOf(result) : undefined;
  return !(latest && isNewerThanPending(state, latest));
}

/**
 * The text key of a failed install: the shell's refusals of a package (unsigned, wrongly signed,
 * cut short) end in "it was not installed."; those whose signature names another release (older,
 * or for another system) begin "The update package is not the release it was offered as"; any
 * other failure is the general text. The shell's own words go to the diagnostics log.
 */
export function installFailureKey(outcome: InstallOutcome): "updates.packageRefused" | "updates.packageWrongRelease" | "settings.updatesInstallFailed" {
  const message = outcome.ok ? "" : (outcome.message ?? "");
  if (!/it was not installed\.\s*$/.test(message)) return "settings.updatesInstallFailed";
  return /^The update package is not the release it was offered as\b/.test(message) ? "updates.packageWrongRelease" : "updates.packageRefused";
}
