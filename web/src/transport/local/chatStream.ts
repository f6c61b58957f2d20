// Chat with a local model server through the native streaming POST: Ollama's
// "/api/chat" (newline-delimited JSON) or the OpenAI-compatible
// "/v1/chat/completions" (server-sent events). Thinking, answer and tool calls
// are merged into one growing text handed to the caller after every piece.

import { THINKING_MARKER_BLOCK, type ReplyGrowth } from "../../models/thinking";
import { isVisionUnsupportedError, learnNoVision } from "../../models/capabilities";
import { applyPenalties, outputBudget, shouldEnableThinking, toChatMessages, withThinkingFlag, type ChatMessageInput, type Sampling } from "../../models/requestOptions";
import { GuardBlockedError, guardBlockedFromReply } from "../guardBlockedError";
import { hasLimitNotice, limitNotice, type NoticeLocale } from "../guards/notices";
import { RepeatWatch, StopOnRepeatDetector } from "../guards/stopOnRepeat";
import { nativePost, nativePostStream, type NativePost, type NativePostStream } from "../runtimePorts";
import { NON_LOCAL_ENDPOINT_ERROR } from "./models";
import { isLocalInferenceUrl, localChatApi } from "./endpoints";
import { clock, nextTask } from "../../timing/tasks";

export const HOSTED_CHAT_REFUSED = "Hosted chat uses VRIM only. Enable confidential mode and connect an attested engine.";
export const HOSTED_TASK_MODEL_REFUSED =
  "Hosted task model uses VRIM only. Enable confidential mode, verify attestation, and connect an attested engine.";

/** An HTTP failure answered by a local model server. It says nothing about the user's account. */
export class LocalModelServerError extends Error {
  readonly status: number;
  readonly url: string;
  readonly body: string;
  readonly localModelServer = true;

  constructor(message: string, status: number, url: string, body: string) {
    super(message);
    this.name = "LocalModelServerError";
    this.status = status;
    this.url = url;
    this.body = body;
  }
}

export function isLocalModelServerError(err: unknown): err is LocalModelServerError {
  return err instanceof LocalModelServerError || (typeof err === "object" && err !== null && (err as { localModelServer?: unknown }).localModelServer === true);
}

export interface ToolCall {
  id: string;
  type: "function";
  function: { name: string; arguments: string };
}

export interface LocalChatResult {
  text: string;
  finishReason?: string;
  toolCalls: ToolCall[];
}

export interface LocalChatOptions {
  baseUrl: string;
  model: string;
  messages: ChatMessageInput[];
  preferLocalOllama?: boolean;
  modelProvider?: string | null;
  sampling?: Sampling | null;
  enableThinking?: boolean | null;
  researchActive?: boolean;
  agentTeamsActive?: boolean;
  tools?: unknown[];
  tool_choice?: unknown;
  visionLearnEndpointId?: string;
  signal?: AbortSignal;
  locale?: NoticeLocale;
  /**
   * The reply so far, each time it changed; `added`, when given, is what it adds to the text of
   * the call before (see `ReplyGrowth`: at its end, or at the end of its thinking).
   */
  onDelta?: (text: string, added?: ReplyGrowth) => void | Promise<void>;
  /** The streaming POST; the native bridge's by default. */
  postStream?: NativePostStream;
}

/**
 * Merges a streamed piece into the text so far. An empty piece changes nothing;
 * a longer piece that begins with the whole text so far (servers that resend
 * everything) replaces it; any other piece is appended, also when it equals the
 * text or repeats its end ("1", "1", " items." is "11 items."; "1", "0", "0"
 * is "100"): a model may well write the same token twice.
 */
export function mergeStreamDelta(text: string, piece: string): string {
  if (!piece) return text;
  if (!text) return piece;
  if (piece.length > text.length && piece.startsWith(text)) return piece;
  return text + piece;
}

/**
 * Tool-call names arrive whole, and some servers resend the name with every
 * piece of the arguments: a repeated name is the same name.
 */
