// The gateway platform's verified record as stored, its age limit and re-verification time, the
// texts of its failures and the retry waits: what the trust gate needs at start, apart from the
// verification itself (platformTrust.ts), which loads with the first check.
import { trustPorts } from "./ports";
import type { PlatformBinariesManifest } from "./trustRecords";

export const PLATFORM_TRUST_STORAGE_KEY = "velmora.confidentialVerifiedPlatform.v1";
export const PLATFORM_TRUST_MAX_AGE_MS = 86_400_000;
export const REVERIFY_FRACTION = 0.8;

export interface VerifiedPlatformTrust {
  gatewayId: string;
  buildVersion: string;
  gatewayBinarySha256: string;
  policyId: string;
  manifestUrl: string;
  verifiedAt: number;
  cpuKind: string;
  publishedManifest: PlatformBinariesManifest;
  gatewayReleaseSource: "active" | "retired_grace";
  goldenVersion?: string;
  launchDigest?: string;
  appVerityRoot?: string;
}

// ---- Stored record ------------------------------------------------------------------------------

export function readStoredPlatformTrust(): VerifiedPlatformTrust | null {
  const raw = trustPorts().storageGet(PLATFORM_TRUST_STORAGE_KEY);
  if (raw === null) return null;
  try {
    const v = JSON.parse(raw) as unknown;
    return typeof v === "object" && v !== null ? (v as VerifiedPlatformTrust) : null;
  } catch {
    return null;
  }
}

export function storeVerifiedPlatformTrust(record: VerifiedPlatformTrust): void {
  try {
    trustPorts().storageSet(PLATFORM_TRUST_STORAGE_KEY, JSON.stringify(record));
  } catch {
    /* storage failures are ignored */
  }
}

export function clearStoredPlatformTrust(): void {
  trustPorts().storageRemove(PLATFORM_TRUST_STORAGE_KEY);
}

export function platformErrorMessageKey(reason: string, opts: { retrying?: boolean } = {}): string {
  if (reason === "gateway_hash_not_published" && opts.retrying) return "confidential.platformError.gateway_hash_updating_pending";
  if (reason === "gateway_hash_not_published" || reason === "gateway_hash_updating") return "confidential.platformError.gateway_hash_updating";
  return `confidential.platformError.${reason}`;
}

export interface RetryBudget {
  /** Stops waiting and retrying when aborted (the wait rejects with an AbortError). */
  signal?: AbortSignal;
  /** No retry is started that would begin after this time (epoch ms). */
  deadlineMs?: number;
}

export function abortError(): DOMException {
  return new DOMException("Aborted", "AbortError");
}

/** Waits `ms` unless the signal aborts first (then rejects with an AbortError). */
export function sleepMs(ms: number, signal?: AbortSignal): Promise<void> {
  if (signal?.aborted) return Promise.reject(abortError());
  if (!signal) return trustPorts().sleep(ms);
  return new Promise<void>((resolve, reject) => {
    const onAbort = () => reject(abortError());
    signal.addEventListener("abort", onAbort, { once: true });
    trustPorts()
      .sleep(ms)
      .then(() => {
        signal.removeEventListener("abort", onAbort);
        if (signal.aborted) reject(abortError());
        else resolve();
      });
  });
}

/** The earlier of the platform's and the engine's verifiedAt + 80 % of 24 hours, or null. */
export function reverifyDueAt(args: { requirePlatform?: boolean; platform?: { verifiedAt: number } | null; engine?: { verifiedAt: number } | null }): number | null {
  const step = Math.floor(PLATFORM_TRUST_MAX_AGE_MS * REVERIFY_FRACTION);
  const times: number[] = [];
  if (args.requirePlatform !== false && args.platform && Number.isFinite(args.platform.verifiedAt)) times.push(args.platform.verifiedAt + step);
  if (args.engine && Number.isFinite(args.engine.verifiedAt)) times.push(args.engine.verifiedAt + step);
  return times.length === 0 ? null : Math.min(...times);
}

export function isReverifyDue(args: Parameters<typeof reverifyDueAt>[0] & { nowMs: number }): boolean {
  const due = reverifyDueAt(args);
  return due !== null && args.nowMs >= due;
}

