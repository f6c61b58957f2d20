// What the interface says about a run: its status, the gateway's defer reasons and errors.
import { currentLocale, translate } from "../i18n/translate";
import type { TaskRun } from "./scheduledState";

const tr = (key: string, values?: Record<string, string | number>): string => translate(currentLocale(), key, values);

const LOAD_PATTERN = /gateway load|tokens\/h|tokens\/|pre-task|with-task|peak|cap \d|%\s*of\s*peak|raise load|would raise|load_over_/i;
const QUOTA = /quota|24 hours/i;

/** The defer reason worth keeping in scheduled.json (load details are dropped). */
export function storedDeferReason(reason: string | null | undefined): string | undefined {
  const text = (reason ?? "").trim();
  if (text === "") return undefined;
  if (/live chat/i.test(text)) return "Waiting until live chat finishes.";
  if (QUOTA.test(text) && !LOAD_PATTERN.test(text) && !/lighter load/i.test(text)) return text;
  return undefined;
}

export function shownDeferReason(reason: string | null | undefined): string | undefined {
  const text = (reason ?? "").trim();
  if (text === "") return undefined;
  if (/live chat/i.test(text)) return tr("schedule.waitingLiveChat");
  if (QUOTA.test(text)) return text;
  if (/lighter load hours/i.test(text)) return tr("schedule.deferredLighterLoad");
  return undefined;
}

export function shownRunError(error: string | null | undefined): string | undefined {
  const text = (error ?? "").trim();
  if (text === "") return tr("schedule.failureGeneric");
  if (QUOTA.test(text)) return text;
  if (LOAD_PATTERN.test(text)) return undefined;
  return text.length <= 160 ? text : tr("schedule.failureGeneric");
}

export function runStatusText(run: Pick<TaskRun, "status" | "lastError" | "deferReason">): string {
  switch (run.status) {
    case "pending":
      return tr("schedule.status.scheduled");
    case "running":
      return tr("schedule.status.running");
    case "completed":
      return tr("schedule.status.completed");
    case "failed": {
      const shown = shownRunError(run.lastError);
      return shown ? `${tr("schedule.status.failed")} · ${shown}` : tr("schedule.status.failed");
    }
    case "cancelled":
      return tr("schedule.status.cancelled");
    case "deferred":
      return shownDeferReason(run.deferReason) ?? tr("schedule.status.deferred");
    default:
      return String(run.status);
  }
}

/** The transcript text of a run's result. */
export function scheduledResultMessage(title: string, result: string): string {
  const t = title.trim() === "" ? "Scheduled task" : title.trim();
  return `[Scheduled: ${t}]\n\n${result.trim()}`;
}
