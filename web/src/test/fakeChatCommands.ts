// In-memory stand-ins for the data store's chat commands on a fake shell, answering as the
// native commands do (stable time order, id lookups, the same error texts).
import type { FakeShell } from "./fakeShell";
import { STALE_APPEND } from "../chat/store/chatStore";
import { textDigest } from "../chat/pipeline/replyWriter";

export interface FakeMessage {
  id: string;
  role: string;
  content: string;
  timestamp: number;
}

export interface FakeChat {
  id: string;
  title: string;
  updatedAt: number;
  messages: FakeMessage[];
  categoryPath?: string[];
  categoryPathManual?: boolean;
  categoryAutoAtUserTurns?: number;
  scheduleHub?: boolean;
  searchEnabled?: boolean;
  searchExperience?: string;
}

export interface FakeChatData {
  root: string | null;
  chats: Map<string, FakeChat>;
  /** Commands that fail with the given text (checked before the command runs). */
  failures: Map<string, string | ((args: Record<string, unknown>) => string | null)>;
  /** Full transcript rewrites, per chat. */
  writes: number;
}

let counter = 0;
export function fakeUuid(): string {
  counter += 1;
  const hex = counter.toString(16).padStart(12, "0");
  return `00000000-0000-4000-8000-${hex}`;
}

function findIndex(messages: FakeMessage[], id: string): number {
  const want = id.trim();
  const exact = messages.findIndex((m) => m.id === want);
  if (exact >= 0) return exact;
  return messages.findIndex((m) => m.id.toLowerCase() === want.toLowerCase());
}

