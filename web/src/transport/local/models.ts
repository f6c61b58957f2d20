// Listing the models of a local server: Ollama's "/api/tags", else the
// OpenAI-compatible "/v1/models", with provider detection and the catalogue.

import {
  defaultCapabilities,
  mergeModelNames,
  normalizeCapabilities,
  parseModelList,
  unionModelCatalogs,
  type ModelEntry,
} from "../../models/capabilities";
import { filterHelperModels } from "../../settings/chatSettings";
import { guardBlockedFromReply } from "../guardBlockedError";
import { isLocalInferenceUrl, type LocalEndpoint } from "./endpoints";
import { LocalNetworkError, localHttpClient, type LocalHttpResponse } from "./localHttp";

export type ModelProvider = "ollama" | "vllm" | "local" | "velmora";

export interface ModelListing {
  models: string[];
  modelProvider: ModelProvider;
  modelCatalog?: ModelEntry[];
}

export const NON_LOCAL_ENDPOINT_ERROR =
  "Local inference was requested with a non-local endpoint. Configure or start a Local endpoint, or explicitly switch to Confidential (VRIM).";
export const HOSTED_LIST_REFUSED =
  "Hosted chat uses VRIM engines only. Select a confidential engine in Settings — plain /v1/chat/completions is not available.";

const REACH_HINT =
  " Make sure Ollama is running; set OLLAMA_HOST to 0.0.0.0:11434 when other machines on your network need to reach it; allow TCP port 11434 through the firewall; and check that the configured base URL points at the machine that runs Ollama.";

const sortIds = (ids: string[]): string[] => [...ids].sort((a, b) => a.localeCompare(b));

function headerText(res: LocalHttpResponse): string {
  return ["server", "via", "x-powered-by"].map((h) => res.header(h) ?? "").join(" ").toLowerCase();
}

function isNetworkFailure(err: unknown): boolean {
  if (!(err instanceof TypeError) && !(err instanceof LocalNetworkError)) return false;
  return /fetch|load failed|network/i.test(err.message);
}

/** The catalogue of an OpenAI-compatible (or gateway) model list. */
export function readModelCatalog(json: unknown, embeddingModel?: string | null): ModelEntry[] {
  const data = json && typeof json === "object" ? (json as { data?: unknown }).data : undefined;
  if (!Array.isArray(data)) return parseModelList(json, embeddingModel);
  const byId = new Map<string, ModelEntry>();
  for (const el of data) {
    if (!el || typeof el !== "object") continue;
    const o = el as { id?: unknown; velmora_capabilities?: unknown };
    const id = typeof o.id === "string" ? o.id.trim() : "";
    if (!id) continue;
    byId.set(id, {
      id,
      capabilities: Array.isArray(o.velmora_capabilities)
        ? normalizeCapabilities(o.velmora_capabilities, id, embeddingModel)
        : defaultCapabilities(id, embeddingModel),
    });
  }
  return [...byId.values()];
}

/** vLLM names itself in the server headers, or, when those are not available, as the owner of its models. */
function looksLikeVllm(res: LocalHttpResponse, json: unknown): boolean {
  if (headerText(res).includes("vllm")) return true;
  const data = json && typeof json === "object" ? (json as { data?: unknown }).data : undefined;
  return Array.isArray(data) && data.length > 0 && data.every((m) => m && typeof m === "object" && (m as { owned_by?: unknown }).owned_by === "vllm");
}

function ollamaProvider(res: LocalHttpResponse, models: unknown[]): ModelProvider {
  const h = headerText(res);
  if (h.includes("vllm")) return "vllm";
  if (h.includes("ollama")) return "ollama";
  const first = models[0] as { modified_at?: unknown; digest?: unknown } | undefined;
  if (first && typeof first === "object" && typeof first.modified_at === "string" && first.modified_at !== "" && typeof first.digest === "string" && first.digest !== "") {
    return "ollama";
  }
  return "local";
}

function httpError(label: string, res: LocalHttpResponse): Error {
  return guardBlockedFromReply(res.status, res.text, "prompt") ?? new Error(`${label}: ${res.status} ${res.text}`);
}

