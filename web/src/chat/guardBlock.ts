// What a content-guard block leaves in the transcript: the "Blocked" notice in the language of
// the text it judged, its alert title, and the block record the recovery bar reads.
import type { GuardBlockedError } from "../transport/guardBlockedError";
import type { GuardBlockMeta } from "./messageMeta";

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
