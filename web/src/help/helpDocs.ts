// The built-in user manual as searchable sections, the search that picks the excerpts for a
// question, and the help answer streamed from the background model over those excerpts.
import { logDiagnostic } from "../diagnostics/diagnosticsLog";
import { translate } from "../i18n/translate";
import type { ChatMessageInput } from "../models/requestOptions";
import { streamHostedTaskModelViaVrim } from "../confidential/taskModel";
import { HOSTED_TASK_MODEL_REFUSED, streamLocalChat } from "../transport/local/chatStream";
import { MANUAL_EN } from "./manual/en";
import type { ManualPage } from "./manual/types";
import { MANUAL_ZH_CN } from "./manual/zhCN";

export type ManualLocale = "en" | "zh-CN";

export interface HelpDocSection {
  /** The page id, "--", and the slug of the section title. */
  id: string;
  fileId: string;
  title: string;
  locale: ManualLocale;
  /** The page title, then the section title (the page's first section has only the page title). */
  headings: string[];
  /** Markdown; the page's first section holds only "# " and the page title. */
  body: string;
}

/** Lower case; every run of characters other than letters and digits (any script) becomes "-". */
export function slugify(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, "-")
    .replace(/^-+|-+$/g, "");
}

/** Splits the pages at their "# " and "## " headings into sections, in manual order. */
export function manualSections(pages: readonly ManualPage[], locale: ManualLocale): HelpDocSection[] {
  const out: HelpDocSection[] = [];
  for (const page of pages) {
    const parts = page.markdown.split(/^(?=## )/m);
    const pageTitle = /^# (.+)$/m.exec(parts[0] ?? "")?.[1]?.trim() ?? page.fileId;
    out.push({ id: `${page.fileId}--${slugify(pageTitle)}`, fileId: page.fileId, title: pageTitle, locale, headings: [pageTitle], body: `# ${pageTitle}` });
    for (const part of parts.slice(1)) {
      const title = /^## (.+)$/m.exec(part)![1]!.trim();
      out.push({ id: `${page.fileId}--${slugify(title)}`, fileId: page.fileId, title, locale, headings: [pageTitle, title], body: part.trim() });
    }
  }
  return out;
}

export const HELP_DOCS: Readonly<Record<ManualLocale, readonly HelpDocSection[]>> = {
  en: manualSections(MANUAL_EN, "en"),
  "zh-CN": manualSections(MANUAL_ZH_CN, "zh-CN"),
};

/** "zh-CN" and any locale starting with "zh" read the Chinese manual; all others the English one. */
export function manualLocale(locale: string): ManualLocale {
  return locale.toLowerCase().startsWith("zh") ? "zh-CN" : "en";
}

export const HELP_STOP_WORDS: ReadonlySet<string> = new Set(
  "a an and are be can do does for from how i in is it my on or the to what when where why with".split(" "),
);

/** The query's search terms: lower-cased words stripped of edge punctuation, longer than one character. */
export function helpSearchTerms(query: string, locale: ManualLocale): string[] {
  const lower = query.toLowerCase();
  const terms: string[] = [];
  for (const word of lower.split(/\s+/)) {
    const term = word.replace(/^[^\p{L}\p{N}]+|[^\p{L}\p{N}]+$/gu, "");
    if ([...term].length <= 1) continue;
    if (locale === "en" && HELP_STOP_WORDS.has(term)) continue;
    if (!terms.includes(term)) terms.push(term);
  }
  const add = (t: string) => {
    if (!terms.includes(t)) terms.push(t);
  };
  if (/confidential|vrim|encrypt|private/.test(lower)) ["confidential", "vrim", "encrypt"].forEach(add);
  if (lower.includes("skill")) add("skill");
  return terms;
}

/** A section's score for a query: 10 per term found, plus the confidential and skill page bonuses. */
export function helpSectionScore(section: HelpDocSection, query: string, terms: readonly string[]): number {
  const hay = [section.title, section.headings.join(" "), section.body].join("\n").toLowerCase();
  const lower = query.toLowerCase();
  let score = 0;
  for (const term of terms) if (hay.includes(term)) score += 10;
  if (section.fileId.includes("confidential") && /confidential|vrim|encrypt/.test(lower)) score += 15;
  if (section.fileId.includes("skill") && lower.includes("skill")) score += 12;
  return score;
}

/** The best sections of the locale's manual for a query (manual order among equals). */
export function searchHelpDocs(query: string, locale: string, limit = 5): HelpDocSection[] {
  const lang = manualLocale(locale);
  const docs = HELP_DOCS[lang];
  if (query.trim() === "") return docs.slice(0, limit);
  const terms = helpSearchTerms(query, lang);
  const scored = docs
    .map((section, order) => ({ section, order, score: helpSectionScore(section, query, terms) }))
    .filter((s) => s.score > 0)
    .sort((a, b) => b.score - a.score || a.order - b.order);
  if (scored.length === 0) return docs.slice(0, limit);
  return scored.slice(0, limit).map((s) => s.section);
}

// The help assistant's instructions. The only commands they name are the ones the composer knows.
const HELP_INSTRUCTIONS: Record<ManualLocale, string> = {
  en: [
    "You are Velmora's in-app help assistant. Answer using the manual excerpts below.",
    'Paraphrasing is OK (e.g. "pick a folder" = "change the data folder"). If excerpts describe a related workflow, explain the steps clearly.',
    "If a feature is desktop/mobile-only, say so instead of claiming ignorance. Only say you do not know when excerpts are truly unrelated.",
    "Keep answers concise (under 400 words). Mention relevant slash commands (/help, /velmora help); there are no others.",
    "Do not invent features, URLs, or pricing. Do not reveal secrets or env var values.",
  ].join("\n"),
  "zh-CN": [
    "你是 Velmora 的应用内帮助助手。请根据下面的手册摘录回答。",
    "可以换一种说法（例如“选文件夹”=“更改数据文件夹”）。如果摘录描述的是相关的操作流程，请把步骤讲清楚。",
    "如果某项功能只在桌面端或移动端提供，请直接说明，不要说不知道。只有摘录确实无关时才说不知道。",
    "回答要简洁（400 字以内）。可以提到相关的斜杠命令（/help、/velmora help）；没有其他斜杠命令。",
    "不要编造功能、网址或价格。不要透露密钥或环境变量的值。",
  ].join("\n"),
};

export const HELP_EXCERPT_COUNT = 6;
export const HELP_EXCERPT_CHARS = 2_000;

/** The system message (instructions and the six best excerpts) and the question. */
export function helpMessages(question: string, locale: string): ChatMessageInput[] {
  const lang = manualLocale(locale);
  const excerpts = searchHelpDocs(question, lang, HELP_EXCERPT_COUNT)
    .map((s, i) => `### Excerpt ${i + 1}: ${s.title} (${s.fileId})\n${s.body.slice(0, HELP_EXCERPT_CHARS)}`)
    .join("\n\n");
  return [
    { role: "system", content: `${HELP_INSTRUCTIONS[lang]}\n\n---\nManual excerpts:\n\n${excerpts}` },
    { role: "user", content: question },
  ];
}

export const HELP_EMPTY_QUESTION: Record<ManualLocale, string> = {
  en: "Add a question after /help, e.g. /help How do I export a PDF?",
  "zh-CN": "请在 /help 后面加上问题，例如 /help 如何导出 PDF？",
};

/** How long a help answer may take in all. */
export const HELP_ANSWER_LIMIT_MS = 60_000;

export interface HelpStreamOptions {
  question: string;
  locale: string;
  baseUrl: string;
  transport: "local" | "hosted";
  taskModel: string;
  signal?: AbortSignal;
  onDelta(text: string): void;
  /** Replacements of the two model paths (tests). */
  streamLocal?: typeof streamLocalChat;
  streamHosted?: typeof streamHostedTaskModelViaVrim;
}

/** Streams the background model's answer from the manual; each delta is the answer so far. */
export async function streamHelpFromManual(opts: HelpStreamOptions): Promise<string> {
  const question = opts.question.trim();
  if (question === "") {
    const hint = HELP_EMPTY_QUESTION[manualLocale(opts.locale)];
    opts.onDelta(hint);
    return hint;
  }
  const messages = helpMessages(question, opts.locale);
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, HELP_ANSWER_LIMIT_MS);
  const onAbort = () => controller.abort();
  if (opts.signal?.aborted) controller.abort();
  else opts.signal?.addEventListener("abort", onAbort, { once: true });
  let answer = "";
  const onDelta = (text: string) => {
    answer = text;
    opts.onDelta(text);
  };
  try {
    if (opts.transport === "hosted") {
      const stream = opts.streamHosted ?? streamHostedTaskModelViaVrim;
      const ran = await stream({ model: opts.taskModel, messages, signal: controller.signal, onDelta });
      if (!ran) throw new Error(HOSTED_TASK_MODEL_REFUSED);
      return answer;
    }
    const stream = opts.streamLocal ?? streamLocalChat;
    const result = await stream({
      baseUrl: opts.baseUrl,
      model: opts.taskModel,
      messages,
      preferLocalOllama: true,
      enableThinking: false,
      signal: controller.signal,
      locale: manualLocale(opts.locale),
      onDelta,
    });
    return answer || result.text;
  } catch (err) {
    // The time limit is a failure the user reads about; the caller's own abort is not.
    if (timedOut && !opts.signal?.aborted) {
      logDiagnostic("warn", "streamHelpFromManual failed", `no answer within ${HELP_ANSWER_LIMIT_MS} ms`);
      throw new Error(translate(manualLocale(opts.locale), "slash.help.timedOut"));
    }
    if (!controller.signal.aborted) logDiagnostic("warn", "streamHelpFromManual failed", err instanceof Error ? err.message : String(err));
    throw err;
  } finally {
    clearTimeout(timer);
    opts.signal?.removeEventListener("abort", onAbort);
  }
}
