// Whether a message needs a web search: the skip rules for trivial messages and the heuristic
// score, and the greeting rule of the tool loop.

export type SkipReason =
  | "disabled"
  | "continue_reply"
  | "short_ack"
  | "conversational_heuristic"
  | "too_short"
  | "creative_heuristic"
  | "short_non_factual"
  | "heuristic_no"
  | "raw_prompt_consent_denied"
  | "empty_user_message"
  | "no_queries"
  | "preview_prompt_missing"
  | "preview_skip_search"
  | "preview_edit_message";

const CUE_WORDS = ["latest", "news", "today", "price", "release", "documentation", "error", "stack trace", "compare", "vs", "vs.", "when did", "who is", "what is", "how to", "why does", "CVE", "RFC", "npm", "pypi", "github"];
const CUE_ZH = ["最新", "如何", "为什么", "怎么", "是什么", "对比", "区别", "新闻", "文档", "错误", "价格", "推荐", "来源", "引用"];
const GREETING_WORDS = ["hi", "hello", "hey", "thanks", "thank you", "bye", "good morning", "how are you", "what's up", "whats up"];
const GREETING_ZH = ["你好", "您好", "嗨", "哈喽", "早安", "晚安", "早上好", "晚上好", "谢谢", "再见"];
const CREATIVE_WORDS = ["write", "compose", "draft", "poem", "song", "lyrics", "story", "joke", "rap", "haiku", "fanfic", "roleplay", "pretend", "imagine"];
const CONTINUE_PHRASES = ["continue your previous reply", "do not repeat any text you already wrote", "继续之前的回复", "不要重复已写过的内容"];

const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/** A whole word or phrase, ignoring case ("vs." may end with its dot). */
function hasWord(text: string, words: readonly string[]): boolean {
  return words.some((w) => new RegExp(`(?<![\\p{L}\\p{N}_])${escape(w)}(?![\\p{L}\\p{N}_])`, "iu").test(text));
}

export function hasFactualCue(text: string): boolean {
  return hasWord(text, CUE_WORDS) || CUE_ZH.some((w) => text.includes(w));
}

export function isContinueRequest(text: string, continuePrompts: readonly string[] = []): boolean {
  const t = text.trim();
  if (continuePrompts.some((p) => p && p.trim() === t)) return true;
  const lower = t.toLowerCase();
  return CONTINUE_PHRASES.some((p) => lower.includes(p));
}

const SHORT_ACK = /^(?:ok(?:ay)?|yes|no|sure|yep|nope|cool|nice|got it|continue|go on|more|hm+|uh*)[\s!.?]*$/i;

export function isShortAck(text: string): boolean {
  return SHORT_ACK.test(text.trim());
}

function isConversational(text: string): boolean {
  const t = text.trim();
  return t.length < 80 && !hasFactualCue(t) && (hasWord(t, GREETING_WORDS) || GREETING_ZH.some((w) => t.includes(w)));
}

/** The skip rules applied before anything else (step 4 of the flow). */
export function trivialSkip(text: string): SkipReason | null {
  const t = text.trim();
  if (isShortAck(t)) return "short_ack";
  if (isConversational(t)) return "conversational_heuristic";
  if (t.length < 4) return "too_short";
  return null;
}

export interface SearchDecision {
  search: boolean;
  reason: SkipReason | "heuristic_yes";
  score?: number;
}

const hasLink = (t: string) => t.includes("http://") || t.includes("https://");

export function searchNeedScore(text: string): number {
  const t = text.trim();
  let score = 0.28;
  if (hasFactualCue(t)) score += 0.35;
  if (hasLink(t)) score += 0.15;
  if (/(?<!\d)\d{4}(?!\d)/.test(t)) score += 0.05;
  if (t.length > 140) score += 0.1;
  return Math.round(score * 1000) / 1000;
}

export function decideSearch(text: string, bias: number, continuePrompts: readonly string[] = []): SearchDecision {
  const t = text.trim();
  if (isContinueRequest(t, continuePrompts)) return { search: false, reason: "continue_reply" };
  if (isShortAck(t)) return { search: false, reason: "short_ack" };
  const cue = hasFactualCue(t);
  if (hasWord(t, CREATIVE_WORDS) && !cue) return { search: false, reason: "creative_heuristic" };
  if (isConversational(t)) return { search: false, reason: "conversational_heuristic" };
  if (t.length < 4) return { search: false, reason: "too_short" };
  if (t.length < 56 && !cue && !hasLink(t)) return { search: false, reason: "short_non_factual" };
  const score = searchNeedScore(t);
  return score >= bias ? { search: true, reason: "heuristic_yes", score } : { search: false, reason: "heuristic_no", score };
}

/** The status key shown for a decision's skip. */
export function decideSkipStatusKey(reason: string): string {
  if (reason === "too_short" || reason === "short_ack" || reason === "conversational_heuristic") return "status.search.decideSkippedCasual";
  if (reason === "creative_heuristic") return "status.search.decideSkippedCreative";
  return "status.search.decideSkipped";
}

const GREETINGS = new Set([
  "hi", "hello", "hey", "yo", "sup", "hola", "bonjour", "你好", "您好", "嗨", "哈喽", "早", "早上好", "下午好", "晚上好", "早安", "午安", "晚安", "hi there", "hey there",
]);

/** A message that is only a greeting (the tool loop neither forces nor runs a search for it). */
export function isGreeting(text: string): boolean {
  const t = text.trim();
  if (t.length > 48) return false;
  const core = t.replace(/[!?？！。．.…]+$/u, "").trim().toLowerCase();
  return GREETINGS.has(core) || /^good (?:morning|afternoon|evening|day)$/.test(core);
}
