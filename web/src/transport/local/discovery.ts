// Finding the local model servers that answer: the configured base alone, or
// the four well-known servers on loopback, one after another.

import { localHttpClient } from "./localHttp";
import { KNOWN_LOCAL_SERVERS, endpointLabel, readLocalBaseUrl, type LocalEndpoint } from "./endpoints";

export const PROBE_TIMEOUT_MS = 2_500;
const PROBE_PATHS = ["/api/tags", "/v1/models"] as const;

export interface ProbeOptions {
  timeoutMs?: number;
  signal?: AbortSignal;
}

export interface LocalInferenceAvailability {
  available: boolean;
  baseUrl: string | null;
  source: "none" | "configured" | "discovered";
  endpointId?: string;
}

/** True when the base answers a model list with a 2xx status; never fails. */
export async function probeLocalEndpoint(baseUrl: string, options: ProbeOptions = {}): Promise<boolean> {
  const base = baseUrl.replace(/\/+$/, "");
  const http = localHttpClient();
  for (const path of PROBE_PATHS) {
    if (options.signal?.aborted) return false;
    try {
      const res = await http.get(base + path, {
        timeoutMs: options.timeoutMs ?? PROBE_TIMEOUT_MS,
        ...(options.signal ? { signal: options.signal } : {}),
      });
      if (res.status >= 200 && res.status <= 299) return true;
    } catch {
      // unreachable, timed out or aborted: try the next path
    }
  }
  return false;
}

export async function discoverLocalEndpoints(options: ProbeOptions = {}): Promise<LocalEndpoint[]> {
  const configured = readLocalBaseUrl();
  if (configured) {
    const ok = await probeLocalEndpoint(configured, options);
    return ok ? [{ endpointId: "configured", label: endpointLabel(configured), baseUrl: configured }] : [];
  }
  const found: LocalEndpoint[] = [];
  for (const server of KNOWN_LOCAL_SERVERS) {
    if (await probeLocalEndpoint(server.baseUrl, options)) {
      found.push({ endpointId: server.endpointId, label: server.label, baseUrl: server.baseUrl });
    }
  }
  return found;
}

/** The discovery of local model servers, under the name the rest of the interface knows it by. */
export const LocalEndpointDiscovery = {
  knownServers: KNOWN_LOCAL_SERVERS,
  probe: probeLocalEndpoint,
  discover: discoverLocalEndpoints,
};

export function availabilityFromEndpoints(endpoints: readonly LocalEndpoint[], configuredBaseStored: boolean): LocalInferenceAvailability {
  const first = endpoints[0];
  if (!first) return { available: false, baseUrl: null, source: "none" };
  return {
    available: true,
    baseUrl: first.baseUrl,
    source: configuredBaseStored ? "configured" : "discovered",
    endpointId: first.endpointId,
  };
}

/** One discovery run: the endpoints that answered and the availability to publish. */
export async function refreshLocalInferenceAvailability(
  options: ProbeOptions = {},
): Promise<{ endpoints: LocalEndpoint[]; availability: LocalInferenceAvailability }> {
  const endpoints = await discoverLocalEndpoints(options);
  return { endpoints, availability: availabilityFromEndpoints(endpoints, readLocalBaseUrl() !== null) };
}

export function chooseLocalBaseUrl(
  endpoints: readonly LocalEndpoint[],
  storedEndpointId: string | null | undefined,
  availability: LocalInferenceAvailability,
): string | null {
  const id = storedEndpointId?.trim();
  if (endpoints.length > 1 && id) {
    const chosen = endpoints.find((e) => e.endpointId === id);
    if (chosen) return chosen.baseUrl;
  }
  return availability.available ? availability.baseUrl : null;
}