export function installFakeChatCommands(shell: FakeShell, init: { root?: string | null; now?: () => number } = {}): FakeChatData {
  const data: FakeChatData = { root: init.root === undefined ? "/data" : init.root, chats: new Map(), failures: new Map(), writes: 0 };
  const now = init.now ?? (() => Date.now());
  const lookup = (id: unknown): FakeChat | undefined => {
    const s = String(id ?? "").toLowerCase();
    return [...data.chats.values()].find((c) => c.id.toLowerCase() === s);
  };
  const open = (id: unknown): FakeChat => {
    if (data.root === null) throw "chat data folder is not configured";
    const chat = lookup(id);
    if (!chat) throw "chat not found";
    return chat;
  };
  const on = (cmd: string, fn: (args: Record<string, unknown>) => unknown) =>
    shell.on(cmd, (args) => {
      const f = data.failures.get(cmd);
      const text = typeof f === "function" ? f(args) : f;
      if (text) throw text;
      return fn(args);
    });

  on("desktop_get_chat_root", () => data.root);
  on("desktop_ensure_chat_root", () => {
    data.root ??= "/home/user/Velmora";
    return data.root;
  });
  on("desktop_set_chat_root", (a) => {
    data.root = String(a.path);
    return null;
  });
  on("desktop_pick_chat_root", () => null);
  on("desktop_append_diagnostics_line", () => null);
  const summaries = () =>
    [...data.chats.values()]
      .sort((a, b) => b.updatedAt - a.updatedAt)
      .map((c) => {
        const s: Record<string, unknown> = {
          id: c.id,
          title: c.title,
          updatedAt: c.updatedAt,
          preview: c.messages[c.messages.length - 1]?.content.slice(0, 80) ?? "",
          expiresAt: null,
        };
        if (c.categoryPath) s.categoryPath = c.categoryPath;
        if (c.categoryPathManual) s.categoryPathManual = true;
        if (c.categoryAutoAtUserTurns) s.categoryAutoAtUserTurns = c.categoryAutoAtUserTurns;
        if (c.scheduleHub) s.scheduleHub = true;
        return s;
      });
  // With a list token, as the store does: "unchanged" while every chat is as the last listing saw
  // it (the store compares each transcript's status; here each field the summary shows, kept in
  // one flat array).
  const FIELDS = 10;
  const fields = (c: FakeChat, out: unknown[], at: number) => {
    out[at] = c;
    out[at + 1] = c.title;
    out[at + 2] = c.updatedAt;
    out[at + 3] = c.messages;
    out[at + 4] = c.messages.length;
    out[at + 5] = c.messages[c.messages.length - 1]?.content;
    out[at + 6] = c.categoryPath === undefined ? undefined : c.categoryPath.join("\u0001");
    out[at + 7] = c.categoryPathManual;
    out[at + 8] = c.categoryAutoAtUserTurns;
    out[at + 9] = c.scheduleHub;
  };
  let listed: { token: string; root: string | null; seen: unknown[] } | null = null;
  let tokens = 0;
  const unchanged = (token: string): boolean => {
    if (!listed || listed.token !== token || listed.root !== data.root || listed.seen.length !== data.chats.size * FIELDS) return false;
    const now = new Array<unknown>(FIELDS);
    let at = 0;
    for (const c of data.chats.values()) {
      fields(c, now, 0);
      for (let i = 0; i < FIELDS; i++) if (now[i] !== listed.seen[at + i]) return false;
      at += FIELDS;
    }
    return true;
  };
  on("desktop_list_chat_summaries", (a) => {
    if (typeof a.listToken !== "string") return summaries();
    if (unchanged(a.listToken)) return { listToken: a.listToken, unchanged: true };
    const seen = new Array<unknown>(data.chats.size * FIELDS);
    let at = 0;
    for (const c of data.chats.values()) {
      fields(c, seen, at);
      at += FIELDS;
    }
    listed = { token: `list-${++tokens}`, root: data.root, seen };
    return { listToken: listed.token, chats: summaries() };
  });
  on("desktop_create_chat", (a) => {
    if (data.root === null) throw "chat data folder is not configured";
    const preferred = typeof a.preferredChatId === "string" ? a.preferredChatId.trim() : "";
    const id = preferred || fakeUuid();
    const existing = lookup(id);
    const chat = existing ?? { id, title: "New chat", updatedAt: now(), messages: [] };
    if (!existing) {
      data.chats.set(id, chat);
      data.writes++;
    }
    return { id: chat.id, title: chat.title, updatedAt: chat.updatedAt, preview: "", expiresAt: null };
  });
  on("desktop_delete_chat", (a) => {
    const chat = lookup(a.chatId);
    if (!chat) throw "could not find a conversation folder for that chat id";
    data.chats.delete(chat.id);
    return null;
  });
  // A read in pieces keeps what the chat held at its tail read; a later piece after any change is
  // refused, as the store does.
  let reading: { chatId: string; version: string; held: { message: FakeMessage; content: string }[] } | null = null;
  let readings = 0;
  const changedText = "the chat changed while it was being read";
  on("desktop_get_chat_messages", (a) => {
    const chat = lookup(a.chatId);
    const copy = (list: FakeMessage[]) => list.map((m) => ({ ...m }));
    if (typeof a.tail === "number") {
      const list = chat?.messages ?? [];
      const version = String(++readings);
      const start = Math.max(0, list.length - a.tail);
      reading = start > 0 && chat ? { chatId: chat.id, version, held: list.map((m) => ({ message: m, content: m.content })) } : null;
      return { total: list.length, version, messages: copy(list.slice(start)) };
    }
    if (typeof a.version === "string") {
      const r = reading;
      const current = chat?.messages ?? [];
      const same = r !== null && chat !== undefined && r.chatId === chat.id && r.version === a.version && r.held.length === current.length && r.held.every((h, i) => current[i] === h.message && h.message.content === h.content);
      if (!same) throw changedText;
      const start = Number(a.start);
      const end = Number(a.end);
      if (!(start >= 0 && end >= start && end <= current.length)) throw "the range is outside the chat's messages";
      if (start === 0) reading = null;
      return { total: current.length, version: a.version, messages: copy(current.slice(start, end)) };
    }
    return chat ? copy(chat.messages) : [];
  });
  on("desktop_add_chat_message", (a) => {
    const chat = open(a.chatId);
    if (typeof a.timestamp !== "number" || !Number.isInteger(a.timestamp)) {
      throw "invalid args `timestamp` for command `desktop_add_chat_message`: invalid type: floating point";
    }
    const m: FakeMessage = {
      id: typeof a.id === "string" ? a.id : fakeUuid(),
      role: String(a.role),
      content: String(a.content),
      timestamp: a.timestamp,
    };
    chat.messages.push(m);
    chat.messages.sort((x, y) => x.timestamp - y.timestamp);
    chat.updatedAt = Math.max(chat.updatedAt, m.timestamp);
    data.writes++;
    return { ...m };
  });
  // The texts updates built up, by chat (lower case) and message, as the program keeps them.
  const kept = new Map<string, string>();
  on("desktop_update_chat_message", (a) => {
    const key = `${String(a.chatId).toLowerCase()}\n${String(a.messageId)}`;
    let text = String(a.content);
    if (a.at !== undefined && a.at !== null) {
      const before = kept.get(key);
      if (before === undefined || before.length !== a.at || textDigest(before + text) !== a.digest) throw STALE_APPEND;
      text = before + text;
    }
    kept.set(key, text);
    const chat = open(a.chatId);
    const hits = chat.messages.filter((m) => m.id === a.messageId);
    if (hits.length === 0) throw "message not found";
    for (const m of hits) m.content = text + (typeof a.tail === "string" ? a.tail : "");
    chat.updatedAt = now();
    data.writes++;
    return null;
  });
  const deleteRange = (chat: FakeChat, from: string, to: string) => {
    const a = findIndex(chat.messages, from);
    const b = findIndex(chat.messages, to);
    if (a < 0 || b < 0) throw "message not found";
    if (b < a) throw "invalid delete range";
    chat.messages.splice(a, b - a + 1);
    data.writes++;
  };
  on("desktop_delete_message_range", (a) => {
    deleteRange(open(a.chatId), String(a.fromMessageId), String(a.toMessageId));
    return null;
  });
  on("desktop_delete_messages_from", (a) => {
    deleteRange(open(a.chatId), String(a.fromMessageId), String(a.fromMessageId));
    return null;
  });
  on("desktop_touch_chat_meta", (a) => {
    const chat = open(a.chatId);
    chat.title = String(a.title).trim();
    return null;
  });
  on("desktop_set_chat_category_path", (a) => {
    const chat = open(a.chatId);
    const path = Array.isArray(a.path) ? (a.path as string[]) : [];
    if (path.length > 0) chat.categoryPath = path;
    else delete chat.categoryPath;
    if (a.manual === true) {
      chat.categoryPathManual = true;
      delete chat.categoryAutoAtUserTurns;
    } else {
      delete chat.categoryPathManual;
      if (typeof a.categoryAutoAtUserTurns === "number" && a.categoryAutoAtUserTurns > 0) chat.categoryAutoAtUserTurns = a.categoryAutoAtUserTurns;
      else delete chat.categoryAutoAtUserTurns;
    }
    return null;
  });
  on("desktop_set_chat_schedule_hub", (a) => {
    open(a.chatId).scheduleHub = a.hub === true;
    return null;
  });
  on("desktop_get_chat_search_enabled", (a) => open(a.chatId).searchEnabled !== false);
  on("desktop_set_chat_search_enabled", (a) => {
    open(a.chatId).searchEnabled = a.enabled === true;
    return null;
  });
  on("desktop_get_chat_search_experience", (a) => open(a.chatId).searchExperience ?? null);
  on("desktop_set_chat_search_experience", (a) => {
    open(a.chatId).searchExperience = String(a.value);
    return null;
  });
  return data;
}

/** Adds a stored chat with messages. */
export function seedChat(data: FakeChatData, chat: Partial<FakeChat> & { messages: FakeMessage[] }): FakeChat {
  const c: FakeChat = { id: chat.id ?? fakeUuid(), title: chat.title ?? "New chat", updatedAt: chat.updatedAt ?? 1, ...chat };
  c.messages = [...chat.messages].sort((a, b) => a.timestamp - b.timestamp);
  data.chats.set(c.id, c);
  return c;
}
