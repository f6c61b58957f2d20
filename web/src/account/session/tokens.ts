// Keeps the access token fresh with the refresh token and restores the signed-in user.
import {
  getStoredAccessToken,
  hydrateAccessTokenFromSecureStore,
  loadStoredRefreshToken,
  setHostedSessionActive,
  setStoredRefreshToken,
  storeAccessToken,
  storedTokensMark,
} from "../../bridge/authTokenStorage";
import { fetchMe, refreshAuthSession, type AccountUser } from "../client/authClient";
import { ensureRegionalApiBase, usesHostedApi } from "../identity/gateway";
import { AuthRequestError } from "../identity/authFetch";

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

/** How a refresh or a user check ended: a user or new tokens, a refusal by the gateway, or no answer. */
type Outcome = "ok" | "refused" | "unreachable";

/**
 * Only a 4xx answer of the gateway judges the stored credentials; a network failure, a server
 * error or a reply that is not the gateway's JSON says nothing about them.
 */
function failureOutcome(e: unknown): Outcome {
  return e instanceof AuthRequestError && e.status >= 400 && e.status < 500 ? "refused" : "unreachable";
}

let refreshing: Promise<Outcome> | null = null;

async function refreshOnce(): Promise<Outcome> {
  try {
    const refreshToken = await loadStoredRefreshToken();
    if (!refreshToken) return "refused";
    const reply = await refreshAuthSession(refreshToken);
    const access = (reply.accessToken ?? "").trim();
    if (access === "") return "refused";
    await persistSignInTokens({ accessToken: access, refreshToken: reply.refreshToken ?? refreshToken });
    return "ok";
  } catch (e) {
    return failureOutcome(e);
  }
}

function refreshOutcome(): Promise<Outcome> {
  if (!refreshing) {
    refreshing = refreshOnce().finally(() => {
      refreshing = null;
    });
  }
  return refreshing;
}

/** Single-flight: callers while a refresh runs share its result. */
export function refreshStoredSession(): Promise<boolean> {
  return refreshOutcome().then((o) => o === "ok");
}

export async function ensureFreshAccessToken(marginMs = DEFAULT_REFRESH_MARGIN_MS): Promise<boolean> {
  await hydrateAccessTokenFromSecureStore();
  if (accessTokenNeedsRefresh(getStoredAccessToken(), marginMs)) return refreshStoredSession();
  return true;
}

async function fetchUser(): Promise<{ user?: AccountUser; outcome: Outcome }> {
  try {
    const user = await fetchMe(getStoredAccessToken() ?? undefined);
    setHostedSessionActive(true);
    return { user, outcome: "ok" };
  } catch (e) {
    return { outcome: failureOutcome(e) };
  }
}

/**
 * The start-up and screen check: the user, or nothing. `unreachable` is true when the gateway
 * could not be asked (offline, down); the stored credentials then say nothing about the session
 * and must be kept.
 */
export interface SessionCheck {
  user?: AccountUser;
  unreachable: boolean;
  /** `storedTokensMark` when the tokens checked were read: give it to `forgetRefusedSignIn`. */
  mark: number;
}

export async function restoreSession(): Promise<SessionCheck> {
  await hydrateAccessTokenFromSecureStore();
  await ensureFreshAccessToken();
  let mark = storedTokensMark();
  const first = await fetchUser();
  if (first.user) return { user: first.user, unreachable: false, mark };
  const refreshed = await refreshOutcome();
  if (refreshed !== "ok") return { unreachable: first.outcome === "unreachable" || refreshed === "unreachable", mark };
  mark = storedTokensMark();
  const second = await fetchUser();
  return second.user ? { user: second.user, unreachable: false, mark } : { unreachable: second.outcome === "unreachable", mark };
}

export async function restoreSignedInUser(): Promise<AccountUser | undefined> {
  return (await restoreSession()).user;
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

/**
 * The access token of a gateway call: waits for the token store and first refreshes a token that
 * expires within 5 minutes. Empty when signed out; a failed refresh leaves the stored token (the
 * gateway's answer then decides).
 */
export async function freshAccessToken(): Promise<string> {
  await ensureFreshAccessToken().catch(() => false);
  return getStoredAccessToken() ?? "";
}

/** As `freshAccessToken`, for a chat API that needs a token: none raises `ChatUnauthorizedError`. */
export async function resolveChatApiBearer(): Promise<string> {
  await freshAccessToken();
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
