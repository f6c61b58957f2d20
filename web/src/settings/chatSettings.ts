// The chat settings kept in local storage: chosen models per route, the server's background
// model, helper-model filters, the local model-server base, output budget, idle timeout and
// thinking mode. Nothing is cached: every read goes to storage.
import { BuildConfig } from "../config/buildConfig";
import { isLocalOrPrivateHost } from "../net/hosts";
import { KEYS } from "./keys";
import { parseJsonObject, readPositiveNumber, readTrimmedLocal, safeLocalGet, safeLocalRemove, safeLocalSet, writeLocalJson } from "./storage";

export type InferenceRoute = "local" | "confidential";

export interface RouteSlots {
  local?: string;
  confidential?: string;
}

function nonEmptyTrimmed(v: unknown): string | undefined {
  if (typeof v !== "string") return undefined;
  const t = v.trim();
  return t === "" ? undefined : t;
}

function slotsFrom(obj: Record<string, unknown>): RouteSlots {
  const out: RouteSlots = {};
  const local = nonEmptyTrimmed(obj.local);
  const confidential = nonEmptyTrimmed(obj.confidential);
  if (local !== undefined) out.local = local;
  if (confidential !== undefined) out.confidential = confidential;
  return out;
}

function readSlots(key: string, legacyKey: string, convert: (legacy: string) => RouteSlots): RouteSlots {
  const raw = safeLocalGet(key);
  if (raw !== null && raw.trim() !== "") {
    const obj = parseJsonObject(raw);
    return obj ? slotsFrom(obj) : {};
  }
  const legacy = readTrimmedLocal(legacyKey);
  if (legacy === undefined) return {};
  const converted = convert(legacy);
  writeSlots(key, converted);
  return converted;
}

function writeSlots(key: string, slots: RouteSlots): void {
  const out: RouteSlots = {};
  if (slots.local !== undefined) out.local = slots.local;
  if (slots.confidential !== undefined) out.confidential = slots.confidential;
  writeLocalJson(key, out);
}

export function readChatModelSlots(): RouteSlots {
  return readSlots(KEYS.chatModel, KEYS.chatModelLegacy, (v) =>
    v.includes("/") || v.includes("@") ? { confidential: v } : { local: v },
  );
}

export function readTaskModelSlots(): RouteSlots {
  return readSlots(KEYS.taskModel, KEYS.taskModelLegacy, (v) => ({ confidential: v }));
}

export function chatModelForRoute(route: InferenceRoute): string | undefined {
  return readChatModelSlots()[route];
}

export function taskModelOverride(route: InferenceRoute): string | undefined {
  return readTaskModelSlots()[route];
}

function setSlot(read: () => RouteSlots, key: string, route: InferenceRoute, model: string | null | undefined): void {
  const slots = read();
  const m = nonEmptyTrimmed(model);
  if (m === undefined) delete slots[route];
  else slots[route] = m;
  writeSlots(key, slots);
}

export function setChatModelForRoute(route: InferenceRoute, model: string | null | undefined): void {
  setSlot(readChatModelSlots, KEYS.chatModel, route, model);
}

export function setTaskModelOverride(route: InferenceRoute, model: string | null | undefined): void {
  setSlot(readTaskModelSlots, KEYS.taskModel, route, model);
}

// ---- background (task) model

export function storedServerTaskModel(): string | undefined {
  return readTrimmedLocal(KEYS.taskModelServerDefault);
}

export function rememberServerTaskModel(model: string): void {
  const m = nonEmptyTrimmed(model);
  if (m !== undefined) safeLocalSet(KEYS.taskModelServerDefault, m);
}

export function serverTaskModelDefault(): string {
  return storedServerTaskModel() ?? BuildConfig.defaultTaskModel;
}

export function effectiveTaskModelId(id: string | null | undefined): string {
  return nonEmptyTrimmed(id) ?? BuildConfig.defaultTaskModel;
}

export function taskModelConfigFor(input: {
  mainChatModel?: string | null;
  fallbackLocalChatModel?: string | null;
  localInference: boolean;
}): { taskModel: string; preferLocalOllama: boolean } {
  return {
    taskModel: nonEmptyTrimmed(input.mainChatModel) ?? nonEmptyTrimmed(input.fallbackLocalChatModel) ?? "",
    preferLocalOllama: input.localInference,
  };
}

