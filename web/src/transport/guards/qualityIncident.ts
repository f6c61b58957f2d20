// Reports a repetition stop to the metrics service named by the remote
// configuration. Without an address nothing is sent; failures are dropped.

let incidentAddress: string | null = null;

/** The incident address for a configuration, or null when metrics are off or no address is given. */
export function qualityIncidentAddress(config: {
  metricsIngestEnabled?: unknown;
  metricsIngestUrl?: unknown;
}): string | null {
  if (config.metricsIngestEnabled !== true) return null;
  if (typeof config.metricsIngestUrl !== "string") return null;
  const base = config.metricsIngestUrl.trim().replace(/\/+$/, "");
  if (!base) return null;
  return base.endsWith("/query") ? `${base.slice(0, -"/query".length)}/quality-incident` : `${base}/quality-incident`;
}

/** Set each time the remote configuration is applied. */
export function setQualityIncidentAddress(address: string | null): void {
  incidentAddress = address && address.trim() ? address.trim() : null;
}

export function currentQualityIncidentAddress(): string | null {
  return incidentAddress;
}

export interface QualityIncident {
  incidentType: "stop_on_repeat";
  transport: string;
  pattern?: string;
}

export function reportQualityIncident(incident: QualityIncident): void {
  const url = incidentAddress;
  if (!url || typeof fetch !== "function") return;
  try {
    void fetch(url, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(incident),
      keepalive: true,
    }).catch(() => {});
  } catch {
    // never reaches the caller
  }
}

/** Applies a loaded remote configuration: call it each time the configuration is applied. */
export function applyQualityIncidentConfig(config: { metricsIngestEnabled?: unknown; metricsIngestUrl?: unknown }): void {
  setQualityIncidentAddress(qualityIncidentAddress(config));
}
