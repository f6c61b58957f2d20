// The per-query and per-link progress lists shown while a send searches and fetches: each report
// replaces the entry with the same key (the query text, the link) or is appended.
import type { QueryState } from "./augmentation";
import type { UrlFetchStatus } from "./fetchUrl";

export interface QueryProgress {
  query: string;
  status: QueryState;
}

function mergeBy<T>(list: readonly T[], updates: readonly T[], key: (e: T) => string): T[] {
  const out = [...list];
  for (const u of updates) {
    const at = out.findIndex((e) => key(e) === key(u));
    if (at >= 0) out[at] = u;
    else out.push(u);
  }
  return out;
}

export const mergeQueryProgress = (list: readonly QueryProgress[], updates: readonly QueryProgress[]): QueryProgress[] => mergeBy(list, updates, (e) => e.query);

export const mergeUrlProgress = (list: readonly UrlFetchStatus[], updates: readonly UrlFetchStatus[]): UrlFetchStatus[] => mergeBy(list, updates, (e) => e.url);

/** Whether every listed query has ended (the list is then cleared a moment later). */
export const queriesSettled = (list: readonly QueryProgress[]): boolean => list.length > 0 && list.every((e) => e.status === "done" || e.status === "failed");

/** How long a finished list stays on screen. */
export const PROGRESS_CLEAR_MS = 2_800;