export interface TaskModelResolution {
  nextOverride: string | undefined;
  notice: string | undefined;
}

/** Drops a chosen background model that is missing from a freshly loaded, non-empty model list. */
export function resolveTaskModelOverride(
  route: InferenceRoute,
  userOverride: string | null | undefined,
  availableModelIds: readonly string[],
  serverDefault: string | null | undefined,
): TaskModelResolution {
  const override = nonEmptyTrimmed(userOverride);
  if (override === undefined) return { nextOverride: undefined, notice: undefined };
  if (availableModelIds.length === 0 || availableModelIds.includes(override)) {
    return { nextOverride: override, notice: undefined };
  }
  if (route === "local") {
    return {
      nextOverride: undefined,
      notice: `Local helper “${override}” is no longer on this device. Pick another model under Settings → Models → Background.`,
    };
  }
  const def = nonEmptyTrimmed(serverDefault);
  return {
    nextOverride: undefined,
    notice:
      def !== undefined
        ? `Task model “${override}” is no longer available. Switched to server default (${def}).`
        : `Task model “${override}” is no longer available. Your choice was cleared — set a server default in /api/config or pick another model when the API is reachable.`,
  };
}

// ---- helper-model filter

function baseId(id: string): string {
  return (id.split("@")[0] ?? "").trim();
}

function isGuardModel(id: string, guardModel: string | undefined): boolean {
  const lower = id.toLowerCase();
  const base = baseId(id);
  const baseLower = base.toLowerCase();
  if (lower.startsWith("qwen3guard") || baseLower.startsWith("qwen3guard") || lower.includes("/qwen3guard")) return true;
  if (/\bguard\b/i.test(base)) return true;
  if (guardModel !== undefined && (id.trim() === guardModel || base === guardModel || base === baseId(guardModel))) return true;
  return false;
}

function isTaskModel(id: string, taskModel: string | undefined): boolean {
  if (taskModel === undefined) return false;
  const a = id.trim();
  const b = taskModel;
  return a === b || baseId(a) === baseId(b) || a === baseId(b) || baseId(a) === b;
}

function isEmbeddingModel(id: string, embedModel: string | undefined): boolean {
  const base = baseId(id);
  if (base.toLowerCase().includes("embedding")) return true;
  if (embedModel === undefined) return false;
  const a = id.trim();
  const eb = baseId(embedModel);
  return a === embedModel || a === eb || base === embedModel || base === eb;
}

/** Removes guard, background and embedding models from a chat-model list. */
export function filterHelperModels(
  modelIds: readonly string[],
  guardModel?: string | null,
  taskModel?: string | null,
  embedModel?: string | null,
): string[] {
  const g = nonEmptyTrimmed(guardModel);
  const t = nonEmptyTrimmed(taskModel);
  const em = nonEmptyTrimmed(embedModel);
  return modelIds.filter((id) => !isGuardModel(id, g) && !isTaskModel(id, t) && !isEmbeddingModel(id, em));
}

// ---- local model-server base

export type LocalBaseCheck = { ok: true; url: string } | { ok: false; reason: LocalBaseRejection };
export type LocalBaseRejection =
  | "invalid_url"
  | "scheme_not_allowed"
  | "credentials_in_url"
  | "invalid_port"
  | "remote_host_not_allowed";

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

function looseText(text: string): string {
  return text
    .trim()
    .replace(/[\uFF1A\uFE55\u2236]/g, ":")
    .replace(/\uFF0F/g, "/")
    .replace(/\s+/g, "")
    .replace(/\/+$/, "");
}

/** Cleans a typed local server address; nothing when it is not an http(s) URL. */
export function normalizeLocalChatApiBase(text: string | null | undefined): string | undefined {
  const t = looseText(text ?? "");
  if (t === "") return undefined;
  const url = parseUrl(t);
  if (!url || (url.protocol !== "http:" && url.protocol !== "https:")) return undefined;
  const path = url.pathname.replace(/\/+$/, "");
  return `${url.protocol}//${url.host}${path !== "" && path !== "/" ? path : ""}`;
}

