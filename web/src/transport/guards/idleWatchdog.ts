// Gives up on a reply when no piece has arrived for the idle timeout.

import { KEYS } from "../../settings/keys";
import { STREAM_IDLE, clampStreamIdle, readStreamIdleOverride, writeStreamIdleOverride } from "../../settings/chatSettings";

export class ChatStreamTimeoutError extends Error {
  readonly timeoutMs: number;
  readonly reason = "stream_idle_timeout";

  constructor(timeoutMs: number) {
    super(`Chat stream idle for ${timeoutMs} ms (no new tokens)`);
    this.name = "ChatStreamTimeoutError";
    this.timeoutMs = timeoutMs;
  }
}

export function isChatStreamTimeoutError(err: unknown): err is ChatStreamTimeoutError {
  return err instanceof ChatStreamTimeoutError || (err instanceof Error && err.name === "ChatStreamTimeoutError");
}

export interface WatchdogHandle {
  /** Call whenever the stream shows life: a piece, a status or a phase change. */
  bump(): void;
}

/**
 * Runs `run` under an idle timer. The timer starts before the run begins and
 * restarts on every bump; when it fires first, the result is a
 * ChatStreamTimeoutError and the controller is aborted right after, so the
 * caller sees the time-out and not the abort. Whichever ends first wins.
 */
export function StreamIdleWatchdog<T>(
  run: (handle: WatchdogHandle) => Promise<T> | T,
  timeoutMs: number,
  controller: AbortController,
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let finished = false;
    let timer: ReturnType<typeof setTimeout> | undefined;

    const expire = (): void => {
      if (finished) return;
      finished = true;
      timer = undefined;
      reject(new ChatStreamTimeoutError(timeoutMs));
      queueMicrotask(() => controller.abort());
    };
    const arm = (): void => {
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(expire, timeoutMs);
    };
    const settle = (): boolean => {
      if (finished) return false;
      finished = true;
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      return true;
    };

    arm();
    const handle: WatchdogHandle = {
      bump() {
        if (!finished) arm();
      },
    };

    let outcome: Promise<T>;
    try {
      outcome = Promise.resolve(run(handle));
    } catch (err) {
      outcome = Promise.reject(err);
    }
    outcome.then(
      (value) => {
        if (settle()) resolve(value);
      },
      (err: unknown) => {
        if (settle()) reject(err);
      },
    );
  });
}

export const IDLE_TIMEOUT_KEY = KEYS.streamTimeoutMs;
export const IDLE_TIMEOUT_MIN_MS = STREAM_IDLE.min;
export const IDLE_TIMEOUT_MAX_MS = STREAM_IDLE.max;
export const IDLE_TIMEOUT_DEFAULT_MS = STREAM_IDLE.default;

/** The build's default idle timeout (VITE_CHAT_STREAM_IDLE_MS), when one is configured. */
function buildDefaultIdleTimeout(): number | null {
  const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env;
  const raw = env?.VITE_CHAT_STREAM_IDLE_MS;
  if (raw === undefined || raw.trim() === "") return null;
  const n = Number(raw);
  return Number.isFinite(n) && n > 0 ? clampStreamIdle(n) : null;
}

export function readIdleTimeoutOverride(): number | null {
  return readStreamIdleOverride() ?? null;
}

export function writeIdleTimeoutOverride(ms: number | null): void {
  writeStreamIdleOverride(ms);
}

/** The idle timeout in effect: the stored override, else the build's default, else five minutes. */
export function idleTimeoutMs(): number {
  return readIdleTimeoutOverride() ?? buildDefaultIdleTimeout() ?? IDLE_TIMEOUT_DEFAULT_MS;
}
