// The registration, verification and password-reset pages.
import { useEffect, useState, type FormEvent } from "react";
import { Link, useLocation, useNavigate } from "react-router-dom";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, TextField } from "../../ui";
import {
  confirmPasswordReset,
  requestPasswordReset,
  resendVerificationByContact,
  resendVerificationCode,
  verifyAccountByContact,
  verifyPasswordResetCode,
} from "../client/authClient";
import { useAuth } from "../session/AuthProvider";
import { authFailure, type AuthFailure } from "../session/authErrors";
import { AuthErrorLine } from "../signin/AuthErrorLine";
import { AuthPageFrame } from "../signin/AuthPageFrame";
import { CodeInput } from "../signin/CodeInput";
import { clearPendingVerification, readPendingVerification } from "../signin/pendingVerification";
import { maskedDestination } from "./destination";
import { PasswordPair } from "./fields";
import { RegisterForm } from "./RegisterForm";

const nonEmpty = (email: string, phone: string) => ({
  ...(email.trim() ? { email: email.trim() } : {}),
  ...(phone.trim() ? { phone: phone.trim() } : {}),
});

export const RESEND_COOLDOWN_MS = 60_000;

function useCooldown() {
  const [until, setUntil] = useState(0);
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (until <= now) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [until, now]);
  const left = Math.max(0, Math.ceil((until - now) / 1000));
  return { left, start: () => ((setUntil(Date.now() + RESEND_COOLDOWN_MS), setNow(Date.now()))) };
}

function Lines({ info, error }: { info?: string; error?: AuthFailure | null }) {
  return (
    <>
      {info && <p className="muted" role="status">{info}</p>}
      <AuthErrorLine failure={error} />
    </>
  );
}

export function RegisterPage() {
  const { t } = useLocale();
  return (
    <AuthPageFrame title={t("auth.register.title")} subtitle={t("auth.register.subtitle")} testId="register-page">
      <RegisterForm />
    </AuthPageFrame>
  );
}

interface VerifyState {
  userId?: string;
  email?: string;
  phone?: string;
  fromRegister?: boolean;
  fromLogin?: boolean;
  verificationCode?: string;
}

export function VerifyAccountPage() {
  const { t } = useLocale();
  const auth = useAuth();
  const navigate = useNavigate();
  const given = (useLocation().state ?? {}) as VerifyState;
  const [values] = useState<VerifyState>(() => {
    if (typeof given.userId === "string" && given.userId.trim() !== "") return given;
    const pending = readPendingVerification();
    return pending ? { ...pending, ...Object.fromEntries(Object.entries(given).filter(([, v]) => v !== undefined)) } : given;
  });
  const askUserId = !(typeof given.userId === "string" && given.userId.trim() !== "");
  const [userId, setUserId] = useState(values.userId ?? "");
  const [code, setCode] = useState(given.verificationCode ?? "");
  const [busy, setBusy] = useState(false);
  const [sending, setSending] = useState(false);
  const [info, setInfo] = useState(values.fromLogin ? t("auth.verify.fromLoginHint") : "");
  const [error, setError] = useState<AuthFailure | null>(null);
  const cooldown = useCooldown();
  const destination = maskedDestination(values.email, values.phone);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await auth.verify(userId.trim(), code.trim());
      clearPendingVerification();
      navigate("/", { replace: true });
    } catch (err) {
      setError(authFailure(err, t, t("auth.verificationFailed")));
    } finally {
      setBusy(false);
    }
  };
  const resend = async () => {
    setSending(true);
    setError(null);
    try {
      await resendVerificationCode(userId.trim());
      setInfo(t("auth.verify.resendSuccess"));
      cooldown.start();
    } catch (err) {
      setError(authFailure(err, t, t("auth.verify.resendFailed")));
    } finally {
      setSending(false);
    }
  };

  return (
    <AuthPageFrame
      title={t("auth.verify.title")}
      subtitle={destination ? t("auth.verify.subtitleWithDestination", { destination }) : t("auth.verify.subtitleGeneric")}
      testId="verify-page"
    >
      <form className="auth-form" onSubmit={(e) => void submit(e)}>
        {askUserId && (
          <TextField label={t("auth.verify.userIdPlaceholder")} hideLabel autoComplete="off" placeholder={t("auth.verify.userIdPlaceholder")} value={userId} onChange={(e) => setUserId(e.target.value)} />
        )}
        <CodeInput value={code} onChange={setCode} placeholder={t("auth.verify.codePlaceholder")} autoFocus disabled={busy} />
        {given.verificationCode && <p data-testid="dev-code">Dev code: {given.verificationCode}</p>}
        <Lines info={info} error={error} />
        <Button type="submit" variant="primary" disabled={busy || userId.trim() === "" || code.length !== 6}>
          {busy ? t("auth.verify.submitBusy") : t("auth.verify.submit")}
        </Button>
        <Button disabled={sending || userId.trim() === "" || cooldown.left > 0} onClick={() => void resend()}>
          {sending ? t("auth.verify.resendBusy") : cooldown.left > 0 ? t("auth.verify.resendCooldown", { seconds: cooldown.left }) : t("auth.verify.resend")}
        </Button>
        {values.fromRegister ? <p className="muted">{t("auth.verify.checkInboxHint")}</p> : <Link to="/login">{t("auth.verify.backToLogin")}</Link>}
      </form>
    </AuthPageFrame>
  );
}

