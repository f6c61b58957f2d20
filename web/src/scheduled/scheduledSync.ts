// Merges the gateway's progress on a chat's scheduled runs into its scheduled.json and transcript:
// statuses and results, fresh chat snapshots for waiting runs, result messages, and the next run of
// a recurring task. Syncs of one chat run one after another, each on the state the last one wrote.
import { buildModelHistory } from "../chat/pipeline/replyCompleteness";
import type { ChatStore } from "../chat/store/chatStore";
import type { ContextMessage, ScheduledTasksApi, ServerTask, TaskPayload } from "./scheduledClient";
import { definitionSchedule, nextRecurrenceAfter, parseScheduledState, type ScheduledTaskState, type TaskDefinition, type TaskRun } from "./scheduledState";
import { scheduledResultMessage, storedDeferReason } from "./scheduledTexts";

export type ScheduledStore = Pick<ChatStore, "getConversationScheduledState" | "setConversationScheduledState" | "addMessage" | "getMessages">;

export interface SyncOptions {
  appendCompletedToTranscript?: boolean;
  refreshPendingContext?: boolean;
  rescheduleRecurring?: boolean;
  chatModel?: string | null;
  categoryPath?: string[] | null;
  now?: () => number;
}

export interface SyncResult {
  state: ScheduledTaskState;
  messagesAppended: number;
  recurringEnqueued: number;
}

const CONTEXT_LIMIT = 48;

/** The chat as the gateway receives it with a task: the last 48 history entries with text. */
export async function contextSnapshot(store: Pick<ChatStore, "getMessages">, chatId: string): Promise<ContextMessage[]> {
  const messages = await store.getMessages(chatId);
  return buildModelHistory(messages)
    .filter((m) => (m.role === "user" || m.role === "assistant" || m.role === "system") && m.content.trim() !== "")
    .slice(-CONTEXT_LIMIT);
}

export function taskPayload(d: TaskDefinition): TaskPayload {
  return {
    id: d.id,
    title: d.title,
    description: d.description,
    systemPrompt: d.systemPrompt,
    userPromptTemplate: d.userPromptTemplate,
    searchMode: d.searchMode ?? "off",
  };
}

/** The run that records a server task the gateway just accepted. */
export function runFromServerTask(definitionId: string, task: ServerTask, now: number): TaskRun {
  const run: TaskRun = {
    id: crypto.randomUUID(),
    taskDefinitionId: definitionId,
    scheduledAt: task.scheduledAt,
    status: task.status,
    gatewayTaskId: task.id,
    createdAt: now,
    updatedAt: task.updatedAt,
  };
  const defer = storedDeferReason(task.deferReason);
  if (defer !== undefined) run.deferReason = defer;
  if (typeof task.lastError === "string" && task.lastError !== "") run.lastError = task.lastError;
  return run;
}

/** Takes the server's view of a run; answers whether anything changed. */
function mergeRun(run: TaskRun, task: ServerTask): TaskRun {
  const next: TaskRun = { ...run, status: task.status, updatedAt: task.updatedAt };
  if (typeof task.completedAt === "number") next.completedAt = task.completedAt;
  if (task.status === "failed") {
    if (typeof task.lastError === "string") next.lastError = task.lastError;
  } else delete next.lastError;
  if (typeof task.resultContent === "string") next.resultContent = task.resultContent;
  const defer = task.status === "deferred" ? storedDeferReason(task.deferReason) : undefined;
  if (defer !== undefined) next.deferReason = defer;
  else delete next.deferReason;
  return next;
}

const WAITING = new Set(["pending", "deferred", "running"]);

