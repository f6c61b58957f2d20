// Chats file themselves: the background model suggests one or two folder names for a chat after
// a reply (when it has none and nobody placed it by hand), or for every chat at once on request.
import { safeLocalGet, safeLocalSet } from "../../settings/storage";
import { parseUserMeta } from "../store/messageMeta";
import { isErrorReply } from "../store/replyText";
import { categoryPathKey, normalizeCategoryPath } from "../store/categoryPath";
import type { ChatMessage, ChatSummary } from "../store/chatStore";
import { errorMessage, errorName, type EngineCore } from "./engineCore";

const EXCERPT_COUNT = 5;
const EXCERPT_BUDGET = 900;
const EXCERPT_MAX = 220;
const SINGLE_MESSAGE_MIN = 48;

export const ORGANIZE_PROMPT = [
  "You classify a chat transcript folder for a personal chat app.",
  "",
  "Return JSON only (no markdown), shape:",
  '{"segments": string[]}',
  "",
  "Rules:",
  '- "segments" has 1 or 2 short folder names (Title Case or short phrases), broad themes only. The chat itself is always the deepest level; these segments are only the folders above it (max 2).',
  "- Order matters: segments[0] is the widest domain (e.g. Finance, Work), segments[1] if present is narrower;",
  "  do not put the chat title or a title-like micro-topic in segments[0].",
  '- Examples: ["Social"], ["Technical", "Rust"], ["Finance", "Commodities"] — not micro-topics.',
  "- No path separators, slashes, or backslashes inside a segment.",
  "- Use English unless the chat is clearly in another language (then use that language for segment names).",
  '- If unsure, use one broad segment like "General".',
  "- user_prompt_* lines are the human's messages only (not assistant replies). Weight later prompts when the topic becomes clearer.",
  "",
].join("\n");

const userText = (m: ChatMessage): string => (m.role === "user" ? parseUserMeta(m.content).body.trim() : "");

/** The number of the chat's user messages that are not blank. */
export function userTurns(messages: readonly ChatMessage[]): number {
  return messages.filter((m) => userText(m) !== "").length;
}

/** A chat is filed once it holds a reply and either two user messages or one of at least 48 characters. */
export function eligibleForFiling(messages: readonly ChatMessage[]): boolean {
  const users = messages.map(userText).filter((t) => t !== "");
  if (users.length === 0 || !messages.some((m) => m.role === "assistant")) return false;
  return users.length >= 2 || users[0]!.length >= SINGLE_MESSAGE_MIN;
}

/**
 * The last five user messages, sharing a 900-character budget, 220 each at most (five at 220 pass
 * the budget only in the fifth, which gets what is left).
 */
export function promptExcerpts(messages: readonly ChatMessage[]): string[] {
  const users = messages
    .map(userText)
    .filter((t) => t !== "")
    .slice(-EXCERPT_COUNT);
  const out: string[] = [];
  let left = EXCERPT_BUDGET;
  for (const text of users) {
    const allowance = Math.min(EXCERPT_MAX, left);
    const excerpt = text.length > allowance ? `${text.slice(0, allowance - 1)}…` : text;
    out.push(excerpt);
    left -= excerpt.length;
  }
  return out;
}

export interface FolderSuggestionRequest {
  chatId: string;
  title: string;
  preview: string;
  excerpts: string[];
}

export function folderSuggestionMessages(r: FolderSuggestionRequest): Array<{ role: string; content: string }> {
  const parts = [`title: ${r.title.slice(0, 200)}`, `preview: ${r.preview.slice(0, 280)}`, ...r.excerpts.map((e, i) => `user_prompt_${i + 1}: ${e}`)];
  return [{ role: "user", content: `${ORGANIZE_PROMPT}\nChat id: ${r.chatId}\n${parts.join("\n")}` }];
}

/** Moves a name that repeats the title below the broader one. */
export function reorderByTitle(names: readonly string[], title: string): string[] {
  if (names.length < 2) return [...names];
  const t = title.trim().toLowerCase();
  if (!t) return [...names];
  const overlap = (name: string): number => {
    const lower = name.trim().toLowerCase();
    let n = 0;
    for (const raw of lower.split(/\s+/)) {
      if ((raw.match(/[\p{L}\p{N}]/gu) ?? []).length < 2) continue;
      const word = raw.replace(/^[^\p{L}\p{N}]+|[^\p{L}\p{N}]+$/gu, "");
      if (t.includes(word)) n += word.length;
    }
    if (lower.length >= 4 && t.includes(lower)) n = Math.max(n, lower.length);
    return n;
  };
  const scored = names.map((name, i) => ({ name, i, o: overlap(name), w: name.trim().split(/\s+/).length }));
  if (scored.every((s) => s.o === 0)) return [...names];
  scored.sort((a, b) => a.o - b.o || a.w - b.w || a.name.length - b.name.length || a.i - b.i);
  return scored.map((s) => s.name);
}