export function CompleteSignupPage() {
  const { t } = useLocale();
  const auth = useAuth();
  const navigate = useNavigate();
  const [email, setEmail] = useState("");
  const [phone, setPhone] = useState("");
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [sending, setSending] = useState(false);
  const [info, setInfo] = useState("");
  const [error, setError] = useState<AuthFailure | null>(null);
  const cooldown = useCooldown();
  const hasContact = email.trim() !== "" || phone.trim() !== "";

  const send = async () => {
    setSending(true);
    setError(null);
    try {
      await resendVerificationByContact(nonEmpty(email, phone));
      setInfo(t("auth.completeSignup.resendSuccess"));
      cooldown.start();
    } catch (err) {
      setError(authFailure(err, t, t("auth.verify.resendFailed")));
    } finally {
      setSending(false);
    }
  };
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const reply = await verifyAccountByContact({ ...nonEmpty(email, phone), code: code.trim() });
      await auth.adoptSignIn(reply);
      clearPendingVerification();
      navigate("/", { replace: true });
    } catch (err) {
      setError(authFailure(err, t, t("auth.verificationFailed")));
    } finally {
      setBusy(false);
    }
  };
  return (
    <AuthPageFrame title={t("auth.completeSignup.title")} subtitle={t("auth.completeSignup.subtitle")} testId="complete-signup-page">
      <form className="auth-form" onSubmit={(e) => void submit(e)}>
        <TextField label={t("auth.completeSignup.emailPlaceholder")} hideLabel autoComplete="username" placeholder={t("auth.completeSignup.emailPlaceholder")} value={email} onChange={(e) => setEmail(e.target.value)} />
        <TextField label={t("auth.completeSignup.phonePlaceholder")} hideLabel autoComplete="tel" placeholder={t("auth.completeSignup.phonePlaceholder")} value={phone} onChange={(e) => setPhone(e.target.value)} />
        <Button disabled={sending || !hasContact || cooldown.left > 0} onClick={() => void send()}>
          {sending ? t("auth.verify.resendBusy") : cooldown.left > 0 ? t("auth.verify.resendCooldown", { seconds: cooldown.left }) : t("auth.completeSignup.sendCode")}
        </Button>
        <CodeInput value={code} onChange={setCode} placeholder={t("auth.verify.codePlaceholder")} disabled={busy} />
        <Lines info={info} error={error} />
        <Button type="submit" variant="primary" disabled={busy || !hasContact || code.length !== 6}>
          {busy ? t("auth.verify.submitBusy") : t("auth.completeSignup.finish")}
        </Button>
        <Link to="/login">{t("auth.verify.backToLogin")}</Link>
      </form>
    </AuthPageFrame>
  );
}

