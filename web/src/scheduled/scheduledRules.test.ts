// The scheduled tasks' rules one input at a time: schedules and their next run, the stored file's
// reading, the run texts, the gateway client's requests and errors, and each branch of a sync.
import { describe, expect, it, vi } from "vitest";
import type { ChatMessage, NewChatMessage } from "../chat/store/chatStore";
import { ScheduledTasksClient, scheduledErrorText, type CreateTaskBody, type ScheduledTasksApi, type ServerTask } from "./scheduledClient";
import {
  DEFAULT_SCHEDULE,
  defaultScheduledState,
  definitionSchedule,
  fromLocalInputValue,
  newDefinition,
  nextRecurrenceAfter,
  nextRunAt,
  normalizeSchedule,
  parseSchedule,
  parseScheduledState,
  removeDefinition,
  scheduleLabel,
  serializeScheduledState,
  toLocalInputValue,
  upsertDefinition,
  type ScheduledTaskState,
  type TaskDefinition,
  type TaskRun,
} from "./scheduledState";
import { contextSnapshot, inScheduledQueue, runFromServerTask, syncScheduledTasks, taskPayload, type ScheduledStore } from "./scheduledSync";
import { runStatusText, scheduledResultMessage, shownDeferReason, shownRunError, storedDeferReason } from "./scheduledTexts";

// Wednesday 11 March 2026, local time.
const at = (d: number, h: number, m: number) => new Date(2026, 2, d, h, m).getTime();