function mergeToolName(name: string, piece: string): string {
  return piece === name ? name : mergeStreamDelta(name, piece);
}

export interface StreamState {
  thinking: string;
  answer: string;
}

export function composeReplyText(state: StreamState): string {
  if (state.thinking && state.answer) return state.thinking + THINKING_MARKER_BLOCK + state.answer;
  if (state.thinking) return state.thinking + THINKING_MARKER_BLOCK;
  return state.answer;
}

function trimBase(baseUrl: string): string {
  return baseUrl.trim().replace(/\/+$/, "");
}

export function openAiChatUrl(baseUrl: string): string {
  const base = trimBase(baseUrl);
  return base.endsWith("/v1") ? `${base}/chat/completions` : `${base}/v1/chat/completions`;
}

async function readAll(chunks: AsyncIterable<string>): Promise<string> {
  let out = "";
  for await (const c of chunks) out += c;
  return out;
}

function contentText(content: unknown): string {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content
    .map((p) => (typeof p === "string" ? p : p && typeof p === "object" && (p as { type?: unknown }).type === "text" && typeof (p as { text?: unknown }).text === "string" ? (p as { text: string }).text : ""))
    .join("");
}

/** Splits a growing buffer into complete lines (at "\n" or "\r\n"); the unfinished rest stays. */
function takeLines(buffer: string): { lines: string[]; rest: string } {
  const parts = buffer.split("\n");
  const rest = parts.pop() ?? "";
  return { lines: parts.map((l) => (l.endsWith("\r") ? l.slice(0, -1) : l)), rest };
}

export interface ToolAccumulator {
  id: string;
  name: string;
  arguments: string;
}

/** Merges one OpenAI-style chat delta into the thinking, the answer and the tool calls. */
export function applyOpenAiDelta(delta: Record<string, unknown>, state: StreamState, tools: Map<number, ToolAccumulator>): void {
  if (typeof delta.reasoning === "string" && delta.reasoning !== "") state.thinking = mergeStreamDelta(state.thinking, delta.reasoning);
  else if (typeof delta.reasoning_content === "string" && delta.reasoning_content !== "") state.thinking = mergeStreamDelta(state.thinking, delta.reasoning_content);
  if (typeof delta.content === "string" && delta.content !== "") state.answer = mergeStreamDelta(state.answer, delta.content);
  if (!Array.isArray(delta.tool_calls)) return;
  for (const tc of delta.tool_calls) {
    if (!tc || typeof tc !== "object") continue;
    const t = tc as { index?: unknown; id?: unknown; function?: { name?: unknown; arguments?: unknown } };
    const index = typeof t.index === "number" && t.index >= 0 ? t.index : 0;
    const acc = tools.get(index) ?? { id: "", name: "", arguments: "" };
    if (typeof t.id === "string" && t.id !== "") acc.id = t.id;
    if (t.function && typeof t.function.name === "string" && t.function.name !== "") acc.name = mergeToolName(acc.name, t.function.name);
    if (t.function && typeof t.function.arguments === "string" && t.function.arguments !== "") {
      acc.arguments = mergeStreamDelta(acc.arguments, t.function.arguments);
    }
    tools.set(index, acc);
  }
}

/** The thinking an OpenAI-style chat delta carries (as `applyOpenAiDelta` takes it). */
export function reasoningPiece(delta: Record<string, unknown>): string {
  if (typeof delta.reasoning === "string" && delta.reasoning !== "") return delta.reasoning;
  return typeof delta.reasoning_content === "string" ? delta.reasoning_content : "";
}

export function finishToolCalls(acc: Map<number, ToolAccumulator>): ToolCall[] {
  return [...acc.entries()]
    .sort((a, b) => a[0] - b[0])
    .map(([index, t], pos) => ({
      id: t.id || `call_${index}_${pos}`,
      type: "function" as const,
      function: { name: t.name || "unknown", arguments: t.arguments || "{}" },
    }))
    .filter((c) => !(c.function.name === "unknown" && c.function.arguments === "{}"));
}

