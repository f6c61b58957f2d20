// The account client: one operation per path under /api/auth/ of the gateway.
import {
  clearAuthClientStorage,
  getStoredAccessToken,
  hydrateAccessTokenFromSecureStore,
  setStoredCsrfToken,
} from "../../bridge/authTokenStorage";
import { authFetch, readAuthJson } from "../identity/authFetch";
import { adoptRegionalApiBase, gatewayUrl } from "../identity/gateway";
import { clientOriginHeaders, clientVersionRequestHeaders } from "../identity/headers";

export { AuthRequestError, authErrorCodeFromBody } from "../identity/authFetch";

export interface AccountUser {
  id: string;
  username?: string;
  email?: string;
  phone?: string;
  verificationStatus?: string;
  region?: string;
  apiBaseUrl?: string;
  mfaEnabled?: boolean;
  passkeyCount?: number;
  publicUid?: string;
}

export interface SignInReply {
  accessToken?: string;
  refreshToken?: string;
  apiBaseUrl?: string;
  mfaRequired?: boolean;
  mfaToken?: string;
  verified?: boolean;
}

export interface AuthConfig {
  csrfToken?: string;
  humanVerificationRequired?: boolean;
  turnstileSiteKey?: string;
  [k: string]: unknown;
}

export interface RegisterBody {
  username: string;
  country: string;
  password: string;
  registrationIntent: string;
  email: string;
  /** Where the account came from (campaign tags, referrer, landing path); the registration page only. */
  signupAttribution?: Record<string, string | number>;
  humanVerificationToken?: string;
  productUpdatesOptIn?: boolean;
}

export interface RegisterReply {
  userId: string;
  verificationCode?: string;
  skipVerification?: boolean;
  verificationRequired?: boolean;
}

export interface SessionEntry {
  id: string;
  current: boolean;
  clientLabel?: string;
  userAgent?: string;
}

export interface Contact {
  email?: string;
  phone?: string;
}

/** Drops fields without a value so that optional fields stay out of the JSON. */
function compact<T extends object>(body: T): Partial<T> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(body)) if (v !== undefined && v !== null) out[k] = v;
  return out as Partial<T>;
}

async function getJson<T>(path: string, headers?: Record<string, string>): Promise<T> {
  const init: RequestInit = { method: "GET", cache: "no-store" };
  if (headers) init.headers = headers;
  return readAuthJson<T>(await authFetch(gatewayUrl(path), init));
}

async function postJson<T>(path: string, body?: object): Promise<T> {
  const init: RequestInit = { method: "POST" };
  if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(compact(body));
  }
  return readAuthJson<T>(await authFetch(gatewayUrl(path), init));
}

function adoptBase<T extends { apiBaseUrl?: unknown }>(reply: T): T {
  if (typeof reply.apiBaseUrl === "string" && reply.apiBaseUrl.trim() !== "") adoptRegionalApiBase(reply.apiBaseUrl.trim());
  return reply;
}

export async function fetchAuthRegions(): Promise<unknown> {
  return (await getJson<{ regions?: unknown }>("/api/auth/regions")).regions;
}

export async function fetchAuthConfig(): Promise<AuthConfig> {
  const config = await getJson<AuthConfig>("/api/auth/config");
  if (typeof config.csrfToken === "string" && config.csrfToken.trim() !== "") setStoredCsrfToken(config.csrfToken.trim());
  return config;
}

export async function ensureAuthCsrfReady(): Promise<void> {
  await fetchAuthConfig();
}

export function checkUsernameAvailability(username: string) {
  return getJson<{ available: boolean; username?: string; reason?: string }>(
    `/api/auth/check-username?username=${encodeURIComponent(username)}`,
  );
}

export function fetchRoutePreview({ country, phone }: { country: string; phone?: string }) {
  const q = new URLSearchParams({ country });
  if (phone && phone.trim() !== "") q.set("phone", phone.trim());
  return getJson<{ label?: string; idp?: string; region?: string; apiBaseUrl?: string; registerOnThisOrigin?: boolean; authOrigin?: string }>(
    `/api/auth/route-preview?${q.toString()}`,
  );
}

export const registerAccount = (body: RegisterBody) => postJson<RegisterReply>("/api/auth/register", body);

export async function verifyAccount(userId: string, code: string): Promise<SignInReply> {
  return adoptBase(await postJson<SignInReply>("/api/auth/verify", { userId, code }));
}

export async function verifyAccountByContact(body: Contact & { code: string }): Promise<SignInReply> {
  return adoptBase(await postJson<SignInReply>("/api/auth/verify", body));
}

export async function resendVerificationCode(userId: string): Promise<void> {
  await postJson("/api/auth/resend-verification", { userId });
}

export async function resendVerificationByContact(body: Contact): Promise<void> {
  await postJson("/api/auth/resend-verification", body);
}

