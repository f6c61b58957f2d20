// The headers that identify this client to the maker's gateway.
import { BuildConfig } from "../../config/buildConfig";
import { isDesktopRuntime } from "../../bridge/runtime";
import { getBundledAppBuild, getBundledClientVersion } from "./clientVersion";

export const VELMORA_CLIENT_HEADER = "X-Velmora-Client";

export type HeaderMap = Record<string, string>;

/** The id that names the desktop edition to the gateway; nothing outside the desktop. */
export function velmoraClientId(): string | undefined {
  if (!isDesktopRuntime()) return undefined;
  const id = BuildConfig.desktopClientId.trim();
  return id === "" ? undefined : id;
}

export function clientVersionRequestHeaders(): HeaderMap {
  const v = getBundledClientVersion();
  const headers: HeaderMap = {
    "X-Velmora-Gateway-Version": v.platformVersion,
    "X-Velmora-Platform-Version": v.platformVersion,
    "X-Velmora-Client-Version": v.version,
    "X-Velmora-Client-Build": v.versionCode > 0 ? String(v.versionCode) : getBundledAppBuild(),
  };
  if (v.clientRevision > 0) headers["X-Velmora-Client-Revision"] = String(v.clientRevision);
  const id = velmoraClientId();
  if (id !== undefined) headers[VELMORA_CLIENT_HEADER] = id;
  return headers;
}

/**
 * The given headers followed by the identification headers; an identification header replaces
 * a given one of the same name, whatever its letter case.
 */
export function mergeClientVersionHeaders(headers: HeaderMap = {}): HeaderMap {
  const ident = clientVersionRequestHeaders();
  const identNames = new Set(Object.keys(ident).map((k) => k.toLowerCase()));
  const out: HeaderMap = {};
  for (const [k, v] of Object.entries(headers)) {
    if (!identNames.has(k.toLowerCase())) out[k] = v;
  }
  return { ...out, ...ident };
}

/** "X-Velmora-Client-Origin" with the page origin, or nothing when the origin is empty. */
export function clientOriginHeaders(): HeaderMap {
  let origin = "";
  try {
    origin = typeof window !== "undefined" ? (window.location.origin ?? "").trim() : "";
  } catch {
    origin = "";
  }
  if (origin === "" || origin === "null") return {};
  return { "X-Velmora-Client-Origin": origin };
}
