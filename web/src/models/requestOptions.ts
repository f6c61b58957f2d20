// Request options shared by the chat transports: penalties, the message wire
// form with image parts, the thinking switch and the output budget.

import {
  effectiveOutputBudget,
  readOutputBudgetOverride as readStoredBudget,
  readThinkingMode,
  writeOutputBudgetOverride as writeStoredBudget,
  type ThinkingMode,
} from "../settings/chatSettings";

export interface ChatMessageInput {
  role: string;
  content: string | ReadonlyArray<{ type?: string; text?: string; [k: string]: unknown }>;
  images?: readonly string[];
  imageMediaTypes?: ReadonlyArray<string | undefined>;
  tool_calls?: readonly unknown[];
  tool_call_id?: string;
  name?: string;
}

export type WireContentPart = { type: "text"; text: string } | { type: "image_url"; image_url: { url: string } };

export interface WireChatMessage {
  role: string;
  content: string | WireContentPart[] | ChatMessageInput["content"];
  tool_calls?: readonly unknown[];
  tool_call_id?: string;
  name?: string;
}

export function clampPenalty(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 0;
  return Math.min(2, Math.max(0, value));
}

export interface Sampling {
  frequencyPenalty?: number;
  presencePenalty?: number;
}

export function applyPenalties<T extends object>(request: T, sampling?: Sampling | null): T & { frequency_penalty?: number; presence_penalty?: number } {
  const out: T & { frequency_penalty?: number; presence_penalty?: number } = { ...request };
  if (sampling && sampling.frequencyPenalty !== undefined) out.frequency_penalty = clampPenalty(sampling.frequencyPenalty);
  if (sampling && sampling.presencePenalty !== undefined) out.presence_penalty = clampPenalty(sampling.presencePenalty);
  return out;
}

function textOf(content: ChatMessageInput["content"]): string {
  if (typeof content === "string") return content;
  return content
    .filter((p) => p && p.type === "text" && typeof p.text === "string")
    .map((p) => p.text as string)
    .join("\n");
}

/** The OpenAI-compatible wire form: images become data-URL parts after the text. */
export function toChatMessages(messages: readonly ChatMessageInput[]): WireChatMessage[] {
  return messages.map((m) => {
    const out: WireChatMessage = { role: m.role, content: m.content };
    if (m.images && m.images.length > 0) {
      const parts: WireContentPart[] = [];
      const text = textOf(m.content);
      if (text.trim() !== "") parts.push({ type: "text", text });
      m.images.forEach((data, i) => {
        const type = m.imageMediaTypes?.[i] || "image/jpeg";
        parts.push({ type: "image_url", image_url: { url: `data:${type};base64,${data}` } });
      });
      out.content = parts;
    }
    if (m.tool_calls && m.tool_calls.length > 0) out.tool_calls = m.tool_calls;
    if (m.tool_call_id !== undefined) out.tool_call_id = m.tool_call_id;
    if (m.name !== undefined) out.name = m.name;
    return out;
  });
}

const GREETING =
  /^(?:hi|hiya|hello|hey|yo|howdy|sup|good\s+(?:morning|afternoon|evening|day)|你好|您好|嗨|哈喽|早上好|上午好|下午好|晚上好|晚安|早)(?:\s+there)?(?:[\s,.!?…。！？~～"'“”‘’]|👋|🙏|😊|🙂|😀|😁|😄)*$/iu;

export function isGreeting(text: string): boolean {
  const t = text.trim();
  return t !== "" && t.length <= 48 && GREETING.test(t);
}

function lastUserText(messages: readonly ChatMessageInput[] | undefined): string {
  if (!messages) return "";
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!;
    if (m.role === "user") return textOf(m.content);
  }
  return "";
}

export function shouldEnableThinking(input: {
  preference?: boolean | null;
  mode?: ThinkingMode;
  researchActive?: boolean;
  toolsActive?: boolean;
  agentTeamsActive?: boolean;
  userText?: string;
  messages?: readonly ChatMessageInput[];
}): boolean {
  if (input.toolsActive || input.agentTeamsActive) return false;
  let on: boolean;
  if (input.preference === true || input.preference === false) {
    on = input.preference;
  } else {
    const mode = input.mode ?? readThinkingMode();
    on = mode === "on" ? true : mode === "off" ? false : input.researchActive === true;
  }
  if (on && isGreeting(input.userText ?? lastUserText(input.messages))) on = false;
  return on;
}

/** The chat page's thinking decision for a send. */
export function decideThinking(
  preference: boolean | null | undefined,
  messages: readonly ChatMessageInput[],
  flags: { researchActive?: boolean; agentTeamsActive?: boolean; toolsActive?: boolean },
): boolean {
  return shouldEnableThinking({ preference: preference ?? null, messages, ...flags });
}

export function withThinkingFlag<T extends { extra_body?: Record<string, unknown> }>(request: T, flag: boolean): T {
  const extra = { ...(request.extra_body ?? {}) };
  const kwargs = { ...((extra.chat_template_kwargs as Record<string, unknown> | undefined) ?? {}) };
  kwargs.enable_thinking = flag;
  extra.chat_template_kwargs = kwargs;
  return { ...request, extra_body: extra };
}

export const TASK_MODEL_OUTPUT_BUDGET = 8_192;

export type OutputBudgetKind = "chat" | "task";

export function readOutputBudgetOverride(): number | null {
  return readStoredBudget() ?? null;
}

export function writeOutputBudgetOverride(value: number | null): void {
  writeStoredBudget(value);
}

/** Tokens a model may generate: the stored override, else 16,384 for chat and 8,192 for background jobs. */
export function outputBudget(kind: OutputBudgetKind): number {
  const override = readOutputBudgetOverride();
  if (override !== null) return override;
  return kind === "chat" ? effectiveOutputBudget() : TASK_MODEL_OUTPUT_BUDGET;
}

export function outputBudgetOptions(): { options: { num_predict: number } } {
  return { options: { num_predict: effectiveOutputBudget() } };
}
