// The skill draft that "Save as skill" seeds from one turn of a chat.
import { replyAnswerText } from "../store/replyText";

export interface SkillDraftSeed {
  title: string;
  description: string;
  stepsText: string;
}

/** Trimmed; longer than n: the first n − 1 characters without trailing white space, then "…". */
export function shortenTo(text: string, n: number): string {
  const t = text.trim();
  return t.length > n ? `${t.slice(0, n - 1).trimEnd()}…` : t;
}

const LIST_MARKER = /^(?:\d+[.)]|[-*•])\s+/;
const BULLET = /^[-*•]\s+/;
const NUMBER = /^\d+[.)]\s+/;

function stepsOf(answer: string): string[] {
  const text = answer.trim();
  if (text === "") return [];
  const lines = text.split("\n").map((l) => l.trim()).filter((l) => l !== "");
  const listed = lines.filter((l) => LIST_MARKER.test(l));
  let steps: string[];
  if (listed.length >= 2) {
    // A bullet goes first, then a number after it: "- 1. Grind" is the step "Grind".
    steps = listed.map((l) => l.replace(BULLET, "").replace(NUMBER, "").trim()).filter((l) => l !== "");
  } else {
    const paragraphs = text.split(/\n{2,}/).map((p) => p.replace(/\s+/g, " ").trim()).filter((p) => p !== "");
    steps = paragraphs.length >= 2 ? paragraphs : [text];
  }
  return steps.slice(0, 16).map((s) => shortenTo(s, 500));
}

export function buildSkillDraft(userText: string, assistantText: string, chatTitle?: string | null): SkillDraftSeed {
  const user = userText.trim();
  const chat = (chatTitle ?? "").trim();
  const firstLine = user.split("\n").find((l) => l.trim() !== "")?.trim() ?? "";
  const title = firstLine !== "" ? shortenTo(firstLine, 72) : chat !== "" ? shortenTo(chat, 72) : "Chat procedure";
  const parts: string[] = [];
  if (chat !== "") parts.push(`From chat: ${chat}.`);
  if (user !== "") parts.push(`Request: ${shortenTo(user, 180)}`);
  parts.push("Review and edit steps before publishing to Tamberlo.");
  return {
    title,
    description: shortenTo(parts.join(" "), 280),
    stepsText: stepsOf(replyAnswerText(assistantText)).join("\n"),
  };
}
