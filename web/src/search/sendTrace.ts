// The send-flow trace in the developer console: milestones and stage records of a send. It
// never carries request headers, and an API key of 8 or more characters is replaced wherever it
// appears in a logged URL or body; settings are logged without their credential fields.
import type { SearchSettings } from "./settings";

const PREFIX = "[Velmora send-debug]";
const SECRET_FIELDS = new Set(["clientSearchApiKey", "serverSearchAuthHeader", "serverOrchestratorAuthHeader", "clientSearchHeadersJson"]);
const MODEL_REQUEST_MAX = 48_000;

type Sink = (line: string, data?: unknown) => void;
const consoleSink: Sink = (line, data) => {
  try {
    if (data === undefined) console.debug(line);
    else console.debug(line, data);
  } catch {
    /* the console is optional */
  }
};
let sink: Sink = consoleSink;

/** Test aid: where trace lines go. Null restores the console. */
export function setSendTraceSink(s: Sink | null): void {
  sink = s ?? consoleSink;
}

const pad = (n: number) => String(n).padStart(2, "0");

export function traceMilestone(text: string, now: Date = new Date()): void {
  const stamp = `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())} ${pad(now.getHours())}:${pad(now.getMinutes())}:${pad(now.getSeconds())}`;
  sink(`${PREFIX} [${stamp}] ${text}`);
}

/** Replaces each key (8 characters or more) in a text, also in its URL-encoded form. */
export function redactKeys(text: string, keys: readonly string[]): string {
  let out = text;
  for (const k of keys) {
    if (!k || k.length < 8) continue;
    out = out.split(k).join("[REDACTED_API_KEY]");
    const enc = encodeURIComponent(k);
    if (enc !== k) out = out.split(enc).join("[REDACTED_API_KEY]");
  }
  return out;
}

/** The credentials a settings record holds (what must never reach the trace). */
export function secretsOf(s: SearchSettings): string[] {
  return [s.clientSearchApiKey, s.serverSearchAuthHeader, s.serverOrchestratorAuthHeader].map((v) => v.trim()).filter(Boolean);
}

/** The settings as they are logged: without credentials or header templates. */
export function settingsSnapshot(s: SearchSettings): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(s)) if (!SECRET_FIELDS.has(k)) out[k] = v;
  out.clientSearchApiKeySet = s.clientSearchApiKey !== "";
  return out;
}

/** One stage record. `data` may hold `url` and `body` (keys replaced) but never headers. */
export function traceStage(stage: string, data: Record<string, unknown>, secrets: readonly string[] = []): void {
  const clean: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(data)) {
    if (/headers?$/i.test(k)) continue;
    clean[k] = typeof v === "string" ? redactKeys(v, secrets) : v;
  }
  if (stage === "10_main_model_request" && Array.isArray(clean.messages)) {
    clean.messages = (clean.messages as Array<{ role: string; content: unknown }>).map((m) => {
      const c = typeof m.content === "string" ? redactKeys(m.content, secrets) : "";
      return { role: m.role, content: c.length > MODEL_REQUEST_MAX ? `${c.slice(0, MODEL_REQUEST_MAX)}…(truncated for log)` : c };
    });
  }
  sink(`${PREFIX} ${stage}`, clean);
}

/** A search phase at debug level. */
export function tracePhase(phase: string, data: Record<string, unknown> = {}, secrets: readonly string[] = []): void {
  const clean: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(data)) if (!/headers?$/i.test(k)) clean[k] = typeof v === "string" ? redactKeys(v, secrets) : v;
  sink(`${PREFIX} [search-pipeline] ${phase}`, clean);
}

/** The final query list as logged: joined with " · ", cut to 180 characters. */
export function queriesForLog(queries: readonly string[]): string {
  const t = queries.join(" · ");
  return t.length > 180 ? `${t.slice(0, 179)}…` : t;
}