/** The folder names in the model's answer (a fenced block allowed); empty when it gives none. */
export function parseFolderSuggestion(answer: string, title: string): string[] {
  let text = answer.trim();
  if (isErrorReply(text)) return [];
  if (text.startsWith("```")) {
    text = text
      .replace(/^```[A-Za-z0-9_-]*\n?/, "")
      .replace(/```\s*$/, "")
      .trim();
  }
  let segments: unknown;
  try {
    segments = (JSON.parse(text) as { segments?: unknown } | null)?.segments;
  } catch {
    return [];
  }
  // The path's cleaning gives no name for a value that is not a list, and drops blank names and
  // values that are not texts.
  return reorderByTitle(normalizeCategoryPath(segments as unknown[] | null | undefined), title);
}

// ---- the reminder to file a grown chat again

export const REFINE_DISMISSED_KEY = "velmora.folderRefine.dismissedAtUserTurn";

/** Chats whose reminder was dismissed (a stored true reads as 1; other values are ignored). */
export function readRefineDismissals(): Record<string, number> {
  try {
    const raw: unknown = JSON.parse(safeLocalGet(REFINE_DISMISSED_KEY) ?? "{}");
    if (typeof raw !== "object" || raw === null || Array.isArray(raw)) return {};
    const out: Record<string, number> = {};
    for (const [k, v] of Object.entries(raw)) {
      if (v === true) out[k] = 1;
      else if (typeof v === "number" && Number.isFinite(v)) out[k] = v;
    }
    return out;
  } catch {
    return {};
  }
}

function writeRefineDismissals(map: Record<string, number>): void {
  safeLocalSet(REFINE_DISMISSED_KEY, JSON.stringify(map));
}

export function dismissRefine(chatId: string): void {
  writeRefineDismissals({ ...readRefineDismissals(), [chatId]: 1 });
}

/** A chat placed by hand leaves the dismissed list. */
export function forgetRefineDismissal(chatId: string): void {
  const map = readRefineDismissals();
  if (!(chatId in map)) return;
  delete map[chatId];
  writeRefineDismissals(map);
}

/**
 * Whether to remind the user to file the open chat again: it was filed automatically at one or
 * two user turns, has grown to at least four (so by two or more), nobody placed it by hand, and
 * the reminder was not dismissed.
 */
export function refineReminderVisible(summary: ChatSummary | undefined, turns: number, dismissed: boolean, suggestionPending: boolean): boolean {
  if (!summary || suggestionPending || dismissed || summary.categoryPathManual) return false;
  if ((summary.categoryPath?.length ?? 0) === 0) return false;
  const at = summary.categoryAutoAtUserTurns;
  if (at === undefined || at > 2) return false;
  return turns >= 4;
}

export interface OrganizeResult {
  applied: number;
  errors: string[];
}

export class Organizer {
  private run: AbortController | null = null;

  constructor(private readonly core: EngineCore) {}

  /** Asks the background model for a chat's folder; empty when there is no answer to use. */
  async suggest(request: FolderSuggestionRequest, baseUrl: string, model: string, signal: AbortSignal, conversationId: string): Promise<string[]> {
    const c = this.core;
    const answer = await c.deps.completeTaskModel({
      baseUrl,
      model,
      messages: folderSuggestionMessages(request),
      signal,
      preferLocalOllama: true,
      conversationId,
      modelProvider: c.deps.route.modelProviderFor(model),
    });
    return parseFolderSuggestion(answer, request.title);
  }

  /** Files a chat after a reply: only one not placed by hand, without a folder, and eligible. */
  async afterSend(chatId: string, messages: ChatMessage[], signal: AbortSignal): Promise<void> {
    const c = this.core;
    if (c.manuallyPlaced.has(chatId)) return;
    try {
      const summary = (await c.deps.store.listSummaries()).find((s) => s.id === chatId);
      if (!summary || summary.categoryPathManual || (summary.categoryPath?.length ?? 0) > 0 || !eligibleForFiling(messages)) return;
      const route = c.deps.route.resolveInferenceTransportForOperation();
      if (!route.ok) {
        c.set({ localInferenceUnavailableAlert: true });
        return;
      }
      const model = c.deps.route.effectiveTaskModel();
      if (!model || !route.baseUrl) return;
      const path = await this.suggest(this.requestFor(summary, messages), route.baseUrl, model, signal, `task-organize:${chatId}`);
      if (path.length === 0 || signal.aborted) return;
      await c.deps.store.setChatCategoryPath(chatId, path, { categoryAutoAtUserTurns: userTurns(messages) });
      await c.reloadSummaries();
    } catch (err) {
      if (!signal.aborted) c.log("warn", "auto-categorize after send", `${errorName(err)}: ${errorMessage(err)}`);
    }
  }