/**
 * How long the reading of a stream runs before it lets the page run (a task of its own). The
 * page's channel hands what arrived on in an animation frame, whose drawing and paint of a
 * streaming reply are most of a task's 50 ms: the reading takes a small share of it, and what is
 * left waits for a task after the frame.
 */
export const STREAM_SLICE_MS = 8;

/**
 * The reading of a stream in slices: pieces that came while the page was busy are queued, and
 * read one after another they would be one task (each checked for repetition and delivered);
 * `pause` lets the page run once a slice has been used up.
 */
class ReadSlices {
  private start = clock();

  async pause(): Promise<void> {
    if (clock() - this.start < STREAM_SLICE_MS) return;
    await nextTask();
    this.start = clock();
  }
}

class ReplyAssembler {
  readonly state: StreamState = { thinking: "", answer: "" };
  private delivered = "";
  private readonly repeatWatch = new RepeatWatch();
  /** What the last pieces added to the end of the answer since its last check; null when it changed otherwise. */
  private appended: string | null = "";
  /** The same since the last delivery; null when the reply changed otherwise (its thinking grew). */
  private grown: string | null = "";
  /**
   * What the thinking grew by at its end since the last delivery, while the reply is its thinking
   * alone (followed by the marker block, see `composeReplyText`); null when it changed otherwise.
   */
  private thinkingGrown: string | null = null;
  /** Whether the reply changed since the last delivery (both parts only grow). */
  private changed = false;
  stopped = false;

  constructor(
    private readonly transport: "ollama" | "vllm",
    private readonly locale: NoticeLocale | undefined,
    private readonly onDelta: LocalChatOptions["onDelta"],
  ) {}

  addThinking(piece: string): void {
    const before = this.state.thinking;
    this.state.thinking = mergeStreamDelta(before, piece);
    this.thinkingChanged(before, piece);
  }

  /** Notes how the thinking `before` became the thinking now, after `piece` was merged into it. */
  thinkingChanged(before: string, piece: string): void {
    if (this.state.thinking.length === before.length) return;
    this.changed = true;
    this.grown = null;
    const appended = this.state.thinking.length === before.length + piece.length;
    if (this.thinkingGrown !== null) this.thinkingGrown = appended && this.state.answer === "" ? this.thinkingGrown + piece : null;
  }

  addAnswer(piece: string): void {
    const before = this.state.answer;
    this.state.answer = mergeStreamDelta(before, piece);
    this.answerChanged(before, piece);
  }

  /** Notes how the answer `before` became the answer now, after `piece` was merged into it. */
  answerChanged(before: string, piece: string): void {
    const appended = this.state.answer.length === before.length + piece.length;
    if (this.appended !== null) this.appended = appended ? this.appended + piece : null;
    if (this.grown !== null) this.grown = appended ? this.grown + piece : null;
    if (this.state.answer.length !== before.length) {
      this.changed = true;
      this.thinkingGrown = null;
    }
  }

  /** Runs the repetition guard and delivers the text when it changed. */
  async afterPiece(): Promise<void> {
    const appended = this.appended;
    this.appended = "";
    const guard = StopOnRepeatDetector(this.state.answer, {
      transport: this.transport,
      watch: this.repeatWatch,
      ...(appended !== null ? { appended } : {}),
      ...(this.locale ? { locale: this.locale } : {}),
    });
    if (guard.stopped) {
      this.state.answer = guard.text;
      this.grown = null;
      this.thinkingGrown = null;
      this.stopped = true;
      await this.deliver(true);
      return;
    }
    await this.deliver(false);
  }

  async deliver(always: boolean): Promise<void> {
    // An unchanged reply is not compared with the one delivered (a long text built piece by
    // piece is read whole for that).
    if (!always && !this.changed) return;
    const text = composeReplyText(this.state);
    // The thinking comes first: a text whose thinking grew moved the marker after it, and is not
    // the one delivered followed by more (its length then tells too: both parts only grow); a
    // reply of thinking alone tells what its thinking grew by.
    let grown: ReplyGrowth | undefined;
    if (this.grown !== null && text.length === this.delivered.length + this.grown.length) grown = this.grown;
    else if (this.thinkingGrown && text.length === this.delivered.length + this.thinkingGrown.length) grown = { thinking: this.thinkingGrown };
    this.delivered = text;
    this.grown = "";
    this.changed = false;
    // What the thinking grows by next is told while the reply is its thinking alone.
    this.thinkingGrown = this.state.answer === "" && this.state.thinking !== "" ? "" : null;
    if (this.onDelta) await (grown === undefined ? this.onDelta(text) : this.onDelta(text, grown));
  }