async function runSync(store: ScheduledStore, api: ScheduledTasksApi, chatId: string, options: SyncOptions): Promise<SyncResult> {
  const now = options.now ?? Date.now;
  let state = parseScheduledState(await store.getConversationScheduledState(chatId), now());
  const tasks = new Map((await api.listServerTasks()).filter((t) => t.chatId === chatId).map((t) => [t.id, t]));
  let changed = false;

  state = {
    ...state,
    runs: state.runs.map((run) => {
      const task = typeof run.gatewayTaskId === "string" ? tasks.get(run.gatewayTaskId) : undefined;
      if (!task) return run;
      const merged = mergeRun(run, task);
      if (JSON.stringify(merged) !== JSON.stringify(run)) changed = true;
      return merged;
    }),
  };

  if (options.refreshPendingContext !== false) {
    const waiting = state.runs.filter((r) => r.gatewayTaskId && (r.status === "pending" || r.status === "deferred"));
    if (waiting.length > 0) {
      const snapshot = await contextSnapshot(store, chatId).catch(() => []);
      if (snapshot.length > 0) await Promise.allSettled(waiting.map((r) => api.updateTaskContext(r.gatewayTaskId, snapshot)));
    }
  }

  const definitionOf = (id: string) => state.taskDefinitions.find((d) => d.id === id);
  const added: TaskRun[] = [];
  // A result that could not be added ends the sync with that error, but only after the state is
  // saved with the results already in the transcript, so the next sync does not add them again.
  let addFailure: { error: unknown } | null = null;
  if (options.appendCompletedToTranscript) {
    const runs = [...state.runs];
    for (let i = 0; i < runs.length; i++) {
      const run = runs[i]!;
      if (run.status !== "completed" || (run.resultContent ?? "").trim() === "" || run.resultMessageId) continue;
      const title = definitionOf(run.taskDefinitionId)?.title ?? "Scheduled task";
      let message;
      try {
        message = await store.addMessage(chatId, {
          role: "assistant",
          content: scheduledResultMessage(title, run.resultContent ?? ""),
          timestamp: run.completedAt ?? now(),
        });
      } catch (error) {
        addFailure = { error };
        break;
      }
      runs[i] = { ...run, resultMessageId: message.id };
      added.push(runs[i]!);
      changed = true;
    }
    state = { ...state, runs };
  }

  let enqueued = 0;
  if (options.rescheduleRecurring && added.length > 0) {
    const snapshot = await contextSnapshot(store, chatId).catch(() => []);
    for (const run of added) {
      const definition = definitionOf(run.taskDefinitionId);
      if (!definition) continue;
      const next = nextRecurrenceAfter(definitionSchedule(definition), run.completedAt ?? now());
      if (next === null || state.runs.some((r) => r.taskDefinitionId === definition.id && WAITING.has(r.status))) continue;
      try {
        const task = await api.createServerTask({
          chatId,
          task: taskPayload(definition),
          ...(options.chatModel ? { model: options.chatModel } : {}),
          contextMessages: snapshot,
          ...(options.categoryPath && options.categoryPath.length > 0 ? { categoryPath: options.categoryPath } : {}),
          scheduledAt: next,
        });
        state = { ...state, runs: [...state.runs, runFromServerTask(definition.id, task, now())] };
        enqueued++;
        changed = true;
      } catch {
        // The next sheet sync tries again only for a new result; the user can schedule by hand.
      }
    }
  }

  if (changed) await store.setConversationScheduledState(chatId, state);
  if (addFailure) throw addFailure.error;
  return { state, messagesAppended: added.length, recurringEnqueued: enqueued };
}

// One queue per chat: the 60-second timer and the run sheet may start syncs at the same moment.
// Each waits for the one before it, so it reads what that one wrote and never adds a result twice
// or writes over a run the other added.
const queues = new Map<string, Promise<unknown>>();

/** Runs `work` in the chat's sync queue (the sheet's scheduling reads and writes the same file). */
export function inScheduledQueue<T>(chatId: string, work: () => Promise<T>): Promise<T> {
  const before = queues.get(chatId) ?? Promise.resolve();
  const mine = before.catch(() => undefined).then(work);
  const tail = mine.catch(() => undefined);
  queues.set(chatId, tail);
  void tail.then(() => {
    if (queues.get(chatId) === tail) queues.delete(chatId);
  });
  return mine;
}

export function syncScheduledTasks(store: ScheduledStore, api: ScheduledTasksApi, chatId: string, options: SyncOptions = {}): Promise<SyncResult> {
  return inScheduledQueue(chatId, () => runSync(store, api, chatId, options));
}
