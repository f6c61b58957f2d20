// What a model can do (completion, vision, tools, embedding): parsing server
// lists, name heuristics, the 24-hour capability cache, and the vision decision
// before a send. The local server's model details are asked in transport/local/modelDetails.ts.

import { safeLocalGet, safeLocalSet } from "../settings/storage";

export type Capability = "completion" | "vision" | "tools" | "embedding";
const CAPABILITIES: readonly Capability[] = ["completion", "vision", "tools", "embedding"];

export interface ModelEntry {
  id: string;
  capabilities: Capability[];
}

export type VisionSupport = "yes" | "no" | "unknown";
export type VisionSource = "catalog" | "heuristic" | "learned" | "default" | "probe";

export interface VisionVerdict {
  support: VisionSupport;
  source: VisionSource | string;
}

export const CAPABILITY_CACHE_KEY = "velmora.model-capability-cache.v1";
export const CAPABILITY_CACHE_MAX_AGE_MS = 86_400_000;

const isCapability = (v: unknown): v is Capability => typeof v === "string" && (CAPABILITIES as readonly string[]).includes(v);

/** The model id before its first "@", trimmed. */
export function baseModelId(id: string): string {
  return (id.split("@")[0] ?? "").trim();
}

export function isEmbeddingModel(id: string, embeddingModel?: string | null): boolean {
  const trimmed = id.trim();
  const base = baseModelId(id);
  const configured = embeddingModel?.trim();
  if (configured) {
    const configuredBase = baseModelId(configured);
    if (trimmed === configured || trimmed === configuredBase || base === configured || base === configuredBase) return true;
  }
  return base.toLowerCase().includes("embedding");
}

export function defaultCapabilities(id: string, embeddingModel?: string | null): Capability[] {
  return isEmbeddingModel(id, embeddingModel) ? ["embedding"] : ["completion"];
}

/** Known names only, no repeats; "completion" first unless the list is an embedding model's. */
export function normalizeCapabilities(list: readonly unknown[], id: string, embeddingModel?: string | null): Capability[] {
  const kept: Capability[] = [];
  for (const c of list) if (isCapability(c) && !kept.includes(c)) kept.push(c);
  if (kept.length === 0) return defaultCapabilities(id, embeddingModel);
  if (kept.includes("embedding") && !kept.includes("completion")) return kept;
  if (!kept.includes("completion")) kept.unshift("completion");
  return kept;
}

/** Entries of a server's model list: an array, or an object with a `models` array. */
export function parseModelList(value: unknown, embeddingModel?: string | null): ModelEntry[] {
  const list = Array.isArray(value)
    ? value
    : value && typeof value === "object" && Array.isArray((value as { models?: unknown }).models)
      ? ((value as { models: unknown[] }).models)
      : [];
  const order: string[] = [];
  const byId = new Map<string, ModelEntry>();
  for (const el of list) {
    let entry: ModelEntry | null = null;
    if (typeof el === "string") {
      const id = el.trim();
      if (id) entry = { id, capabilities: defaultCapabilities(id, embeddingModel) };
    } else if (el && typeof el === "object") {
      const o = el as { id?: unknown; name?: unknown; capabilities?: unknown };
      const id = (typeof o.id === "string" ? o.id.trim() : "") || (typeof o.name === "string" ? o.name.trim() : "");
      if (id) {
        entry = {
          id,
          capabilities: Array.isArray(o.capabilities)
            ? normalizeCapabilities(o.capabilities, id, embeddingModel)
            : defaultCapabilities(id, embeddingModel),
        };
      }
    }
    if (!entry) continue;
    if (!byId.has(entry.id)) order.push(entry.id);
    byId.set(entry.id, entry);
  }
  return order.map((id) => byId.get(id)!);
}

/** Orders catalog entries by model id. */
export const byId = (a: ModelEntry, b: ModelEntry): number => a.id.localeCompare(b.id);

export function mergeModelNames(ids: readonly string[], entries: readonly ModelEntry[], embeddingModel?: string | null): ModelEntry[] {
  const map = new Map<string, ModelEntry>();
  for (const raw of ids) {
    const id = raw.trim();
    if (id) map.set(id, { id, capabilities: defaultCapabilities(id, embeddingModel) });
  }
  for (const e of entries) map.set(e.id, { id: e.id, capabilities: [...e.capabilities] });
  return [...map.values()].sort(byId);
}

export function findModelEntry(id: string, entries: readonly ModelEntry[]): ModelEntry | undefined {
  return entries.find((e) => e.id === id);
}

const VISION_NAMES =
  /(?:^|[/_-])(?:llava|bakllava|moondream|minicpm-v|qwen2-vl|qwen3-vl|qwen3\.[6-9]|phi-3\.5-vision|phi3\.5-vision|gemma-?3.*vision|gemma-?4|internvl|cogvlm|pixtral|llama-?3\.2-vision|vision-instruct|vl-)|\s-vl/i;
const TOOL_NAMES = /(?:^|[/_-])(?:qwen3\.[6-9]|gemma-?4)|qwen\/qwen3\.[6-9]/i;

