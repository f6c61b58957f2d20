// The interface's only way to stored chats: one store object whose desktop implementation turns
// each operation into one native command and normalises what comes back.
import { invoke } from "../../bridge/desktopBridge";
import { normalizeCategoryPath } from "./categoryPath";

export interface ChatSummary {
  id: string;
  title: string;
  updatedAt: number;
  preview: string;
  expiresAt: number | null;
  categoryPath?: string[];
  categoryPathManual?: true;
  categoryAutoAtUserTurns?: number;
  scheduleHub?: true;
}

export type ChatRole = "user" | "assistant" | "system" | (string & {});

export interface ChatMessage {
  id: string;
  role: ChatRole;
  content: string;
  timestamp: number;
}

export interface NewChatMessage {
  id?: string | null;
  role: ChatRole;
  content: string;
  timestamp: number;
}

export type SearchExperience = "expert" | "research";

/** What follows a message's stored text (see `ChatStore.appendMessageContent`). */
export interface MessageAppend {
  at: number;
  piece: string;
  digest: string;
  tail: string;
}

/** The store's refusal of an addition that does not follow the text it holds. */
export const STALE_APPEND = "the message's text is not the one this update follows";

export function isStaleAppend(err: unknown): boolean {
  return err === STALE_APPEND || (err instanceof Error && err.message === STALE_APPEND);
}

export interface CategoryPathOptions {
  manual?: boolean;
  categoryAutoAtUserTurns?: number;
}

/** Part of a chat's messages, from a read of the chat in pieces. */
export interface MessagePiece {
  /** How many messages the chat holds. */
  total: number;
  /** Names the read: the earlier pieces are asked for with it. */
  version: string;
  /** In the transcript's order. */
  messages: ChatMessage[];
}

/** The last `tail` messages, or the messages [start, end) of the read named by `version`. */
export type MessagePieceRequest = { tail: number } | { version: string; start: number; end: number };

/** A listing with its token: the list, or null when nothing changed since the listing of the token given. */
export interface ListedSummaries {
  token: string;
  summaries: ChatSummary[] | null;
}

export interface ChatStore {
  pruneExpired(): Promise<void>;
  listSummaries(): Promise<ChatSummary[]>;
  /** The list unless nothing changed since the listing whose token is given ("" for none). */
  listSummariesSince?(token: string): Promise<ListedSummaries>;
  getMessages(chatId: string): Promise<ChatMessage[]>;
  /**
   * A chat read in pieces, newest first. A piece asked for after the chat changed fails, and the
   * chat is read whole instead.
   */
  getMessagePiece?(chatId: string, request: MessagePieceRequest): Promise<MessagePiece>;
  createChat(preferredId?: string | null): Promise<ChatSummary>;
  deleteChat(chatId: string): Promise<void>;
  addMessage(chatId: string, message: NewChatMessage): Promise<ChatMessage>;
  /** Stores a message's text; `tail` (a notice the text carries until its next write) is stored after it. */
  updateMessageContent(chatId: string, messageId: string, content: string, tail?: string): Promise<void>;
  /**
   * Adds `piece` to the text that the store holds from this message's last write (`at`: that
   * text's length; `digest`: the digest of the text with the piece, see `textDigest`) and stores
   * it followed by `tail`. Rejects with the store's refusal (`isStaleAppend`) and stores nothing
   * when what it holds is not the text the piece follows.
   */
  appendMessageContent?(chatId: string, messageId: string, append: MessageAppend): Promise<void>;
  deleteMessagesFrom(chatId: string, fromMessageId: string): Promise<void>;
  deleteMessageRange(chatId: string, fromMessageId: string, toMessageId: string): Promise<void>;
  touchChatMeta(chatId: string, title: string): Promise<void>;
  getChatSearchExperience(chatId: string): Promise<SearchExperience | null>;
  setChatSearchExperience(chatId: string, value: string): Promise<void>;
  getChatSearchEnabled(chatId: string): Promise<boolean>;
  setChatSearchEnabled(chatId: string, enabled: boolean): Promise<void>;
  setChatCategoryPath(chatId: string, path: string[] | null, options?: CategoryPathOptions): Promise<void>;
  setChatScheduleHub(chatId: string, hub: boolean): Promise<void>;
  getConversationScheduledState(chatId: string): Promise<unknown>;
  setConversationScheduledState(chatId: string, state: unknown): Promise<void>;
}

/**
 * Message order wherever a chat's messages are listed: time ascending; at equal times a user
 * message first; then by id.
 */
export function compareMessages(a: ChatMessage, b: ChatMessage): number {
  if (a.timestamp !== b.timestamp) return a.timestamp - b.timestamp;
  const au = a.role === "user";
  const bu = b.role === "user";
  if (au !== bu) return au ? -1 : 1;
  if (a.role === b.role) return a.id.localeCompare(b.id);
  return 0;
}