  private requestFor(summary: ChatSummary, messages: readonly ChatMessage[]): FolderSuggestionRequest {
    return { chatId: summary.id, title: summary.title, preview: summary.preview, excerpts: promptExcerpts(messages) };
  }

  /** Suggests a folder for every chat not placed by hand, one at a time, until done or stopped. */
  async runAll(): Promise<OrganizeResult> {
    const c = this.core;
    this.run?.abort();
    const run = new AbortController();
    this.run = run;
    const signal = run.signal;
    const model = c.deps.route.effectiveTaskModel();
    if (!model) {
      c.reportAlert(c.t("alert.taskModelRequiredTitle"), c.t("alert.taskModelRequiredBody"));
      return { applied: 0, errors: ["No chat model selected"] };
    }
    const route = c.deps.route.resolveInferenceTransportForOperation();
    if (!route.ok) {
      c.set({ localInferenceUnavailableAlert: true });
      return { applied: 0, errors: [route.reason] };
    }
    if (!route.baseUrl) {
      c.reportAlert(c.t("alert.chatApiNotConfiguredTitle"), c.t("alert.chatApiNotConfiguredBody"));
      return { applied: 0, errors: ["No chat API base"] };
    }
    const list = await c.deps.store.listSummaries();
    if (list.length === 0) return { applied: 0, errors: [] };
    const result: OrganizeResult = { applied: 0, errors: [] };
    c.set({ autoOrganizeProgress: { current: 0, total: list.length } });
    try {
      for (let i = 0; i < list.length && !signal.aborted; i++) {
        const chat = list[i]!;
        c.set({ autoOrganizeProgress: { current: i + 1, total: list.length } });
        if (chat.categoryPathManual) continue;
        const name = chat.title || chat.id;
        try {
          const messages = await c.deps.store.getMessages(chat.id);
          const path = await this.suggest(this.requestFor(chat, messages), route.baseUrl, model, signal, `task-organize:${chat.id}`);
          if (signal.aborted) break;
          if (path.length === 0) {
            result.errors.push(`${name}: empty category`);
            continue;
          }
          await c.deps.store.setChatCategoryPath(chat.id, path, { categoryAutoAtUserTurns: userTurns(messages) });
          result.applied++;
        } catch (err) {
          if (signal.aborted) break;
          result.errors.push(`${name}: ${errorMessage(err)}`);
        }
      }
    } finally {
      if (this.run === run) this.run = null;
      c.set({ autoOrganizeProgress: null });
      await c.reloadSummariesQuietly("reloadSummaries after auto-organize");
    }
    return result;
  }

  /** Asks the background model for a better folder for the open chat; the answer waits for the user. */
  async suggestRefinement(): Promise<void> {
    const c = this.core;
    const id = c.state.activeId;
    if (!id) return;
    const route = c.deps.route.resolveInferenceTransportForOperation();
    if (!route.ok) {
      c.set({ localInferenceUnavailableAlert: true });
      return;
    }
    const model = c.deps.route.effectiveTaskModel();
    if (!model || !route.baseUrl) {
      c.reportAlert(c.t("alert.taskModelRequiredTitle"), c.t("alert.taskModelRequiredBody"));
      return;
    }
    const summary = c.state.summaries.find((s) => s.id === id);
    if (!summary) return;
    c.set({ categoryRefineBusy: true });
    try {
      const messages = await c.messagesOf(id);
      const path = await this.suggest(this.requestFor(summary, messages), route.baseUrl, model, new AbortController().signal, `task-organize-refine:${id}`);
      if (path.length === 0) c.reportAlert(c.t("folder.refineFailedTitle"), c.t("folder.refineFailedBody"));
      else c.set({ categoryRefineSuggestion: { chatId: id, path } });
    } catch (err) {
      c.reportAlert(c.t("folder.refineFailedTitle"), errorMessage(err));
    } finally {
      c.set({ categoryRefineBusy: false });
    }
  }

  /** Drops the pending suggestion and, with `dismiss`, the open chat's reminder for good. */
  clearRefinement(dismiss: boolean): void {
    const c = this.core;
    const id = c.state.activeId;
    if (dismiss && id) dismissRefine(id);
    c.set({ categoryRefineSuggestion: null, refineDismissals: readRefineDismissals() });
  }

  /** Stops the run going on (the sidebar's Stop). */
  stop(): void {
    this.run?.abort();
  }
}
