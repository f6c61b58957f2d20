// The gateway's scheduled-task service in the fake world: the scheduling policy, the account's
// tasks, creating a task and refreshing its chat snapshot. Tasks run only when a test says so.
//
// Commands:
//   scheduled.policy {canSchedule?, scheduleBlockReason?, canRunNow?, runBlockReason?, freeMaxSchedulesPer24h?}
//   scheduled.complete {id?, resultContent, completedAt?}   finish a task (default: the oldest waiting one)
//   scheduled.set {id, ...fields}                          change a task (status, deferReason, lastError, ...)
//   scheduled.fail {status, body} | {}                     answer the next request so (once)
//   scheduled.tasks                                        every task with its bodies as received
import { randomUUID } from "node:crypto";

import { reply } from "../server.mjs";

const PUBLIC = ["id", "chatId", "status", "scheduledAt", "updatedAt", "completedAt", "deferReason", "lastError", "resultContent"];

export async function setup(world, state) {
  state.tasks = [];
  state.policy = {
    canSchedule: true,
    scheduleBlockReason: null,
    canRunNow: true,
    runBlockReason: null,
    freeMaxSchedulesPer24h: 5,
  };
  state.nextFailure = null;

  const view = (t) => Object.fromEntries(PUBLIC.filter((k) => t[k] !== undefined).map((k) => [k, t[k]]));
  const authed = (handler) => (req) => {
    if (!/^Bearer .+/.test(req.headers.authorization ?? "")) return reply.json({ error: "unauthorized", message: "Sign in required." }, 401);
    if (state.nextFailure) {
      const f = state.nextFailure;
      state.nextFailure = null;
      return {
        status: f.status,
        headers: { "Content-Type": "application/json" },
        body: f.body,
      };
    }
    return handler(req);
  };
  const last24h = () => state.tasks.filter((t) => Date.now() - t.createdAt < 86_400_000).length;

  world.gateway.add(
    "GET",
    "/v1/scheduled-tasks/config",
    authed(() => reply.json({ policy: { ...state.policy, schedulesLast24h: last24h() } })),
  );
  world.gateway.add(
    "GET",
    "/v1/scheduled-tasks",
    authed(() => reply.json({ tasks: state.tasks.map(view) })),
  );
  world.gateway.add(
    "POST",
    "/v1/scheduled-tasks",
    authed((req) => {
      const body = req.json();
      if (!body || typeof body.chatId !== "string" || !body.task || typeof body.scheduledAt !== "number" || !Array.isArray(body.contextMessages)) {
        return reply.error(400, "invalid_request");
      }
      if (!state.policy.canSchedule || last24h() >= state.policy.freeMaxSchedulesPer24h) return reply.error(429, "schedule_quota_exceeded");
      const now = Date.now();
      const task = {
        id: randomUUID(),
        chatId: body.chatId,
        status: "pending",
        scheduledAt: body.scheduledAt,
        createdAt: now,
        updatedAt: now,
        body,
        contextUpdates: [],
      };
      state.tasks.push(task);
      return reply.json({ task: view(task) }, 201);
    }),
  );
  world.gateway.add(
    "PATCH",
    "/v1/scheduled-tasks/:id",
    authed((req) => {
      const task = state.tasks.find((t) => t.id === req.params.id);
      if (!task) return reply.error(404, "not_found");
      const body = req.json();
      if (!body || !Array.isArray(body.contextMessages)) return reply.error(400, "invalid_request");
      task.contextUpdates.push(body.contextMessages);
      return reply.json({ task: view(task) });
    }),
  );

  world.defineCommand("scheduled.policy", (p) => {
    Object.assign(state.policy, p);
  });
  world.defineCommand("scheduled.complete", ({ id, resultContent, completedAt }) => {
    const task = id ? state.tasks.find((t) => t.id === id) : state.tasks.find((t) => t.status === "pending" || t.status === "deferred");
    if (!task) throw new Error("no waiting task");
    const at = completedAt ?? Date.now();
    Object.assign(task, {
      status: "completed",
      resultContent,
      completedAt: at,
      updatedAt: at,
    });
    return view(task);
  });
  world.defineCommand("scheduled.set", ({ id, ...fields }) => {
    const task = state.tasks.find((t) => t.id === id);
    if (!task) throw new Error(`no task ${id}`);
    Object.assign(task, fields, { updatedAt: Date.now() });
    return view(task);
  });
  world.defineCommand("scheduled.fail", (f) => {
    state.nextFailure = f && typeof f.status === "number" ? f : null;
  });
  world.defineCommand("scheduled.tasks", () => state.tasks);
}
