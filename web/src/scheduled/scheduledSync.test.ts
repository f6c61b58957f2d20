import { describe, expect, it, vi } from "vitest";
import type { ChatMessage, NewChatMessage } from "../chat/store/chatStore";
import { ScheduledTasksClient, type CreateTaskBody, type ScheduledTasksApi, type ServerTask } from "./scheduledClient";
import { defaultScheduledState, type ScheduledTaskState, type TaskRun } from "./scheduledState";
import { syncScheduledTasks, type ScheduledStore } from "./scheduledSync";
import { runStatusText, shownRunError, storedDeferReason } from "./scheduledTexts";

const at = (d: number, h: number, m: number) => new Date(2026, 2, d, h, m).getTime();

function memoryStore(state: ScheduledTaskState) {
  const messages: ChatMessage[] = [{ id: "u1", role: "user", content: "Watch privacy news", timestamp: 1 }];
  let saved: unknown = JSON.parse(JSON.stringify(state));
  const store: ScheduledStore = {
    async getConversationScheduledState() {
      await Promise.resolve();
      return JSON.parse(JSON.stringify(saved));
    },
    async setConversationScheduledState(_id, s) {
      await Promise.resolve();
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
  return { store, messages, saved: () => saved as ScheduledTaskState };
}

function fakeApi(tasks: ServerTask[]) {
  const created: CreateTaskBody[] = [];
  const api: ScheduledTasksApi = {
    getPolicy: vi.fn(),
    listServerTasks: async () => tasks,
    createServerTask: async (body) => {
      created.push(body);
      return { id: `g${created.length + 1}`, chatId: body.chatId, status: "pending", scheduledAt: body.scheduledAt, updatedAt: 7 };
    },
    updateTaskContext: vi.fn(async () => tasks[0]!),
  };
  return { api, created };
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
const completed: ServerTask = {
  id: "g1",
  chatId: "c1",
  status: "completed",
  scheduledAt: at(9, 9, 0),
  updatedAt: at(9, 9, 3),
  completedAt: at(9, 9, 3),
  resultContent: " Digest body ",
};

describe("scheduled sync", () => {
  it("adds a daily run's result once and re-enqueues it for 09:00 the next day", async () => {
    const { store, messages, saved } = memoryStore({ ...defaultScheduledState(1), runs: [run({})] });
    const { api, created } = fakeApi([completed, { ...completed, id: "other", chatId: "c2" }]);
    const r = await syncScheduledTasks(store, api, "c1", { appendCompletedToTranscript: true, rescheduleRecurring: true, chatModel: "m" });
    expect(r).toMatchObject({ messagesAppended: 1, recurringEnqueued: 1 });
    expect(messages[1]).toMatchObject({ role: "assistant", content: "[Scheduled: Privacy signal watcher]\n\nDigest body", timestamp: at(9, 9, 3) });
    expect(created).toHaveLength(1);
    expect(created[0]).toMatchObject({
      chatId: "c1",
      model: "m",
      scheduledAt: at(10, 9, 0),
      contextMessages: [
        { role: "user", content: "Watch privacy news" },
        { role: "assistant", content: "[Scheduled: Privacy signal watcher]\n\nDigest body" },
      ],
    });
    expect(saved().runs).toHaveLength(2);
    expect(saved().runs[0]).toMatchObject({ status: "completed", resultMessageId: "m1", completedAt: at(9, 9, 3) });
    expect(saved().runs[1]).toMatchObject({ taskDefinitionId: "privacy-signal-watcher", gatewayTaskId: "g2", status: "pending", scheduledAt: at(10, 9, 0) });
    // A later sheet sync: the result is in the transcript, nothing more to add or enqueue.
    const again = await syncScheduledTasks(store, api, "c1", { appendCompletedToTranscript: true, rescheduleRecurring: true });
    expect(again).toMatchObject({ messagesAppended: 0, recurringEnqueued: 0 });
    expect(messages).toHaveLength(2);
  });

  it("serialises two syncs started together: one result, no run dropped", async () => {
    const { store, messages, saved } = memoryStore({ ...defaultScheduledState(1), runs: [run({})] });
    const { api, created } = fakeApi([completed]);
    const opts = { appendCompletedToTranscript: true, rescheduleRecurring: true };
    const [a, b] = await Promise.all([syncScheduledTasks(store, api, "c1", opts), syncScheduledTasks(store, api, "c1", opts)]);
    expect(a.messagesAppended + b.messagesAppended).toBe(1);
    expect(messages.filter((m) => m.role === "assistant")).toHaveLength(1);
    expect(created).toHaveLength(1);
    expect(saved().runs.map((r) => r.gatewayTaskId)).toEqual(["g1", "g2"]);
  });

  it.each([
    [
      "failed keeps the error, drops the defer reason",
      run({ deferReason: "x" }),
      { status: "failed", lastError: "boom" },
      { status: "failed", lastError: "boom" },
      ["deferReason"],
    ],
    ["pending drops an old error", run({ lastError: "old" }), { status: "pending" }, { status: "pending" }, ["lastError"]],
    ["deferred for live chat", run({}), { status: "deferred", deferReason: "live chat in progress" }, { deferReason: "Waiting until live chat finishes." }, []],
    [
      "deferred for load keeps no reason",
      run({ deferReason: "old" }),
      { status: "deferred", deferReason: "would raise gateway load" },
      { status: "deferred" },
      ["deferReason"],
    ],
  ])("merge: %s", async (_n, stored, server, expected, absent) => {
    const { store, saved } = memoryStore({ ...defaultScheduledState(1), runs: [stored] });
    const { api } = fakeApi([{ id: "g1", chatId: "c1", scheduledAt: 1, updatedAt: 2, ...server } as ServerTask]);
    await syncScheduledTasks(store, api, "c1", { refreshPendingContext: false });
    expect(saved().runs[0]).toMatchObject({ updatedAt: 2, ...expected });
    for (const key of absent as string[]) expect(saved().runs[0]).not.toHaveProperty(key);
  });

  it("saves the results already added when a later addMessage fails, so no result is added twice", async () => {
    const { store, messages, saved } = memoryStore({
      ...defaultScheduledState(1),
      runs: [run({ taskDefinitionId: "research-digest" }), run({ id: "r2", gatewayTaskId: "g2" })],
    });
    const { api } = fakeApi([completed, { ...completed, id: "g2", resultContent: "Second" }]);
    const add = store.addMessage.bind(store);
    let calls = 0;
    store.addMessage = async (id, m) => {
      if (++calls === 2) throw new Error("disk full");
      return add(id, m);
    };
    const opts = { appendCompletedToTranscript: true, refreshPendingContext: false };
    await expect(syncScheduledTasks(store, api, "c1", opts)).rejects.toThrow("disk full");
    expect(saved().runs[0]!.resultMessageId).toBe("m1");
    expect(saved().runs[1]).not.toHaveProperty("resultMessageId");

    const again = await syncScheduledTasks(store, api, "c1", opts);
    expect(again.messagesAppended).toBe(1);
    expect(messages.filter((m) => m.role === "assistant").map((m) => m.content.split("\n")[0])).toEqual([
      "[Scheduled: Research digest]",
      "[Scheduled: Privacy signal watcher]",
    ]);
  });

  it("adds nothing for a completed run with an empty result, and never re-enqueues a once task", async () => {
    const { store, messages } = memoryStore({
      ...defaultScheduledState(1),
      runs: [run({ taskDefinitionId: "research-digest" }), run({ id: "r2", gatewayTaskId: "g2" })],
    });
    const { api, created } = fakeApi([completed, { ...completed, id: "g2", resultContent: "  " }]);
    const r = await syncScheduledTasks(store, api, "c1", { appendCompletedToTranscript: true, rescheduleRecurring: true });
    expect(r.messagesAppended).toBe(1);
    expect(messages[1]!.content.split("\n")[0]).toBe("[Scheduled: Research digest]");
    expect(created).toHaveLength(0);
  });
});

describe("scheduled-task client", () => {
  const answer = (status: number, body: string) => vi.fn(async () => new Response(body, { status }));
  it.each([
    [JSON.stringify({ error: "schedule_quota_exceeded" }), "You have reached the scheduled task limit for the last 24 hours."],
    [JSON.stringify({ error: "schedule_quota_exceeded", message: " Custom " }), "Custom"],
    [JSON.stringify({ error: "invalid_request" }), "Could not schedule this task. Check the task definition and try again."],
    [JSON.stringify({ error: "odd_code" }), "odd_code"],
    [" upstream down ", "upstream down"],
    ["", "Request failed (503)."],
  ])("a failed answer %j reads as %j", async (body, text) => {
    const client = new ScheduledTasksClient(
      () => "http://gw/",
      () => "tok",
      answer(503, body),
    );
    await expect(client.getPolicy()).rejects.toThrow(text);
  });

  it("needs a stored base and token; encodes the task id in the path", async () => {
    await expect(
      new ScheduledTasksClient(
        () => null,
        () => "tok",
      ).listServerTasks(),
    ).rejects.toThrow("Sign in required to use scheduled tasks.");
    await expect(
      new ScheduledTasksClient(
        () => "http://gw",
        () => null,
      ).listServerTasks(),
    ).rejects.toThrow("Sign in required to use scheduled tasks.");
    const f = answer(200, JSON.stringify({ task: { id: "a/b" } }));
    await new ScheduledTasksClient(
      () => "http://gw//",
      () => "tok",
      f,
    ).updateTaskContext("a/b?x#y", []);
    expect(f).toHaveBeenCalledWith("http://gw/v1/scheduled-tasks/a%2Fb%3Fx%23y", expect.objectContaining({ method: "PATCH", cache: "no-store" }));
  });
});

describe("run texts", () => {
  it.each([
    [{ status: "pending" }, "Scheduled"],
    [{ status: "failed", lastError: "" }, "Failed · The scheduled run could not be completed. Try again later."],
    [{ status: "failed", lastError: "cap 3 of peak tokens/h" }, "Failed"],
    [{ status: "failed", lastError: "x".repeat(161) }, "Failed · The scheduled run could not be completed. Try again later."],
    [{ status: "deferred", deferReason: "Deferred to lighter load hours" }, "Deferred to lighter load hours."],
    [{ status: "deferred" }, "Deferred"],
    [{ status: "weird" }, "weird"],
  ])("%j shows %j", (r, text) => expect(runStatusText(r as TaskRun)).toBe(text));

  it("keeps a quota reason but not a load reason", () => {
    expect(storedDeferReason("Free quota of 5 per 24 hours reached")).toBe("Free quota of 5 per 24 hours reached");
    expect(storedDeferReason("quota: would raise load over 80% of peak")).toBeUndefined();
    expect(shownRunError("quota: 24 hours")).toBe("quota: 24 hours");
  });
});