  async appendLimitNotice(): Promise<void> {
    if (hasLimitNotice(this.state.answer)) return;
    const notice = limitNotice(this.locale);
    this.state.answer += notice;
    if (this.grown !== null) this.grown += notice;
    this.thinkingGrown = null;
    await this.deliver(true);
  }
}

async function sendChat(
  post: NativePostStream,
  url: string,
  body: unknown,
  opts: LocalChatOptions,
  signal: AbortSignal,
): Promise<AsyncIterable<string>> {
  const res = await post({ url, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) }, signal);
  if (res.status >= 200 && res.status <= 299) return res.textChunks;
  const text = await readAll(res.textChunks);
  const guard = guardBlockedFromReply(res.status, text, "prompt");
  if (guard) throw guard;
  if (opts.visionLearnEndpointId && isVisionUnsupportedError(res.status, text)) learnNoVision(opts.visionLearnEndpointId, opts.model);
  throw new LocalModelServerError(`POST ${url}: ${res.status} ${text}`, res.status, url, text);
}

async function readOllamaStream(chunks: AsyncIterable<string>, reply: ReplyAssembler): Promise<string | undefined> {
  let finishReason: string | undefined;
  const handleLine = async (raw: string): Promise<void> => {
    const line = raw.trim();
    if (!line) return;
    let json: Record<string, unknown>;
    try {
      const parsed: unknown = JSON.parse(line);
      if (!parsed || typeof parsed !== "object") return;
      json = parsed as Record<string, unknown>;
    } catch {
      return;
    }
    if (json.done === true && typeof json.done_reason === "string") finishReason = json.done_reason;
    if (json.error === "guard_blocked") throw new GuardBlockedError("stream", { allowed: false, skipped: false });
    if (typeof json.error === "string" && json.error !== "") throw new Error(json.error);
    const message = json.message;
    if (message && typeof message === "object") {
      const m = message as { thinking?: unknown; content?: unknown };
      if (typeof m.thinking === "string") reply.addThinking(m.thinking);
      reply.addAnswer(contentText(m.content));
    }
    await reply.afterPiece();
  };
  let buffer = "";
  const slices = new ReadSlices();
  for await (const piece of chunks) {
    buffer += piece;
    const { lines, rest } = takeLines(buffer);
    buffer = rest;
    for (const line of lines) {
      await handleLine(line);
      if (reply.stopped) return finishReason ?? "stop";
      await slices.pause();
    }
  }
  if (buffer.trim()) {
    try {
      await handleLine(buffer);
    } catch {
      // a broken last line is ignored
    }
    if (reply.stopped) return finishReason ?? "stop";
  }
  return finishReason;
}

