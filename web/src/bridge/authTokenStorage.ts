// Where the sign-in tokens, the CSRF token, the regional API base and the session flags live.
// On the desktop the access and refresh tokens go to the native token store; the old local
// storage entries are only read as a fallback and removed whenever a token is stored.
import { bridgeErrorText, invoke } from "./desktopBridge";
import { isDesktopRuntime } from "./runtime";
import {
  safeLocalGet,
  safeLocalRemove,
  safeLocalSet,
  safeSessionGet,
  safeSessionRemove,
  safeSessionSet,
} from "../settings/storage";

export const ACCESS_TOKEN_KEY = "velmora.auth.accessToken";
export const REFRESH_TOKEN_KEY = "velmora.auth.refreshToken";
export const API_BASE_URL_KEY = "velmora.auth.apiBaseUrl";
export const CSRF_KEY = "velmora.auth.csrf";
export const HOSTED_SESSION_KEY = "velmora.auth.hostedSession";
export const CSRF_COOKIE = "velmora_csrf";

type Token = string | null;

interface TokenSlot {
  memory: Token;
  /** Raised by every store: a load that started before it must not bring back the older value. */
  version: number;
  pending: Promise<Token> | null;
  legacyKey: string;
  getCommand: string;
  setCommand: string;
}

const access: TokenSlot = {
  memory: null,
  version: 0,
  pending: null,
  legacyKey: ACCESS_TOKEN_KEY,
  getCommand: "auth_get_access_token",
  setCommand: "auth_set_access_token",
};
const refresh: TokenSlot = {
  memory: null,
  version: 0,
  pending: null,
  legacyKey: REFRESH_TOKEN_KEY,
  getCommand: "auth_get_refresh_token",
  setCommand: "auth_set_refresh_token",
};

function trimmedOrNull(v: unknown): Token {
  if (typeof v !== "string") return null;
  const t = v.trim();
  return t === "" ? null : t;
}

function legacyValue(slot: TokenSlot): Token {
  return trimmedOrNull(safeLocalGet(slot.legacyKey));
}

/** One load at a time per token; concurrent callers share it. */
function load(slot: TokenSlot): Promise<Token> {
  if (slot.pending) return slot.pending;
  const version = slot.version;
  const run = (async () => {
    let token: Token = null;
    if (isDesktopRuntime()) {
      try {
        token = trimmedOrNull(await invoke(slot.getCommand));
      } catch {
        token = null;
      }
    }
    if (token === null) token = legacyValue(slot);
    // A token stored while the native store was read (a refresh) is newer than what it answered.
    if (slot.version !== version) return slot.memory;
    slot.memory = token;
    return token;
  })();
  const settled = run.finally(() => {
    if (slot.pending === settled) slot.pending = null;
  });
  slot.pending = settled;
  return settled;
}

/** Puts the token into memory and the native store; the returned promise settles with the native write. */
function store(slot: TokenSlot, token: Token): Promise<void> {
  const t = token === null ? null : trimmedOrNull(token) ?? null;
  slot.version++;
  slot.memory = t;
  safeLocalRemove(slot.legacyKey);
  if (!isDesktopRuntime()) return Promise.resolve();
  return invoke(slot.setCommand, { token: t ?? "" }).then(() => undefined);
}

// ---- access token

export function getStoredAccessToken(): Token {
  return access.memory ?? legacyValue(access);
}

export function hydrateAccessTokenFromSecureStore(): Promise<Token> {
  return load(access);
}

/** Returns before the native store has finished; its failure is ignored. */
export function setStoredAccessToken(token: Token | undefined): void {
  void store(access, token ?? null).catch(() => {});
}

/** As `setStoredAccessToken`, settling when the native store has answered (its failure is ignored). */
export async function storeAccessToken(token: Token | undefined): Promise<void> {
  try {
    await store(access, token ?? null);
  } catch {
    /* the memory value stays set */
  }
}

// ---- refresh token

export function getStoredRefreshToken(): Token {
  return refresh.memory;
}

export function loadStoredRefreshToken(): Promise<Token> {
  return load(refresh);
}

/** Waits for the native store and ignores its failure. */
export async function setStoredRefreshToken(token: Token | undefined): Promise<void> {
  try {
    await store(refresh, token ?? null);
  } catch {
    /* the memory value stays set; the next start finds the old native value */
  }
}

export function clearStoredRefreshToken(): Promise<void> {
  return setStoredRefreshToken(null);
}

