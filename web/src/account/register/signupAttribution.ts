// Where a new account came from: the campaign tags of the landing address and the referring
// site, kept in local storage for 30 days and sent once with the registration.
import { useEffect } from "react";
import { useLocation } from "react-router-dom";
import { safeLocalGet, safeLocalRemove, safeLocalSet } from "../../settings/storage";

export const SIGNUP_ATTRIBUTION_KEY = "velmora.signup.attribution";
export const SIGNUP_ATTRIBUTION_MAX_AGE_MS = 720 * 60 * 60 * 1000;

export interface SignupAttribution {
  utmSource?: string;
  utmMedium?: string;
  utmCampaign?: string;
  utmTerm?: string;
  utmContent?: string;
  referrerHost?: string;
  landingPath?: string;
  capturedAt: number;
  savedAt: number;
}

const UTM_FIELDS = [
  ["utm_source", "utmSource"],
  ["utm_medium", "utmMedium"],
  ["utm_campaign", "utmCampaign"],
  ["utm_term", "utmTerm"],
  ["utm_content", "utmContent"],
] as const;

const TEXT_FIELDS = ["utmSource", "utmMedium", "utmCampaign", "utmTerm", "utmContent", "referrerHost", "landingPath"] as const;

/** The stored record; one older than 30 days (or unreadable) is removed and gives nothing. */
export function readSignupAttribution(now = Date.now()): SignupAttribution | null {
  const raw = safeLocalGet(SIGNUP_ATTRIBUTION_KEY);
  if (raw === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    v = null;
  }
  const r = v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  if (!r || typeof r.savedAt !== "number" || !Number.isFinite(r.savedAt) || now - r.savedAt > SIGNUP_ATTRIBUTION_MAX_AGE_MS) {
    clearSignupAttribution();
    return null;
  }
  const out: SignupAttribution = { capturedAt: typeof r.capturedAt === "number" ? r.capturedAt : r.savedAt, savedAt: r.savedAt };
  for (const k of TEXT_FIELDS) if (typeof r[k] === "string") out[k] = r[k] as string;
  return out;
}

export function clearSignupAttribution(): void {
  safeLocalRemove(SIGNUP_ATTRIBUTION_KEY);
}

/** What the registration request carries: the record without its `savedAt`. */
export function signupAttributionForRequest(now = Date.now()): Omit<SignupAttribution, "savedAt"> | null {
  const r = readSignupAttribution(now);
  if (!r) return null;
  const { savedAt: _saved, ...rest } = r;
  return rest;
}

function hostOf(url: string): string {
  try {
    return new URL(url).host.toLowerCase();
  } catch {
    return "";
  }
}

/**
 * Records the campaign tags, the foreign referrer and the landing path of this address unless a
 * record is already kept; runs on every change of the path or the query.
 */
export function captureSignupAttribution(
  location: { pathname: string; search: string },
  referrer = typeof document !== "undefined" ? document.referrer : "",
  ownHost = typeof window !== "undefined" ? window.location.host : "",
  now = Date.now(),
): void {
  if (readSignupAttribution(now)) return;
  const query = new URLSearchParams(location.search);
  const refHost = referrer ? hostOf(referrer) : "";
  const referrerHost = refHost !== "" && refHost !== ownHost.toLowerCase() ? refHost : "";
  const hasUtmKey = UTM_FIELDS.some(([q]) => query.has(q));
  if (!hasUtmKey && !query.has("from") && referrerHost === "") return;
  const record: SignupAttribution = { capturedAt: now, savedAt: now };
  for (const [q, field] of UTM_FIELDS) {
    const value = (query.get(q) ?? "").trim().slice(0, 128);
    if (value !== "") record[field] = value;
  }
  if (referrerHost !== "") record.referrerHost = referrerHost;
  const landingPath = `${location.pathname}${location.search}`.slice(0, 512);
  if (landingPath !== "") record.landingPath = landingPath;
  if (!UTM_FIELDS.some(([, f]) => record[f]) && !record.referrerHost && !record.landingPath) return;
  safeLocalSet(SIGNUP_ATTRIBUTION_KEY, JSON.stringify(record));
}

/** Mounted under the router: captures on every change of the path or the query; renders nothing. */
export function SignupAttributionCapture(): null {
  const { pathname, search } = useLocation();
  useEffect(() => captureSignupAttribution({ pathname, search }), [pathname, search]);
  return null;
}