async function readSseStream(
  chunks: AsyncIterable<string>,
  reply: ReplyAssembler,
  tools: Map<number, ToolAccumulator>,
): Promise<string | undefined> {
  let finishReason: string | undefined;
  let buffer = "";
  const slices = new ReadSlices();
  for await (const piece of chunks) {
    buffer += piece;
    const { lines, rest } = takeLines(buffer);
    buffer = rest;
    for (const raw of lines) {
      await slices.pause();
      const line = raw.trim();
      if (!line.startsWith("data:")) continue;
      const payload = line.slice(5).trim();
      if (payload === "[DONE]") continue;
      let json: Record<string, unknown>;
      try {
        const parsed: unknown = JSON.parse(payload);
        if (!parsed || typeof parsed !== "object") continue;
        json = parsed as Record<string, unknown>;
      } catch {
        continue;
      }
      const choice = Array.isArray(json.choices) ? (json.choices[0] as Record<string, unknown> | undefined) : undefined;
      if (!choice || typeof choice !== "object") continue;
      if (typeof choice.finish_reason === "string" && choice.finish_reason !== "" && choice.finish_reason !== "null") {
        finishReason = choice.finish_reason;
      }
      const delta = (choice.delta && typeof choice.delta === "object" ? choice.delta : {}) as Record<string, unknown>;
      const before = reply.state.answer;
      const thinkingBefore = reply.state.thinking;
      applyOpenAiDelta(delta, reply.state, tools);
      reply.thinkingChanged(thinkingBefore, reasoningPiece(delta));
      reply.answerChanged(before, typeof delta.content === "string" ? delta.content : "");
      await reply.afterPiece();
      if (reply.stopped) return finishReason ?? "stop";
    }
  }
  return finishReason;
}

export async function streamLocalChat(opts: LocalChatOptions): Promise<LocalChatResult> {
  if (opts.preferLocalOllama && !isLocalInferenceUrl(opts.baseUrl)) throw new Error(NON_LOCAL_ENDPOINT_ERROR);
  if (!opts.preferLocalOllama) throw new Error(HOSTED_CHAT_REFUSED);
  const post = opts.postStream ?? nativePostStream();
  const base = trimBase(opts.baseUrl);
  const api = localChatApi(base, opts.modelProvider);
  const budget = outputBudget("chat");
  // Aborted by the caller, or by us once the repetition guard has stopped the reply
  // (the server would otherwise go on generating into a stream nobody reads).
  const stopReading = new AbortController();
  const signal = stopReading.signal;
  if (opts.signal?.aborted) stopReading.abort();
  else opts.signal?.addEventListener("abort", () => stopReading.abort(), { once: true });

  if (api === "ollama") {
    const url = `${base}/api/chat`;
    const body = { model: opts.model, messages: opts.messages, stream: true, options: { num_predict: budget } };
    const chunks = await sendChat(post, url, body, opts, signal);
    const reply = new ReplyAssembler("ollama", opts.locale, opts.onDelta);
    const finishReason = await readOllamaStream(chunks, reply);
    if (reply.stopped) stopReading.abort();
    return finish(reply, finishReason, [], `Empty assistant stream from ${base}/api/chat (model "${opts.model}"). ${OLLAMA_EMPTY_HINT}`);
  }

  const url = openAiChatUrl(base);
  const toolsGiven = Array.isArray(opts.tools) && opts.tools.length > 0;
  let body: Record<string, unknown> = { model: opts.model, messages: toChatMessages(opts.messages), stream: true, max_tokens: budget };
  if (toolsGiven) {
    body.tools = opts.tools;
    body.tool_choice = opts.tool_choice ?? "auto";
  }
  body = applyPenalties(body, opts.sampling);
  body = withThinkingFlag(
    body,
    shouldEnableThinking({
      preference: opts.enableThinking ?? null,
      researchActive: opts.researchActive === true,
      agentTeamsActive: opts.agentTeamsActive === true,
      toolsActive: toolsGiven,
      messages: opts.messages,
    }),
  );
  const chunks = await sendChat(post, url, body, opts, signal);
  const reply = new ReplyAssembler("vllm", opts.locale, opts.onDelta);
  const tools = new Map<number, ToolAccumulator>();
  const finishReason = await readSseStream(chunks, reply, tools);
  if (reply.stopped) stopReading.abort();
  return finish(reply, finishReason, finishToolCalls(tools), `Empty assistant stream from ${url} (model "${opts.model}").`, true);
}

const OLLAMA_EMPTY_HINT =
  "Rebuild the app so that the configured default base URL is included, allow this app's origin on the Ollama server (OLLAMA_ORIGINS), and check that the machine's firewall lets TCP port 11434 in.";

