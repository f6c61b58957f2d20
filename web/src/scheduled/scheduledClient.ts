// The gateway's scheduled-task service: policy, the account's server tasks, creating a task and
// refreshing a waiting task's chat snapshot.
import { gatewayBaseUrl } from "../account/identity/gateway";
import { getStoredAccessToken } from "../bridge/authTokenStorage";
import { currentLocale, translate } from "../i18n/translate";
import type { SearchMode } from "./scheduledState";

export interface ServerTask {
  id: string;
  chatId: string;
  status: string;
  scheduledAt: number;
  updatedAt: number;
  completedAt?: number | null;
  deferReason?: string | null;
  lastError?: string | null;
  resultContent?: string | null;
}

export interface SchedulePolicy {
  canSchedule: boolean;
  scheduleBlockReason?: string | null;
  canRunNow: boolean;
  runBlockReason?: string | null;
  schedulesLast24h: number;
  freeMaxSchedulesPer24h: number;
}

export interface TaskPayload {
  id: string;
  title: string;
  description: string;
  systemPrompt: string;
  userPromptTemplate: string;
  searchMode: SearchMode;
}

export interface ContextMessage {
  role: string;
  content: string;
}

export interface CreateTaskBody {
  chatId: string;
  task: TaskPayload;
  model?: string;
  contextMessages: ContextMessage[];
  categoryPath?: string[];
  scheduledAt: number;
}

export interface ScheduledTasksApi {
  getPolicy(): Promise<SchedulePolicy>;
  listServerTasks(): Promise<ServerTask[]>;
  createServerTask(body: CreateTaskBody): Promise<ServerTask>;
  updateTaskContext(id: string, contextMessages: ContextMessage[]): Promise<ServerTask>;
}

const tr = (key: string, values?: Record<string, string | number>): string => translate(currentLocale(), key, values);

/** The error text of a failed answer (status and raw body). */
export function scheduledErrorText(status: number, raw: string): string {
  let body: unknown = null;
  try {
    body = JSON.parse(raw);
  } catch {
    body = null;
  }
  if (typeof body === "object" && body !== null) {
    const b = body as { message?: unknown; error?: unknown };
    const message = typeof b.message === "string" ? b.message.trim() : "";
    if (message !== "") return message;
    const code = typeof b.error === "string" ? b.error.trim() : "";
    if (code === "schedule_quota_exceeded") return tr("schedule.quotaExceeded");
    if (code === "invalid_request") return tr("schedule.invalidRequest");
    if (code !== "") return code;
  }
  const trimmed = raw.trim();
  return trimmed !== "" ? trimmed : tr("schedule.requestFailed", { status });
}

export class ScheduledTasksClient implements ScheduledTasksApi {
  constructor(
    // The same base as every other gateway call (the stored regional base only when it is the gateway's own).
    private readonly base: () => string | null = gatewayBaseUrl,
    private readonly token: () => string | null | undefined = getStoredAccessToken,
    private readonly fetchImpl: typeof fetch = (...args) => fetch(...args),
  ) {}

  private async request<T>(method: string, path: string, body?: unknown): Promise<T> {
    const base = (this.base() ?? "").replace(/\/+$/, "");
    const token = this.token();
    if (base === "" || !token) throw new Error(tr("schedule.signInRequired"));
    const response = await this.fetchImpl(`${base}${path}`, {
      method,
      cache: "no-store",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const raw = await response.text();
    if (!response.ok) throw new Error(scheduledErrorText(response.status, raw));
    return (raw.trim() === "" ? {} : JSON.parse(raw)) as T;
  }

  async getPolicy(): Promise<SchedulePolicy> {
    const body = await this.request<{ policy?: SchedulePolicy } & SchedulePolicy>("GET", "/v1/scheduled-tasks/config");
    return body.policy ?? body;
  }

  async listServerTasks(): Promise<ServerTask[]> {
    const body = await this.request<{ tasks?: ServerTask[] }>("GET", "/v1/scheduled-tasks");
    return Array.isArray(body.tasks) ? body.tasks : [];
  }

  async createServerTask(body: CreateTaskBody): Promise<ServerTask> {
    return (await this.request<{ task: ServerTask }>("POST", "/v1/scheduled-tasks", body)).task;
  }

  async updateTaskContext(id: string, contextMessages: ContextMessage[]): Promise<ServerTask> {
    return (await this.request<{ task: ServerTask }>("PATCH", `/v1/scheduled-tasks/${encodeURIComponent(id)}`, { contextMessages })).task;
  }
}
