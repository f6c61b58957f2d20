// Whether a stored reply is complete, cut off or a failure, and which stored
// messages make up the history sent to a model.

import { hasLimitNotice, hasRepetitionNotice, hasTimeoutNotice } from "../../transport/guards/notices";
import { parseAssistantMeta, parseUserMeta, writeAssistantMeta, writeAssistantMetaInSlices, type AssistantMetaUpdate, type TruncationReason } from "../store/messageMeta";
import { isErrorReply, usableReplyText } from "../store/replyText";
import { answerOnly } from "../../models/thinking";
import { RecentReads } from "../../models/recentReads";
import { stripTrailingBibliography } from "../../search/webSources";

const CUT_OFF_MIN_ANSWER = 48;

export function isMeaningfulText(text: string): boolean {
  return text.trim() !== "" && !isErrorReply(text);
}

const SENTENCE_END = /(?:\.\.\.|[.!?…。！？])[」』"'”)\]\s]*$/;
const ENGLISH_CONNECTIVE = /(?:^|[^A-Za-z])(?:and|or|but|because|the|to|of|for|with|a|an)$/i;
const CHINESE_CONNECTIVES = [
  "尽管", "虽然", "然而", "因此", "于是", "不过", "此外", "另外", "如果", "即使", "无论", "不论", "不仅", "不但",
  "只要", "除非", "以及", "而且", "但是", "但", "因为", "所以", "或者", "并且", "同时", "其中", "包括", "例如",
];

function hasUnclosedEmphasis(line: string): boolean {
  if ((line.split("**").length - 1) % 2 === 1) return true;
  if ((line.split("__").length - 1) % 2 === 1) return true;
  const withoutStrong = line.replace(/\*\*/g, "");
  const withoutList = withoutStrong.replace(/^\s*\*\s+/, "");
  const withoutPairs = withoutList.replace(/\*[^*\n]+\*/g, "");
  return withoutPairs.includes("*");
}

export function looksCutOff(text: string): boolean {
  if (!text.trim() || isErrorReply(text)) return false;
  const { body } = parseAssistantMeta(text);
  const answer = stripTrailingBibliography(answerOnly(body)).trim();
  if (!answer) return false;
  // Lines that start with "```", and the last line (not blank: the answer is trimmed), found
  // without splitting a long answer into lines.
  let fenceLines = answer.startsWith("```") ? 1 : 0;
  for (let i = answer.indexOf("\n```"); i >= 0; i = answer.indexOf("\n```", i + 1)) fenceLines++;
  if (fenceLines % 2 === 1) return true;
  const last = answer.slice(answer.lastIndexOf("\n") + 1).trimEnd();
  if (hasUnclosedEmphasis(last)) return true;
  if ((last.match(/\[/g) ?? []).length > (last.match(/\]/g) ?? []).length) return true;
  // Emphasis and code markers after the last word do not hide how the sentence ends.
  const bare = last.replace(/[`*_]+$/, "");
  if (bare !== last && !SENTENCE_END.test(bare)) return true;
  if (SENTENCE_END.test(bare)) return false;
  if (/^#{1,6} /.test(last)) return answer.length >= CUT_OFF_MIN_ANSWER;
  if (ENGLISH_CONNECTIVE.test(last) || CHINESE_CONNECTIVES.some((w) => last.endsWith(w))) return true;
  return answer.length >= CUT_OFF_MIN_ANSWER && last.trim().length >= 2;
}

export function stopReason(text: string): TruncationReason | null {
  const { meta } = parseAssistantMeta(text);
  if (meta.truncationReason) return meta.truncationReason;
  if (meta.outputTruncated) {
    if (hasRepetitionNotice(text)) return "repetition";
    if (hasTimeoutNotice(text)) return "timeout";
    return "length";
  }
  if (hasLimitNotice(text)) return "length";
  if (hasRepetitionNotice(text)) return "repetition";
  if (hasTimeoutNotice(text)) return "timeout";
  if (looksCutOff(text)) return "length";
  return null;
}

/**
 * The interrupted-reply text as `interruptedForm` appends it (in italics), in either interface
 * language: the English words and the Chinese table's (which may not be loaded).
 */
function hasInterruptedNotice(text: string): boolean {
  return text.includes("*Reply was interrupted (") || text.includes("*回复被中断（");
}

/** Whether the reply can be continued: it stopped early or looks cut off, and is no failure. */
export function canContinue(text: string): boolean {
  // A finished reply's row asks each time it draws: the last replies asked about are kept.
  return continuable.read(text, (t) => {
    if (!t.trim() || isErrorReply(t)) return false;
    return hasLimitNotice(t) || hasRepetitionNotice(t) || hasTimeoutNotice(t) || hasInterruptedNotice(t) || looksCutOff(t);
  });
}

const continuable = new RecentReads<boolean>();

/** Marks a partial reply truncated in its trailer (once), keeping its own stop reason when it has one. */
export function markTruncated(text: string, defaultReason: TruncationReason = "length"): string {
  const update = truncationUpdate(text, defaultReason);
  return update ? writeAssistantMeta(text, update) : text;
}

/** `markTruncated` for a long reply, without holding the page (see `writeAssistantMetaInSlices`). */
export async function markTruncatedInSlices(text: string, defaultReason: TruncationReason = "length"): Promise<string> {
  const update = truncationUpdate(text, defaultReason);
  return update ? writeAssistantMetaInSlices(text, update) : text;
}

/** The trailer's update that marks `text` truncated; null when it stays as it is. */
function truncationUpdate(text: string, defaultReason: TruncationReason): AssistantMetaUpdate | null {
  if (!isMeaningfulText(text)) return null;
  if (parseAssistantMeta(text).meta.outputTruncated) return null;
  return { outputTruncated: true, truncationReason: stopReason(text) ?? defaultReason };
}

/** The trailer of a reply marked truncated for its output limit (a reply cut short by the run). */
const CUT_TRAILER = writeAssistantMeta(".", { outputTruncated: true, truncationReason: "length" }).slice(1);

/**
 * How a reply is stored while it streams: should the run end before its last write (a crash, a
 * reload, a full disk, the window closed), the stored reply carries `notice` (a blank line and
 * the interrupted-reply text in italics) and is marked truncated, so it shows as cut off, with
 * Continue, and not as a silent prefix. The final write stores the reply as it is. A reply that
 * has a trailer of its own already is only marked truncated.
 */
export function interruptedForm(text: string, notice: string): string {
  const parts = interruptedParts(text, notice);
  return typeof parts === "string" ? parts : text.slice(0, parts.end) + parts.tail;
}

/** What names a reply's trailer. */
const META_MARKER = "velmora-meta:";

/**
 * `interruptedForm` as the reply's text up to `end` and the `tail` after it (so that a store
 * can keep the text apart from its notice), or, for a reply with a trailer of its own, whole.
 */
export function interruptedParts(text: string, notice: string): string | { end: number; tail: string } {
  if (text.trim() === "") return { end: text.length, tail: "" };
  if (text.includes(META_MARKER)) return markTruncated(text);
  return { end: text.trimEnd().length, tail: notice + CUT_TRAILER };
}

/**
 * `interruptedParts` of a text known by its end alone: the text part stored before (`before`,
 * its last 16 code units; "" when it is empty) followed by `rest`. `end` counts within `rest`.
 * Null when the end does not tell (a trailer's marker, a text blank so far): ask the whole text.
 */
export function interruptedRest(before: string, rest: string, notice: string): { end: number; tail: string } | null {
  // A marker across the two is looked for in `before` and the start of `rest`: `rest` (what a
  // write adds, a long reply's last 90 ms) is not copied into a new text for it.
  if (rest.includes(META_MARKER) || (before !== "" && (before + rest.slice(0, META_MARKER.length - 1)).includes(META_MARKER))) return null;
  if (before === "") return rest.trim() === "" ? { end: rest.length, tail: "" } : { end: rest.trimEnd().length, tail: notice + CUT_TRAILER };
  // A text part that is not blank ends with what trimming kept: the whole text ends where `rest` does, trimmed.
  if (before.trim() === "") return null;
  return { end: rest.trimEnd().length, tail: notice + CUT_TRAILER };
}

export interface StoredMessage {
  role: string;
  content: string;
}

export interface ModelHistoryMessage {
  role: string;
  content: string;
  /** Pictures for a vision model (base64), with their media types. */
  images?: string[];
  imageMediaTypes?: string[];
}

/** The stored conversation as a model receives it. */
export function buildModelHistory(messages: readonly StoredMessage[]): ModelHistoryMessage[] {
  const out: ModelHistoryMessage[] = [];
  for (const m of messages) {
    let content: string;
    if (m.role === "user") {
      content = parseUserMeta(m.content).body;
    } else if (m.role === "assistant") {
      const usable = usableReplyText(m.content);
      if (usable === null) continue;
      content = usable;
    } else {
      content = m.content;
    }
    out.push({ role: m.role, content: content.replace(/\uFFFD+/g, "") });
  }
  const last = out[out.length - 1];
  if (last && last.role === "assistant" && last.content === "") out.pop();
  return out;
}
