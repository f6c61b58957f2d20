// The content guard's verdict that a prompt or a streamed reply is blocked.

export type GuardPhase = "prompt" | "stream";

export class GuardBlockedError extends Error {
  readonly phase: GuardPhase;
  readonly result: unknown;

  constructor(phase: GuardPhase, result: unknown) {
    super("guard_blocked");
    this.name = "GuardBlockedError";
    this.phase = phase;
    this.result = result;
  }
}

export function isGuardBlockedError(err: unknown): err is GuardBlockedError {
  return err instanceof GuardBlockedError || (err instanceof Error && err.name === "GuardBlockedError");
}

/**
 * The guard error carried by a 403 reply whose JSON body has `error` "guard_blocked",
 * else null. The phase is "stream" when the body says so, else the caller's.
 */
export function guardBlockedFromReply(status: number, body: string, callerPhase: GuardPhase): GuardBlockedError | null {
  if (status !== 403) return null;
  let json: unknown;
  try {
    json = JSON.parse(body);
  } catch {
    return null;
  }
  if (!json || typeof json !== "object" || (json as { error?: unknown }).error !== "guard_blocked") return null;
  const phase: GuardPhase = (json as { phase?: unknown }).phase === "stream" ? "stream" : callerPhase;
  return new GuardBlockedError(phase, json);
}

/** The gateway has no guard model set up: every check fails until it has one. */
export class GuardNotConfiguredError extends Error {
  constructor() {
    super("guard_not_configured");
    this.name = "GuardNotConfiguredError";
  }
}

export const isGuardNotConfiguredError = (e: unknown): e is GuardNotConfiguredError =>
  e instanceof GuardNotConfiguredError || (e instanceof Error && e.name === "GuardNotConfiguredError");