async function finish(
  reply: ReplyAssembler,
  finishReason: string | undefined,
  toolCalls: ToolCall[],
  emptyError: string,
  toolsCount = false,
): Promise<LocalChatResult> {
  if (!reply.stopped && finishReason === "length") await reply.appendLimitNotice();
  const text = composeReplyText(reply.state).trim();
  if (!text && (!toolsCount || toolCalls.length === 0)) throw new Error(emptyError);
  const result: LocalChatResult = { text, toolCalls };
  if (finishReason !== undefined) result.finishReason = finishReason;
  return result;
}

// Background (task-model) requests

export interface TaskModelOptions {
  baseUrl: string;
  model: string;
  messages: ChatMessageInput[];
  signal?: AbortSignal;
  preferLocalOllama?: boolean;
  conversationId?: string;
  maxTokens?: number;
  sampling?: Sampling | null;
  /** The detected provider of the server, when the caller knows it. */
  modelProvider?: string | null;
  /** The POST; the native bridge's by default. */
  post?: NativePost;
  /** The hosted background model for a base that is not local; answers null when it does not apply. */
  hostedTaskModel?: (opts: TaskModelOptions) => Promise<string | null>;
}

let hostedTaskModelHook: TaskModelOptions["hostedTaskModel"] | null = null;

/** Set by the confidential route once it can answer background requests. */
export function setHostedTaskModel(fn: TaskModelOptions["hostedTaskModel"] | null): void {
  hostedTaskModelHook = fn;
}

export async function completeLocalTaskModel(opts: TaskModelOptions): Promise<string> {
  if (opts.preferLocalOllama && !isLocalInferenceUrl(opts.baseUrl)) throw new Error(NON_LOCAL_ENDPOINT_ERROR);
  if (!isLocalInferenceUrl(opts.baseUrl)) {
    const hosted = opts.hostedTaskModel ?? hostedTaskModelHook;
    const answer = hosted ? await hosted(opts) : null;
    if (answer === null || answer === undefined) throw new Error(HOSTED_TASK_MODEL_REFUSED);
    return answer.trim();
  }
  const post = opts.post ?? nativePost();
  const base = trimBase(opts.baseUrl);
  const budget = opts.maxTokens ?? outputBudget("task");

  if (localChatApi(base, opts.modelProvider) === "openai") {
    const url = openAiChatUrl(base);
    const body = withThinkingFlag(
      applyPenalties({ model: opts.model, messages: toChatMessages(opts.messages), stream: false, max_tokens: budget } as Record<string, unknown>, opts.sampling) as Record<string, unknown>,
      false,
    );
    const res = await post({ url, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    const path = new URL(url).pathname;
    if (res.status < 200 || res.status > 299) {
      throw guardBlockedFromReply(res.status, res.body, "prompt") ?? new LocalModelServerError(`POST ${path}: ${res.status} ${res.body}`, res.status, url, res.body);
    }
    let json: Record<string, unknown>;
    try {
      json = JSON.parse(res.body) as Record<string, unknown>;
    } catch {
      return "";
    }
    if (json.error && typeof json.error === "object" && typeof (json.error as { message?: unknown }).message === "string") {
      throw new Error((json.error as { message: string }).message);
    }
    if (typeof json.error === "string") throw new Error(json.error);
    const choice = Array.isArray(json.choices) ? (json.choices[0] as { message?: { content?: unknown } } | undefined) : undefined;
    return contentText(choice?.message?.content).trim();
  }

  const url = `${base}/api/chat`;
  const body = { model: opts.model, messages: opts.messages, stream: false, options: { num_predict: budget } };
  const res = await post({ url, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  if (res.status < 200 || res.status > 299) {
    throw guardBlockedFromReply(res.status, res.body, "prompt") ?? new LocalModelServerError(`POST /api/chat: ${res.status} ${res.body}`, res.status, url, res.body);
  }
  let json: Record<string, unknown>;
  try {
    json = JSON.parse(res.body) as Record<string, unknown>;
  } catch {
    return "";
  }
  if (typeof json.error === "string") throw new Error(json.error);
  const message = json.message;
  if (!message || typeof message !== "object") return "";
  return contentText((message as { content?: unknown }).content).trim();
}
