// The error classes of the trust code and the security event log.
import { trustPorts } from "./ports";

/** An error with a reason code; its message defaults to the reason. */
class ReasonError extends Error {
  readonly reason: string;
  constructor(name: string, reason: string, message?: string) {
    super(message ?? reason);
    this.name = name;
    this.reason = reason;
  }
}

export class EngineTrustError extends ReasonError {
  constructor(reason: string, message?: string) {
    super("EngineTrustError", reason, message);
  }
}

export class PlatformTrustError extends ReasonError {
  constructor(reason: string, message?: string) {
    super("PlatformTrustError", reason, message);
  }
}

export class EpochBoundsError extends ReasonError {
  constructor(reason: string, message?: string) {
    super("EpochBoundsError", reason, message);
  }
}

export class EngineChallengeError extends ReasonError {
  constructor(reason: string, message?: string) {
    super("EngineChallengeError", reason, message);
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

export const errorMessage = (e: unknown): string => (e instanceof Error ? e.message : String(e));

// Field names that carry a secret, a token, a prompt, a body, an envelope, a quote, a
// certificate (any certificate: a PEM, a VCEK, a chain), an e-mail address or a phone number.
const REDACT = /password|passwd|authorization|cookie|secret|private_?key|key_?pem|api_?key|token|prompt|body|envelope|quote|cert|e[-_]?mail|phone/i;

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
