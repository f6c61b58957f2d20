// The validity window of verified trust (its not-before and not-after times, with a clock skew).
import { trustPorts } from "./ports";

export const TRUST_WINDOW_SKEW_MS = 300_000;

export function isVerifiedTrustStillValid(record: { notBefore?: string; notAfter?: string } | null | undefined, now = trustPorts().now()): boolean {
  const nb = Date.parse(record?.notBefore ?? "");
  const na = Date.parse(record?.notAfter ?? "");
  return Number.isFinite(nb) && Number.isFinite(na) && now >= nb - TRUST_WINDOW_SKEW_MS && now <= na + TRUST_WINDOW_SKEW_MS;
}
