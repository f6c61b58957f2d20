// Maintenance windows: the maker's signed announcement of planned downtime, the window in force
// and its phase, the trust gate's retry plan stretched over it, and the notice text. A window
// never lets a check pass; it only changes how long and how often the gate retries.
import { fromUtf8, isRecord, str } from "./bytes";
import { EngineTrustError, PlatformTrustError, errorMessage } from "./errors";
import { sleepMs, type RetryBudget } from "./platformStore";
import { trustPorts } from "./ports";
import { fetchTrustDocument, verifyDetachedEd25519 } from "./signedDocs";

export const MAINTENANCE_SCHEMA = "velmora-maintenance-windows/v1";
export const MAINTENANCE_KEY_ID = "maintenance-windows-v1";
export const MAINTENANCE_PATH = "/.well-known/velmora/maintenance/manifest.json";
export const MAINTENANCE_SIG_PATH = "/.well-known/velmora/maintenance/manifest.sig";
export const WINDOW_TAIL_MS = 300_000;
export const HARD_PLAN_MAX_MS = 2_700_000;
export const SOFT_PLAN_MAX_MS = 5_400_000;
export const SOFT_STEP_MS = 180_000;
export const HARD_PLAN_MIN_MS = 120_000;
export const DEFAULT_PLAN_TOTAL_MS = 120_000;
export const BANNER_POLL_MS = 60_000;
/**
 * A soft phase without an end counts as ending this long after the hard end: the retry plan of
 * an open soft phase is already capped at 90 minutes, and a window whose hard end lies further
 * back than this no longer counts as in force (so a forgotten open window cannot block sends or
 * show its banner for ever).
 */
export const OPEN_SOFT_PHASE_MAX_MS = 86_400_000;
/** The version floor survives restarts here. */
export const MAINTENANCE_VERSION_FLOOR_KEY = "velmora.maintenanceWindowsVersionFloor.v1";
const MAX_BYTES = 262_144;
const TIMEOUT_MS = 12_000;

export type MaintenanceReason = "gpu_handover" | "gateway_cutover" | "security_key_rotation" | "other";
export type TrustSource = "www" | "github" | "same_origin";

export interface MaintenanceWindow {
  id: string;
  scope: "fleet" | "engine";
  engine_id?: string;
  reason: MaintenanceReason;
  not_before: string;
  hard_not_after?: string;
  not_after?: string;
  soft_not_after?: string | null;
  message?: string;
}

export interface MaintenanceWindowManifest {
  schema: string;
  key_id: string;
  version: number;
  published_at?: string;
  windows: MaintenanceWindow[];
}

export interface ActiveMaintenance {
  window: MaintenanceWindow;
  phase: "hard" | "soft";
  manifestVersion: number;
  trustSource: TrustSource | "local";
  notBeforeMs: number;
  hardNotAfterMs: number;
  softNotAfterMs: number | null;
  retryAfterSecs: number;
}

// ---- Version floor ------------------------------------------------------------------------------

let versionFloor: number | null = null;

export function maintenanceVersionFloor(): number {
  if (versionFloor === null) {
    const raw = trustPorts().storageGet(MAINTENANCE_VERSION_FLOOR_KEY);
    const n = raw !== null && /^\d+$/.test(raw.trim()) ? Number(raw.trim()) : 0;
    versionFloor = Number.isSafeInteger(n) ? n : 0;
  }
  return versionFloor;
}

function raiseVersionFloor(version: number): void {
  if (version > maintenanceVersionFloor()) {
    versionFloor = version;
    trustPorts().storageSet(MAINTENANCE_VERSION_FLOOR_KEY, String(version));
  }
}

/** For tests: read the floor from storage again. */
export function resetMaintenanceStateForTests(): void {
  versionFloor = null;
}

// ---- Validation and phases ----------------------------------------------------------------------

interface Phases {
  notBefore: number;
  hardNotAfter: number;
  softNotAfter: number | null; // null: open-ended soft phase
  hasSoft: boolean;
}

function phasesOf(w: MaintenanceWindow): Phases {
  const notBefore = Date.parse(w.not_before);
  const hardText = str(w.hard_not_after) || str(w.not_after);
  const hardNotAfter = Date.parse(hardText);
  const onlyNotAfter = str(w.hard_not_after) === "";
  if (onlyNotAfter) return { notBefore, hardNotAfter, softNotAfter: hardNotAfter, hasSoft: false };
  const soft = str(w.soft_not_after ?? "");
  return { notBefore, hardNotAfter, softNotAfter: soft === "" ? null : Date.parse(soft), hasSoft: true };
}