describe("schedules", () => {
  it.each([
    [undefined, { frequency: "once", hour: 9, minute: 0, weekday: 0 }],
    [{ hour: 23.9, minute: 59.9, weekday: 6.5 }, { frequency: "once", hour: 23, minute: 59, weekday: 6 }],
    [{ hour: 24, minute: 60, weekday: 7 }, { frequency: "once", hour: 23, minute: 59, weekday: 6 }],
    [{ hour: -1, minute: -0.5, weekday: -3 }, { frequency: "once", hour: 0, minute: 0, weekday: 0 }],
    [{ hour: Number.NaN, minute: Number.POSITIVE_INFINITY, weekday: Number.NaN }, { frequency: "once", hour: 9, minute: 0, weekday: 0 }],
    [{ frequency: "weekly", hour: 0, minute: 0, weekday: 0 }, { frequency: "weekly", hour: 0, minute: 0, weekday: 0 }],
  ] as const)("normalizeSchedule(%j)", (given, want) => {
    expect(normalizeSchedule(given)).toEqual(want);
  });

  it.each([
    [null, DEFAULT_SCHEDULE],
    [[1, 2], DEFAULT_SCHEDULE],
    ["daily", DEFAULT_SCHEDULE],
    [{ frequency: "daily", hour: 7, minute: 5, weekday: 2 }, { frequency: "daily", hour: 7, minute: 5, weekday: 2 }],
    [{ frequency: "weekly", hour: "7", minute: "5", weekday: "2" }, { frequency: "weekly", hour: 9, minute: 0, weekday: 0 }],
    [{ frequency: "once" }, DEFAULT_SCHEDULE],
    [{ frequency: "hourly", hour: 3 }, { frequency: "once", hour: 3, minute: 0, weekday: 0 }],
    [{ frequency: "Daily" }, DEFAULT_SCHEDULE],
  ])("parseSchedule(%j)", (given, want) => {
    expect(parseSchedule(given)).toEqual(want);
  });

  it("a definition without a schedule has the default one", () => {
    expect(definitionSchedule({})).toEqual(DEFAULT_SCHEDULE);
    expect(definitionSchedule({ schedule: { frequency: "daily", hour: 1, minute: 2, weekday: 3 } })).toEqual({ frequency: "daily", hour: 1, minute: 2, weekday: 3 });
  });

  it.each([
    ["daily, later today", { frequency: "daily", hour: 10, minute: 0, weekday: 0 }, at(11, 9, 0), at(11, 10, 0)],
    ["daily, at this very minute: tomorrow", { frequency: "daily", hour: 9, minute: 0, weekday: 0 }, at(11, 9, 0), at(12, 9, 0)],
    ["daily, one minute before", { frequency: "daily", hour: 9, minute: 1, weekday: 0 }, at(11, 9, 0), at(11, 9, 1)],
    ["once, passed today: tomorrow", { frequency: "once", hour: 8, minute: 0, weekday: 0 }, at(11, 9, 0), at(12, 8, 0)],
    ["weekly, today's weekday later today", { frequency: "weekly", hour: 10, minute: 0, weekday: 3 }, at(11, 9, 0), at(11, 10, 0)],
    ["weekly, today's weekday, passed: a week on", { frequency: "weekly", hour: 8, minute: 0, weekday: 3 }, at(11, 9, 0), at(18, 8, 0)],
    ["weekly, tomorrow's weekday", { frequency: "weekly", hour: 8, minute: 0, weekday: 4 }, at(11, 9, 0), at(12, 8, 0)],
    ["weekly, yesterday's weekday: six days on", { frequency: "weekly", hour: 8, minute: 0, weekday: 2 }, at(11, 9, 0), at(17, 8, 0)],
    ["weekly, Sunday", { frequency: "weekly", hour: 20, minute: 0, weekday: 0 }, at(11, 9, 0), at(15, 20, 0)],
  ] as const)("nextRunAt: %s", (_n, schedule, now, want) => {
    expect(nextRunAt(schedule, now)).toBe(want);
  });

  it.each([
    ["once", null],
    ["daily", at(12, 9, 0)],
  ] as const)("the next recurrence of a %s task completed at 09:00: %s", (frequency, want) => {
    // The next run is strictly after the millisecond after completion.
    expect(nextRecurrenceAfter({ frequency, hour: 9, minute: 0, weekday: 0 }, at(11, 9, 0) - 2)).toBe(frequency === "once" ? null : at(11, 9, 0));
    expect(nextRecurrenceAfter({ frequency, hour: 9, minute: 0, weekday: 0 }, at(11, 9, 0) - 1)).toBe(want);
    expect(nextRecurrenceAfter({ frequency, hour: 9, minute: 0, weekday: 0 }, at(11, 9, 0))).toBe(want);
  });

  it.each([
    [{ frequency: "daily", hour: 7, minute: 5, weekday: 0 }, "Daily at 07:05"],
    [{ frequency: "weekly", hour: 20, minute: 30, weekday: 0 }, "Weekly on Sun at 20:30"],
    [{ frequency: "weekly", hour: 0, minute: 0, weekday: 6 }, "Weekly on Sat at 00:00"],
    [{ frequency: "weekly", hour: 0, minute: 0, weekday: 9 }, "Weekly on Sun at 00:00"],
    [{ frequency: "once", hour: 12, minute: 0, weekday: 3 }, "Once at 12:00 (pick date when scheduling)"],
  ] as const)("scheduleLabel(%j) = %j", (schedule, label) => {
    expect(scheduleLabel(schedule)).toBe(label);
  });

  it.each([
    ["2026-03-11T09:05", at(11, 9, 5)],
    [" 2026-03-11T09:05 ", at(11, 9, 5)],
    ["2026-02-29T09:05", null],
    ["2026-13-01T09:05", null],
    ["2026-04-31T09:05", null],
    ["2026-03-32T09:05", null],
    ["2026-03-11T24:00", null],
    ["2026-03-11T09:60", null],
    ["2026-03-11T09:05:00", null],
    ["x2026-03-11T09:05", null],
    ["2026-03-11 09:05", null],
    ["", null],
  ])("fromLocalInputValue(%j)", (text, want) => {
    expect(fromLocalInputValue(text)).toBe(want);
  });

  it("toLocalInputValue writes the local minute, padded, and reads back", () => {
    expect(toLocalInputValue(at(1, 7, 3))).toBe("2026-03-01T07:03");
    expect(toLocalInputValue(new Date(987, 0, 2, 3, 4).getTime())).toBe("0987-01-02T03:04");
    expect(fromLocalInputValue(toLocalInputValue(at(11, 23, 59)))).toBe(at(11, 23, 59));
  });
});

