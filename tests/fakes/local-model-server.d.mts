export type FakeFlavor = "ollama" | "vllm" | "lmstudio" | "llamacpp";

export interface ScriptStep {
  thinking?: string;
  content?: string;
  toolCall?: { index?: number; id?: string; type?: string; function?: { name?: string; arguments?: string } };
  /** Sends the same piece this many times. */
  repeat?: number;
  pauseMs?: number;
  /** The finish reason of the stream ("stop", "length", ...). */
  finish?: string;
  /** An error line (Ollama) or error event (OpenAI-compatible). */
  error?: string;
  /** Written as they are: a text as UTF-8, a Buffer byte for byte (bytes that are no text). */
  raw?: string | Uint8Array;
}

export interface FakeModel {
  name: string;
  families?: string[];
  capabilities?: string[];
}

export interface CannedResponse {
  status: number;
  body: unknown;
  headers?: Record<string, string>;
  /** Waits this long before answering. */
  delayMs?: number;
}

export interface RecordedRequest {
  method: string;
  path: string;
  headers: Record<string, string | string[] | undefined>;
  body?: any;
  raw: string;
}

export interface FakeModelServer {
  flavor: FakeFlavor;
  port: number;
  url: string;
  requests: RecordedRequest[];
  /** lastStreamStartedAt / lastStreamEndedAt: epoch ms of the last streamed Ollama chat reply. */
  state: { chunkSize: number; lastStreamClosedEarly: boolean; lastStreamStartedAt: number; lastStreamEndedAt: number };
  setScript(model: string, steps: ScriptStep[]): void;
  /** Replies for the next requests of `model`, one script each, in order (before its standing script). */
  queueScripts(model: string, list: ScriptStep[][]): void;
  /** Key "METHOD /path" or "METHOD /path model". */
  /** A canned answer for "METHOD /path" (or "METHOD /path model"); undefined removes it. */
  setResponse(key: string, response: CannedResponse | undefined): void;
  close(): Promise<void>;
}

export function startFakeModelServer(options?: {
  flavor?: FakeFlavor;
  port?: number;
  models?: FakeModel[];
  scripts?: Record<string, ScriptStep[]>;
  responses?: Record<string, CannedResponse>;
  extraOrigins?: string[];
  chunkSize?: number;
  noFinalNewline?: boolean;
}): Promise<FakeModelServer>;

export function defaultScript(flavor: FakeFlavor): ScriptStep[];
export function ollamaDefaultOrigins(): string[];