const REASONS = new Set(["gpu_handover", "gateway_cutover", "security_key_rotation", "other"]);

export function validateMaintenanceManifest(parsed: unknown): MaintenanceWindowManifest {
  if (!isRecord(parsed)) throw new Error("maintenance_windows_bad_schema_missing");
  if (parsed.schema !== MAINTENANCE_SCHEMA) throw new Error(`maintenance_windows_bad_schema_${typeof parsed.schema === "string" ? parsed.schema : "missing"}`);
  if (parsed.key_id !== MAINTENANCE_KEY_ID) throw new Error(`maintenance_windows_unexpected_key_id_${typeof parsed.key_id === "string" ? parsed.key_id : "missing"}`);
  if (typeof parsed.version !== "number" || !Number.isInteger(parsed.version) || parsed.version < 1) throw new Error(`maintenance_windows_bad_version_${String(parsed.version)}`);
  if (!Array.isArray(parsed.windows)) throw new Error("maintenance_windows_missing_windows");
  for (const raw of parsed.windows) {
    const w = (isRecord(raw) ? raw : {}) as unknown as MaintenanceWindow;
    const id = str(w.id);
    if (id === "") throw new Error("maintenance_windows_bad_window_id");
    if (w.scope !== "fleet" && w.scope !== "engine") throw new Error(`maintenance_windows_bad_scope_${String(w.scope)}`);
    if (w.scope === "engine" && str(w.engine_id) === "") throw new Error("maintenance_windows_engine_scope_requires_engine_id");
    if (!REASONS.has(w.reason)) throw new Error(`maintenance_windows_bad_reason_${String(w.reason)}`);
    const nb = Date.parse(typeof w.not_before === "string" ? w.not_before : "");
    if (!Number.isFinite(nb)) throw new Error(`maintenance_windows_bad_not_before_${id}`);
    const hardText = str(w.hard_not_after) || str(w.not_after);
    if (hardText === "") throw new Error(`maintenance_windows_missing_hard_end_${id}`);
    const hard = Date.parse(hardText);
    if (!Number.isFinite(hard) || hard <= nb) throw new Error(`maintenance_windows_bad_hard_interval_${id}`);
    const soft = str(w.soft_not_after ?? "");
    if (soft !== "") {
      const s = Date.parse(soft);
      if (!Number.isFinite(s) || s <= hard) throw new Error(`maintenance_windows_bad_soft_interval_${id}`);
    }
  }
  return parsed as unknown as MaintenanceWindowManifest;
}

function phaseAt(p: Phases, t: number): "hard" | "soft" | null {
  if (t < p.notBefore) return null;
  if (t <= p.hardNotAfter) return "hard";
  if (!p.hasSoft) return null;
  if (p.softNotAfter === null) return t - p.hardNotAfter <= OPEN_SOFT_PHASE_MAX_MS ? "soft" : null;
  return t <= p.softNotAfter ? "soft" : null;
}

export function selectActiveMaintenanceWindow(
  manifest: MaintenanceWindowManifest,
  opts: { nowMs?: number; versionFloor?: number; engineId?: string } = {},
): ActiveMaintenance | null {
  const t = opts.nowMs ?? trustPorts().now();
  const floor = opts.versionFloor ?? 0;
  if (manifest.version < floor) throw new Error(`maintenance_windows_version_rollback_${manifest.version}_lt_${floor}`);
  let choice: { w: MaintenanceWindow; p: Phases; phase: "hard" | "soft"; end: number } | null = null;
  for (const w of manifest.windows) {
    if (w.scope === "engine" && (opts.engineId === undefined || str(opts.engineId) !== str(w.engine_id))) continue;
    const p = phasesOf(w);
    if (!Number.isFinite(p.notBefore) || !Number.isFinite(p.hardNotAfter)) throw new Error(`maintenance_windows_bad_hard_interval_${w.id}`);
    const phase = phaseAt(p, t);
    if (!phase) continue;
    const end = phase === "hard" ? p.hardNotAfter : p.softNotAfter ?? Number.MAX_SAFE_INTEGER;
    if (!choice || end > choice.end || (phase === "hard" && choice.phase === "soft")) choice = { w, p, phase, end };
  }
  if (!choice) return null;
  const { w, p, phase } = choice;
  const secs = (ms: number) => Math.max(1, Math.ceil((ms - t) / 1000));
  return {
    window: w,
    phase,
    manifestVersion: manifest.version,
    trustSource: "local",
    notBeforeMs: p.notBefore,
    hardNotAfterMs: p.hardNotAfter,
    softNotAfterMs: p.hasSoft ? p.softNotAfter : p.hardNotAfter,
    retryAfterSecs: phase === "hard" ? secs(p.hardNotAfter) : p.softNotAfter === null ? 180 : secs(p.softNotAfter),
  };
}

