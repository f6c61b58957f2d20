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

/** The gateway's regions; each has its base in `regionalApiBaseFor`. */
export const GATEWAY_REGIONS = ["global", "cn", "eu"] as const;

export function regionalApiBaseFor(region: string | null | undefined): string | undefined {
  // One build value serves the global, "cn" and "eu" bases.
  void region;
  return buildGatewayBaseUrl();
}

function originOf(url: string): string | undefined {
  try {
    return new URL(url).origin;
  } catch {
    return undefined;
  }
}

/** Whether an API base is on https (plain http only on a local address, the test world). */
function secureOrLocal(clean: string): boolean {
  const h = hostOf(clean);
  if (!h) return false;
  return h.protocol === "https:" || (h.protocol === "http:" && isLocalOrPrivateHost(h.hostname));
}

/**
 * Whether an API base belongs to the gateway itself: on the origin of one of its regions' bases
 * and secure. The access token goes to no other base, whatever a reply or the stored value names.
 */
export function isGatewayRegionBase(url: string | null | undefined): boolean {
  const clean = sanitizeRegionalApiBaseUrl(url);
  if (clean === null || !secureOrLocal(clean)) return false;
  const origin = originOf(clean);
  return GATEWAY_REGIONS.some((region) => {
    const base = regionalApiBaseFor(region);
    return base !== undefined && originOf(base) === origin;
  });
}

/** The stored regional base when it is one of the gateway's own, else nothing. */
function storedGatewayRegionBase(): string | null {
  const regional = getStoredRegionalApiBaseUrl();
  return regional !== null && isGatewayRegionBase(regional) ? regional : null;
}

export function gatewayBaseUrl(): string {
  // A stored base that is not one of the gateway's regions (local, private or foreign) never
  // replaces the build's gateway.
  return storedGatewayRegionBase() ?? buildGatewayBaseUrl() ?? "";
}

export function gatewayUrl(path: string): string {
  const p = path.startsWith("/") ? path : `/${path}`;
  const base = gatewayBaseUrl();
  return base === "" ? p : `${base}${p}`;
}

/**
 * Adopts an API base that a gateway reply names. Only the gateway's own regional bases are taken
 * (`isGatewayRegionBase`), so the token and cookies never follow a reply to another host.
 */
export function adoptRegionalApiBase(url: string | null | undefined): boolean {
  const clean = sanitizeRegionalApiBaseUrl(url);
  if (clean === null || !isGatewayRegionBase(clean)) return false;
  if (getStoredRegionalApiBaseUrl() !== clean) setStoredRegionalApiBaseUrl(clean);
  return true;
}

export function ensureRegionalApiBase(region: string | null | undefined, apiBaseUrl?: string | null): boolean {
  if (adoptRegionalApiBase(apiBaseUrl)) return true;
  // A base stored from elsewhere is replaced by the region's own.
  if (storedGatewayRegionBase()) return true;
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
