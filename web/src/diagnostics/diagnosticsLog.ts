// The interface's diagnostics log: the newest 2,500 entries in local storage, each line also
// appended to velmora-diagnostics.log on the desktop.
import { invoke } from "../bridge/desktopBridge";
import { isDesktopRuntime } from "../bridge/runtime";
import { KEYS } from "../settings/keys";
import { safeLocalGet, safeLocalRemove, safeLocalSet } from "../settings/storage";

export type DiagnosticLevel = "error" | "warn" | "info";

export interface DiagnosticEntry {
  ts: number;
  level: DiagnosticLevel;
  message: string;
  detail?: string;
}

export const MAX_DIAGNOSTIC_ENTRIES = 2_500;
export const MAX_LINE_DETAIL = 4_000;
const MAX_NESTING = 4;

let nesting = 0;

const LEVELS: readonly DiagnosticLevel[] = ["error", "warn", "info"];

function isEntry(v: unknown): v is DiagnosticEntry {
  if (!v || typeof v !== "object") return false;
  const e = v as Record<string, unknown>;
  return (
    typeof e.ts === "number" &&
    LEVELS.includes(e.level as DiagnosticLevel) &&
    typeof e.message === "string" &&
    (e.detail === undefined || typeof e.detail === "string")
  );
}

export function readDiagnosticsEntries(): DiagnosticEntry[] {
  const raw = safeLocalGet(KEYS.diagnostics);
  if (raw === null) return [];
  try {
    const parsed: unknown = JSON.parse(raw);
    const entries = (parsed as { entries?: unknown })?.entries;
    return Array.isArray(entries) ? entries.filter(isEntry) : [];
  } catch {
    return [];
  }
}

const oneLine = (s: string): string => s.replace(/\r\n|\r|\n/g, " ");

/**
 * The entry's line: "[time] LEVEL message | detail". The detail's line breaks become blanks and
 * it is cut to 4,000 characters; the message is shown as it was logged.
 */
export function diagnosticsLine(entry: DiagnosticEntry): string {
  let line = `[${new Date(entry.ts).toISOString()}] ${entry.level.toUpperCase()} ${entry.message}`;
  if (entry.detail !== undefined && entry.detail !== "") {
    line += ` | ${oneLine(entry.detail).slice(0, MAX_LINE_DETAIL)}`;
  }
  return line;
}

/**
 * The line as the desktop file gets it: one line of the file per entry, so a line break in a
 * logged message (a page's error text) can never start a forged entry of its own there.
 */
export function diagnosticsFileLine(entry: DiagnosticEntry): string {
  return oneLine(diagnosticsLine(entry));
}

/** Appends one entry and mirrors its line to the desktop file. Never throws. */
export function logDiagnostic(level: DiagnosticLevel, message: string, detail?: string): void {
  if (nesting > MAX_NESTING) return;
  nesting += 1;
  try {
    const entry: DiagnosticEntry = { ts: Date.now(), level, message: String(message) };
    if (detail !== undefined && detail !== null) entry.detail = String(detail);
    const entries = readDiagnosticsEntries();
    entries.push(entry);
    safeLocalSet(KEYS.diagnostics, JSON.stringify({ entries: entries.slice(-MAX_DIAGNOSTIC_ENTRIES) }));
    if (isDesktopRuntime()) {
      void invoke("desktop_append_diagnostics_line", { line: diagnosticsFileLine(entry) }).catch(() => {});
    }
  } catch {
    /* logging never fails its caller */
  } finally {
    nesting -= 1;
  }
}

export function getDiagnosticsLogText(): string {
  return readDiagnosticsEntries().map(diagnosticsLine).join("\n");
}

export function clearDiagnosticsLog(): void {
  safeLocalRemove(KEYS.diagnostics);
}

export function diagnosticsFileName(now: Date = new Date()): string {
  return `velmora-diagnostics-${now.toISOString().slice(0, 19).replace(/:/g, "-")}.log`;
}

export function downloadDiagnosticsLogFile(): void {
  const text = getDiagnosticsLogText();
  const blob = new Blob([text === "" ? "" : `${text}\n`], { type: "text/plain;charset=utf-8" });
  const url = URL.createObjectURL(blob);
  try {
    const a = document.createElement("a");
    a.href = url;
    a.download = diagnosticsFileName();
    a.style.display = "none";
    document.body.appendChild(a);
    a.click();
    a.remove();
  } finally {
    URL.revokeObjectURL(url);
  }
}

function describeRejection(reason: unknown): string {
  if (reason instanceof Error) return reason.stack ?? reason.message;
  if (typeof reason === "string") return reason;
  try {
    const json = JSON.stringify(reason);
    if (typeof json === "string") return json;
  } catch {
    /* fall through */
  }
  return String(reason);
}

/** Logs uncaught errors and unhandled promise rejections; returns the remover. */
export function installDiagnosticsGlobalHooks(): () => void {
  const onError = (event: ErrorEvent) => {
    const err: unknown = event.error;
    const detail =
      err instanceof Error ? err.stack ?? err.message : err !== undefined && err !== null ? String(err) : undefined;
    logDiagnostic("error", event.message || "window.error", detail);
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    logDiagnostic("error", "unhandledrejection", describeRejection(event.reason));
  };
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  return () => {
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
  };
}

/** Test hook: the nesting counter's current value. */
export function diagnosticsNestingForTests(): number {
  return nesting;
}