// ---- Loading ------------------------------------------------------------------------------------

const LIMITS = { maxBytes: MAX_BYTES, timeoutMs: TIMEOUT_MS };

async function readSource(doc: string, sig: string, prefix: string): Promise<{ manifest: MaintenanceWindowManifest; rawBytes: Uint8Array }> {
  const got = await fetchTrustDocument(doc, "application/json", LIMITS);
  if (!got.ok) throw new Error(`${prefix}_http_${got.status}`);
  const manifest = validateMaintenanceManifest(JSON.parse(fromUtf8(got.bytes)));
  let sigText = "";
  try {
    const s = await fetchTrustDocument(sig, "text/plain", LIMITS);
    if (s.ok) sigText = fromUtf8(s.bytes).trim();
  } catch {
    sigText = "";
  }
  if (sigText === "") throw new Error(`${prefix}_missing_signature`);
  if (!(await verifyDetachedEd25519(got.bytes, sigText, trustPorts().deployment.maintenanceKeyHex))) throw new Error(`${prefix}_bad_signature`);
  return { manifest, rawBytes: got.bytes };
}

export interface LoadedMaintenance {
  manifest: MaintenanceWindowManifest;
  signatureVerified: true;
  rawBytes: Uint8Array;
  trustSource: TrustSource;
}

export type MaintenanceLoader = () => Promise<LoadedMaintenance>;

function sources(): { source: TrustSource; doc: string; sig: string }[] {
  const ports = trustPorts();
  const d = ports.deployment;
  const www = d.websiteBase.replace(/\/+$/, "");
  const gh = `${d.githubWebBase.replace(/\/+$/, "")}/${d.githubOwner}/velmora-maintenance-windows/releases/latest/download`;
  const out: { source: TrustSource; doc: string; sig: string }[] = [
    { source: "www", doc: `${www}${MAINTENANCE_PATH}`, sig: `${www}${MAINTENANCE_SIG_PATH}` },
    { source: "github", doc: `${gh}/maintenance-windows.json`, sig: `${gh}/maintenance-windows.json.sig` },
  ];
  if (ports.isDesktop()) {
    const origin = ports.origin();
    out.push({ source: "same_origin", doc: `${origin}${MAINTENANCE_PATH}`, sig: `${origin}${MAINTENANCE_SIG_PATH}` });
  }
  return out;
}

export async function loadMaintenanceWindows(opts: { load?: MaintenanceLoader } = {}): Promise<LoadedMaintenance> {
  if (opts.load) return opts.load();
  const failures: string[] = [];
  for (const s of sources()) {
    try {
      const r = await readSource(s.doc, s.sig, `maintenance_windows_${s.source}`);
      return { manifest: r.manifest, signatureVerified: true, rawBytes: r.rawBytes, trustSource: s.source };
    } catch (e) {
      failures.push(errorMessage(e));
    }
  }
  throw new Error(`maintenance_windows_load_failed_${failures.join("|")}`);
}

/** The window in force (fleet windows only unless an engine id is given), or null; never throws. */
export async function getActiveMaintenanceWindow(opts: { nowMs?: number; engineId?: string; load?: MaintenanceLoader } = {}): Promise<ActiveMaintenance | null> {
  try {
    const loaded = await loadMaintenanceWindows({ load: opts.load });
    if (!loaded.signatureVerified) return null;
    const active = selectActiveMaintenanceWindow(loaded.manifest, { nowMs: opts.nowMs, versionFloor: maintenanceVersionFloor(), engineId: opts.engineId });
    raiseVersionFloor(loaded.manifest.version);
    return active ? { ...active, trustSource: loaded.trustSource } : null;
  } catch {
    return null;
  }
}

// ---- Retry plans ------------------------------------------------------------------------------

function growingSchedule(total: number): number[] {
  const out: number[] = [];
  let sum = 0;
  let step = 500;
  while (sum < total) {
    const d = Math.min(step, total - sum);
    out.push(d);
    sum += d;
    step = Math.min(step + 500, 10_000);
  }
  return out;
}