// ---- regional API base

/** Cleans an API base: http(s), no credentials, no trailing slashes, query or fragment, no "/v1" suffix. */
export function sanitizeRegionalApiBaseUrl(text: string | null | undefined): string | null {
  const t = (text ?? "").trim();
  if (t === "") return null;
  let url: URL;
  try {
    url = new URL(t);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (url.username !== "" || url.password !== "") return null;
  const path = url.pathname.replace(/\/+$/, "");
  let out = `${url.protocol}//${url.host}`;
  if (path !== "" && path !== "/") out += path;
  if (out.endsWith("/v1")) out = out.slice(0, -3);
  return out;
}

export function getStoredRegionalApiBaseUrl(): string | null {
  return sanitizeRegionalApiBaseUrl(safeLocalGet(API_BASE_URL_KEY));
}

export function setStoredRegionalApiBaseUrl(text: string | null | undefined): void {
  const clean = sanitizeRegionalApiBaseUrl(text);
  if (clean === null) safeLocalRemove(API_BASE_URL_KEY);
  else safeLocalSet(API_BASE_URL_KEY, clean);
}

// ---- CSRF token

export function readCsrfTokenFromDocument(): string | null {
  const stored = trimmedOrNull(safeSessionGet(CSRF_KEY));
  if (stored !== null) return stored;
  if (typeof document === "undefined") return null;
  let cookies: string;
  try {
    cookies = document.cookie;
  } catch {
    return null;
  }
  const prefix = `${CSRF_COOKIE}=`;
  for (const part of cookies.split(";")) {
    const entry = part.trim();
    if (entry.startsWith(prefix)) {
      const raw = entry.slice(prefix.length);
      let value = raw;
      try {
        value = decodeURIComponent(raw);
      } catch {
        /* keep the raw text */
      }
      return value === "" ? null : value;
    }
  }
  return null;
}

export function setStoredCsrfToken(token: string | null | undefined): void {
  const t = trimmedOrNull(token);
  if (t === null) safeSessionRemove(CSRF_KEY);
  else safeSessionSet(CSRF_KEY, t);
}

// ---- hosted-session flag

export function isHostedSessionActive(): boolean {
  return safeSessionGet(HOSTED_SESSION_KEY) === "1";
}

export function setHostedSessionActive(active: boolean): void {
  if (active) safeSessionSet(HOSTED_SESSION_KEY, "1");
  else safeSessionRemove(HOSTED_SESSION_KEY);
}

// ---- sign-out

/**
 * Forgets both tokens and the session values at once, then clears both tokens in the native
 * store in parallel. The returned promise settles when both native clears have finished and
 * rejects with the native error text when either failed, so that sign-out can report it.
 */
export function clearAuthClientStorage(): Promise<void> {
  const clears = [store(access, null), store(refresh, null)];
  forgetSessionValues();
  const done = Promise.allSettled(clears).then((results) => {
    const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
    if (failed) throw new Error(bridgeErrorText(failed.reason));
  });
  // Callers that do not wait (a failed sign-in cleaning up) must not raise an unhandled rejection.
  done.catch(() => {});
  return done;
}

function forgetSessionValues(): void {
  safeLocalRemove(ACCESS_TOKEN_KEY);
  safeLocalRemove(API_BASE_URL_KEY);
  setHostedSessionActive(false);
  safeSessionRemove(CSRF_KEY);
}

/** Counts the tokens stored so far: a check takes it before it reads the tokens it checks. */
export function storedTokensMark(): number {
  return access.version + refresh.version;
}

/**
 * After the gateway refused the sign-in a check was made with: forgets it, as
 * `clearAuthClientStorage` does. A token stored after `mark` was taken belongs to a sign-in that
 * finished while the check ran, which the check never saw: it is kept. When the check held no
 * token there is nothing to forget in the native store, and it is not written.
 */
export function forgetRefusedSignIn(mark: number): Promise<void> {
  if (storedTokensMark() !== mark) return Promise.resolve();
  if (getStoredAccessToken() === null && refresh.memory === null) {
    forgetSessionValues();
    return Promise.resolve();
  }
  return clearAuthClientStorage();
}

/** Test hook: forgets the in-memory tokens and pending loads. */
export function resetAuthTokenMemoryForTests(): void {
  access.memory = null;
  access.pending = null;
  refresh.memory = null;
  refresh.pending = null;
}
