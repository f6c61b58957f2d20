// The error classes of the trust code and the security event log.
import { trustPorts } from "./ports";

export class EngineTrustError extends Error {
  readonly reason: string;
  constructor(reason: string, message?: string) {
    super(message ?? reason);
    this.name = "EngineTrustError";
    this.reason = reason;
  }
}

export class PlatformTrustError extends Error {
  readonly reason: string;
  constructor(reason: string, message?: string) {
    super(message ?? reason);
    this.name = "PlatformTrustError";
    this.reason = reason;
  }
}

export class EpochBoundsError extends Error {
  readonly reason: string;
  constructor(reason: string, message?: string) {
    super(message ?? reason);
    this.name = "EpochBoundsError";
    this.reason = reason;
  }
}

export class EpochPolicyError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.name = "EpochPolicyError";
    this.code = code;
  }
}

export class EngineChallengeError extends Error {
  readonly reason: string;
  constructor(reason: string, message?: string) {
    super(message ?? reason);
    this.name = "EngineChallengeError";
    this.reason = reason;
  }
}

export const errorMessage = (e: unknown): string => (e instanceof Error ? e.message : String(e));

const REDACT = /password|passwd|authorization|cookie|secret|private_?key|key_?pem|api_?key|token|prompt|body|envelope|quote|cert(ificate)?_?pem|email|phone/i;

/** One diagnostics entry "security.<event>" with redacted fields (level info, failures too). */
export function logSecurityEvent(event: string, fields: Record<string, unknown>): void {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(fields)) {
    if (v === undefined || v === null) continue;
    if (REDACT.test(k)) out[k] = "[redacted]";
    else if (typeof v === "string") out[k] = v.slice(0, 240);
    else out[k] = v;
  }
  let detail = "";
  try {
    detail = JSON.stringify(out);
  } catch {
    detail = "";
  }
  trustPorts().logDiagnostic("info", `security.${event}`, detail);
}
