// The sign-in state shared with the screens: restores the user at start, keeps the token fresh
// while signed in, and offers sign-in, verification, registration and sign-out.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  forgetRefusedSignIn,
  getStoredAccessToken,
  hydrateAccessTokenFromSecureStore,
  isHostedSessionActive,
  setHostedSessionActive,
  storedTokensMark,
} from "../../bridge/authTokenStorage";
import { isGuestBrowsing } from "../../bridge/runtime";
import {
  fetchAuthConfig,
  fetchMe,
  loginAccount,
  logoutAccount,
  registerAccount,
  verifyAccount,
  type AccountUser,
  type LoginBody,
  type RegisterBody,
  type RegisterReply,
  type SignInReply,
} from "../client/authClient";
import { adoptRegionalApiBase } from "../identity/gateway";
import { markPasskeyNudgePending } from "./flags";
import { ensureFreshAccessToken, persistSignInTokens, restoreSession, type SessionCheck } from "./tokens";

export interface AuthState {
  enabled: boolean;
  required: boolean;
  signedIn: boolean;
  canUseApp: boolean;
  loading: boolean;
  accessToken: string | null;
  user: AccountUser | null;
  login: (credentials: LoginBody) => Promise<SignInReply>;
  logout: () => Promise<void>;
  register: (body: RegisterBody) => Promise<RegisterReply>;
  verify: (userId: string, code: string) => Promise<{ apiBaseUrl?: string; verified?: boolean }>;
  refreshMe: () => Promise<boolean>;
  /** Adopts the tokens of a sign-in reply (second factor, verification by contact) and loads the user. */
  /**
   * Stores the reply's tokens and reads the account. `onKeyringWait` hears true when storing the
   * tokens takes long (the desktop is asking for its keyring's password), false when it is done.
   */
  adoptSignIn: (reply: SignInReply, options?: { onKeyringWait?: (waiting: boolean) => void }) => Promise<void>;
}

const AuthContext = createContext<AuthState | null>(null);

export const AUTH_CHECK_INTERVAL_MS = 600_000;
/** Storing the tokens takes longer than this only while the desktop asks for its keyring's password. */
export const KEYRING_WAIT_NOTICE_MS = 700;

export function AuthProvider({ children }: { children: ReactNode }) {
  const [user, setUser] = useState<AccountUser | null>(null);
  const [accessToken, setAccessToken] = useState<string | null>(() => getStoredAccessToken());
  const [loading, setLoading] = useState<boolean>(() => getStoredAccessToken() !== null || isHostedSessionActive());

  const applyUser = useCallback(({ user: u, unreachable, mark }: SessionCheck): boolean => {
    if (u) {
      if (u.apiBaseUrl) adoptRegionalApiBase(u.apiBaseUrl.trim());
      setHostedSessionActive(true);
      setUser(u);
      setAccessToken(getStoredAccessToken());
      return true;
    }
    // Tokens stored since the check read its own belong to a sign-in (or a refresh) it never saw:
    // its refusal says nothing of them, and the user that sign-in loaded stays.
    if (storedTokensMark() !== mark) {
      setAccessToken(getStoredAccessToken());
      return false;
    }
    setUser(null);
    // Offline or a gateway that fails: the stored sign-in is kept for the next check.
    if (unreachable) return false;
    void forgetRefusedSignIn(mark).catch(() => {});
    setAccessToken(getStoredAccessToken());
    return false;
  }, []);

  useEffect(() => {
    let cancelled = false;
    if (isGuestBrowsing()) {
      setLoading(false);
      return;
    }
    void (async () => {
      await hydrateAccessTokenFromSecureStore();
      await fetchAuthConfig().catch(() => {});
      const outcome = await restoreSession();
      if (cancelled) return;
      applyUser(outcome);
      setLoading(false);
    })();
    return () => {
      cancelled = true;
    };
  }, [applyUser]);

  const refreshMe = useCallback(async () => applyUser(await restoreSession()), [applyUser]);

  const userId = user?.id ?? null;
  useEffect(() => {
    if (!userId) return;
    const timer = setInterval(() => {
      void ensureFreshAccessToken().then((ok) => {
        if (!ok) void refreshMe();
      });
    }, AUTH_CHECK_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [userId, refreshMe]);

  const adoptSignIn = useCallback(async (reply: SignInReply, options: { onKeyringWait?: (waiting: boolean) => void } = {}) => {
    if ((reply.accessToken ?? "").trim() !== "") markPasskeyNudgePending();
    const wait = options.onKeyringWait;
    const slow = wait ? setTimeout(() => wait(true), KEYRING_WAIT_NOTICE_MS) : null;
    try {
      await persistSignInTokens(reply);
    } finally {
      if (slow !== null) clearTimeout(slow);
      wait?.(false);
    }
    setAccessToken(getStoredAccessToken());
    setUser(await fetchMe(reply.accessToken!.trim()));
  }, []);

  const login = useCallback(
    async (credentials: LoginBody) => {
      const reply = await loginAccount(credentials);
      await adoptSignIn(reply);
      return reply;
    },
    [adoptSignIn],
  );

  const verify = useCallback(
    async (id: string, code: string) => {
      const reply = await verifyAccount(id, code);
      await adoptSignIn(reply);
      const out: { apiBaseUrl?: string; verified?: boolean } = {};
      if (reply.apiBaseUrl !== undefined) out.apiBaseUrl = reply.apiBaseUrl;
      if (reply.verified !== undefined) out.verified = reply.verified;
      return out;
    },
    [adoptSignIn],
  );

  const logout = useCallback(async () => {
    try {
      await logoutAccount();
    } finally {
      setAccessToken(null);
      setUser(null);
    }
  }, []);

  const register = useCallback((body: RegisterBody) => registerAccount(body), []);

  const value = useMemo<AuthState>(
    () => ({
      enabled: true,
      required: true,
      signedIn: user !== null,
      canUseApp: user?.verificationStatus === "verified",
      loading,
      accessToken,
      user,
      login,
      logout,
      register,
      verify,
      refreshMe,
      adoptSignIn,
    }),
    [user, loading, accessToken, login, logout, register, verify, refreshMe, adoptSignIn],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  const v = useContext(AuthContext);
  if (!v) throw new Error("useAuth must be used within AuthProvider");
  return v;
}

export function useOptionalAuth(): AuthState | undefined {
  const v = useContext(AuthContext);
  return v && v.enabled ? v : undefined;
}

export function useAccountRegion(): string | undefined {
  return useOptionalAuth()?.user?.region ?? undefined;
}