export function checkLocalChatApiBase(text: string | null | undefined): LocalBaseCheck {
  const t = looseText(text ?? "");
  const url = parseUrl(t);
  if (!url) return { ok: false, reason: "invalid_url" };
  if (url.protocol !== "http:" && url.protocol !== "https:") return { ok: false, reason: "scheme_not_allowed" };
  if (url.username !== "" || url.password !== "") return { ok: false, reason: "credentials_in_url" };
  if (url.port !== "") {
    const n = Number(url.port);
    if (!(n >= 1 && n <= 65535)) return { ok: false, reason: "invalid_port" };
  }
  if (!isLocalOrPrivateHost(url.hostname)) return { ok: false, reason: "remote_host_not_allowed" };
  return { ok: true, url: normalizeLocalChatApiBase(t) ?? t };
}

export function readLocalChatApiBase(): string | undefined {
  const raw = safeLocalGet(KEYS.chatApiBaseUrl);
  if (raw === null) return undefined;
  const normalized = normalizeLocalChatApiBase(raw);
  if (normalized === undefined || !checkLocalChatApiBase(raw).ok) {
    if (raw.trim() !== "") safeLocalRemove(KEYS.chatApiBaseUrl);
    return undefined;
  }
  return normalized;
}

export function writeLocalChatApiBase(text: string | null | undefined): void {
  const normalized = normalizeLocalChatApiBase(text);
  if (normalized === undefined || !checkLocalChatApiBase(text).ok) {
    safeLocalRemove(KEYS.chatApiBaseUrl);
    return;
  }
  safeLocalSet(KEYS.chatApiBaseUrl, normalized);
}

/** The base the transports use: the stored one, else the build default, without trailing "/". */
export function effectiveLocalChatApiBase(): string {
  return readLocalChatApiBase() ?? BuildConfig.defaultLocalChatApiBase.replace(/\/+$/, "");
}

// ---- output budget and idle timeout

export const OUTPUT_BUDGET = { min: 256, max: 32_768, default: 16_384 } as const;
export const STREAM_IDLE = { min: 30_000, max: 7_200_000, default: 300_000 } as const;

function clamp(n: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, Math.floor(n)));
}

export function clampOutputBudget(n: number): number {
  return clamp(n, OUTPUT_BUDGET.min, OUTPUT_BUDGET.max);
}

export function clampStreamIdle(n: number): number {
  if (!Number.isFinite(n)) return STREAM_IDLE.default;
  return clamp(n, STREAM_IDLE.min, STREAM_IDLE.max);
}

export function readOutputBudgetOverride(): number | undefined {
  const n = readPositiveNumber(KEYS.numPredict);
  return n === undefined ? undefined : clampOutputBudget(n);
}

export function writeOutputBudgetOverride(n: number | null | undefined): void {
  if (n === null || n === undefined || !Number.isFinite(n) || n <= 0) safeLocalRemove(KEYS.numPredict);
  else safeLocalSet(KEYS.numPredict, String(clampOutputBudget(n)));
}

export function effectiveOutputBudget(): number {
  return readOutputBudgetOverride() ?? OUTPUT_BUDGET.default;
}

export function readStreamIdleOverride(): number | undefined {
  const n = readPositiveNumber(KEYS.streamTimeoutMs);
  return n === undefined ? undefined : clampStreamIdle(n);
}

export function writeStreamIdleOverride(ms: number | null | undefined): void {
  if (ms === null || ms === undefined || !Number.isFinite(ms) || ms <= 0) safeLocalRemove(KEYS.streamTimeoutMs);
  else safeLocalSet(KEYS.streamTimeoutMs, String(clampStreamIdle(ms)));
}

export function effectiveStreamIdleTimeout(): number {
  return readStreamIdleOverride() ?? STREAM_IDLE.default;
}

// ---- thinking mode

export type ThinkingMode = "auto" | "on" | "off";

export function readThinkingMode(): ThinkingMode {
  const raw = (safeLocalGet(KEYS.enableThinking) ?? "").trim();
  if (raw === "1" || raw === "true" || raw === "on") return "on";
  if (raw === "0" || raw === "false" || raw === "off") return "off";
  return "auto";
}

export function writeThinkingMode(mode: ThinkingMode): void {
  safeLocalSet(KEYS.enableThinking, mode === "on" || mode === "off" ? mode : "auto");
}
