// Which gateway address the account, API-key and update requests go to.
import { BuildConfig } from "../../config/buildConfig";
import { isDesktopRuntime } from "../../bridge/runtime";
import {
  getStoredAccessToken,
  getStoredRegionalApiBaseUrl,
  isHostedSessionActive,
  sanitizeRegionalApiBaseUrl,
  setStoredRegionalApiBaseUrl,
} from "../../bridge/authTokenStorage";
import { isLocalOrPrivateHost } from "../../net/hosts";

export { isLocalOrPrivateHost } from "../../net/hosts";

const stripTrailingSlashes = (s: string): string => s.replace(/\/+$/, "");

function hostOf(url: string): { protocol: string; hostname: string } | undefined {
  try {
    const u = new URL(url);
    return { protocol: u.protocol, hostname: u.hostname };
  } catch {
    return undefined;
  }
}

let baseOverride: string | undefined;

/**
 * Test builds only: the gateway address named by the program's test network profile replaces the
 * built-in one, so every request of the interface goes to the loopback gateway of the test world.
 */
export function setGatewayBaseOverride(base: string | undefined): void {
  baseOverride = base === undefined ? undefined : stripTrailingSlashes(base.trim()) || undefined;
}

/** True while the test network profile has set the gateway address. */
export function gatewayBaseOverridden(): boolean {
  return baseOverride !== undefined;
}

export function buildGatewayBaseUrl(): string | undefined {
  const base = stripTrailingSlashes((baseOverride ?? BuildConfig.gatewayBase).trim());
  return base === "" ? undefined : base;
}

export function regionalApiBaseFor(region: string | null | undefined): string | undefined {
  // One build value serves the global, "cn" and "eu" bases.
  void region;
  return buildGatewayBaseUrl();
}

export function gatewayBaseUrl(): string {
  const regional = getStoredRegionalApiBaseUrl();
  const built = buildGatewayBaseUrl();
  if (regional && built) {
    const b = hostOf(built);
    const r = hostOf(regional);
    // A stored local or private base never replaces a public https gateway.
    if (b && r && b.protocol === "https:" && !isLocalOrPrivateHost(b.hostname) && isLocalOrPrivateHost(r.hostname)) {
      return built;
    }
  }
  return regional ?? built ?? "";
}

export function gatewayUrl(path: string): string {
  const p = path.startsWith("/") ? path : `/${path}`;
  const base = gatewayBaseUrl();
  return base === "" ? p : `${base}${p}`;
}

/** Whether an API base from a reply may be adopted: https, or plain http on a local address. */
function adoptable(clean: string): boolean {
  const h = hostOf(clean);
  if (!h) return false;
  return h.protocol === "https:" || (h.protocol === "http:" && isLocalOrPrivateHost(h.hostname));
}

/**
 * Adopts an API base that a gateway reply names. Only https addresses (or local ones) are taken,
 * so tokens and cookies are never sent to an arbitrary plain-http host.
 */
export function adoptRegionalApiBase(url: string | null | undefined): boolean {
  const clean = sanitizeRegionalApiBaseUrl(url);
  if (clean === null || !adoptable(clean)) return false;
  if (getStoredRegionalApiBaseUrl() !== clean) setStoredRegionalApiBaseUrl(clean);
  return true;
}

export function ensureRegionalApiBase(region: string | null | undefined, apiBaseUrl?: string | null): boolean {
  if (adoptRegionalApiBase(apiBaseUrl)) return true;
  if (getStoredRegionalApiBaseUrl()) return true;
  const fallback = regionalApiBaseFor(region);
  if (!fallback) return false;
  setStoredRegionalApiBaseUrl(fallback);
  return true;
}

export function lacksRegionalApiBase(signedIn: boolean): boolean {
  return signedIn && !getStoredRegionalApiBaseUrl();
}

export function usesHostedApi(): boolean {
  const regional = getStoredRegionalApiBaseUrl();
  if ((getStoredAccessToken() || isHostedSessionActive()) && regional) return true;
  if (regional || buildGatewayBaseUrl()) return isDesktopRuntime();
  return false;
}

export const usesOpenAiGateway = usesHostedApi;

export function toOpenAiV1Base(base: string): string {
  const b = stripTrailingSlashes(base);
  return b.endsWith("/v1") ? b : `${b}/v1`;
}

/** The gateway API base of the current account, with "/v1". */
export function resolveGatewayApiBase(): string {
  return toOpenAiV1Base(gatewayBaseUrl());
}