describe("the stored file", () => {
  const def = (over: Partial<TaskDefinition> = {}): TaskDefinition => ({ ...newDefinition(5, "d1"), ...over });

  it.each([
    ["nothing", undefined],
    ["null", null],
    ["an empty text", ""],
    ["blanks", "  \n"],
    ["a text that is no JSON", "{nope"],
    ["another version", { version: 2, taskDefinitions: [], runs: [] }],
    ["definitions that are no list", { version: 1, taskDefinitions: {}, runs: [] }],
    ["runs that are no list", { version: 1, taskDefinitions: [], runs: "x" }],
    ["a list", [1]],
  ])("%s reads as the built-in tasks", (_n, input) => {
    const state = parseScheduledState(input, 42);
    expect(state).toEqual(defaultScheduledState(42));
    expect(state.taskDefinitions.map((d) => d.id)).toEqual(["research-digest", "privacy-signal-watcher", "weekly-privacy-signal-summary", "weekly-privacy-signal-actions"]);
    expect(state.taskDefinitions.every((d) => d.createdAt === 42 && d.updatedAt === 42)).toBe(true);
  });

  it("a stored text and the same value read alike; entries without an id are dropped; schedules are read, a missing one left out", () => {
    const value = {
      version: 1,
      taskDefinitions: [
        { id: "a", title: "A", schedule: { frequency: "daily", hour: 30 } },
        { id: "b", title: "B" },
        { id: "u", title: "U", schedule: undefined },
        { title: "no id" },
        { id: 5 },
        null,
        ["x"],
      ],
      runs: [{ id: "r", status: "pending", extra: 1 }, { status: "x" }, "r2", null],
    };
    const want = {
      version: 1,
      taskDefinitions: [{ id: "a", title: "A", schedule: { frequency: "daily", hour: 23, minute: 0, weekday: 0 } }, { id: "b", title: "B" }, { id: "u", title: "U", schedule: undefined }],
      runs: [{ id: "r", status: "pending", extra: 1 }],
    };
    expect(parseScheduledState(value)).toEqual(want);
    expect(parseScheduledState(JSON.stringify(value))).toEqual(want);
    expect(parseScheduledState(` ${JSON.stringify(value)} `)).toEqual(want);
    expect(JSON.parse(serializeScheduledState(parseScheduledState(value)))).toEqual(JSON.parse(JSON.stringify(want)));
    expect(serializeScheduledState({ version: 1, taskDefinitions: [], runs: [] })).toBe('{\n  "version": 1,\n  "taskDefinitions": [],\n  "runs": []\n}');
  });

  it("a new definition has the default texts, no search and the default schedule, each its own copy", () => {
    const a = newDefinition(7, "x");
    expect(a).toEqual({
      id: "x",
      title: "New task",
      description: "",
      systemPrompt: "You are Velmora's scheduled assistant. Use the conversation context below. Match the conversation language.",
      userPromptTemplate: "Complete the task using the conversation snapshot below.",
      searchMode: "off",
      schedule: { frequency: "once", hour: 9, minute: 0, weekday: 0 },
      createdAt: 7,
      updatedAt: 7,
    });
    a.schedule!.hour = 3;
    expect(newDefinition(7, "y").schedule!.hour).toBe(9);
    expect(DEFAULT_SCHEDULE.hour).toBe(9);
    expect(newDefinition().id).toMatch(/^[0-9a-f-]{36}$/);
  });

  it("upsert replaces the one with the same id in place, else adds it last; remove takes only that id", () => {
    const s: ScheduledTaskState = { version: 1, taskDefinitions: [def(), def({ id: "d2", title: "Two" })], runs: [] };
    const replaced = upsertDefinition(s, def({ title: "One again", schedule: { frequency: "daily", hour: 40, minute: 0, weekday: 0 } }), 99);
    expect(replaced.taskDefinitions.map((d) => [d.id, d.title, d.updatedAt])).toEqual([
      ["d1", "One again", 99],
      ["d2", "Two", 5],
    ]);
    expect(replaced.taskDefinitions[0]!.schedule).toEqual({ frequency: "daily", hour: 23, minute: 0, weekday: 0 });
    const added = upsertDefinition(s, def({ id: "d3" }), 100);
    expect(added.taskDefinitions.map((d) => d.id)).toEqual(["d1", "d2", "d3"]);
    expect(removeDefinition(added, "d2").taskDefinitions.map((d) => d.id)).toEqual(["d1", "d3"]);
    expect(removeDefinition(added, "d").taskDefinitions).toHaveLength(3);
  });
});

