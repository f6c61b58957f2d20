// Keeps the access token fresh with the refresh token and restores the signed-in user.
import {
  getStoredAccessToken,
  hydrateAccessTokenFromSecureStore,
  loadStoredRefreshToken,
  setHostedSessionActive,
  setStoredRefreshToken,
  storeAccessToken,
} from "../../bridge/authTokenStorage";
import { fetchMe, refreshAuthSession, type AccountUser } from "../client/authClient";
import { ensureRegionalApiBase, usesHostedApi } from "../identity/gateway";

export const NO_ACCESS_TOKEN_MESSAGE =
  "Sign-in succeeded but the app did not receive an API access token. Update Velmora and sign in again.";
export const DEFAULT_REFRESH_MARGIN_MS = 300_000;

export async function persistSignInTokens(reply: { accessToken?: string | null; refreshToken?: string | null }): Promise<void> {
  const access = (reply.accessToken ?? "").trim();
  if (access === "") throw new Error(NO_ACCESS_TOKEN_MESSAGE);
  await storeAccessToken(access);
  const refresh = (reply.refreshToken ?? "").trim();
  if (refresh !== "") await setStoredRefreshToken(refresh);
  setHostedSessionActive(true);
}

export function accessTokenExpiry(token: string | null | undefined): number | undefined {
  const parts = (token ?? "").trim().split(".");
  if (parts.length !== 3) return undefined;
  try {
    let b64 = parts[1]!.replace(/-/g, "+").replace(/_/g, "/");
    while (b64.length % 4 !== 0) b64 += "=";
    const claims = JSON.parse(atob(b64)) as { exp?: unknown };
    return typeof claims.exp === "number" && Number.isFinite(claims.exp) ? claims.exp * 1000 : undefined;
  } catch {
    return undefined;
  }
}

export function accessTokenNeedsRefresh(token: string | null | undefined, marginMs = DEFAULT_REFRESH_MARGIN_MS): boolean {
  if ((token ?? "").trim() === "") return true;
  const exp = accessTokenExpiry(token);
  if (exp === undefined) return true;
  return Date.now() + marginMs >= exp;
}

let refreshing: Promise<boolean> | null = null;

async function refreshOnce(): Promise<boolean> {
  try {
    const refreshToken = await loadStoredRefreshToken();
    if (!refreshToken) return false;
    const reply = await refreshAuthSession(refreshToken);
    const access = (reply.accessToken ?? "").trim();
    if (access === "") return false;
    await persistSignInTokens({ accessToken: access, refreshToken: reply.refreshToken ?? refreshToken });
    return true;
  } catch {
    return false;
  }
}

/** Single-flight: callers while a refresh runs share its result. */
export function refreshStoredSession(): Promise<boolean> {
  if (!refreshing) {
    refreshing = refreshOnce().finally(() => {
      refreshing = null;
    });
  }
  return refreshing;
}

export async function ensureFreshAccessToken(marginMs = DEFAULT_REFRESH_MARGIN_MS): Promise<boolean> {
  await hydrateAccessTokenFromSecureStore();
  if (accessTokenNeedsRefresh(getStoredAccessToken(), marginMs)) return refreshStoredSession();
  return true;
}

async function meOrNothing(): Promise<AccountUser | undefined> {
  try {
    const user = await fetchMe(getStoredAccessToken() ?? undefined);
    setHostedSessionActive(true);
    return user;
  } catch {
    return undefined;
  }
}

export async function restoreSignedInUser(): Promise<AccountUser | undefined> {
  await hydrateAccessTokenFromSecureStore();
  await ensureFreshAccessToken();
  const first = await meOrNothing();
  if (first) return first;
  if (!(await refreshStoredSession())) return undefined;
  return meOrNothing();
}

export async function ensureHostedSession(user?: AccountUser | null): Promise<void> {
  if (user) ensureRegionalApiBase(user.region, user.apiBaseUrl);
  await hydrateAccessTokenFromSecureStore();
  await ensureFreshAccessToken();
  if (!getStoredAccessToken()) return;
  await restoreSignedInUser();
}

export class ChatUnauthorizedError extends Error {
  constructor(message = "Your session has expired or is invalid. Sign in again to continue chatting.") {
    super(message);
    this.name = "ChatUnauthorizedError";
  }
}

export const isChatUnauthorizedError = (e: unknown): e is ChatUnauthorizedError =>
  e instanceof ChatUnauthorizedError || (!!e && typeof e === "object" && (e as { name?: unknown }).name === "ChatUnauthorizedError");

export function requireChatApiBearer(): string {
  if (!usesHostedApi()) return "";
  const token = getStoredAccessToken();
  if (token) return token;
  throw new ChatUnauthorizedError("Sign in to send messages through the chat API.");
}

export async function resolveChatApiBearer(): Promise<string> {
  await hydrateAccessTokenFromSecureStore();
  await ensureFreshAccessToken();
  return requireChatApiBearer();
}

function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  try {
    return String(e);
  } catch {
    return "";
  }
}

export function isUnauthorizedError(error: unknown): boolean {
  if (isChatUnauthorizedError(error)) return true;
  const m = messageOf(error);
  if (/^\s*http\s+401(?:[\s:]|$)/i.test(m)) return true;
  if (m.trim().toLowerCase() === "unauthorized") return true;
  if (/GET \S*\/v1\/vrim\/engines:\s*401(?!\d)/i.test(m)) return true;
  if (/(?<!\d)401(?!\d)/.test(m) && /http|unauthorized|bearer token|sign in/i.test(m)) return true;
  return false;
}

export function signOutOnUnauthorized(error: unknown, signOut: () => unknown): boolean {
  if (!isUnauthorizedError(error)) return false;
  void signOut();
  return true;
}

/** Test hook. */
export function resetRefreshForTests(): void {
  refreshing = null;
}