export function sortMessages(messages: readonly ChatMessage[]): ChatMessage[] {
  return [...messages].sort(compareMessages);
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function normalizeSummary(raw: unknown): ChatSummary {
  const r = isObj(raw) ? raw : {};
  const out: ChatSummary = {
    id: typeof r.id === "string" ? r.id : String(r.id ?? ""),
    title: typeof r.title === "string" ? r.title : "",
    updatedAt: typeof r.updatedAt === "number" && Number.isFinite(r.updatedAt) ? r.updatedAt : 0,
    preview: typeof r.preview === "string" ? r.preview : "",
    expiresAt: typeof r.expiresAt === "number" ? r.expiresAt : null,
  };
  if (Array.isArray(r.categoryPath) && r.categoryPath.length > 0) {
    const path = normalizeCategoryPath(r.categoryPath);
    if (path.length > 0) out.categoryPath = path;
  }
  if (r.categoryPathManual) out.categoryPathManual = true;
  if (typeof r.categoryAutoAtUserTurns === "number" && r.categoryAutoAtUserTurns > 0) {
    out.categoryAutoAtUserTurns = r.categoryAutoAtUserTurns;
  }
  if (r.scheduleHub) out.scheduleHub = true;
  return out;
}

function normalizeMessage(raw: unknown): ChatMessage {
  const r = isObj(raw) ? raw : {};
  return {
    id: typeof r.id === "string" ? r.id : "",
    role: typeof r.role === "string" ? r.role : "user",
    content: typeof r.content === "string" ? r.content : "",
    timestamp: typeof r.timestamp === "number" ? r.timestamp : 0,
  };
}

/** A rejected command becomes an Error whose message is the command's own text. */
async function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(cmd, args);
  } catch (e) {
    if (e instanceof Error) throw e;
    throw new Error(typeof e === "string" ? e : String(e));
  }
}

const trimmed = (s: string): string => String(s ?? "").trim();

export class DesktopChatStore implements ChatStore {
  async pruneExpired(): Promise<void> {
    // Chats never expire in the desktop edition.
  }

  async listSummaries(): Promise<ChatSummary[]> {
    const list = await call<unknown>("desktop_list_chat_summaries");
    return Array.isArray(list) ? list.map(normalizeSummary) : [];
  }

  async listSummariesSince(token: string): Promise<ListedSummaries> {
    const reply = await call<unknown>("desktop_list_chat_summaries", { listToken: token });
    if (Array.isArray(reply)) return { token: "", summaries: reply.map(normalizeSummary) };
    const r = isObj(reply) ? reply : {};
    const next = typeof r.listToken === "string" ? r.listToken : "";
    if (r.unchanged === true) return next !== "" && next === token ? { token, summaries: null } : { token: "", summaries: await this.listSummaries() };
    return { token: next, summaries: Array.isArray(r.chats) ? r.chats.map(normalizeSummary) : [] };
  }

  async getMessages(chatId: string): Promise<ChatMessage[]> {
    const list = await call<unknown>("desktop_get_chat_messages", { chatId });
    return Array.isArray(list) ? sortMessages(list.map(normalizeMessage)) : [];
  }

  async getMessagePiece(chatId: string, request: MessagePieceRequest): Promise<MessagePiece> {
    const raw = await call<unknown>("desktop_get_chat_messages", { chatId, ...request });
    const r = isObj(raw) ? raw : {};
    return {
      total: typeof r.total === "number" ? r.total : 0,
      version: typeof r.version === "string" ? r.version : "",
      messages: Array.isArray(r.messages) ? r.messages.map(normalizeMessage) : [],
    };
  }

  async createChat(preferredId?: string | null): Promise<ChatSummary> {
    const id = typeof preferredId === "string" ? preferredId.trim() : "";
    return normalizeSummary(await call("desktop_create_chat", { preferredChatId: id === "" ? null : id }));
  }

  async deleteChat(chatId: string): Promise<void> {
    await call("desktop_delete_chat", { chatId: trimmed(chatId) });
  }

  async addMessage(chatId: string, message: NewChatMessage): Promise<ChatMessage> {
    const stored = await call<unknown>("desktop_add_chat_message", {
      chatId,
      id: message.id ?? null,
      role: message.role,
      content: message.content,
      timestamp: message.timestamp,
    });
    return normalizeMessage(stored);
  }

  async updateMessageContent(chatId: string, messageId: string, content: string, tail = ""): Promise<void> {
    await call("desktop_update_chat_message", tail === "" ? { chatId, messageId, content } : { chatId, messageId, content, tail });
  }

  async appendMessageContent(chatId: string, messageId: string, append: MessageAppend): Promise<void> {
    const { at, piece, digest, tail } = append;
    await call("desktop_update_chat_message", tail === "" ? { chatId, messageId, content: piece, at, digest } : { chatId, messageId, content: piece, at, digest, tail });
  }

  async deleteMessagesFrom(chatId: string, fromMessageId: string): Promise<void> {
    await call("desktop_delete_messages_from", { chatId: trimmed(chatId), fromMessageId: trimmed(fromMessageId) });
  }

  async deleteMessageRange(chatId: string, fromMessageId: string, toMessageId: string): Promise<void> {
    await call("desktop_delete_message_range", {
      chatId: trimmed(chatId),
      fromMessageId: trimmed(fromMessageId),
      toMessageId: trimmed(toMessageId),
    });
  }

