// Follow-up questions offered under the newest reply.

export const FOLLOW_UP_LIMIT = 4;
export const FOLLOW_UP_TIMEOUT_MS = 45_000;

const ACK = /^(ok|okay|yes|no|sure|yep|nope|cool|nice|got it|continue|go on|more|hm+|uh+)[\s!.?]*$/i;
const GREETINGS_EN = ["hi", "hello", "hey", "thanks", "thank you", "bye", "good morning", "how are you", "what's up"];
const GREETINGS_ZH = ["你好", "您好", "嗨", "哈喽", "早安", "晚安", "早上好", "晚上好", "谢谢", "再见"];
const RESEARCH_EN = ["latest", "news", "today", "price", "release", "documentation", "error", "stack trace", "compare", "vs", "when did", "who is", "what is", "how to", "why does", "cve", "rfc", "npm", "pypi", "github"];
const RESEARCH_ZH = ["最新", "如何", "为什么", "怎么", "是什么", "对比", "区别", "新闻", "文档", "错误", "价格", "推荐", "来源", "引用"];

/** Whether an English word (letters, apostrophes and spaces: nothing a pattern reads specially) stands alone in the text. */
function containsWord(lower: string, word: string): boolean {
  return new RegExp(`(^|[^a-z])${word}([^a-z]|$)`).test(lower);
}

/** A short acknowledgement, greeting or thanks gets no follow-up questions. */
export function isTrivialUserText(text: string): boolean {
  const t = text.trim();
  if (t.length < 4) return true;
  if (ACK.test(t)) return true;
  const lower = t.toLowerCase();
  if (t.length < 80) {
    const greets = GREETINGS_EN.some((g) => containsWord(lower, g)) || GREETINGS_ZH.some((g) => t.includes(g));
    const research = RESEARCH_EN.some((w) => containsWord(lower, w)) || RESEARCH_ZH.some((w) => t.includes(w));
    if (greets && !research) return true;
  }
  return false;
}

export const FOLLOW_UP_SYSTEM_PROMPT =
  'You suggest follow-up questions for a chat UI. Reply with JSON only: {"questions": string[]}. Provide 2–' +
  FOLLOW_UP_LIMIT +
  " short, specific questions the user might ask next. Same language as the conversation. No numbering, no markdown, each under 120 characters.";

export function followUpRequestMessages(userText: string, reply: string): Array<{ role: string; content: string }> {
  return [
    { role: "system", content: FOLLOW_UP_SYSTEM_PROMPT },
    {
      role: "user",
      content: `User message:\n${userText.slice(0, 1_200)}\n\nAssistant reply:\n${reply.slice(0, 4_000)}\n\nFollow-up questions JSON:`,
    },
  ];
}

function keepQuestions(list: unknown[]): string[] {
  return list
    .filter((q): q is string => typeof q === "string")
    .map((q) => q.trim().replace(/\s+/g, " "))
    .filter((q) => q.length > 4)
    .slice(0, FOLLOW_UP_LIMIT);
}

/** Reads the model's answer: a JSON array or {questions}, else the first bracketed array in it. */
export function parseFollowUpAnswer(answer: string): string[] {
  let t = answer.trim();
  const fence = /^```[\w-]*\n?([\s\S]*?)\n?```\s*$/.exec(t);
  if (fence) t = fence[1]!.trim();
  const read = (s: string): string[] | null => {
    try {
      const v: unknown = JSON.parse(s);
      if (Array.isArray(v)) return keepQuestions(v);
      if (v && typeof v === "object" && Array.isArray((v as { questions?: unknown }).questions)) {
        return keepQuestions((v as { questions: unknown[] }).questions);
      }
    } catch {
      /* not JSON */
    }
    return null;
  };
  const direct = read(t);
  if (direct) return direct;
  const bracket = /\[[\s\S]*?\]/.exec(t);
  return bracket ? (read(bracket[0]) ?? []) : [];
}

/** A line of the reply that asks a question of its own: the question, without bold; else null. */
function questionOf(line: string): string | null {
  const m = /^\s*(?:\d+\.\s*|[-*]\s+)?(.+\?)\s*$/.exec(line);
  if (!m) return null;
  const q = m[1]!.replace(/\*\*/g, "").trim();
  return q.length < 10 || q.length > 140 || q.includes(".") ? null : q;
}

/**
 * The reply's own questions, the first `FOLLOW_UP_LIMIT` different ones in order. Only a line
 * with a question mark can hold one: the reply is searched for question marks, and only their
 * lines are read (a long reply is never split into lines).
 */
function questionsIn(reply: string): string[] {
  const found: string[] = [];
  for (let mark = reply.indexOf("?"); mark >= 0 && found.length < FOLLOW_UP_LIMIT; ) {
    const start = reply.lastIndexOf("\n", mark) + 1;
    const next = reply.indexOf("\n", mark);
    const end = next < 0 ? reply.length : next;
    const q = questionOf(reply.slice(start, end));
    if (q !== null && !found.includes(q)) found.push(q);
    mark = next < 0 ? -1 : reply.indexOf("?", next);
  }
  return found;
}

/** Questions taken from the reply itself, else three general ones in the interface language. */
export function fallbackFollowUps(userText: string, replyBody: string, locale: string = "en"): string[] {
  const found = questionsIn(replyBody);
  if (found.length >= 2) return found;
  // The template brings its own question mark: the user's own closing ones are dropped.
  const topic = userText.trim().replace(/\s+/g, " ").slice(0, 72).replace(/[\s?？]+$/u, "");
  if (locale === "zh-CN") {
    return [`关于${topic.length <= 8 ? "这个" : `“${topic}”`}，我还应该了解什么？`, "能用更简单的话总结一下要点吗？", "这个回答有哪些局限或需要注意的地方？"];
  }
  return [
    `What else should I know about ${topic.length <= 8 ? "this" : topic}?`,
    "Can you summarize the key takeaways in simpler terms?",
    "What are the limitations or caveats of this answer?",
  ];
}