describe("run texts", () => {
  it.each([
    [undefined, undefined],
    ["  ", undefined],
    ["Live chat in progress", "Waiting until live chat finishes."],
    ["Free quota reached", "Free quota reached"],
    [" within 24 hours ", "within 24 hours"],
    ["quota: would raise gateway load", undefined],
    ["quota reached; deferred to lighter load hours", undefined],
    ["deferred to lighter load hours", undefined],
    ["something else", undefined],
  ])("storedDeferReason(%j) = %j", (reason, want) => {
    expect(storedDeferReason(reason)).toBe(want);
  });

  it.each([
    [null, undefined],
    [" ", undefined],
    ["LIVE CHAT running", "Waiting until live chat finishes."],
    ["quota of 3 per 24 hours, at peak load", "quota of 3 per 24 hours, at peak load"],
    ["Deferred to lighter load hours", "Deferred to lighter load hours."],
    ["would raise gateway load", undefined],
    ["  quota of 24 hours  ", "quota of 24 hours"],
  ])("shownDeferReason(%j) = %j", (reason, want) => {
    expect(shownDeferReason(reason)).toBe(want);
  });

  it.each([
    [undefined, "The scheduled run could not be completed. Try again later."],
    ["   ", "The scheduled run could not be completed. Try again later."],
    [" quota hit ", "quota hit"],
    ["load_over_peak", undefined],
    ["model crashed ", "model crashed"],
    ["x".repeat(160), "x".repeat(160)],
    ["x".repeat(161), "The scheduled run could not be completed. Try again later."],
  ])("shownRunError(%j) = %j", (error, want) => {
    expect(shownRunError(error)).toBe(want);
  });

  it.each([
    [{ status: "pending" }, "Scheduled"],
    [{ status: "running" }, "Running"],
    [{ status: "completed" }, "Completed"],
    [{ status: "cancelled" }, "Cancelled"],
    [{ status: "failed", lastError: "model crashed" }, "Failed · model crashed"],
    [{ status: "failed" }, "Failed · The scheduled run could not be completed. Try again later."],
    [{ status: "deferred", deferReason: "live chat" }, "Waiting until live chat finishes."],
    [{ status: "deferred", deferReason: "would raise load" }, "Deferred"],
    [{ status: "" }, ""],
  ])("runStatusText(%j) = %j", (run, want) => {
    expect(runStatusText(run as TaskRun)).toBe(want);
  });

  it.each([
    ["Digest", " body \n", "[Scheduled: Digest]\n\nbody"],
    [" Digest ", "body", "[Scheduled: Digest]\n\nbody"],
    ["  ", "body", "[Scheduled: Scheduled task]\n\nbody"],
  ])("scheduledResultMessage(%j, %j)", (title, result, want) => {
    expect(scheduledResultMessage(title, result)).toBe(want);
  });
});

