// Gives up on a reply when no piece has arrived for the idle timeout.

import { safeStorage } from "../runtimePorts";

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

export const IDLE_TIMEOUT_KEY = "velmora.chat.streamTimeoutMs";
export const IDLE_TIMEOUT_MIN_MS = 30_000;
export const IDLE_TIMEOUT_MAX_MS = 7_200_000;
export const IDLE_TIMEOUT_DEFAULT_MS = 300_000;

function clampIdle(ms: number): number {
  return Math.min(IDLE_TIMEOUT_MAX_MS, Math.max(IDLE_TIMEOUT_MIN_MS, Math.floor(ms)));
}

function parseIdle(raw: string | null | undefined): number | null {
  if (raw === null || raw === undefined || raw.trim() === "") return null;
  const n = Number(raw);
  if (!Number.isFinite(n) || n <= 0) return null;
  return clampIdle(n);
}

/** The build's default idle timeout (VITE_CHAT_STREAM_TIMEOUT_MS), when one is configured. */
function buildDefaultIdleTimeout(): number | null {
  const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env;
  return parseIdle(env?.VITE_CHAT_STREAM_TIMEOUT_MS);
}

export function readIdleTimeoutOverride(): number | null {
  return parseIdle(safeStorage.get(IDLE_TIMEOUT_KEY));
}

export function writeIdleTimeoutOverride(ms: number | null): void {
  if (ms === null || !Number.isFinite(ms)) {
    safeStorage.remove(IDLE_TIMEOUT_KEY);
    return;
  }
  safeStorage.set(IDLE_TIMEOUT_KEY, String(clampIdle(ms)));
}

export function idleTimeoutMs(): number {
  return readIdleTimeoutOverride() ?? buildDefaultIdleTimeout() ?? IDLE_TIMEOUT_DEFAULT_MS;
}
