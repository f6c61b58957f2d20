// The schema of a chat's scheduled.json: task definitions, their schedules and the runs the
// gateway confirmed. Pure functions; the file itself is read and written by the chat store.

export type Frequency = "once" | "daily" | "weekly";
export type SearchMode = "off" | "expert" | "research";

export interface Schedule {
  frequency: Frequency;
  hour: number;
  minute: number;
  weekday: number;
}

interface DefinitionFields {
  id: string;
  title: string;
  description: string;
  systemPrompt: string;
  userPromptTemplate: string;
  searchMode?: SearchMode;
  schedule?: Schedule;
}

export interface TaskDefinition extends DefinitionFields {
  createdAt: number;
  updatedAt: number;
  [key: string]: unknown;
}

export type RunStatus = "pending" | "deferred" | "running" | "completed" | "failed" | "cancelled" | (string & {});

export interface TaskRun {
  id: string;
  taskDefinitionId: string;
  scheduledAt: number;
  status: RunStatus;
  gatewayTaskId: string;
  createdAt: number;
  updatedAt: number;
  deferReason?: string;
  lastError?: string;
  resultContent?: string;
  completedAt?: number;
  resultMessageId?: string;
  [key: string]: unknown;
}

export interface ScheduledTaskState {
  version: 1;
  taskDefinitions: TaskDefinition[];
  runs: TaskRun[];
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function clampField(v: unknown, max: number, fallback: number): number {
  if (typeof v !== "number" || !Number.isFinite(v)) return fallback;
  return Math.min(max, Math.max(0, Math.floor(v)));
}

export function normalizeSchedule(partial?: Partial<Schedule> | null): Schedule {
  const p = partial ?? {};
  return {
    frequency: p.frequency ?? "once",
    hour: clampField(p.hour, 23, 9),
    minute: clampField(p.minute, 59, 0),
    weekday: clampField(p.weekday, 6, 0),
  };
}

export const DEFAULT_SCHEDULE: Schedule = { frequency: "once", hour: 9, minute: 0, weekday: 0 };

export function parseSchedule(value: unknown): Schedule {
  if (!isObj(value)) return { ...DEFAULT_SCHEDULE };
  const f = value.frequency;
  const num = (v: unknown): number | undefined => (typeof v === "number" ? v : undefined);
  return normalizeSchedule({
    frequency: f === "daily" || f === "weekly" || f === "once" ? f : "once",
    hour: num(value.hour),
    minute: num(value.minute),
    weekday: num(value.weekday),
  });
}

export function definitionSchedule(definition: Pick<TaskDefinition, "schedule">): Schedule {
  return parseSchedule(definition.schedule ?? DEFAULT_SCHEDULE);
}

function atTime(base: Date, dayOffset: number, s: Schedule): Date {
  return new Date(base.getFullYear(), base.getMonth(), base.getDate() + dayOffset, s.hour, s.minute, 0, 0);
}

/** The next local time after `now` that the schedule names. */
export function nextRunAt(schedule: Schedule, now: number): number {
  const base = new Date(now);
  if (schedule.frequency === "weekly") {
    for (let c = 0; c <= 7; c++) {
      const d = atTime(base, c, schedule);
      if (d.getDay() === schedule.weekday && d.getTime() > now) return d.getTime();
    }
    const add = (schedule.weekday - base.getDay() + 7) % 7 || 7;
    return atTime(base, add, schedule).getTime();
  }
  const today = atTime(base, 0, schedule);
  return today.getTime() > now ? today.getTime() : atTime(base, 1, schedule).getTime();
}

export function nextRecurrenceAfter(schedule: Schedule, completedAt: number): number | null {
  return schedule.frequency === "once" ? null : nextRunAt(schedule, completedAt + 1);
}

const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const two = (n: number): string => String(n).padStart(2, "0");

export function scheduleLabel(schedule: Schedule): string {
  const t = `${two(schedule.hour)}:${two(schedule.minute)}`;
  if (schedule.frequency === "daily") return `Daily at ${t}`;
  if (schedule.frequency === "weekly") return `Weekly on ${WEEKDAYS[schedule.weekday] ?? "Sun"} at ${t}`;
  return `Once at ${t} (pick date when scheduling)`;
}

export function toLocalInputValue(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function fromLocalInputValue(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const [y, mo, d, h, mi] = m.slice(1).map(Number) as [number, number, number, number, number];
  const date = new Date(y, mo - 1, d, h, mi, 0, 0);
  // An impossible date (31 February, 25:00) rolls over in Date; refuse it.
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d || date.getHours() !== h || date.getMinutes() !== mi) return null;
  return date.getTime();
}

const BUILT_INS: readonly DefinitionFields[] = [
  {
    id: "research-digest",
    title: "Research digest",
    description: "Extract claims, sources mentioned, and gaps for further research.",
    systemPrompt: "You are Velmora's research assistant. Be precise; separate facts from speculation.",
    userPromptTemplate: "From this conversation, produce a research digest: main claims, cited or implied sources, and open research questions.",
    searchMode: "off",
    schedule: { frequency: "once", hour: 9, minute: 0, weekday: 0 },
  },
  {
    id: "privacy-signal-watcher",
    title: "Privacy signal watcher",
    description: "Daily watch of AI-privacy incidents and data-regulation news, as a prioritised digest.",
    systemPrompt:
      "You are Velmora's privacy signal watcher. Track recent AI-privacy incidents, data breaches involving AI systems and data-protection regulation news. Cite every source you rely on.",
    userPromptTemplate:
      "Write a prioritised Markdown digest of the last day's AI-privacy incidents and data-regulation news: for each item a one-line summary, why it matters, its sources, and a suggested action. Use the conversation for the topics the user follows.",
    searchMode: "research",
    schedule: { frequency: "daily", hour: 9, minute: 0, weekday: 0 },
  },
  {
    id: "weekly-privacy-signal-summary",
    title: "Weekly privacy signal summary",
    description: "Weekly roll-up of the watcher digests in this chat, with drafts for your channels.",
    systemPrompt: "You are Velmora's weekly editor. Summarise faithfully; never invent items that the digests do not contain.",
    userPromptTemplate:
      "Roll up this week's privacy signal digests found in the conversation into one summary: the top themes, the most important items with their sources, and short drafts for the publishing channels the user mentioned.",
    searchMode: "expert",
    schedule: { frequency: "weekly", hour: 20, minute: 0, weekday: 0 },
  },
  {
    id: "weekly-privacy-signal-actions",
    title: "Weekly privacy signal actions",
    description: "An action board built only from the latest digest in this chat.",
    systemPrompt: "You are Velmora's planning assistant. Use only the conversation; do not search the web.",
    userPromptTemplate:
      "From the latest privacy signal digest in the conversation only, build an action board: each action with its owner suggestion, urgency and the digest item it comes from.",
    searchMode: "off",
    schedule: { frequency: "weekly", hour: 20, minute: 30, weekday: 0 },
  },
];

export function defaultScheduledState(now: number = Date.now()): ScheduledTaskState {
  return {
    version: 1,
    taskDefinitions: BUILT_INS.map((d) => ({ ...d, searchMode: d.searchMode ?? "off", schedule: parseSchedule(d.schedule), createdAt: now, updatedAt: now })),
    runs: [],
  };
}

/** Reads a stored state (text or an already parsed value); anything unusable is the built-in state. */
export function parseScheduledState(input: unknown, now: number = Date.now()): ScheduledTaskState {
  let value: unknown = input;
  if (typeof input === "string") {
    if (input.trim() === "") return defaultScheduledState(now);
    try {
      value = JSON.parse(input);
    } catch {
      return defaultScheduledState(now);
    }
  }
  if (!isObj(value) || value.version !== 1 || !Array.isArray(value.taskDefinitions) || !Array.isArray(value.runs)) return defaultScheduledState(now);
  const definitions = value.taskDefinitions
    .filter((d): d is Record<string, unknown> => isObj(d) && typeof d.id === "string")
    .map((d) => ("schedule" in d && d.schedule !== undefined ? { ...d, schedule: parseSchedule(d.schedule) } : { ...d }) as TaskDefinition);
  const runs = value.runs.filter((r): r is Record<string, unknown> => isObj(r) && typeof r.id === "string").map((r) => ({ ...r }) as TaskRun);
  return { version: 1, taskDefinitions: definitions, runs };
}

export function serializeScheduledState(state: ScheduledTaskState): string {
  return JSON.stringify(state, null, 2);
}

export function upsertDefinition(state: ScheduledTaskState, definition: TaskDefinition, now: number = Date.now()): ScheduledTaskState {
  const next: TaskDefinition = { ...definition, schedule: normalizeSchedule(definitionSchedule(definition)), updatedAt: now };
  const exists = state.taskDefinitions.some((d) => d.id === definition.id);
  return {
    ...state,
    taskDefinitions: exists ? state.taskDefinitions.map((d) => (d.id === definition.id ? next : d)) : [...state.taskDefinitions, next],
  };
}

export function removeDefinition(state: ScheduledTaskState, id: string): ScheduledTaskState {
  return { ...state, taskDefinitions: state.taskDefinitions.filter((d) => d.id !== id) };
}

export function newDefinition(now: number = Date.now(), id: string = crypto.randomUUID()): TaskDefinition {
  return {
    id,
    title: "New task",
    description: "",
    systemPrompt: "You are Velmora's scheduled assistant. Use the conversation context below. Match the conversation language.",
    userPromptTemplate: "Complete the task using the conversation snapshot below.",
    searchMode: "off",
    schedule: { ...DEFAULT_SCHEDULE },
    createdAt: now,
    updatedAt: now,
  };
}
