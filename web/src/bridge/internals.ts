// The read-only object that the desktop shell injects into the page before any script runs.

export interface ShellInternals {
  invoke(cmd: string, args?: Record<string, unknown>, options?: Record<string, unknown>): Promise<unknown>;
  transformCallback(cb: (payload: any) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  /** Calls `watch` once with why the page has no channel from the program's extension (now, or when found). */
  watchPageChannel?(watch: (why: string) => void): void;
  metadata?: {
    currentWindow?: { label: string };
    currentWebview?: { label: string; windowLabel: string };
  };
}

declare global {
  interface Window {
    __VELMORA_INTERNALS__?: ShellInternals;
    __VELMORA_DESKTOP__?: boolean;
    /** The shell's optional global script object; not configured in this program. */
    __VELMORA__?: unknown;
  }
}

/** The shell's internal bridge object, or undefined outside the desktop program. */
export function shellInternals(): ShellInternals | undefined {
  if (typeof window === "undefined") return undefined;
  const internals = window.__VELMORA_INTERNALS__;
  if (!internals || typeof internals.invoke !== "function") return undefined;
  return internals;
}

/** Whether the shell's internal bridge object is present (the trust-document fetchers test this). */
export function hasShellInternals(): boolean {
  return shellInternals() !== undefined;
}