export async function listLocalModels(
  baseUrl: string,
  signal?: AbortSignal,
  options: { preferLocalOllama?: boolean; embeddingModel?: string | null } = {},
): Promise<ModelListing> {
  if (options.preferLocalOllama && !isLocalInferenceUrl(baseUrl)) throw new Error(NON_LOCAL_ENDPOINT_ERROR);
  if (!options.preferLocalOllama) throw new Error(HOSTED_LIST_REFUSED);
  const base = baseUrl.trim().replace(/\/+$/, "");
  const http = localHttpClient();
  const opts = signal ? { signal } : {};

  let tags: LocalHttpResponse | null = null;
  try {
    tags = await http.get(`${base}/api/tags`, opts);
  } catch (err) {
    if (signal?.aborted) throw err;
    tags = null;
  }
  if (tags && tags.status >= 200 && tags.status <= 299) {
    let json: unknown = null;
    try {
      json = JSON.parse(tags.text);
    } catch {
      json = null;
    }
    const list = json && typeof json === "object" ? (json as { models?: unknown }).models : undefined;
    // A 2xx answer that is not Ollama's list (some servers answer every path with 200) falls through.
    if (Array.isArray(list)) {
      const names = list
        .map((m) => (m && typeof m === "object" && typeof (m as { name?: unknown }).name === "string" ? (m as { name: string }).name : ""))
        .filter((n) => n !== "");
      return { models: sortIds(names), modelProvider: ollamaProvider(tags, list) };
    }
  } else if (tags && tags.status !== 404) {
    throw httpError("GET /api/tags", tags);
  }

  const listUrl = base.endsWith("/v1") ? `${base}/models` : `${base}/v1/models`;
  let res: LocalHttpResponse;
  try {
    res = await http.get(listUrl, opts);
  } catch (err) {
    if (isNetworkFailure(err) && !signal?.aborted) {
      const text = err instanceof Error ? err.message : String(err);
      throw new Error(`GET /v1/models: cannot reach ${listUrl} (${text}).${REACH_HINT}`);
    }
    throw err;
  }
  if (res.status < 200 || res.status > 299) throw httpError("GET /v1/models", res);
  let json: unknown;
  try {
    json = JSON.parse(res.text);
  } catch {
    throw new Error(`GET /v1/models: ${res.status} ${res.text}`);
  }
  const catalog = readModelCatalog(json, options.embeddingModel);
  const ids = catalog.map((e) => e.id);
  return {
    models: sortIds(ids),
    modelProvider: looksLikeVllm(res, json) ? "vllm" : "local",
    modelCatalog: mergeModelNames(ids, catalog, options.embeddingModel),
  };
}

export interface LocalModelEntry {
  endpointId: string;
  endpointLabel: string;
  baseUrl: string;
  model: string;
  modelProvider: ModelProvider;
}

export interface MultiEndpointListing extends ModelListing {
  modelCatalog: ModelEntry[];
  entries: LocalModelEntry[];
  /** The entry to use: the stored endpoint with the current model, else the first. */
  selected: LocalModelEntry | null;
}

/**
 * Asks every endpoint at once; a failing endpoint contributes no models. Guard,
 * background and embedding models are kept out of the chat list.
 */
export async function listModelsAcrossEndpoints(
  endpoints: readonly LocalEndpoint[],
  options: {
    signal?: AbortSignal;
    guardModel?: string | null;
    taskModel?: string | null;
    embeddingModel?: string | null;
    storedEndpointId?: string | null;
    currentModel?: string | null;
  } = {},
): Promise<MultiEndpointListing> {
  const results = await Promise.all(
    endpoints.map(async (ep) => {
      try {
        return { ep, listing: await listLocalModels(ep.baseUrl, options.signal, { preferLocalOllama: true, embeddingModel: options.embeddingModel ?? null }) };
      } catch {
        return { ep, listing: null };
      }
    }),
  );
  const entries: LocalModelEntry[] = [];
  const catalogs: ModelEntry[][] = [];
  let provider: ModelProvider | null = null;
  for (const { ep, listing } of results) {
    if (!listing) continue;
    const chat = filterHelperModels(listing.models, options.guardModel, options.taskModel, options.embeddingModel);
    if (listing.models.length > 0 && provider === null) provider = listing.modelProvider;
    for (const model of chat) {
      entries.push({ endpointId: ep.endpointId, endpointLabel: ep.label, baseUrl: ep.baseUrl, model, modelProvider: listing.modelProvider });
    }
    catalogs.push(listing.modelCatalog ?? mergeModelNames(listing.models, []));
  }
  entries.sort((a, b) => a.endpointLabel.localeCompare(b.endpointLabel) || a.model.localeCompare(b.model));
  const models = sortIds([...new Set(entries.map((e) => e.model))]);
  const storedId = options.storedEndpointId?.trim();
  const selected =
    entries.find((e) => storedId && e.endpointId === storedId && e.model === options.currentModel) ?? entries[0] ?? null;
  return { models, modelProvider: provider ?? "local", modelCatalog: unionModelCatalogs(catalogs), entries, selected };
}
