// Builds a chat engine over a fake shell's chat commands with a scripted model, for tests.
import { installFakeShell, type FakeShell } from "./fakeShell";
import { installFakeChatCommands, seedChat, type FakeChat, type FakeChatData } from "./fakeChatCommands";
import { DesktopChatStore } from "../chat/store/chatStore";
import type { LocalChatOptions, LocalChatResult, TaskModelOptions } from "../transport/local/chatStream";
import type { RouteDecision } from "../chat/route/routeChoice";
import { ChatEngine, type EngineDeps, type RoutePort } from "../chat/pipeline/chatEngine";
import { THINKING_MARKER_BLOCK } from "../models/thinking";

export interface ScriptedReply {
  /** Pieces delivered one after another (each the whole reply so far is handed on). */
  pieces: string[];
  /** Wait before each piece, in ms. */
  gapMs?: number;
  /** Before the first piece: waits for this (a reply that runs until the test lets it go on). */
  held?: Promise<unknown>;
  /** After the pieces: hang until aborted. */
  hang?: boolean;
  /** After the pieces: fail with this error. */
  fail?: Error;
  /** Each piece is also handed on as what it adds (as the stream readers do when they know it). */
  withAdded?: boolean;
  /**
   * Pieces of thinking delivered before the pieces, as a reasoning model's (the reply is its
   * thinking followed by the marker block, then the answer after it); with `withAdded`, each
   * after the first is handed on as what the thinking grew by.
   */
  thinking?: string[];
}

export interface Harness {
  shell: FakeShell;
  data: FakeChatData;
  engine: ChatEngine;
  streams: LocalChatOptions[];
  tasks: TaskModelOptions[];
  alerts: string[];
  logs: Array<{ level: string; message: string; detail?: string }>;
  replies: ScriptedReply[];
  /** `recheck` runs when a send that found no usable route asks the local servers again. */
  route: { decision: RouteDecision; model: string | null; rechecks: number; recheck?: () => void };
  taskAnswer: (opts: TaskModelOptions) => string;
  uninstall(): void;
}

function abortError() {
  return new DOMException("Aborted", "AbortError");
}

export function makeHarness(extra: Partial<EngineDeps> = {}): Harness {
  const shell = installFakeShell();
  const data = installFakeChatCommands(shell);
  const streams: LocalChatOptions[] = [];
  const tasks: TaskModelOptions[] = [];
  const alerts: string[] = [];
  const logs: Harness["logs"] = [];
  const replies: ScriptedReply[] = [];
  const route = {
    decision: { ok: true, intent: "local", transport: "local", baseUrl: "http://127.0.0.1:11434", preferLocalOllama: true } as RouteDecision,
    model: "llama3.2:3b" as string | null,
    rechecks: 0,
    recheck: undefined as (() => void) | undefined,
  };
  const h = { taskAnswer: (_o: TaskModelOptions) => '{"questions": ["What about the next step here?"]}' } as Pick<Harness, "taskAnswer">;
  const port: RoutePort = {
    resolveInferenceTransportForOperation: () => route.decision,
    chatModel: () => route.model,
    chatModels: () => (route.model ? [route.model] : []),
    chatApiError: () => null,
    confidentialModeEnabled: () => false,
    modelProviderFor: () => "ollama",
    effectiveTaskModel: () => route.model ?? "",
    visionKey: () => "http://127.0.0.1:11434",
    recheckLocalServers: async () => {
      route.rechecks++;
      route.recheck?.();
    },
  };
  const streamLocalChat = async (opts: LocalChatOptions): Promise<LocalChatResult> => {
    streams.push(opts);
    const script = replies.shift() ?? { pieces: ["Hello."] };
    if (script.held) await script.held;
    let text = "";
    let thought = "";
    for (const piece of script.thinking ?? []) {
      if (script.gapMs) await new Promise((r) => setTimeout(r, script.gapMs));
      if (opts.signal?.aborted) throw abortError();
      const first = thought === "";
      thought += piece;
      text = thought + THINKING_MARKER_BLOCK;
      await (script.withAdded && !first ? opts.onDelta?.(text, { thinking: piece }) : opts.onDelta?.(text));
    }
    for (const piece of script.pieces) {
      if (script.gapMs) await new Promise((r) => setTimeout(r, script.gapMs));
      if (opts.signal?.aborted) throw abortError();
      text += piece;
      await (script.withAdded ? opts.onDelta?.(text, piece) : opts.onDelta?.(text));
    }
    if (script.fail) throw script.fail;
    if (script.hang) {
      await new Promise<void>((_r, reject) => {
        if (opts.signal?.aborted) reject(abortError());
        opts.signal?.addEventListener("abort", () => reject(abortError()));
      });
    }
    if (!text) throw new Error("Empty assistant stream");
    return { text, toolCalls: [] };
  };
  const engine = new ChatEngine({
    store: new DesktopChatStore(),
    route: port,
    isDesktop: true,
    streamLocalChat,
    completeTaskModel: async (opts) => {
      tasks.push(opts);
      return harness.taskAnswer(opts);
    },
    idleTimeoutMs: () => 60_000,
    requestFrame: (cb) => setTimeout(cb, 0),
    cancelFrame: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    log: (level, message, detail) => logs.push({ level, message, ...(detail !== undefined ? { detail } : {}) }),
    showAlert: (text) => alerts.push(text),
    confirm: () => false,
    locale: () => "en",
    ...extra,
  });
  const harness: Harness = {
    shell,
    data,
    engine,
    streams,
    tasks,
    alerts,
    logs,
    replies,
    route,
    taskAnswer: h.taskAnswer,
    uninstall: () => {
      engine.dispose();
      shell.uninstall();
    },
  };
  return harness;
}