export type LoginBody = { identifier: string; password: string; humanVerificationToken?: string } | { username: string; password: string };

export async function loginAccount(body: LoginBody): Promise<SignInReply> {
  return adoptBase(await postJson<SignInReply>("/api/auth/login", body));
}

export async function loginMfa(body: { mfaToken: string; totpCode?: string; recoveryCode?: string }): Promise<SignInReply> {
  return adoptBase(await postJson<SignInReply>("/api/auth/login/mfa", body));
}

/** Sent directly: no bearer, no CSRF header and no wait for the token store. */
export async function refreshAuthSession(refreshToken: string): Promise<SignInReply> {
  const headers = { "Content-Type": "application/json", ...clientVersionRequestHeaders(), ...clientOriginHeaders() };
  const res = await fetch(gatewayUrl("/api/auth/refresh"), {
    method: "POST",
    headers,
    credentials: "include",
    body: JSON.stringify({ refreshToken: refreshToken.trim() }),
  });
  return adoptBase(await readAuthJson<SignInReply>(res));
}

export async function requestPasswordReset(body: Contact): Promise<void> {
  await postJson("/api/auth/password-reset/request", body);
}

export async function verifyPasswordResetCode(body: Contact & { code: string }): Promise<void> {
  await postJson("/api/auth/password-reset/verify", body);
}

export async function confirmPasswordReset(body: Contact & { code: string; password: string }): Promise<void> {
  await postJson("/api/auth/password-reset/confirm", body);
}

export const passkeyRegisterOptions = (password: string) =>
  postJson<{ options: unknown; challengeId: string }>("/api/auth/webauthn/register/options", { password });
export const passkeyRegisterVerify = (challengeId: string, response: unknown, name: string) =>
  postJson<{ credentialId: string }>("/api/auth/webauthn/register/verify", { challengeId, response, name });
export const listPasskeys = () =>
  getJson<{ passkeys: Array<{ credentialId: string; name: string }> }>("/api/auth/webauthn/credentials");
export async function removePasskey(credentialId: string, password: string): Promise<void> {
  await postJson("/api/auth/webauthn/credentials", { credentialId, password });
}
export const passkeyLoginOptions = (identifier?: string) =>
  postJson<{ options: unknown; challengeId: string }>("/api/auth/webauthn/login/options", { identifier });
export async function passkeyLoginVerify(challengeId: string, response: unknown): Promise<SignInReply> {
  return adoptBase(await postJson<SignInReply>("/api/auth/webauthn/login/verify", { challengeId, response }));
}

export const performStepUp = (body: { password: string; totpCode?: string }) =>
  postJson<{ token: string }>("/api/auth/step-up", body);
export const enrollTotp = (password: string) =>
  postJson<{ provisioningUri: string }>("/api/auth/mfa/totp/enroll", { password });
export const confirmTotp = (code: string) => postJson<{ backupCodes: string[] }>("/api/auth/mfa/totp/confirm", { code });
export async function disableTotp(body: { password: string; totpCode?: string }): Promise<void> {
  await postJson("/api/auth/mfa/totp/disable", body);
}

export const listSessions = () => getJson<{ sessions: SessionEntry[] }>("/api/auth/sessions");
export async function revokeSessions(body: { sessionId: string } | { all: true }): Promise<void> {
  await postJson("/api/auth/sessions", body);
}

export const changeAccountPassword = (body: { currentPassword: string; newPassword: string; stepUpToken?: string }) =>
  postJson<{ reauthRequired?: boolean }>("/api/auth/account/password", body);
export const exportAccountData = () => getJson<unknown>("/api/auth/account/export");
export async function deleteAccount(body: { password: string }): Promise<void> {
  await postJson("/api/auth/account/delete", body);
}

export async function fetchMe(token?: string): Promise<AccountUser> {
  const bearer = token ?? getStoredAccessToken();
  const user = await getJson<AccountUser>("/api/auth/me", bearer ? { Authorization: `Bearer ${bearer}` } : undefined);
  return adoptBase(user);
}

export async function probeAuthSession(): Promise<boolean> {
  if (!(await hydrateAccessTokenFromSecureStore())) return false;
  try {
    await fetchMe();
    return true;
  } catch {
    return false;
  }
}

/** Posts the sign-out, then forgets the local credentials whatever became of the request. */
export async function logoutAccount(): Promise<void> {
  let failure: unknown = null;
  try {
    await readAuthJson(await authFetch(gatewayUrl("/api/auth/logout"), { method: "POST" })).catch((e: unknown) => {
      // An empty reply to the sign-out is a success.
      if (!(e instanceof Error && /: empty response$/.test(e.message))) throw e;
    });
  } catch (e) {
    failure = e;
  }
  await clearAuthClientStorage().catch(() => {});
  if (failure !== null) throw failure;
}
