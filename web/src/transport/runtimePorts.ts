// What the transports need of the rest of the interface: the diagnostics log,
// the web view's local storage and the native POST bridge. The frame wires the
// real modules in at start-up; tests pass their own.

export type DiagnosticLevel = "info" | "warn" | "error";
export type DiagnosticLogger = (level: DiagnosticLevel, message: string, detail?: string) => void;

export interface NativePostRequest {
  url: string;
  headers: Record<string, string>;
  body: string;
}

export interface NativePostResult {
  status: number;
  contentType: string | null;
  body: string;
}

export interface NativeStreamResult {
  status: number;
  contentType: string | null;
  textChunks: AsyncIterable<string>;
}

export type NativePost = (req: NativePostRequest) => Promise<NativePostResult>;
export type NativePostStream = (req: NativePostRequest, signal?: AbortSignal) => Promise<NativeStreamResult>;

/** A command call into the native side (command name, argument object). */
export type NativeInvoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

interface Ports {
  logDiagnostic: DiagnosticLogger;
  invoke: NativeInvoke | null;
  post: NativePost | null;
  postStream: NativePostStream | null;
}

const ports: Ports = {
  logDiagnostic: () => {},
  invoke: null,
  post: null,
  postStream: null,
};

export function configureTransportPorts(update: Partial<Ports>): void {
  Object.assign(ports, update);
}

export function logDiagnostic(level: DiagnosticLevel, message: string, detail?: string): void {
  try {
    ports.logDiagnostic(level, message, detail);
  } catch {
    // the log never breaks its caller
  }
}

interface ShellInternals {
  invoke: (cmd: string, args?: object) => Promise<unknown>;
}

function shellInvoke(): NativeInvoke | null {
  const g = globalThis as unknown as { __VELMORA_DESKTOP__?: boolean; __VELMORA_INTERNALS__?: ShellInternals };
  if (g.__VELMORA_DESKTOP__ !== true || !g.__VELMORA_INTERNALS__) return null;
  const internals = g.__VELMORA_INTERNALS__;
  return (cmd, args) => internals.invoke(cmd, args ?? {});
}

/** The command caller: the wired one, else the shell's own when running inside the desktop program. */
export function nativeInvoke(): NativeInvoke | null {
  return ports.invoke ?? shellInvoke();
}

export function nativePost(): NativePost {
  if (ports.post) return ports.post;
  throw new Error("The native HTTP bridge is not available in this window.");
}

export function nativePostStream(): NativePostStream {
  if (ports.postStream) return ports.postStream;
  throw new Error("The native HTTP bridge is not available in this window.");
}

/** Local storage access that never throws (reads give null, failed writes are dropped). */
export const safeStorage = {
  get(key: string): string | null {
    try {
      return globalThis.localStorage?.getItem(key) ?? null;
    } catch {
      return null;
    }
  },
  set(key: string, value: string): void {
    try {
      globalThis.localStorage?.setItem(key, value);
    } catch {
      // ignored: the documented default applies
    }
  },
  remove(key: string): void {
    try {
      globalThis.localStorage?.removeItem(key);
    } catch {
      // ignored
    }
  },
};
