// Whether a message looks like a multi-part task worth an agent team (the composer's nudge).
import { trivialSkip } from "../search/decide";

export type SuggestReason = "multi_part" | "numbered_list" | "multi_question" | "long_prompt";

const MULTI_PART_EN = [
  /\b(?:compare|contrast|analy[sz]e|evaluate|pros and cons|trade-?offs?|step[- ]by[- ]step|versus|vs)\b/i,
  /\b(?:sections?|parts?) [a-z0-9]/i,
];
const MULTI_PART_ZH = ["对比", "分析", "评估", "优缺点", "分步", "章节", "分别"];

export function suggestTeams(text: string): { suggest: boolean; reason: SuggestReason | null } {
  const t = text.trim();
  // A trivial message (short acknowledgement, greeting or thanks, too short) never qualifies.
  if (trivialSkip(t) !== null) return { suggest: false, reason: null };
  if (MULTI_PART_EN.some((r) => r.test(t)) || MULTI_PART_ZH.some((w) => t.includes(w))) return { suggest: true, reason: "multi_part" };
  if (/^\s*(?:\d+[).:]|[-*])\s+\S/m.test(t)) return { suggest: true, reason: "numbered_list" };
  if (/[?？][^?？]+[?？]/.test(t)) return { suggest: true, reason: "multi_question" };
  if (t.length >= 280) return { suggest: true, reason: "long_prompt" };
  return { suggest: false, reason: null };
}