export function looksVisionCapable(id: string): boolean {
  const base = baseModelId(id);
  if (!base || base.toLowerCase().includes("embedding")) return false;
  return VISION_NAMES.test(base);
}

export function looksToolCapable(id: string): boolean {
  const base = baseModelId(id);
  if (!base || base.toLowerCase().includes("embedding")) return false;
  return TOOL_NAMES.test(base);
}

export function addVisionByName(entries: readonly ModelEntry[], declared: readonly ModelEntry[] = []): ModelEntry[] {
  return entries.map((e) => {
    if (e.capabilities.includes("vision")) return e;
    const d = findModelEntry(e.id, declared);
    if (d && !d.capabilities.includes("vision")) return e;
    return looksVisionCapable(e.id) ? { id: e.id, capabilities: [...e.capabilities, "vision"] } : e;
  });
}

export function addToolsByName(entries: readonly ModelEntry[]): ModelEntry[] {
  return entries.map((e) =>
    !e.capabilities.includes("tools") && looksToolCapable(e.id) ? { id: e.id, capabilities: [...e.capabilities, "tools"] } : e,
  );
}

export function unionModelCatalogs(lists: ReadonlyArray<readonly ModelEntry[]>): ModelEntry[] {
  const map = new Map<string, Capability[]>();
  for (const list of lists) {
    for (const e of list) {
      const caps = map.get(e.id) ?? [];
      for (const c of e.capabilities) if (!caps.includes(c)) caps.push(c);
      map.set(e.id, caps);
    }
  }
  return [...map.entries()].map(([id, capabilities]) => ({ id, capabilities })).sort(byId);
}

export function firstVisionModel(entries: readonly ModelEntry[]): ModelEntry | undefined {
  return entries.find((e) => e.capabilities.includes("vision"));
}

// Capability cache

interface CacheRecord {
  support: VisionSupport;
  source: string;
  fetchedAt: number;
}

const cacheKey = (endpointId: string, modelId: string) => `${endpointId.trim()}\u0000${modelId.trim()}`;

function readCache(): Record<string, unknown> {
  const raw = safeLocalGet(CAPABILITY_CACHE_KEY);
  if (!raw) return {};
  try {
    const v: unknown = JSON.parse(raw);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

export function readCapabilityCache(
  endpointId: string,
  modelId: string,
  maxAgeMs: number = CAPABILITY_CACHE_MAX_AGE_MS,
  now: number = Date.now(),
): VisionVerdict | null {
  const rec = readCache()[cacheKey(endpointId, modelId)] as Partial<CacheRecord> | undefined;
  if (!rec || typeof rec !== "object") return null;
  if (rec.support !== "yes" && rec.support !== "no" && rec.support !== "unknown") return null;
  if (typeof rec.fetchedAt !== "number" || now - rec.fetchedAt > maxAgeMs) return null;
  return { support: rec.support, source: typeof rec.source === "string" ? rec.source : "default" };
}

export function writeCapabilityCache(endpointId: string, modelId: string, verdict: VisionVerdict, now: number = Date.now()): void {
  const cache = readCache();
  cache[cacheKey(endpointId, modelId)] = { support: verdict.support, source: verdict.source, fetchedAt: now };
  safeLocalSet(CAPABILITY_CACHE_KEY, JSON.stringify(cache));
}

export function learnNoVision(endpointId: string, modelId: string): void {
  writeCapabilityCache(endpointId, modelId, { support: "no", source: "learned" });
}

/** True when a server's refusal says that it does not take images. */
export function isVisionUnsupportedError(status: number, body: string): boolean {
  if (status !== 400 && status !== 422) return false;
  const b = body.toLowerCase();
  return (
    b.includes("multimodal") ||
    (b.includes("image") && b.includes("not support")) ||
    (b.includes("vision") && b.includes("not support")) ||
    b.includes("does not support image") ||
    (b.includes("unknown field") && b.includes("images"))
  );
}

export const isVisionRejection = isVisionUnsupportedError;

export function visionSupport(input: { endpointId: string; modelId: string; catalog?: readonly ModelEntry[] }): VisionVerdict {
  const entry = input.catalog ? findModelEntry(input.modelId, input.catalog) : undefined;
  if (entry?.capabilities.includes("vision")) return { support: "yes", source: "catalog" };
  if (looksVisionCapable(input.modelId)) return { support: "yes", source: "heuristic" };
  const cached = readCapabilityCache(input.endpointId, input.modelId);
  if (cached && cached.support !== "unknown") return cached;
  if (entry && entry.capabilities.length > 0) return { support: "no", source: "catalog" };
  return { support: "unknown", source: "default" };
}

export function mayCarryImages(support: VisionSupport): boolean {
  return support === "yes" || support === "unknown";
}

const PROVIDER_LABELS: Record<string, string> = { ollama: "Ollama", vllm: "vLLM", local: "Local API", velmora: "Velmora" };

export function modelLabel(id: string, provider: string): string {
  return `${id} (${PROVIDER_LABELS[provider] ?? provider})`;
}

export function modelLabelWithVision(id: string, provider: string, entries: readonly ModelEntry[]): string {
  const label = modelLabel(id, provider);
  return findModelEntry(id, entries)?.capabilities.includes("vision") ? `${label} · vision` : label;
}
