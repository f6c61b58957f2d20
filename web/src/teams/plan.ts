// The agent team's plan: the planner's prompt and context, reading its reply, and the fallback
// plan of research, analysis and critique.
import { formatClientCalendarHint } from "../search/calendarHint";

export type WorkerRole = "research" | "analysis" | "critique";
export const ROLES: readonly WorkerRole[] = ["research", "analysis", "critique"];

export interface PlanWorker {
  id: string;
  role: WorkerRole;
  brief: string;
  context_refs: string[];
}

export interface TeamPlan {
  workers: PlanWorker[];
  synthesis_brief: string;
}

export const DEFAULT_SYNTHESIS_BRIEF = "Combine the specialist summaries into one unified reply.";

const PROCESS_MARKERS = [
  "analyze the preceding context",
  "extract optimal keywords",
  "identify the core topics",
  "call the task model",
  "these keywords must",
  "generate search quer",
  "keyword extraction",
];
const PROCESS_MARKERS_ZH = ["调用任务模型", "搜索关键字", "搜索关键词", "根据上下文", "获取搜索", "汇总生成报告"];

export function isProcessInstruction(text: string): boolean {
  const lower = text.toLowerCase();
  return PROCESS_MARKERS.some((m) => lower.includes(m)) || PROCESS_MARKERS_ZH.some((m) => text.includes(m));
}

/** The subject of the run: the newest earlier user message that is about something, else the message. */
export function teamTopic(earlierUserTexts: readonly string[], brief: string | null, message: string): string {
  const candidates = [...earlierUserTexts].reverse();
  if (brief !== null) candidates.push(brief);
  candidates.push(message);
  for (const c of candidates) {
    const flat = c.replace(/\s+/g, " ").trim();
    if (flat.length >= 8 && !isProcessInstruction(flat)) return flat.slice(0, 160);
  }
  return message.replace(/\s+/g, " ").trim().slice(0, 160);
}

export function fallbackPlan(topic: string, n: number): TeamPlan {
  const t = topic.trim().slice(0, 500);
  const briefs: Record<WorkerRole, string> = {
    research: `Find key facts and sources relevant to: ${t}`,
    analysis: `Compare options and structure a clear analysis for: ${t}`,
    critique: `Identify risks, edge cases, and blind spots for: ${t}`,
  };
  return {
    workers: ROLES.slice(0, Math.max(0, Math.min(n, 3))).map((role) => ({ id: role, role, brief: briefs[role], context_refs: [] })),
    synthesis_brief: "Combine the three specialist summaries into one unified, actionable reply.",
  };
}

export function plannerPrompt(message: string, n: number, contextText: string, now: Date, locale: string): string {
  const a = Math.min(4, Math.max(2, n));
  const b = Math.min(2, a);
  const lines = [
    "You decompose a user request for a multi-agent team. Reply with JSON only (no markdown fences), shape:",
    '{"workers":[{"id":"string","role":"research|analysis|critique","brief":"string","context_refs":[]}],"synthesis_brief":"string"}',
    "",
    `${formatClientCalendarHint(now, locale)} Use this **full** YYYY-MM-DD (both day digits) in research briefs when the ask is about “today” or “latest” — never write a truncated day like 2026-09-1 for 2026-09-11.`,
    "",
    "Rules:",
    `- Produce between ${b} and ${a} workers using roles from research, analysis, and critique (no duplicate roles).`,
    "- Always include a research worker when the ask needs facts, sources, or the open web.",
    "- Prefer 3 workers when the task is multi-part; use 2 for simpler asks or 4 when the task clearly needs an extra angle.",
    "- Each brief is 1–3 sentences describing that specialist's assignment.",
    "- context_refs: optional `url:https://…` entries when a worker should read a specific link; otherwise [].",
    "- synthesis_brief: one paragraph instructing how to merge worker outputs into the final answer.",
    "- Match the user's language when obvious; otherwise English.",
    "- If the latest user message is a process instruction (how to search, extract keywords), plan against the topic in the conversation context — not that instruction.",
    '- Research briefs must name concrete entities or questions. Never write briefs such as "extract keywords" or "analyze the preceding context".',
    "",
  ];
  const ctx = contextText.slice(0, 6000).trim();
  if (ctx) lines.push(ctx, "");
  lines.push("User request:", message.slice(0, 6000).replace(/</g, " "));
  return lines.join("\n");
}

export type PlanParse = { ok: true; plan: TeamPlan } | { ok: false; reason: "too_few_workers" | "invalid_json" };

function stripFence(text: string): string {
  const m = /^\s*```[A-Za-z0-9_-]*\n?([\s\S]*?)\n?```\s*$/.exec(text);
  return (m ? m[1]! : text).trim();
}

/** The planner's reply as a plan of at most n workers. */
export function parsePlan(reply: string, n: number): PlanParse {
  let json: unknown;
  try {
    json = JSON.parse(stripFence(reply));
  } catch {
    return { ok: false, reason: "invalid_json" };
  }
  const raw = json && typeof json === "object" ? (json as { workers?: unknown; synthesis_brief?: unknown }) : {};
  const workers: PlanWorker[] = [];
  for (const w of Array.isArray(raw.workers) ? raw.workers : []) {
    if (workers.length >= n) break;
    if (!w || typeof w !== "object") continue;
    const e = w as Record<string, unknown>;
    const role = typeof e.role === "string" ? (e.role.trim() as WorkerRole) : null;
    const brief = typeof e.brief === "string" ? e.brief.trim() : "";
    if (!role || !ROLES.includes(role) || !brief) continue;
    const id = typeof e.id === "string" && e.id.trim() ? e.id.trim() : `${role}-${brief.slice(0, 24)}`;
    const refs = Array.isArray(e.context_refs) ? e.context_refs.filter((r): r is string => typeof r === "string" && r.trim() !== "") : [];
    workers.push({ id, role, brief, context_refs: refs });
  }
  if (workers.length < 2) return { ok: false, reason: "too_few_workers" };
  const synthesis = typeof raw.synthesis_brief === "string" && raw.synthesis_brief.trim() ? raw.synthesis_brief.trim() : DEFAULT_SYNTHESIS_BRIEF;
  return { ok: true, plan: { workers, synthesis_brief: synthesis } };
}

export interface ContextMessage {
  role: "user" | "assistant";
  text: string;
}

/**
 * The planner's view of the conversation: of the last 6 earlier messages, oldest first, each
 * shortened, as many as fit in 5,000 characters (the first always), then the current message.
 */
export function plannerContext(earlier: readonly ContextMessage[], current: string, redact: (t: string) => string): string {
  const cut = (t: string, max: number) => (t.length > max ? t.slice(0, max) : t);
  const picked: ContextMessage[] = [];
  let total = 0;
  for (const m of earlier.slice(-6)) {
    const text = redact(cut(m.text, m.role === "user" ? 600 : 800));
    if (picked.length > 0 && total + text.length > 5000) break;
    total += text.length;
    picked.push({ role: m.role, text });
  }
  const lines: string[] = [];
  if (picked.length > 0) {
    lines.push("Recent conversation (oldest first):");
    for (const m of picked) lines.push(`${m.role === "user" ? "User" : "Assistant"}: ${m.text}`);
    lines.push("");
  }
  lines.push("Current user message:", redact(cut(current, 4000)));
  return lines.join("\n");
}
