// The sign-in page at /login.
import { useEffect, useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { useLocale } from "../../i18n/LocaleProvider";
import { useAuth } from "../session/AuthProvider";
import { AuthLoading, AuthPageFrame } from "./AuthPageFrame";
import { safeReturnPath } from "./identifiers";
import { savePendingVerification } from "./pendingVerification";
import { LoginForm } from "./LoginForm";

export function LoginPage() {
  const { t } = useLocale();
  const auth = useAuth();
  const navigate = useNavigate();
  const state = (useLocation().state ?? {}) as { message?: unknown; returnTo?: unknown };
  const target = safeReturnPath(state.returnTo);
  const [mfa, setMfa] = useState(false);

  useEffect(() => {
    if (auth.loading || !auth.user) return;
    if (auth.canUseApp) {
      navigate(target, { replace: true });
      return;
    }
    const pending = { userId: auth.user.id, ...(auth.user.email ? { email: auth.user.email } : {}), fromLogin: true };
    savePendingVerification(pending);
    navigate("/verify", { replace: true, state: pending });
  }, [auth.loading, auth.user, auth.canUseApp, navigate, target]);

  if (auth.loading) return <AuthLoading />;
  return (
    <AuthPageFrame
      testId="login-page"
      title={t(mfa ? "auth.login.mfaTitle" : "auth.login.title")}
      subtitle={t(mfa ? "auth.login.mfaSubtitle" : "auth.login.subtitle")}
    >
      <LoginForm
        {...(typeof state.message === "string" ? { hint: state.message } : {})}
        onMfaChange={setMfa}
        onSuccess={() => navigate(target, { replace: true })}
      />
    </AuthPageFrame>
  );
}