/** The route of a send on the confidential route: the gateway's base. */
export const CONFIDENTIAL_DECISION = { ok: true, intent: "confidential", transport: "hosted", baseUrl: "https://gateway.test", preferLocalOllama: false } as const;

/** The confidential route a hosted harness sends on; each answer defaults as noted. */
export interface HostedRoute {
  /** The gateway's base (https://gateway.test). */
  baseUrl?: string;
  /** The chat model (m1); null lists none. */
  model?: string | null;
  /** The background model (the chat model). */
  taskModel?: string;
  /** The provider of every model (vllm). */
  provider?: string;
  /** The key a model's image rejection is learned under (the gateway's base). */
  visionKey?: string;
  /** What a send that finds no model writes (not given: the route has no such text). */
  noModelText?: () => string | null;
}

/** A signed-in engine on the confidential route (by default the gateway's base, model m1). */
export function makeHostedHarness(extensions: EngineDeps["extensions"], extra: Partial<EngineDeps> = {}, on: HostedRoute = {}): Harness {
  const baseUrl = on.baseUrl ?? CONFIDENTIAL_DECISION.baseUrl;
  const decision: RouteDecision = { ...CONFIDENTIAL_DECISION, baseUrl };
  const model = on.model === undefined ? "m1" : on.model;
  return makeHarness({
    isSignedIn: () => true,
    route: {
      resolveInferenceTransportForOperation: () => decision,
      chatModel: () => model,
      chatModels: () => (model === null ? [] : [model]),
      chatApiError: () => null,
      ...(on.noModelText ? { noModelText: on.noModelText } : {}),
      confidentialModeEnabled: () => true,
      modelProviderFor: () => on.provider ?? "vllm",
      effectiveTaskModel: () => on.taskModel ?? model ?? "",
      visionKey: () => on.visionKey ?? baseUrl,
    },
    extensions,
    ...extra,
  });
}

/** The chat commands called, in order, without reads. */
export function writeCommands(shell: FakeShell): string[] {
  return shell.calls
    .map((c) => c.cmd)
    .filter((c) => /^desktop_(create_chat|add_chat_message|update_chat_message|delete_message_range|touch_chat_meta|set_chat)/.test(c));
}

export const until = async (cond: () => boolean, timeoutMs = 3000): Promise<void> => {
  const end = Date.now() + timeoutMs;
  while (!cond()) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 5));
  }
};

/** A stored chat holding `chat.messages`, listed and opened: answers once every message is shown. */
export async function openSeededChat(h: Harness, chat: Parameters<typeof seedChat>[1]): Promise<FakeChat> {
  const seeded = seedChat(h.data, chat);
  await h.engine.reloadSummaries();
  h.engine.selectChat(seeded.id);
  await until(() => h.engine.getTranscript().activeMessages.length === chat.messages.length);
  return seeded;
}

/** Three chats in two top-level folders ("Work" with its sub-folder "Q3", "Personal"), the data folder opened. */
export async function seedFolderWorld(h: Harness): Promise<{ q3: FakeChat; memo: FakeChat; gym: FakeChat }> {
  const q3 = seedChat(h.data, { title: "Plan", messages: [], categoryPath: ["Work", "Q3"] });
  const memo = seedChat(h.data, { title: "Memo", messages: [], categoryPath: ["Work"] });
  const gym = seedChat(h.data, { title: "Gym", messages: [], categoryPath: ["Personal"] });
  await h.engine.startStorageGate();
  return { q3, memo, gym };
}