  async touchChatMeta(chatId: string, title: string): Promise<void> {
    await call("desktop_touch_chat_meta", { chatId, title });
  }

  async getChatSearchExperience(chatId: string): Promise<SearchExperience | null> {
    const v = await call<unknown>("desktop_get_chat_search_experience", { chatId: trimmed(chatId) });
    if (v === "research") return "research";
    if (v === "expert" || v === "fast" || v === "auto") return "expert";
    return null;
  }

  async setChatSearchExperience(chatId: string, value: string): Promise<void> {
    await call("desktop_set_chat_search_experience", { chatId: trimmed(chatId), value });
  }

  async getChatSearchEnabled(chatId: string): Promise<boolean> {
    const v = await call<unknown>("desktop_get_chat_search_enabled", { chatId: trimmed(chatId) });
    return v !== false;
  }

  async setChatSearchEnabled(chatId: string, enabled: boolean): Promise<void> {
    await call("desktop_set_chat_search_enabled", { chatId: trimmed(chatId), enabled });
  }

  async setChatCategoryPath(chatId: string, path: string[] | null, options?: CategoryPathOptions): Promise<void> {
    const auto = options?.categoryAutoAtUserTurns;
    await call("desktop_set_chat_category_path", {
      chatId: trimmed(chatId),
      path,
      manual: options?.manual === true ? true : null,
      categoryAutoAtUserTurns: typeof auto === "number" && auto > 0 ? auto : null,
    });
  }

  async setChatScheduleHub(chatId: string, hub: boolean): Promise<void> {
    await call("desktop_set_chat_schedule_hub", { chatId: trimmed(chatId), hub });
  }

  async getConversationScheduledState(chatId: string): Promise<unknown> {
    const text = await call<unknown>("desktop_get_conversation_scheduled_state", { chatId: trimmed(chatId) });
    return typeof text === "string" ? JSON.parse(text) : text;
  }

  async setConversationScheduledState(chatId: string, state: unknown): Promise<void> {
    await call("desktop_set_conversation_scheduled_state", {
      chatId: trimmed(chatId),
      stateJson: JSON.stringify(state, null, 2),
    });
  }
}

/** The store's methods that change the data folder. */
const WRITES = [
  "createChat",
  "deleteChat",
  "addMessage",
  "updateMessageContent",
  "appendMessageContent",
  "deleteMessagesFrom",
  "deleteMessageRange",
  "touchChatMeta",
  "setChatSearchExperience",
  "setChatSearchEnabled",
  "setChatCategoryPath",
  "setChatScheduleHub",
  "setConversationScheduledState",
] as const;

/** The same store, calling `onWrite` after every write to the data folder that succeeded. */
export function watchStoreWrites(store: ChatStore, onWrite: () => void): ChatStore {
  const watched: Record<string, unknown> = {};
  for (const name of WRITES) {
    const method = (store as unknown as Record<string, unknown>)[name];
    if (typeof method !== "function") continue;
    watched[name] = async (...args: unknown[]) => {
      const out = await (method as (...a: unknown[]) => Promise<unknown>).apply(store, args);
      onWrite();
      return out;
    };
  }
  return new Proxy(store, { get: (target, key, receiver) => (typeof key === "string" && key in watched ? watched[key] : Reflect.get(target, key, receiver)) });
}

export type ChatStoreKind = "desktop" | "mobile-markdown" | "dexie";

export function createChatStore(kind: ChatStoreKind): ChatStore {
  if (kind === "desktop") return new DesktopChatStore();
  throw new Error(`chat store "${kind}" is not part of the desktop program`);
}

// Data-folder helpers

export async function pickDesktopChatRoot(): Promise<string | null> {
  const v = await call<unknown>("desktop_pick_chat_root");
  return typeof v === "string" ? v : null;
}

export async function setDesktopChatRoot(path: string, options?: { migrateFrom?: string | null }): Promise<void> {
  earlyChatRoot = null;
  await call("desktop_set_chat_root", { path, migrateFrom: options?.migrateFrom ?? null });
}

async function readDesktopChatRoot(): Promise<string | null> {
  const v = await call<unknown>("desktop_get_chat_root");
  return typeof v === "string" ? v : null;
}

let earlyChatRoot: Promise<string | null> | null = null;

/**
 * Asks for the data folder while the page is still starting, so that the chat page's gate (which
 * shows nothing but "Preparing storage…" until it has the answer) finds it waiting instead of
 * asking behind the other start-up commands. The first `getDesktopChatRoot` takes this answer.
 */
export function askDesktopChatRootEarly(): void {
  if (earlyChatRoot) return;
  earlyChatRoot = readDesktopChatRoot();
  // Failures reach whoever takes the answer; none is reported when nobody does.
  earlyChatRoot.catch(() => {});
}

export async function getDesktopChatRoot(): Promise<string | null> {
  const early = earlyChatRoot;
  earlyChatRoot = null;
  return early ?? readDesktopChatRoot();
}

export async function ensureDesktopChatRoot(): Promise<string> {
  earlyChatRoot = null;
  return String(await call<unknown>("desktop_ensure_chat_root"));
}
