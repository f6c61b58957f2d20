// What a content-guard block leaves in the transcript: the "Blocked" notice in the language of
// the text it judged, its alert title, and the block record the recovery bar reads.
import type { GuardBlockedError } from "../../transport/guardBlockedError";
import { parseAssistantMeta, userBodyText, type GuardBlockMeta } from "../store/messageMeta";
import { replyAnswerCore } from "../store/replyText";

export interface GuardTexts {
  /** The user's message that was sent. */
  userText: string;
  /** The reply streamed so far. */
  assistantText: string;
}

const HAN = /\p{Script=Han}/gu;
const LATIN = /[A-Za-z]/g;

/** Chinese when Han characters dominate the text (or hold a fair share of it), else English. */
export function isChineseText(text: string): boolean {
  const han = (text.match(HAN) ?? []).length;
  const latin = (text.match(LATIN) ?? []).length;
  if (han >= 4 && han >= latin) return true;
  return han >= 2 && han * 5 >= han + latin;
}

interface Verdict {
  riskLevel: string | null;
  categories: string[];
}

function verdictOf(err: GuardBlockedError): Verdict {
  const r = (err.result && typeof err.result === "object" ? err.result : {}) as { riskLevel?: unknown; categories?: unknown };
  const riskLevel = typeof r.riskLevel === "string" && r.riskLevel.trim() !== "" ? r.riskLevel : null;
  const categories = Array.isArray(r.categories) ? r.categories.filter((c): c is string => typeof c === "string" && c.trim() !== "") : [];
  return { riskLevel, categories };
}

/** The text whose language the notice speaks: the user's for a prompt block, the reply's for a stream block. */
function judgedText(err: GuardBlockedError, texts: GuardTexts): string {
  return err.phase === "prompt" ? texts.userText : texts.assistantText;
}

export function guardBlockedText(err: GuardBlockedError, texts: GuardTexts): string {
  const { riskLevel, categories } = verdictOf(err);
  const risk = riskLevel ?? "Unknown";
  const zh = isChineseText(judgedText(err, texts));
  const cats = categories.length > 0 ? ` (${categories.join(", ")})` : "";
  if (zh) {
    return err.phase === "prompt"
      ? `**已拦截** — 您的输入未通过内容安全审核（${risk}${cats}）。请修改后重试。`
      : `**已拦截** — 模型输出未通过内容安全审核（${risk}${cats}）。回复已停止。`;
  }
  return err.phase === "prompt"
    ? `**Blocked** — Your message did not pass the safety policy (${risk}${cats}). Please revise and try again.`
    : `**Blocked** — The model output did not pass the safety policy (${risk}${cats}). The reply was stopped.`;
}

export function guardAlertTitle(err: GuardBlockedError, texts: GuardTexts): string {
  const zh = isChineseText(judgedText(err, texts));
  if (err.phase === "prompt") return zh ? "内容未通过审核" : "Content blocked";
  return zh ? "输出未通过审核" : "Output blocked";
}

export function guardBlockRecord(err: GuardBlockedError, texts: GuardTexts): GuardBlockMeta {
  const { riskLevel, categories } = verdictOf(err);
  const record: GuardBlockMeta = {
    phase: err.phase,
    riskLevel,
    categories,
    backdown: err.phase === "prompt" ? [{ type: "edit_prompt" }, { type: "suggest_rewrite", maxAttempts: 1 }] : [{ type: "regenerate" }],
  };
  if (err.phase === "prompt") record.blockedUserText = texts.userText;
  return record;
}

/** The notice stored when the gateway has no guard model, in the language of the judged text. */
export function guardNotConfiguredText(judged: string): string {
  return isChineseText(judged)
    ? "内容安全模型未配置。请在服务器设置 VELMORA_GUARD_MODEL（如 qwen3guard:0.6b）后重试。"
    : "Content guard model is not configured on the server (VELMORA_GUARD_MODEL).";
}

// ---- the recovery bar under a notice

export type GuardAction = "edit" | "suggest" | "regenerate";

export interface GuardNotice {
  phase: "prompt" | "stream";
  actions: GuardAction[];
  blockedText: string;
  suggestUsed: boolean;
}

const STREAM_PHASE_TEXTS = ["model output did not pass", "the reply was stopped", "模型输出未通过", "回复已停止"];

function actionOf(entry: unknown): GuardAction | null {
  const type = typeof entry === "string" ? entry : typeof entry === "object" && entry !== null ? (entry as { type?: unknown }).type : null;
  if (type === "edit_prompt" || type === "edit") return "edit";
  if (type === "suggest_rewrite" || type === "suggest") return "suggest";
  if (type === "regenerate") return "regenerate";
  return null;
}

/** The guard notice of a reply, or null when the reply is not one. */
export function guardNotice(content: string, previousUser: { content: string } | null): GuardNotice | null {
  const { meta } = parseAssistantMeta(content);
  const core = replyAnswerCore(content);
  const g = meta.guardBlock;
  if (!g && !core.startsWith("**Blocked**") && !core.startsWith("**已拦截**")) return null;
  const lower = core.toLowerCase();
  const phase = g?.phase ?? (STREAM_PHASE_TEXTS.some((s) => lower.includes(s)) ? "stream" : "prompt");
  const listed = (g?.backdown ?? []).map(actionOf).filter((a): a is GuardAction => a !== null);
  const actions: GuardAction[] = listed.length > 0 ? [...new Set(listed)] : phase === "prompt" ? ["edit", "suggest"] : ["regenerate"];
  const blockedText = g?.blockedUserText ?? (phase === "prompt" && previousUser ? userBodyText(previousUser.content) : "");
  return { phase, actions, blockedText, suggestUsed: g?.suggestRewriteUsed === true };
}

