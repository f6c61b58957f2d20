// The message kept in session storage while the user signs in.
import { safeSessionGet, safeSessionRemove, safeSessionSet } from "../../settings/storage";

export const LOGIN_SEND_STASH_KEY = "velmora.auth.loginSendStash.v1";

export type PendingSkill =
  | { kind: "published"; id: string; title: string; description: string; steps: unknown[]; semver: string }
  | { kind: "draft"; title: string; description: string; steps: unknown[] };

export interface AttachmentRef {
  fileId: string;
  fileName: string;
  scope: "chat" | "team";
  chatId?: string;
  manifest: Record<string, unknown>;
}

export interface LoginSendStash {
  text: string;
  chatId: string | null;
  isDraft: boolean;
  newChatTargetCategoryPath: string[] | null;
  pendingSkill: PendingSkill | null;
  pendingAttachments: AttachmentRef[] | null;
  autoSend: boolean;
  skipAddUser: boolean;
  assistantMessageId: string | null;
  savedAt: number;
}

export type LoginSendStashInput = Partial<Omit<LoginSendStash, "savedAt">> & { text: string };

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const nonBlank = (v: unknown): string | null => (typeof v === "string" && v.trim() !== "" ? v.trim() : null);

export function normalizePendingSkill(v: unknown): PendingSkill | null {
  if (!isObj(v)) return null;
  const { title, description, steps } = v;
  if (typeof title !== "string" || typeof description !== "string" || !Array.isArray(steps)) return null;
  if (v.kind === "published") {
    if (typeof v.id !== "string" || typeof v.semver !== "string") return null;
    return { kind: "published", id: v.id, title, description, steps: [...steps], semver: v.semver };
  }
  if (v.kind === "draft") return { kind: "draft", title, description, steps: [...steps] };
  return null;
}

export function normalizeAttachmentRefs(v: unknown): AttachmentRef[] | null {
  if (!Array.isArray(v)) return null;
  const out: AttachmentRef[] = [];
  for (const a of v) {
    if (!isObj(a)) continue;
    const fileId = nonBlank(a.fileId);
    const fileName = nonBlank(a.fileName);
    if (!fileId || !fileName || (a.scope !== "chat" && a.scope !== "team") || !isObj(a.manifest)) continue;
    if (a.chatId !== undefined && typeof a.chatId !== "string") continue;
    const ref: AttachmentRef = { fileId, fileName, scope: a.scope, manifest: a.manifest };
    if (typeof a.chatId === "string") ref.chatId = a.chatId;
    out.push(ref);
  }
  return out.length > 0 ? out : null;
}

export function normalizeLoginSendStash(v: unknown, now = Date.now()): LoginSendStash | null {
  if (!isObj(v) || typeof v.text !== "string") return null;
  const path = Array.isArray(v.newChatTargetCategoryPath)
    ? v.newChatTargetCategoryPath.filter((p): p is string => typeof p === "string")
    : null;
  return {
    text: v.text,
    chatId: typeof v.chatId === "string" ? v.chatId : null,
    isDraft: v.isDraft === true,
    newChatTargetCategoryPath: path,
    pendingSkill: normalizePendingSkill(v.pendingSkill),
    pendingAttachments: normalizeAttachmentRefs(v.pendingAttachments),
    autoSend: v.autoSend === true,
    skipAddUser: v.skipAddUser === true,
    assistantMessageId: typeof v.assistantMessageId === "string" ? v.assistantMessageId : null,
    savedAt: typeof v.savedAt === "number" && Number.isFinite(v.savedAt) ? v.savedAt : now,
  };
}

export function saveLoginSendStash(input: LoginSendStashInput): void {
  if (typeof sessionStorage === "undefined") return;
  const text = (input.text ?? "").trim();
  const chatId = nonBlank(input.chatId);
  if (text === "" && !chatId) return;
  const record: LoginSendStash = {
    text,
    chatId,
    isDraft: input.isDraft === true,
    newChatTargetCategoryPath: input.newChatTargetCategoryPath ?? null,
    pendingSkill: normalizePendingSkill(input.pendingSkill),
    pendingAttachments: normalizeAttachmentRefs(input.pendingAttachments),
    autoSend: input.autoSend === true,
    skipAddUser: input.skipAddUser === true,
    assistantMessageId: nonBlank(input.assistantMessageId),
    savedAt: Date.now(),
  };
  safeSessionSet(LOGIN_SEND_STASH_KEY, JSON.stringify(record));
}

export function peekLoginSendStash(): LoginSendStash | null {
  const raw = safeSessionGet(LOGIN_SEND_STASH_KEY);
  if (raw === null) return null;
  try {
    return normalizeLoginSendStash(JSON.parse(raw));
  } catch {
    return null;
  }
}

export function takeLoginSendStash(): LoginSendStash | null {
  const stash = peekLoginSendStash();
  safeSessionRemove(LOGIN_SEND_STASH_KEY);
  return stash;
}

export function clearLoginSendStash(): void {
  safeSessionRemove(LOGIN_SEND_STASH_KEY);
}

export const isAutoSendStash = (s: LoginSendStash): boolean => s.autoSend && s.text.trim() !== "";
export const isResumeReplyStash = (s: LoginSendStash): boolean =>
  s.skipAddUser && !!nonBlank(s.assistantMessageId) && !!nonBlank(s.chatId);

export interface StashSendRequest {
  text: string;
  targetChatId?: string;
  skill?: PendingSkill;
  attachments?: AttachmentRef[];
  skipAddUser?: true;
  assistantMessageId?: string;
}

export function stashToSendRequest(s: LoginSendStash): StashSendRequest {
  const req: StashSendRequest = { text: s.text.trim() };
  if (s.chatId) req.targetChatId = s.chatId;
  if (s.pendingSkill) req.skill = s.pendingSkill;
  if (s.pendingAttachments && s.pendingAttachments.length > 0) req.attachments = [...s.pendingAttachments];
  if (s.skipAddUser) req.skipAddUser = true;
  const aid = nonBlank(s.assistantMessageId);
  if (aid) req.assistantMessageId = aid;
  return req;
}