export function ForgotPasswordPage() {
  const { t } = useLocale();
  const [email, setEmail] = useState("");
  const [phone, setPhone] = useState("");
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState(false);
  const [error, setError] = useState<AuthFailure | null>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await requestPasswordReset(nonEmpty(email, phone));
      setSent(true);
    } catch (err) {
      // The gateway answers with codes; the page shows their texts.
      setError(authFailure(err, t, t("auth.reset.requestFailed")));
    } finally {
      setBusy(false);
    }
  };
  return (
    <AuthPageFrame title={t("auth.reset.forgotTitle")} subtitle={t("auth.reset.forgotSubtitle")} testId="forgot-password-page">
      {sent ? (
        <>
          <p role="status">{t("auth.reset.sent")}</p>
          <Link to="/reset-password">{t("auth.reset.enterCode")}</Link>
        </>
      ) : (
        <form className="auth-form" onSubmit={(e) => void submit(e)}>
          <TextField label={t("auth.completeSignup.emailPlaceholder")} hideLabel autoComplete="username" placeholder={t("auth.completeSignup.emailPlaceholder")} value={email} onChange={(e) => setEmail(e.target.value)} />
          <TextField label={t("auth.completeSignup.phonePlaceholder")} hideLabel type="tel" autoComplete="tel" placeholder={t("auth.completeSignup.phonePlaceholder")} value={phone} onChange={(e) => setPhone(e.target.value)} />
          <Lines error={error} />
          <Button type="submit" variant="primary" disabled={busy}>
            {busy ? t("auth.verify.resendBusy") : t("auth.reset.send")}
          </Button>
        </form>
      )}
      <Link to="/login">{t("auth.verify.backToLogin")}</Link>
    </AuthPageFrame>
  );
}

export function ResetPasswordPage() {
  const { t } = useLocale();
  const navigate = useNavigate();
  const [step, setStep] = useState<"code" | "password">("code");
  const [email, setEmail] = useState("");
  const [phone, setPhone] = useState("");
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<AuthFailure | null>(null);

  const checkCode = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await verifyPasswordResetCode({ ...nonEmpty(email, phone), code: code.trim() });
      setPassword("");
      setConfirm("");
      setStep("password");
    } catch (err) {
      setError(authFailure(err, t, t("auth.reset.codeFailed")));
    } finally {
      setBusy(false);
    }
  };
  const update = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const form = e.currentTarget;
    const p = (form.elements.namedItem("password") as HTMLInputElement | null)?.value ?? password;
    const c = (form.elements.namedItem("passwordConfirm") as HTMLInputElement | null)?.value ?? confirm;
    if (p.length < 8 || c.length < 8) return;
    if (p !== c) {
      setError({ text: t("auth.register.passwordMismatch") });
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await confirmPasswordReset({ ...nonEmpty(email, phone), code: code.trim(), password: p });
      navigate("/login", { replace: true, state: { message: t("auth.reset.updated") } });
    } catch (err) {
      setError(authFailure(err, t, t("auth.reset.failed")));
    } finally {
      setBusy(false);
    }
  };

  return (
    <AuthPageFrame
      title={t("auth.reset.title")}
      subtitle={step === "code" ? t("auth.reset.codeSubtitle") : t("auth.reset.passwordSubtitle")}
      testId="reset-password-page"
    >
      {step === "code" ? (
        <form className="auth-form" onSubmit={(e) => void checkCode(e)}>
          <TextField label={t("auth.completeSignup.emailPlaceholder")} hideLabel placeholder={t("auth.completeSignup.emailPlaceholder")} value={email} onChange={(e) => setEmail(e.target.value)} />
          <TextField label={t("auth.reset.phonePlaceholder")} hideLabel placeholder={t("auth.reset.phonePlaceholder")} value={phone} onChange={(e) => setPhone(e.target.value)} />
          <CodeInput value={code} onChange={setCode} placeholder={t("auth.verify.codePlaceholder")} disabled={busy} />
          <Lines error={error} />
          <Button type="submit" variant="primary" disabled={busy}>
            {busy ? t("auth.verify.submitBusy") : t("auth.reset.continue")}
          </Button>
          <Link to="/forgot-password">{t("auth.reset.requestNew")}</Link>
        </form>
      ) : (
        <form className="auth-form" onSubmit={(e) => void update(e)}>
          <PasswordPair password={password} confirm={confirm} onPassword={setPassword} onConfirm={setConfirm} placeholder={t("auth.register.passwordPlaceholder")} />
          <Lines error={error} />
          <Button type="submit" variant="primary" disabled={busy || password.length < 8 || password !== confirm}>
            {busy ? t("auth.reset.updating") : t("auth.reset.update")}
          </Button>
          <Button
            variant="ghost"
            onClick={() => {
              setStep("code");
              setError(null);
            }}
          >
            {t("auth.reset.backToCode")}
          </Button>
        </form>
      )}
    </AuthPageFrame>
  );
}
