// The reply-limit forms' rules: a typed value is read as a whole number (45.7 seconds is 45),
// checked against its range, and only then stored.
import { OUTPUT_BUDGET, STREAM_IDLE } from "../settings/chatSettings";

export type LimitCheck = { ok: true; value: number } | { ok: false; error: "invalid" | "out_of_range"; min: number; max: number };

function checkWhole(text: string, min: number, max: number): LimitCheck {
  const n = Number.parseInt(text.trim(), 10);
  if (!Number.isFinite(n)) return { ok: false, error: "invalid", min, max };
  if (n < min || n > max) return { ok: false, error: "out_of_range", min, max };
  return { ok: true, value: n };
}

export const IDLE_SECONDS = { min: STREAM_IDLE.min / 1000, max: STREAM_IDLE.max / 1000 } as const;

/** The idle timeout field: whole seconds in 30..7,200, stored as milliseconds. */
export function checkIdleTimeoutSeconds(text: string): LimitCheck {
  const r = checkWhole(text, IDLE_SECONDS.min, IDLE_SECONDS.max);
  return r.ok ? { ok: true, value: r.value * 1000 } : r;
}

/** The output budget field: whole tokens in 256..32,768. */
export function checkOutputTokens(text: string): LimitCheck {
  return checkWhole(text, OUTPUT_BUDGET.min, OUTPUT_BUDGET.max);
}