function steps(total: number, step: number): number[] {
  const out: number[] = [];
  let sum = 0;
  while (sum < total) {
    const d = Math.min(step, total - sum);
    out.push(d);
    sum += d;
  }
  return out;
}

export const DEFAULT_MAINTENANCE_RETRY_PLAN: readonly number[] = Object.freeze(growingSchedule(DEFAULT_PLAN_TOTAL_MS));

export function maintenanceRetryDelays(active: ActiveMaintenance | null, nowMs: number, defaultPlan: readonly number[] = DEFAULT_MAINTENANCE_RETRY_PLAN): number[] {
  if (!active) return [...defaultPlan];
  if (active.phase === "hard") {
    return growingSchedule(Math.min(HARD_PLAN_MAX_MS, Math.max(HARD_PLAN_MIN_MS, active.hardNotAfterMs - nowMs + WINDOW_TAIL_MS)));
  }
  const total = active.softNotAfterMs === null ? SOFT_PLAN_MAX_MS : Math.min(SOFT_PLAN_MAX_MS, Math.max(SOFT_STEP_MS, active.softNotAfterMs - nowMs + WINDOW_TAIL_MS));
  return steps(total, SOFT_STEP_MS);
}

export async function maintenanceRetryPlan(opts: { active?: ActiveMaintenance | null; nowMs?: number; engineId?: string; load?: MaintenanceLoader }): Promise<{ active: ActiveMaintenance | null; delaysMs: number[] }> {
  const now = opts.nowMs ?? trustPorts().now();
  const active = "active" in opts ? (opts.active ?? null) : await getActiveMaintenanceWindow({ nowMs: now, engineId: opts.engineId, load: opts.load });
  return { active, delaysMs: maintenanceRetryDelays(active, now) };
}

export function isMaintenanceRetryable(e: unknown): boolean {
  if (e instanceof EngineTrustError) return ["epoch_unavailable", "engine_unhealthy", "verify_failed"].includes(e.reason);
  if (e instanceof PlatformTrustError) return e.reason === "gateway_hash_not_published" || e.reason === "gateway_hash_updating";
  return false;
}

export async function withMaintenanceRetry<T>(
  operation: (budget: RetryBudget) => Promise<T>,
  opts: {
    delaysMs?: number[];
    engineId?: string;
    signal?: AbortSignal;
    load?: MaintenanceLoader;
    onRetry?: (attempt: number, delayMs: number, error: unknown, info: { maintenance: ActiveMaintenance | null }) => void;
  } = {},
): Promise<T> {
  const plan = opts.delaysMs ? { active: null, delaysMs: opts.delaysMs } : await maintenanceRetryPlan({ engineId: opts.engineId, load: opts.load });
  // Every nested retry (the platform check's own attempts included) ends by the plan's total.
  const deadlineMs = trustPorts().now() + plan.delaysMs.reduce((a, b) => a + b, 0);
  for (let attempt = 0; ; attempt++) {
    if (opts.signal?.aborted) throw new DOMException("Aborted", "AbortError");
    try {
      return await operation({ signal: opts.signal, deadlineMs });
    } catch (e) {
      if (!isMaintenanceRetryable(e) || attempt >= plan.delaysMs.length) throw e;
      const delay = plan.delaysMs[attempt]!;
      if (trustPorts().now() + delay > deadlineMs) throw e;
      opts.onRetry?.(attempt + 1, delay, e, { maintenance: plan.active });
      await sleepMs(delay, opts.signal);
    }
  }
}

// ---- Notice text ------------------------------------------------------------------------------

export function maintenanceNoticeText(active: ActiveMaintenance): string {
  const message = str(active.window.message);
  if (message !== "") return active.phase === "soft" ? `${message} Service may already be back — if this fails, maintenance may still be ongoing.` : message;
  if (active.phase === "soft") return "Planned maintenance may still be ongoing. If the service is back, chat will work; otherwise we will keep retrying every few minutes.";
  if (active.window.reason === "gpu_handover") return "Planned engine maintenance is in progress. Confidential chat is expected to be unavailable until the hard window ends.";
  if (active.window.reason === "gateway_cutover") return "Planned platform maintenance is in progress. Service is expected to be unavailable until the hard window ends.";
  return "Planned maintenance is in progress. Service is expected to be unavailable until the hard window ends.";
}
