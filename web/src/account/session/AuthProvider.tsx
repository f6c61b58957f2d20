// The sign-in state shared with the screens. This holds what the interface knows from the
// stored tokens; the account client's session restore and refresh plug in here.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { hydrateAccessTokenFromSecureStore } from "../../bridge/authTokenStorage";

export interface AuthState {
  loading: boolean;
  signedIn: boolean;
  userId: string | null;
}

const AuthContext = createContext<AuthState | null>(null);

export function AuthProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<AuthState>({ loading: true, signedIn: false, userId: null });

  useEffect(() => {
    let cancelled = false;
    void hydrateAccessTokenFromSecureStore().then((token) => {
      if (!cancelled) setState({ loading: false, signedIn: token !== null, userId: null });
    });
    return () => {
      cancelled = true;
    };
  }, []);

  const value = useMemo(() => state, [state]);
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthState {
  const v = useContext(AuthContext);
  if (!v) throw new Error("useAuth must be used within AuthProvider");
  return v;
}
