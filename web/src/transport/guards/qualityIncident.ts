// The metrics addresses the remote configuration names, and the repetition-stop incident posted
// to one of them. Metrics go only to an https address and only while the configuration switches
// them on; a post carries no token, identification or cookies, and its result is ignored.

let incidentAddress: string | null = null;

export interface MetricsConfig {
  metricsIngestEnabled?: unknown;
  metricsIngestUrl?: unknown;
}

export interface MetricsAddresses {
  query: string;
  skillAttach: string;
  agentTeamRun: string;
  qualityIncident: string;
}

function isHttpsAddress(text: string): boolean {
  try {
    const u = new URL(text);
    return u.protocol === "https:" && u.hostname !== "" && u.username === "" && u.password === "";
  } catch {
    return false;
  }
}

/**
 * The four addresses for a configuration, or null: metrics off, no address named (the desktop's
 * chat base is always absolute, so there is no relative default), or an address that is not https.
 */
export function metricsAddresses(config: MetricsConfig | null | undefined): MetricsAddresses | null {
  if (!config || config.metricsIngestEnabled !== true) return null;
  if (typeof config.metricsIngestUrl !== "string") return null;
  const query = config.metricsIngestUrl.trim().replace(/\/+$/, "");
  if (!query || !isHttpsAddress(query)) return null;
  const root = query.endsWith("/query") ? query.slice(0, -"/query".length) : query;
  return {
    query,
    skillAttach: `${root}/skill-attach`,
    agentTeamRun: `${root}/agent-team-run`,
    qualityIncident: `${root}/quality-incident`,
  };
}

/** The incident address for a configuration, or null. */
export function qualityIncidentAddress(config: MetricsConfig): string | null {
  return metricsAddresses(config)?.qualityIncident ?? null;
}

/** Set each time the remote configuration is applied. */
export function setQualityIncidentAddress(address: string | null): void {
  const a = address?.trim() ?? "";
  incidentAddress = a && isHttpsAddress(a) ? a : null;
}

export function currentQualityIncidentAddress(): string | null {
  return incidentAddress;
}

/** One metrics record: a JSON POST that survives the page's unload; nothing comes back to the caller. */
export function postMetric(url: string | null | undefined, record: object, signal?: AbortSignal): void {
  if (!url || !isHttpsAddress(url) || typeof fetch !== "function") return;
  try {
    void fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(record),
      keepalive: true,
      credentials: "omit",
      ...(signal ? { signal } : {}),
    }).catch(() => {});
  } catch {
    // never reaches the caller
  }
}

export interface QualityIncident {
  incidentType: "stop_on_repeat";
  transport: string;
  pattern?: string;
}

export function reportQualityIncident(incident: QualityIncident): void {
  postMetric(incidentAddress, incident);
}

/** Applies a loaded remote configuration: call it each time the configuration is applied. */
export function applyQualityIncidentConfig(config: MetricsConfig): void {
  setQualityIncidentAddress(qualityIncidentAddress(config));
}
