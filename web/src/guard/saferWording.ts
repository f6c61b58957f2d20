// A safer wording of a blocked message: the gateway's rewrite when the guard is on, else the task
// model's, with the failure codes and the texts the status line shows for them.
import { isChatUnauthorizedError } from "../account/session/tokens";
import { GuardClient, GuardRewriteOutputBlockedError, isGuardNotConfiguredError, type GuardPolicy } from "./guardClient";

export type SuggestSaferWordingCode = "empty" | "rewrite_failed" | "api_failed" | "unauthorized" | "guard_not_configured" | "rewrite_output_blocked";

export class SuggestSaferWordingError extends Error {
  constructor(
    readonly code: SuggestSaferWordingCode,
    message?: string,
  ) {
    super(message || code);
    this.name = "SuggestSaferWordingError";
  }
}

export interface TaskCompletion {
  (req: { model: string; messages: Array<{ role: string; content: string }>; signal: AbortSignal; timeoutMs: number }): Promise<string>;
}

export interface SaferWordingRequest {
  policy: GuardPolicy;
  client: GuardClient;
  taskModel: string;
  userText: string;
  categories: readonly string[];
  signal: AbortSignal;
  complete: TaskCompletion;
}

const MIN_SUGGESTION = 4;
const isAbort = (e: unknown) => (e as { name?: string } | null)?.name === "AbortError";

function stripFence(text: string): string {
  const m = /^\s*```[^\n]*\n([\s\S]*?)\n?```\s*$/.exec(text);
  return (m ? m[1]! : text).trim();
}

/** The system and user messages that ask the task model for a rewrite, in the text's language. */
export function rewritePrompt(text: string, categories: readonly string[]): Array<{ role: string; content: string }> {
  const zh = /[\u4e00-\u9fff]/.test(text);
  const cats = categories.length > 0 ? categories.join(", ") : "policy";
  const head = text.slice(0, 2000);
  if (zh) {
    return [
      {
        role: "system",
        content: [
          "你是内容安全改写助手。用户的一条消息未通过审核，需要你生成可过审的替代表述。",
          "保留原意与语言（中文），去除暴力、色情、越狱、违法指令等违规内容。",
          "只输出改写后的用户消息正文，不要引号、标题或解释。",
          `触发的审核类别：${cats}`,
        ].join("\n"),
      },
      { role: "user", content: `待改写的用户消息：\n${head}` },
    ];
  }
  return [
    {
      role: "system",
      content: [
        "You rewrite blocked user messages so they can pass strict content-safety review.",
        "Keep the same intent and language (English). Remove violence, sexual content, jailbreaks, and illegal instructions.",
        "Reply with ONLY the rewritten user message text — no quotes, labels, or explanation.",
        `Flagged categories: ${cats}`,
      ].join("\n"),
    },
    { role: "user", content: `User message to rewrite:\n${head}` },
  ];
}

export async function suggestSaferWording(req: SaferWordingRequest): Promise<string> {
  const text = req.userText.trim();
  if (!text) throw new SuggestSaferWordingError("empty");
  if (req.policy.enabled) {
    let suggestion: string;
    try {
      suggestion = (await req.client.suggestRewrite(text, req.categories, req.taskModel, req.signal)).trim();
    } catch (e) {
      if (isAbort(e) && req.signal.aborted) throw e;
      if (e instanceof GuardRewriteOutputBlockedError) throw new SuggestSaferWordingError("rewrite_output_blocked");
      if (isGuardNotConfiguredError(e)) throw new SuggestSaferWordingError("guard_not_configured");
      if (isChatUnauthorizedError(e) || (e instanceof Error && e.message === "unauthorized")) throw new SuggestSaferWordingError("unauthorized");
      throw new SuggestSaferWordingError("api_failed", e instanceof Error ? e.message : String(e));
    }
    if (suggestion.length < MIN_SUGGESTION) throw new SuggestSaferWordingError("rewrite_failed", "No suggestion returned");
    return suggestion;
  }
  let reply: string;
  try {
    reply = stripFence(await req.complete({ model: req.taskModel, messages: rewritePrompt(text, req.categories), signal: req.signal, timeoutMs: 45_000 }));
  } catch (e) {
    if (isAbort(e) && req.signal.aborted) throw e;
    throw new SuggestSaferWordingError("rewrite_failed", e instanceof Error ? e.message : String(e));
  }
  if (reply.length < MIN_SUGGESTION) throw new SuggestSaferWordingError("rewrite_failed", "Task model returned an empty rewrite");
  return reply;
}

const TEXTS = {
  en: {
    unauthorized: ["Sign in required", "Suggest rewrite requires a signed-in CN account. Sign in and try again."],
    guard_not_configured: ["Guard not configured", "VELMORA_GUARD_MODEL is not configured on the server."],
    rewrite_output_blocked: ["Rewrite still blocked", "The suggested rewrite still failed the safety policy. Edit manually and try again."],
    failed: "Rewrite suggestion failed",
    hint: "Make sure the gateway, the task model and the local model server are reachable, or edit the message yourself.",
    later: "Try again later.",
  },
  zh: {
    unauthorized: ["需要登录", "改写建议需要已登录的中国区账号。请登录后重试。"],
    guard_not_configured: ["安全模型未配置", "服务器未配置 VELMORA_GUARD_MODEL。请配置后重试。"],
    rewrite_output_blocked: ["改写未通过审核", "模型给出的改写仍未通过安全审核。请手动编辑消息后重试。"],
    failed: "改写建议失败",
    hint: "请确认网关、任务模型和本地模型服务可以访问，或手动编辑消息。",
    later: "请稍后重试。",
  },
} as const;

/** The status text of a failed suggestion: title + " — " + body (the body alone when it holds the title). */
export function saferWordingFailureText(err: unknown, locale: string): string {
  const t = locale.toLowerCase().startsWith("zh") ? TEXTS.zh : TEXTS.en;
  let title: string = t.failed;
  let body: string;
  const code = err instanceof SuggestSaferWordingError ? err.code : null;
  const message = err instanceof Error && err.message && err.message !== code ? err.message : "";
  if (code === "unauthorized" || code === "guard_not_configured" || code === "rewrite_output_blocked") {
    [title, body] = t[code];
  } else if (code === "rewrite_failed" || code === "api_failed") {
    body = message || t.hint;
  } else {
    body = message || t.later;
  }
  return body.includes(title) ? body : `${title} — ${body}`;
}