describe("the gateway client", () => {
  it.each([
    [500, JSON.stringify({ message: "  ", error: " odd " }), "odd"],
    [500, JSON.stringify({ message: 5, error: "invalid_request" }), "Could not schedule this task. Check the task definition and try again."],
    [500, JSON.stringify({ error: 7 }), '{"error":7}'],
    [500, JSON.stringify({ error: "  " }), '{"error":"  "}'],
    [500, JSON.stringify("text"), '"text"'],
    [500, "null", "null"],
    [429, "   ", "Request failed (429)."],
    [500, " plain ", "plain"],
  ])("an answer %i %j reads as %j", (status, raw, text) => {
    expect(scheduledErrorText(status, raw)).toBe(text);
  });

  function client(answer: () => Response) {
    const seen: Array<{ url: string; init: RequestInit }> = [];
    const c = new ScheduledTasksClient(
      () => "https://gw.example/",
      () => "tok",
      (async (url: string, init: RequestInit) => {
        seen.push({ url, init });
        return answer();
      }) as typeof fetch,
    );
    return { c, seen };
  }

  it("each call's method, path, headers and body", async () => {
    const task = { id: "g1", chatId: "c1", status: "pending", scheduledAt: 1, updatedAt: 1 };
    const { c, seen } = client(() => new Response(JSON.stringify({ task, tasks: [task], policy: { canSchedule: false } })));
    const body: CreateTaskBody = { chatId: "c1", task: taskPayload(newDefinition(1, "d")), contextMessages: [], scheduledAt: 5 };
    expect(await c.createServerTask(body)).toEqual(task);
    expect(await c.listServerTasks()).toEqual([task]);
    expect(await c.getPolicy()).toEqual({ canSchedule: false });
    expect(await c.updateTaskContext("g 1", [{ role: "user", content: "x" }])).toEqual(task);
    expect(seen.map((s) => [s.init.method, s.url, s.init.body ?? null])).toEqual([
      ["POST", "https://gw.example/v1/scheduled-tasks", JSON.stringify(body)],
      ["GET", "https://gw.example/v1/scheduled-tasks", null],
      ["GET", "https://gw.example/v1/scheduled-tasks/config", null],
      ["PATCH", "https://gw.example/v1/scheduled-tasks/g%201", JSON.stringify({ contextMessages: [{ role: "user", content: "x" }] })],
    ]);
    for (const s of seen) expect(s.init.headers).toEqual({ "Content-Type": "application/json", Authorization: "Bearer tok" });
    expect(seen.every((s) => s.init.cache === "no-store")).toBe(true);
  });

  it("a policy given at the top level, an empty answer and a list that is no list", async () => {
    let text = JSON.stringify({ canSchedule: true, schedulesLast24h: 1 });
    const { c } = client(() => new Response(text));
    expect(await c.getPolicy()).toEqual({ canSchedule: true, schedulesLast24h: 1 });
    text = " ";
    expect(await c.listServerTasks()).toEqual([]);
    text = JSON.stringify({ tasks: { id: "x" } });
    expect(await c.listServerTasks()).toEqual([]);
  });

  it("a base of blanks or a blank token is no sign-in; a failed create names the gateway's reason", async () => {
    await expect(new ScheduledTasksClient(() => "", () => "tok").getPolicy()).rejects.toThrow("Sign in required to use scheduled tasks.");
    await expect(new ScheduledTasksClient(() => "https://gw", () => "").getPolicy()).rejects.toThrow("Sign in required to use scheduled tasks.");
    const { c } = client(() => new Response(JSON.stringify({ error: "schedule_quota_exceeded" }), { status: 429 }));
    await expect(c.createServerTask({ chatId: "c", task: taskPayload(newDefinition(1, "d")), contextMessages: [], scheduledAt: 1 })).rejects.toThrow(
      "You have reached the scheduled task limit for the last 24 hours.",
    );
  });
});

// ---- sync -------------------------------------------------------------------------------------

function memoryStore(state: unknown, messages: ChatMessage[] = [{ id: "u1", role: "user", content: "Watch privacy news", timestamp: 1 }]) {
  let saved: unknown = JSON.parse(JSON.stringify(state));
  let writes = 0;
  const store: ScheduledStore = {
    async getConversationScheduledState() {
      return JSON.parse(JSON.stringify(saved));
    },
    async setConversationScheduledState(_id, s) {
      writes++;
      saved = JSON.parse(JSON.stringify(s));
    },
    async addMessage(_id, m: NewChatMessage) {
      const msg = { id: `m${messages.length}`, role: m.role, content: m.content, timestamp: m.timestamp };
      messages.push(msg);
      return msg;
    },
    async getMessages() {
      return [...messages];
    },
  };
  return { store, messages, saved: () => saved as ScheduledTaskState, writes: () => writes };
}

function fakeApi(tasks: ServerTask[], over: Partial<ScheduledTasksApi> = {}) {
  const created: CreateTaskBody[] = [];
  const updated: Array<[string, unknown]> = [];
  const api: ScheduledTasksApi = {
    getPolicy: vi.fn(),
    listServerTasks: async () => tasks,
    createServerTask: async (body) => {
      created.push(body);
      return { id: `g${created.length + 1}`, chatId: body.chatId, status: "pending", scheduledAt: body.scheduledAt, updatedAt: 7 };
    },
    updateTaskContext: async (id, ctx) => {
      updated.push([id, ctx]);
      return tasks[0]!;
    },
    ...over,
  };
  return { api, created, updated };
}

const run = (over: Partial<TaskRun>): TaskRun => ({
  id: "r1",
  taskDefinitionId: "privacy-signal-watcher",
  scheduledAt: at(9, 9, 0),
  status: "pending",
  gatewayTaskId: "g1",
  createdAt: 1,
  updatedAt: 1,
  ...over,
});
const server = (over: Partial<ServerTask> = {}): ServerTask => ({ id: "g1", chatId: "c1", status: "pending", scheduledAt: at(9, 9, 0), updatedAt: 1, ...over });

