// The gateway's confidential engines, the chosen engine, and the hosted model lists and labels
// built from them.
import { toOpenAiV1Base, resolveGatewayApiBase } from "../account/identity/gateway";
import { mergeClientVersionHeaders } from "../account/identity/headers";
import { freshAccessToken, isUnauthorizedError, refreshStoredSession } from "../account/session/tokens";
import { getStoredAccessToken, isHostedSessionActive } from "../bridge/authTokenStorage";
import { logDiagnostic } from "../diagnostics/diagnosticsLog";
import { filterHelperModels } from "../settings/chatSettings";
import { safeLocalGet, safeLocalRemove, safeLocalSet } from "../settings/storage";
import { hostedModelId } from "./modelIds";
import { ChatUnauthorizedError } from "./unauthorized";

export const CONFIDENTIAL_ENGINE_KEY = "velmora.confidentialEngineId";

export interface ConfidentialEngine {
  engine_id: string;
  models?: string[];
  model_catalog?: { id: string; [k: string]: unknown }[];
  healthy?: boolean;
  [k: string]: unknown;
}

export interface HelperFilter {
  guardModel?: string | null;
  taskModel?: string | null;
  embeddingModel?: string | null;
}

export function readConfidentialEngineId(): string | null {
  return safeLocalGet(CONFIDENTIAL_ENGINE_KEY)?.trim() || null;
}

/** Stores the trimmed id; an empty choice removes it. */
export function writeConfidentialEngineId(id: string | null): void {
  const t = (id ?? "").trim();
  if (t) safeLocalSet(CONFIDENTIAL_ENGINE_KEY, t);
  else safeLocalRemove(CONFIDENTIAL_ENGINE_KEY);
}

const shorten = (text: string) => {
  const folded = text.replace(/\s+/g, " ").trim();
  return folded.length > 120 ? `${folded.slice(0, 119)}…` : folded;
};

export async function fetchConfidentialEngines(apiBase: string = resolveGatewayApiBase(), fetchImpl: typeof fetch = fetch): Promise<ConfidentialEngine[]> {
  const url = `${toOpenAiV1Base(apiBase)}/vrim/engines`;
  const headers: Record<string, string> = mergeClientVersionHeaders({ Accept: "application/json" });
  const token = getStoredAccessToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  else if (!isHostedSessionActive()) throw new ChatUnauthorizedError("Sign in to load confidential engines from the gateway.");
  const res = await fetchImpl(url, { credentials: "include", headers });
  if (!res.ok) {
    const body = await res.text().catch(() => "");
    logDiagnostic("warn", "vrim engines fetch failed", `${url} HTTP ${res.status}`);
    if (res.status === 401) throw new ChatUnauthorizedError();
    throw new Error(body.trim() ? `HTTP ${res.status}: ${shorten(body)}` : `HTTP ${res.status}`);
  }
  const list: unknown = await res.json();
  if (!Array.isArray(list)) throw new Error("Unexpected engine list response");
  if (list.length === 0) logDiagnostic("warn", "vrim engines empty", url);
  return list as ConfidentialEngine[];
}

/**
 * The engine list once the sign-in has loaded and a token close to expiry was refreshed; a refusal
 * of the session is tried once more after a sign-in refresh.
 */
export async function loadConfidentialEngines(apiBase: string = resolveGatewayApiBase(), fetchImpl: typeof fetch = fetch): Promise<ConfidentialEngine[]> {
  await freshAccessToken();
  try {
    return await fetchConfidentialEngines(apiBase, fetchImpl);
  } catch (e) {
    if (isUnauthorizedError(e) && (await refreshStoredSession())) return fetchConfidentialEngines(apiBase, fetchImpl);
    throw e;
  }
}

/** The engine's models (catalogue ids when no list is given), without the helper models. */
export function engineChatModels(engines: readonly ConfidentialEngine[], engineId: string | null, helpers: HelperFilter = {}): string[] {
  const id = (engineId ?? "").trim();
  if (!id) return [];
  const e = engines.find((x) => x.engine_id === id);
  if (!e) return [];
  const models = e.models ?? (e.model_catalog ?? []).map((m) => m.id);
  return filterHelperModels(models, helpers.guardModel, helpers.taskModel, helpers.embeddingModel);
}

export function sameHostedModel(a: string, b: string): boolean {
  return hostedModelId(a) === hostedModelId(b) || a.split("@")[0] === b.split("@")[0] || a.trim() === b.trim();
}

export function pickModel(model: string | null, models: readonly string[]): string | null {
  if (models.length === 0) return model;
  if (model) {
    const hit = models.find((m) => sameHostedModel(m, model));
    if (hit) return hit;
  }
  return models[0] ?? null;
}

export function soleHealthyEngineId(engines: readonly ConfidentialEngine[]): string | null {
  if (engines.length === 0) return null;
  const healthy = engines.filter((e) => e.healthy !== false);
  if (healthy.length === 1) return healthy[0]!.engine_id;
  return engines.length === 1 ? engines[0]!.engine_id : null;
}

/** Every (engine, model) pair of the healthy engines, by engine id and then model. */
export function healthyEnginePairs(engines: readonly ConfidentialEngine[]): Array<{ engine: string; model: string }> {
  return engines
    .filter((e) => e.healthy !== false)
    .flatMap((e) => (e.models ?? []).map((model) => ({ engine: e.engine_id, model })))
    .sort((a, b) => (a.engine < b.engine ? -1 : a.engine > b.engine ? 1 : a.model < b.model ? -1 : a.model > b.model ? 1 : 0));
}

/**
 * The choice among several engines: the chosen engine and model when that pair is offered, else
 * the first pair; null when no healthy engine offers a model.
 */
export function chooseEnginePair(engines: readonly ConfidentialEngine[], engineId: string | null, model: string | null): { engine: string; model: string } | null {
  const pairs = healthyEnginePairs(engines);
  const kept = engineId && model ? pairs.find((p) => p.engine === engineId && sameHostedModel(p.model, model)) : undefined;
  return kept ?? pairs[0] ?? null;
}

export function hostedModelLabel(model: string, engineId: string, showEngine: boolean): string {
  const label = `${model.split("@")[0]} (Velmora)`;
  return showEngine ? `${label} (${engineId})` : label;
}
