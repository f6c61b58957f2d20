// A local model server's details of one model ("/api/show"), and a catalog completed with the
// vision support they give (cached for 24 hours per endpoint and model).
import { byId, findModelEntry, readCapabilityCache, writeCapabilityCache, type ModelEntry, type VisionSupport } from "../../models/capabilities";
import { localHttpClient } from "./localHttp";

export interface ProbeResult {
  support: VisionSupport;
  capabilities: string[];
}

/** The server root of a base: trailing "/" and a final "/v1" removed. */
export function serverRoot(baseUrl: string): string {
  return baseUrl.trim().replace(/\/+$/, "").replace(/\/v1$/, "");
}

export async function probeModelDetails(baseUrl: string, modelId: string, signal?: AbortSignal): Promise<ProbeResult> {
  const unknown: ProbeResult = { support: "unknown", capabilities: [] };
  try {
    const res = await localHttpClient().postJson(`${serverRoot(baseUrl)}/api/show`, { model: modelId }, signal ? { signal } : {});
    if (res.status < 200 || res.status > 299) return unknown;
    const json = JSON.parse(res.text) as { capabilities?: unknown; details?: { families?: unknown } };
    const caps = Array.isArray(json.capabilities) ? json.capabilities.filter((c): c is string => typeof c === "string") : [];
    if (caps.includes("vision")) return { support: "yes", capabilities: caps };
    const families = json.details && Array.isArray(json.details.families) ? json.details.families : [];
    if (families.includes("clip")) return { support: "yes", capabilities: caps.length > 0 ? caps : ["vision"] };
    if (caps.length > 0) return { support: "no", capabilities: caps };
    return unknown;
  } catch {
    return unknown;
  }
}

/** Alias under the name the chat page uses for Ollama servers. */
export const probeOllamaVision = probeModelDetails;

/**
 * Completes "vision" from the server's model details, `concurrency` models at a
 * time. With an endpoint id, a fresh cached verdict stands in for the request
 * and new verdicts are cached for 24 hours.
 */
export async function enrichCatalogWithProbe(options: {
  catalog: readonly ModelEntry[];
  declaredCatalog?: readonly ModelEntry[];
  ollamaBaseUrl: string;
  signal?: AbortSignal;
  concurrency?: number;
  endpointId?: string;
}): Promise<ModelEntry[]> {
  const concurrency = Math.max(1, Math.floor(options.concurrency ?? 4));
  const declared = options.declaredCatalog ?? [];
  const out = options.catalog.map((e) => ({ id: e.id, capabilities: [...e.capabilities] }));
  const todo = out.filter((e) => {
    if (e.capabilities.includes("vision")) return false;
    const d = findModelEntry(e.id, declared);
    return !(d && d.capabilities.length > 0 && !d.capabilities.includes("vision"));
  });
  for (let i = 0; i < todo.length; i += concurrency) {
    if (options.signal?.aborted) break;
    await Promise.all(
      todo.slice(i, i + concurrency).map(async (entry) => {
        let support: VisionSupport = "unknown";
        const cached = options.endpointId ? readCapabilityCache(options.endpointId, entry.id) : null;
        if (cached && cached.support !== "unknown") {
          support = cached.support;
        } else {
          support = (await probeModelDetails(options.ollamaBaseUrl, entry.id, options.signal)).support;
          if (options.endpointId && support !== "unknown") {
            writeCapabilityCache(options.endpointId, entry.id, { support, source: "probe" });
          }
        }
        if (support === "yes") entry.capabilities.push("vision");
      }),
    );
  }
  return out.sort(byId);
}