describe("a sync's branches", () => {
  it("the chat snapshot: the last 48 entries with text of the user, the assistant and the system", async () => {
    const messages: ChatMessage[] = [
      { id: "s", role: "system", content: "sys", timestamp: 0 },
      { id: "t", role: "tool", content: "tool out", timestamp: 0 },
      { id: "b", role: "user", content: "   ", timestamp: 0 },
      ...Array.from({ length: 50 }, (_, i) => ({ id: `m${i}`, role: i % 2 ? "assistant" : "user", content: `text ${i}`, timestamp: i }) as ChatMessage),
    ];
    const { store } = memoryStore({}, messages);
    const snap = await contextSnapshot(store, "c1");
    expect(snap).toHaveLength(48);
    expect(snap[0]).toEqual({ role: "user", content: "text 2" });
    expect(snap.at(-1)).toEqual({ role: "assistant", content: "text 49" });
    const few = memoryStore({}, messages.slice(0, 4));
    expect(await contextSnapshot(few.store, "c1")).toEqual([
      { role: "system", content: "sys" },
      { role: "user", content: "text 0" },
    ]);
  });

  it("the task as the gateway gets it, with no search when none is set", () => {
    const d = { ...newDefinition(1, "d"), extra: "kept out" } as TaskDefinition;
    delete d.searchMode;
    expect(taskPayload(d)).toEqual({
      id: "d",
      title: "New task",
      description: "",
      systemPrompt: d.systemPrompt,
      userPromptTemplate: d.userPromptTemplate,
      searchMode: "off",
    });
    expect(taskPayload({ ...d, searchMode: "research" }).searchMode).toBe("research");
  });

  it.each([
    ["a plain pending task", {}, {}],
    ["a quota reason is kept", { deferReason: "quota of 24 hours" }, { deferReason: "quota of 24 hours" }],
    ["a load reason is not", { deferReason: "would raise gateway load" }, {}],
    ["an error is kept", { lastError: "boom" }, { lastError: "boom" }],
    ["an empty error is not", { lastError: "" }, {}],
    ["an error that is no text is not", { lastError: null }, {}],
  ])("a run from an accepted task: %s", (_n, over, extra) => {
    const r = runFromServerTask("d1", server({ id: "g9", status: "deferred", scheduledAt: 50, updatedAt: 60, ...over }), 70);
    expect(r).toEqual({ id: expect.stringMatching(/^[0-9a-f-]{36}$/), taskDefinitionId: "d1", scheduledAt: 50, status: "deferred", gatewayTaskId: "g9", createdAt: 70, updatedAt: 60, ...extra });
  });

  it.each([
    ["completed with its time and result", run({}), server({ status: "completed", completedAt: 5, resultContent: "R", updatedAt: 3 }), { status: "completed", completedAt: 5, resultContent: "R", updatedAt: 3 }, ["lastError", "deferReason"]],
    ["a completion time that is no number is not taken", run({ completedAt: 4 }), server({ status: "completed", completedAt: null }), { completedAt: 4 }, []],
    ["a result that is no text is not taken", run({ resultContent: "old" }), server({ status: "completed", resultContent: null }), { resultContent: "old" }, []],
    ["a failure without a text keeps the old error", run({ lastError: "old" }), server({ status: "failed", lastError: null }), { status: "failed", lastError: "old" }, []],
    ["a run that is no longer failed drops its error", run({ lastError: "old" }), server({ status: "running", lastError: "new" }), { status: "running" }, ["lastError"]],
    ["a defer reason goes with the deferred state", run({ deferReason: "quota 24 hours" }), server({ status: "running", deferReason: "quota 24 hours" }), { status: "running" }, ["deferReason"]],
  ] as const)("merge: %s", async (_n, stored, task, expected, absent) => {
    const { store, saved } = memoryStore({ ...defaultScheduledState(1), runs: [stored] });
    const { api } = fakeApi([task]);
    await syncScheduledTasks(store, api, "c1", { refreshPendingContext: false });
    expect(saved().runs[0]).toMatchObject(expected);
    for (const key of absent) expect(saved().runs[0]).not.toHaveProperty(key);
  });

  it("only this chat's tasks are merged, runs without a gateway id are left, and nothing unchanged is written", async () => {
    const runs = [run({}), run({ id: "r2", gatewayTaskId: undefined as unknown as string }), run({ id: "r3", gatewayTaskId: "g3" })];
    const { store, saved, writes } = memoryStore({ ...defaultScheduledState(1), runs });
    const { api } = fakeApi([server({ status: "running" }), server({ id: "g3", chatId: "c2", status: "failed" })]);
    const r = await syncScheduledTasks(store, api, "c1", { refreshPendingContext: false });
    expect(saved().runs.map((x) => x.status)).toEqual(["running", "pending", "pending"]);
    expect(r.state.runs.map((x) => x.status)).toEqual(["running", "pending", "pending"]);
    expect(writes()).toBe(1);
    await syncScheduledTasks(store, api, "c1", { refreshPendingContext: false });
    expect(writes()).toBe(1);
  });

  it("waiting runs get the fresh snapshot: pending and deferred with a gateway id only, and not when the snapshot is empty or asked off", async () => {
    const runs = [
      run({ id: "a", gatewayTaskId: "ga", status: "pending" }),
      run({ id: "b", gatewayTaskId: "gb", status: "deferred" }),
      run({ id: "c", gatewayTaskId: "gc", status: "running" }),
      run({ id: "d", gatewayTaskId: "gd", status: "completed" }),
      run({ id: "e", gatewayTaskId: "", status: "pending" }),
    ];
    const { store } = memoryStore({ ...defaultScheduledState(1), runs });
    const { api, updated } = fakeApi([]);
    await syncScheduledTasks(store, api, "c1");
    expect(updated).toEqual([
      ["ga", [{ role: "user", content: "Watch privacy news" }]],
      ["gb", [{ role: "user", content: "Watch privacy news" }]],
    ]);
    updated.length = 0;
    await syncScheduledTasks(store, api, "c1", { refreshPendingContext: false });
    expect(updated).toEqual([]);
    const empty = memoryStore({ ...defaultScheduledState(1), runs }, []);
    await syncScheduledTasks(empty.store, api, "c1");
    expect(updated).toEqual([]);
    // A snapshot that cannot be read, or an update that fails, does not end the sync.
    const broken = memoryStore({ ...defaultScheduledState(1), runs });
    broken.store.getMessages = async () => {
      throw new Error("disk");
    };
    await expect(syncScheduledTasks(broken.store, api, "c1")).resolves.toMatchObject({ messagesAppended: 0 });
    const failing = fakeApi([], {
      updateTaskContext: async () => {
        throw new Error("gateway");
      },
    });
    await expect(syncScheduledTasks(store, failing.api, "c1")).resolves.toMatchObject({ messagesAppended: 0 });
    // No waiting run: the chat is not read at all.
    const none = memoryStore({ ...defaultScheduledState(1), runs: [run({ status: "completed" })] });
    let reads = 0;
    none.store.getMessages = async () => {
      reads++;
      return [];
    };
    await syncScheduledTasks(none.store, api, "c1");
    expect(reads).toBe(0);
  });

  it("results are added only when asked, for completed runs with a result not yet added, under their task's title", async () => {
    const runs = [
      run({ id: "a", gatewayTaskId: "ga", taskDefinitionId: "gone" }),
      run({ id: "b", gatewayTaskId: "gb", resultMessageId: "m0" }),
      run({ id: "c", gatewayTaskId: "gc" }),
    ];
    const tasks = [
      server({ id: "ga", status: "completed", resultContent: "A result", completedAt: 11 }),
      server({ id: "gb", status: "completed", resultContent: "B result" }),
      server({ id: "gc", status: "failed", resultContent: "C result" }),
    ];
    const off = memoryStore({ ...defaultScheduledState(1), runs });
    expect((await syncScheduledTasks(off.store, fakeApi(tasks).api, "c1", { refreshPendingContext: false })).messagesAppended).toBe(0);
    expect(off.messages).toHaveLength(1);
    const on = memoryStore({ ...defaultScheduledState(1), runs });
    const r = await syncScheduledTasks(on.store, fakeApi(tasks).api, "c1", { refreshPendingContext: false, appendCompletedToTranscript: true, now: () => 99 });
    expect(r.messagesAppended).toBe(1);
    expect(on.messages.slice(1)).toEqual([{ id: "m1", role: "assistant", content: "[Scheduled: Scheduled task]\n\nA result", timestamp: 11 }]);
    expect(on.saved().runs.map((x) => x.resultMessageId)).toEqual(["m1", "m0", undefined]);
  });

  it("a result without a completion time is stamped now", async () => {
    const { store, messages } = memoryStore({ ...defaultScheduledState(1), runs: [run({ status: "completed", resultContent: "R" })] });
    await syncScheduledTasks(store, fakeApi([]).api, "c1", { refreshPendingContext: false, appendCompletedToTranscript: true, now: () => 1234 });
    expect(messages[1]!.timestamp).toBe(1234);
  });

  it("the next run of a recurring task: only when asked, with the chat's model and folder, once per task, never beside a waiting run", async () => {
    const done = server({ status: "completed", resultContent: "Digest", completedAt: at(9, 9, 3) });
    const opts = { appendCompletedToTranscript: true, refreshPendingContext: false, rescheduleRecurring: true };
    const cases: Array<[string, TaskRun[], Record<string, unknown>, number, Record<string, unknown> | null]> = [
      ["asked, with model and folder", [run({})], { chatModel: "m", categoryPath: ["Work", "News"] }, 1, { model: "m", categoryPath: ["Work", "News"], scheduledAt: at(10, 9, 0) }],
      ["no model and an empty folder are left out", [run({})], { chatModel: "", categoryPath: [] }, 1, { scheduledAt: at(10, 9, 0) }],
      ["not asked", [run({})], { rescheduleRecurring: false }, 0, null],
      ["a run of it still waits", [run({}), run({ id: "w", gatewayTaskId: "gw", status: "deferred" })], {}, 0, null],
      ["a waiting run of another task does not count", [run({}), run({ id: "w", gatewayTaskId: "gw", taskDefinitionId: "research-digest" })], {}, 1, { scheduledAt: at(10, 9, 0) }],
      ["a once task", [run({ taskDefinitionId: "research-digest" })], {}, 0, null],
      ["a task no longer defined", [run({ taskDefinitionId: "gone" })], {}, 0, null],
    ];
    for (const [name, runs, extra, count, body] of cases) {
      const { store, saved } = memoryStore({ ...defaultScheduledState(1), runs });
      const { api, created } = fakeApi([done]);
      const r = await syncScheduledTasks(store, api, "c1", { ...opts, ...extra });
      expect([name, r.recurringEnqueued]).toEqual([name, count]);
      expect([name, created.length]).toEqual([name, count]);
      if (body) {
        expect(created[0]).toMatchObject({ chatId: "c1", task: { id: "privacy-signal-watcher", searchMode: "research" }, ...body });
        for (const key of ["model", "categoryPath"]) if (!(key in body)) expect(created[0]).not.toHaveProperty(key);
        expect(saved().runs.at(-1)).toMatchObject({ taskDefinitionId: "privacy-signal-watcher", gatewayTaskId: "g2", status: "pending" });
      }
    }
  });

  it("a failed re-enqueue keeps the added result and the sync's other work", async () => {
    const { store, saved } = memoryStore({ ...defaultScheduledState(1), runs: [run({})] });
    const { api } = fakeApi([server({ status: "completed", resultContent: "Digest" })], {
      createServerTask: async () => {
        throw new Error("quota");
      },
    });
    const r = await syncScheduledTasks(store, api, "c1", { appendCompletedToTranscript: true, refreshPendingContext: false, rescheduleRecurring: true });
    expect(r).toMatchObject({ messagesAppended: 1, recurringEnqueued: 0 });
    expect(saved().runs).toHaveLength(1);
    expect(saved().runs[0]!.resultMessageId).toBe("m1");
  });

  it("the chat queue: each job waits for the one before, a failed one does not stop the next, other chats do not wait", async () => {
    const order: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const first = inScheduledQueue("q1", async () => {
      await gate;
      order.push("first");
      throw new Error("first failed");
    });
    const second = inScheduledQueue("q1", async () => {
      order.push("second");
      return 2;
    });
    const other = inScheduledQueue("q2", async () => {
      order.push("other");
      return 3;
    });
    expect(await other).toBe(3);
    expect(order).toEqual(["other"]);
    release();
    await expect(first).rejects.toThrow("first failed");
    expect(await second).toBe(2);
    expect(order).toEqual(["other", "first", "second"]);
    // Once the queue is empty, a new job starts at once.
    const later: string[] = [];
    await inScheduledQueue("q1", async () => void later.push("later"));
    expect(later).toEqual(["later"]);
  });
});
