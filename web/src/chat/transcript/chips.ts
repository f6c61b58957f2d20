// Texts of the small chips in the transcript: fetched addresses on user messages and the search
// queries of a running reply.
import type { UrlFetchMeta } from "../store/messageMeta";
import type { SearchQueryProgressEntry } from "./types";

type T = (key: string, values?: Record<string, string | number>) => string;

const FETCH_ERROR_KEYS: Record<string, string> = {
  url_not_allowed: "urlFetch.error.urlNotAllowed",
  timeout: "urlFetch.error.timeout",
  response_too_large: "urlFetch.error.responseTooLarge",
  redirect_blocked: "urlFetch.error.redirectBlocked",
  direct_fetch_failed: "urlFetch.error.directFetchFailed",
  device_blocked: "urlFetch.error.deviceBlocked",
  cors_blocked: "urlFetch.error.corsBlocked",
  unauthorized: "urlFetch.error.unauthorized",
  empty_content: "urlFetch.error.emptyContent",
  gateway_fetch_failed: "urlFetch.error.gatewayFetchFailed",
  video_not_supported: "urlFetch.error.videoNotSupported",
  presentation_not_supported: "urlFetch.error.presentationNotSupported",
};

export function fetchErrorText(code: string | undefined, t: T): string {
  const c = (code ?? "").trim();
  const http = /^http_(\d{3})$/.exec(c);
  if (http) return http[1] === "404" ? t("urlFetch.error.notFound") : t("urlFetch.error.httpStatus", { status: http[1]! });
  const key = FETCH_ERROR_KEYS[c];
  return t(key ?? "urlFetch.error.generic");
}

export function urlFetchChipText(entry: UrlFetchMeta, t: T): { text: string; tone: "ok" | "neutral" | "failed"; icon: string } {
  if (entry.status === "ok") {
    const n = entry.charCount ?? 0;
    return { text: n > 0 ? t("urlFetch.chip.okWithChars", { count: n }) : t("urlFetch.chip.ok"), tone: "ok", icon: "✓" };
  }
  if (entry.status === "fetching" || entry.status === "pending") return { text: t("urlFetch.chip.fetching"), tone: "neutral", icon: "…" };
  return { text: t("urlFetch.chip.failed", { reason: fetchErrorText(entry.error, t) }), tone: "failed", icon: "!" };
}

const QUERY_STATES: Record<SearchQueryProgressEntry["status"], string> = {
  pending: "pending",
  searching: "searching…",
  done: "done",
  failed: "failed",
};

/** A search query chip: the query shortened to 22 characters and its state. */
export function searchChip(entry: SearchQueryProgressEntry): { label: string; state: string; title: string } {
  const whole = entry.query.trim() || "search query";
  const collapsed = whole.replace(/\s+/g, " ");
  const label = collapsed.length > 22 ? `${collapsed.slice(0, 22)}…` : collapsed;
  const state = QUERY_STATES[entry.status] ?? entry.status;
  return { label, state, title: `${whole} — ${state}` };
}
