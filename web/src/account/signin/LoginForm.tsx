// The sign-in form: password first, then the second factor (authenticator or recovery code).
import { useEffect, useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router-dom";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, Notice, TextField } from "../../ui";
import { AuthRequestError, fetchAuthConfig, loginAccount, loginMfa, type SignInReply } from "../client/authClient";
import { useAuth } from "../session/AuthProvider";
import { authFailure, type AuthFailure } from "../session/authErrors";
import { AuthErrorLine } from "./AuthErrorLine";
import { CodeInput } from "./CodeInput";
import { HumanCheckWidget } from "./HumanCheckWidget";
import { loginIdentifierCandidates, normalizeIdentifierInput, signInCountry } from "./identifiers";
import { openVerification } from "./pendingVerification";

export interface LoginFormProps {
  hint?: string;
  onSuccess?: () => void;
  onMfaChange?: (mfa: boolean) => void;
  onDismiss?: () => void;
}

export function LoginForm({ hint, onSuccess, onMfaChange, onDismiss }: LoginFormProps) {
  const { t } = useLocale();
  const auth = useAuth();
  const navigate = useNavigate();
  const [identifier, setIdentifier] = useState("");
  const [password, setPassword] = useState("");
  const [mfaToken, setMfaToken] = useState<string | null>(null);
  const [recovery, setRecovery] = useState(false);
  const [totp, setTotp] = useState("");
  const [recoveryCode, setRecoveryCode] = useState("");
  const [humanRequired, setHumanRequired] = useState(false);
  const [siteKey, setSiteKey] = useState("");
  const [humanToken, setHumanToken] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<AuthFailure | null>(null);

  useEffect(() => {
    let live = true;
    fetchAuthConfig()
      .then((c) => {
        if (!live) return;
        setHumanRequired(c.humanVerificationRequired === true);
        setSiteKey(typeof c.turnstileSiteKey === "string" ? c.turnstileSiteKey : "");
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const setStep = (token: string | null) => {
    setMfaToken(token);
    setRecovery(false);
    setTotp("");
    setRecoveryCode("");
    onMfaChange?.(token !== null);
  };

  const [keyringWait, setKeyringWait] = useState(false);
  const complete = async (reply: SignInReply) => {
    await auth.adoptSignIn(reply, { onKeyringWait: setKeyringWait });
    onSuccess?.();
  };

  const fail = (e: unknown) => {
    if (e instanceof AuthRequestError && e.message === "verification_required" && e.userId) {
      openVerification(navigate, { userId: e.userId, ...(identifier.includes("@") ? { email: identifier.trim() } : {}), fromLogin: true });
      return;
    }
    setError(authFailure(e, t, t("auth.login.failed"), t("auth.login.failedUnknown")));
  };

  const submitPassword = async () => {
    const candidates = loginIdentifierCandidates(identifier, signInCountry());
    let reply: SignInReply | undefined;
    for (let i = 0; i < candidates.length; i++) {
      const body: { identifier: string; password: string; humanVerificationToken?: string } = { identifier: candidates[i]!, password };
      if (humanRequired && humanToken) body.humanVerificationToken = humanToken;
      try {
        reply = await loginAccount(body);
        break;
      } catch (e) {
        // A number that is no known phone may be a user name made of digits.
        if (i + 1 < candidates.length && e instanceof AuthRequestError && e.message === "invalid_credentials") continue;
        throw e;
      }
    }
    if (reply?.mfaRequired && reply.mfaToken) {
      setStep(reply.mfaToken);
      return;
    }
    await complete(reply!);
  };

  const submitMfa = async () => {
    const body: { mfaToken: string; totpCode?: string; recoveryCode?: string } = { mfaToken: mfaToken! };
    if (totp.trim() !== "") body.totpCode = totp.trim();
    if (recoveryCode.trim() !== "") body.recoveryCode = recoveryCode.trim();
    await complete(await loginMfa(body));
  };

  const onSubmit = async (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await (mfaToken ? submitMfa() : submitPassword());
    } catch (err) {
      fail(err);
    } finally {
      setBusy(false);
    }
  };

  const canSubmitPassword = identifier.trim() !== "" && password !== "" && (!humanRequired || !!humanToken);

  return (
    <form className="auth-form" onSubmit={(e) => void onSubmit(e)} data-testid="login-form">
      {mfaToken === null ? (
        <>
          <TextField
            label={t("auth.login.identifierPlaceholder")}
            hideLabel
            id="login-identifier"
            name="username"
            autoComplete="username"
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            inputMode="text"
            placeholder={t("auth.login.identifierPlaceholder")}
            value={identifier}
            onChange={(e) => setIdentifier((e.nativeEvent as InputEvent).isComposing ? e.target.value : normalizeIdentifierInput(e.target.value))}
            onCompositionEnd={(e) => setIdentifier(normalizeIdentifierInput(e.currentTarget.value))}
          />
          <TextField
            label={t("auth.login.passwordPlaceholder")}
            hideLabel
            id="login-password"
            name="password"
            type="password"
            autoComplete="current-password"
            placeholder={t("auth.login.passwordPlaceholder")}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
          {humanRequired && siteKey !== "" && (
            <>
              <p className="auth-form-label">{t("auth.login.captchaLabel")}</p>
              <HumanCheckWidget siteKey={siteKey} onToken={setHumanToken} />
            </>
          )}
        </>
      ) : recovery ? (
        <>
          <p>{t("auth.login.mfaRecoveryHint")}</p>
          <TextField
            label={t("auth.login.recoveryPlaceholder")}
            hideLabel
            name="recoveryCode"
            autoComplete="off"
            placeholder={t("auth.login.recoveryPlaceholder")}
            value={recoveryCode}
            onChange={(e) => setRecoveryCode(e.target.value)}
          />
          <Button variant="ghost" onClick={() => ((setRecovery(false), setRecoveryCode("")))}>
            {t("auth.login.useAuthenticator")}
          </Button>
        </>
      ) : (
        <>
          <CodeInput value={totp} onChange={setTotp} name="totpCode" placeholder={t("auth.login.totpPlaceholder")} autoFocus disabled={busy} />
          <Button variant="ghost" onClick={() => ((setRecovery(true), setTotp("")))}>
            {t("auth.login.cannotAccessMfa")}
          </Button>
        </>
      )}
      {hint && <Notice tone="info">{hint}</Notice>}
      {busy && keyringWait && (
        <p className="auth-form-status" role="status" data-testid="login-keyring-wait">
          {t("auth.login.waitingKeyring")}
        </p>
      )}
      <AuthErrorLine failure={error} />
      {mfaToken === null ? (
        <>
          <Button type="submit" variant="primary" disabled={busy || !canSubmitPassword}>
            {busy ? t("auth.login.submitBusy") : t("auth.login.submit")}
          </Button>
          <p className="auth-form-links">
            <Link to="/forgot-password" onClick={onDismiss}>
              {t("auth.forgotPassword")}
            </Link>
            {" · "}
            <Link to="/register" onClick={onDismiss}>
              {t("auth.register")}
            </Link>
          </p>
        </>
      ) : (
        <>
          <Button type="submit" variant="primary" disabled={busy}>
            {t("auth.login.verify")}
          </Button>
          <Button variant="ghost" disabled={busy} onClick={() => setStep(null)}>
            {t("auth.login.backToPassword")}
          </Button>
        </>
      )}
    </form>
  );
}
