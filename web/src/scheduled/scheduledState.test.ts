import { describe, expect, it } from "vitest";
import {
  defaultScheduledState,
  fromLocalInputValue,
  nextRecurrenceAfter,
  nextRunAt,
  normalizeSchedule,
  parseSchedule,
  parseScheduledState,
  removeDefinition,
  scheduleLabel,
  toLocalInputValue,
  upsertDefinition,
  type Schedule,
} from "./scheduledState";

// 2026-03-08 is a Sunday; local times throughout.
const at = (d: number, h: number, m: number, s = 0, ms = 0) => new Date(2026, 2, d, h, m, s, ms).getTime();
const daily: Schedule = { frequency: "daily", hour: 9, minute: 0, weekday: 0 };
const once: Schedule = { ...daily, frequency: "once" };
const sunday20: Schedule = { frequency: "weekly", hour: 20, minute: 0, weekday: 0 };

describe("schedule arithmetic", () => {
  it.each([
    ["daily 09:00 asked at 08:59", daily, at(9, 8, 59), at(9, 9, 0)],
    ["daily 09:00 asked at 09:00", daily, at(9, 9, 0), at(10, 9, 0)],
    ["once 09:00 asked at 10:00", once, at(9, 10, 0), at(10, 9, 0)],
    ["weekly Sunday 20:00 asked on Sunday 20:00:00.000", sunday20, at(8, 20, 0), at(15, 20, 0)],
    ["weekly Sunday 20:00 asked on Sunday 19:59:59.999", sunday20, at(8, 19, 59, 59, 999), at(8, 20, 0)],
    ["weekly Sunday 20:00 asked on Wednesday", sunday20, at(11, 12, 0), at(15, 20, 0)],
    ["weekly Saturday 07:30 asked on Sunday", { frequency: "weekly", hour: 7, minute: 30, weekday: 6 } as Schedule, at(8, 21, 0), at(14, 7, 30)],
  ])("%s", (_name, schedule, now, expected) => {
    expect(new Date(nextRunAt(schedule, now)).toString()).toBe(new Date(expected).toString());
  });

  it("re-enqueues a daily run completed at 09:03 for 09:00 the next day; a once run never", () => {
    expect(nextRecurrenceAfter(daily, at(9, 9, 3))).toBe(at(10, 9, 0));
    expect(nextRecurrenceAfter(daily, at(9, 9, 0))).toBe(at(10, 9, 0));
    expect(nextRecurrenceAfter(once, at(9, 9, 3))).toBeNull();
  });

  it.each([
    [
      { frequency: "hourly", hour: 25.7, minute: -3 },
      { frequency: "once", hour: 23, minute: 0, weekday: 0 },
    ],
    [
      { frequency: "weekly", hour: "8", minute: 59.9, weekday: 9 },
      { frequency: "weekly", hour: 9, minute: 59, weekday: 6 },
    ],
    [null, { frequency: "once", hour: 9, minute: 0, weekday: 0 }],
  ])("parseSchedule(%j)", (input, expected) => {
    expect(parseSchedule(input)).toEqual(expected);
  });

  it("clamps a typed hour of 30 to 23 and keeps the rest", () => {
    expect(normalizeSchedule({ ...daily, hour: 30 })).toEqual({ ...daily, hour: 23 });
    expect(normalizeSchedule({ frequency: "daily", hour: Number.NaN })).toEqual(daily);
  });

  it.each([
    [daily, "Daily at 09:00"],
    [{ ...sunday20, minute: 5 }, "Weekly on Sun at 20:05"],
    [{ ...once, hour: 7 }, "Once at 07:00 (pick date when scheduling)"],
  ])("labels %j", (schedule, label) => expect(scheduleLabel(schedule)).toBe(label));

  it("reads and writes the local date-time input form", () => {
    expect(toLocalInputValue(at(9, 7, 5))).toBe("2026-03-09T07:05");
    expect(fromLocalInputValue(" 2026-03-09T07:05 ")).toBe(at(9, 7, 5));
    for (const bad of ["", "2026-02-31T10:00", "2026-03-09T24:00", "2026-03-09 07:05", "2026-3-9T07:05"]) expect(fromLocalInputValue(bad)).toBeNull();
  });
});

describe("scheduled.json", () => {
  it.each([
    ["blank", ""],
    ["not JSON", "{"],
    ["version 2", JSON.stringify({ version: 2, taskDefinitions: [], runs: [] })],
    ["runs not a list", JSON.stringify({ version: 1, taskDefinitions: [], runs: {} })],
  ])("%s reads as the four built-ins with no runs", (_n, text) => {
    const s = parseScheduledState(text, 5);
    expect(s.taskDefinitions.map((d) => d.id)).toEqual([
      "research-digest",
      "privacy-signal-watcher",
      "weekly-privacy-signal-summary",
      "weekly-privacy-signal-actions",
    ]);
    expect(s.runs).toEqual([]);
    expect(s.taskDefinitions[2]!.schedule).toEqual(sunday20);
    expect(s.taskDefinitions[3]!.schedule).toEqual({ ...sunday20, minute: 30 });
  });

  it("keeps valid entries with their unknown fields and drops the rest", () => {
    const s = parseScheduledState({
      version: 1,
      taskDefinitions: [{ id: "a", title: "A", extra: 1, schedule: { frequency: "daily", hour: 30 } }, { title: "no id" }, "x"],
      runs: [{ id: "r", status: "pending", foreign: true }, { status: "x" }],
    });
    expect(s.taskDefinitions).toEqual([{ id: "a", title: "A", extra: 1, schedule: { frequency: "daily", hour: 23, minute: 0, weekday: 0 } }]);
    expect(s.runs).toEqual([{ id: "r", status: "pending", foreign: true }]);
  });

  it("upserts in place or appends, and removes a definition but not its runs", () => {
    const base = defaultScheduledState(1);
    const run = { id: "r", taskDefinitionId: "research-digest", scheduledAt: 0, status: "pending", gatewayTaskId: "g", createdAt: 0, updatedAt: 0 };
    const edited = upsertDefinition({ ...base, runs: [run] }, { ...base.taskDefinitions[0]!, title: "Digest", schedule: { ...daily, minute: 75 } }, 9);
    expect(edited.taskDefinitions[0]).toMatchObject({ id: "research-digest", title: "Digest", updatedAt: 9, schedule: { ...daily, minute: 59 } });
    expect(edited.taskDefinitions).toHaveLength(4);
    const removed = removeDefinition(edited, "research-digest");
    expect(removed.taskDefinitions).toHaveLength(3);
    expect(removed.runs).toEqual([run]);
  });
});
