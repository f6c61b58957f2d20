// What the transports need of the rest of the interface: the diagnostics log,
// the web view's local storage and the native POST bridge. The frame wires the
// real modules in at start-up; tests pass their own.

import { invoke, isDesktopRuntime } from "../bridge/desktopBridge";
import { safeLocalGet, safeLocalRemove, safeLocalSet } from "../settings/storage";
import { nativeVrimHttpPost, nativeVrimHttpPostStream, type NativePostRequest, type NativePostResult, type NativeStreamResult } from "./nativeVrimHttp";
import { logDiagnostic as logToDiagnostics } from "../diagnostics/diagnosticsLog";

export type DiagnosticLevel = "info" | "warn" | "error";
export type DiagnosticLogger = (level: DiagnosticLevel, message: string, detail?: string) => void;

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
  logDiagnostic: logToDiagnostics,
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

/** The command caller: the wired one, else the desktop bridge when running inside the desktop program. */
export function nativeInvoke(): NativeInvoke | null {
  if (ports.invoke) return ports.invoke;
  if (!isDesktopRuntime()) return null;
  return (cmd, args) => invoke(cmd, args ?? {});
}

/** The POST bridge: the wired one, else the native side's. */
export function nativePost(): NativePost {
  return ports.post ?? nativeVrimHttpPost;
}

/** The streaming POST bridge: the wired one, else the native side's. */
export function nativePostStream(): NativePostStream {
  return ports.postStream ?? nativeVrimHttpPostStream;
}

/** Local storage access that never throws (reads give null, failed writes are dropped). */
export const safeStorage = {
  get: safeLocalGet,
  set: safeLocalSet,
  remove: safeLocalRemove,
};
