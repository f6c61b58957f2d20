// The account security page: authenticator, password, sessions and the account's data.
import { useCallback, useEffect, useState, type FormEvent } from "react";
import { Link } from "react-router-dom";
import QRCode from "qrcode";
import { useLocale } from "../../i18n/LocaleProvider";
import { askConfirm, Button, TextField } from "../../ui";
import {
  changeAccountPassword,
  confirmTotp,
  deleteAccount,
  disableTotp,
  enrollTotp,
  ensureAuthCsrfReady,
  exportAccountData,
  listSessions,
  performStepUp,
  revokeSessions,
} from "../client/authClient";
import { useAuth } from "../session/AuthProvider";
import { authFailure, type AuthFailure } from "../session/authErrors";
import { AuthErrorLine } from "../signin/AuthErrorLine";
import { AuthLoading, AuthPageFrame } from "../signin/AuthPageFrame";
import { CodeInput } from "../signin/CodeInput";
import { describeSession } from "./describeSession";
import { PromptDialog, usePrompt } from "./PromptDialog";
import { loadAccountSecurityState, type AccountSecurityState } from "./securityState";

export function useAccountAction(refreshProfile?: () => Promise<unknown>) {
  const { t } = useLocale();
  const [error, setError] = useState<AuthFailure | null>(null);
  const [success, setSuccess] = useState("");
  const [busy, setBusy] = useState(false);
  const run = useCallback(
    async <T,>(action: () => Promise<T>, successText?: string): Promise<T | undefined> => {
      setError(null);
      setSuccess("");
      setBusy(true);
      try {
        const value = await action();
        if (refreshProfile) await refreshProfile();
        if (successText) setSuccess(successText);
        return value;
      } catch (e) {
        setError(authFailure(e, t, t("auth.actionFailed")));
        return undefined;
      } finally {
        setBusy(false);
      }
    },
    [refreshProfile, t],
  );
  return { error, success, busy, run, clearSuccess: () => setSuccess("") };
}

/** Offers a file to the user; the desktop shell saves it to the Downloads folder. */
export function downloadFile(name: string, type: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function Lines({ error, success }: { error: AuthFailure | null; success: string }) {
  return (
    <>
      {success && (
        <p className="auth-form-success" role="status">
          {success}
        </p>
      )}
      <AuthErrorLine failure={error} />
    </>
  );
}

function TotpQrCode({ uri }: { uri: string }) {
  const { t } = useLocale();
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    QRCode.toDataURL(uri, { width: 220, margin: 2, errorCorrectionLevel: "M" })
      .then((url) => live && setSrc(url))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [uri]);
  // Until the image exists (or when the URI cannot be encoded) a placeholder of the same size.
  return src ? (
    <img src={src} width={220} height={220} alt={t("accountSecurity.totp.qrAlt")} style={{ background: "#fff" }} data-testid="totp-qr" />
  ) : (
    <div className="totp-qr-placeholder" style={{ width: 220, height: 220 }} aria-busy="true" data-testid="totp-qr-placeholder">
      {t("accountSecurity.totp.qrLoading")}
    </div>
  );
}

function TotpSection({ mfaEnabled }: { mfaEnabled: boolean }) {
  const { t } = useLocale();
  const auth = useAuth();
  const { error, success, busy, run } = useAccountAction(auth.refreshMe);
  const [uri, setUri] = useState<string | null>(null);
  const [backup, setBackup] = useState<string[] | null>(null);
  const [shown, setShown] = useState(false);
  const [copied, setCopied] = useState(false);
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");

  const enroll = (e: FormEvent) => {
    e.preventDefault();
    void run(async () => {
      await ensureAuthCsrfReady().catch(() => {});
      const r = await enrollTotp(password);
      setUri(r.provisioningUri);
      setPassword("");
    });
  };
  const confirm = (e: FormEvent) => {
    e.preventDefault();
    void run(async () => {
      const r = await confirmTotp(code);
      setBackup(r.backupCodes);
      setUri(null);
      setCode("");
    }, t("accountSecurity.totp.enabled"));
  };
  const disable = (e: FormEvent) => {
    e.preventDefault();
    void run(async () => {
      await disableTotp({ password, ...(code ? { totpCode: code } : {}) });
      setPassword("");
      setCode("");
    }, t("accountSecurity.totp.disabled"));
  };

  return (
    <section id="account-security-totp">
      <h2>{t("accountSecurity.totp.title")}</h2>
      <p>{t("accountSecurity.totp.lead")}</p>
      <p className="muted">{t("accountSecurity.totp.independentNote")}</p>
      {mfaEnabled ? (
        <form onSubmit={disable}>
          <TextField label={t("accountSecurity.totp.passwordPlaceholder")} hideLabel name="password" type="password" autoComplete="current-password" placeholder={t("accountSecurity.totp.passwordPlaceholder")} value={password} onChange={(e) => setPassword(e.target.value)} />
          <CodeInput value={code} onChange={setCode} name="totpCode" placeholder={t("accountSecurity.totp.disableCodePlaceholder")} disabled={busy} />
          <Button type="submit" variant="danger" disabled={busy}>
            {t("accountSecurity.totp.disable")}
          </Button>
        </form>
      ) : uri === null ? (
        <form onSubmit={enroll}>
          <p className="auth-form-label">{t("accountSecurity.totp.step1Label")}</p>
          <p className="muted">{t("accountSecurity.totp.step1Hint")}</p>
          <TextField label={t("accountSecurity.totp.passwordPlaceholder")} hideLabel name="enrollPassword" type="password" required autoComplete="current-password" placeholder={t("accountSecurity.totp.passwordPlaceholder")} value={password} onChange={(e) => setPassword(e.target.value)} />
          <Button type="submit" variant="primary" disabled={busy || password === ""}>
            {busy ? t("accountSecurity.totp.verifying") : t("accountSecurity.totp.verifyPassword")}
          </Button>
        </form>
      ) : (
        <form onSubmit={confirm}>
          <p>{t("accountSecurity.totp.passwordVerified")}</p>
          <p className="auth-form-label">{t("accountSecurity.totp.step2Label")}</p>
          <p className="muted">{t("accountSecurity.totp.step2Hint")}</p>
          <TotpQrCode uri={uri} />
          <details>
            <summary>{t("accountSecurity.totp.manualSetup")}</summary>
            <code className="break-anywhere" data-testid="totp-uri">
              {uri}
            </code>
          </details>
          <p className="auth-form-label">{t("accountSecurity.totp.step3Label")}</p>
          <CodeInput value={code} onChange={setCode} id="confirmCode" name="confirmCode" placeholder={t("accountSecurity.totp.codePlaceholder")} disabled={busy} />
          <Button type="submit" variant="primary" disabled={busy || code.length !== 6}>
            {busy ? t("accountSecurity.totp.confirming") : t("accountSecurity.totp.enable")}
          </Button>
        </form>
      )}
      {backup && (
        <div className="totp-backup">
          <h3>{t("accountSecurity.totp.backupTitle")}</h3>
          <p className="muted">{t("accountSecurity.totp.backupHint")}</p>
          <Button onClick={() => setShown((v) => !v)}>{shown ? t("accountSecurity.totp.hideCodes") : t("accountSecurity.totp.showCodes")}</Button>
          <Button
            onClick={() =>
              void navigator.clipboard
                ?.writeText(backup.join("\n"))
                .then(() => setCopied(true))
                .catch(() => {})
            }
          >
            {t("accountSecurity.totp.copyCodes")}
          </Button>
          {copied && <p role="status">{t("accountSecurity.totp.copied")}</p>}
          {shown ? <pre data-testid="backup-codes">{backup.join("\n")}</pre> : <p>{t("accountSecurity.totp.backupHidden", { count: backup.length })}</p>}
        </div>
      )}
      <Lines error={error} success={success} />
    </section>
  );
}

export function AccountSecurityPage() {
  const { t } = useLocale();
  const auth = useAuth();
  const page = useAccountAction(auth.refreshMe);
  const prompt = usePrompt();
  const [security, setSecurity] = useState<AccountSecurityState | null>(null);
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [again, setAgain] = useState("");
  const [code, setCode] = useState("");
  const [mismatch, setMismatch] = useState(false);
  const user = auth.user;
  const mfa = user?.mfaEnabled === true;

  // Loaded once when the page opens; the page itself finds out whether the session still answers.
  useEffect(() => {
    let live = true;
    void loadAccountSecurityState().then((s) => live && setSecurity(s));
    return () => {
      live = false;
    };
  }, []);
  const sessions = security?.sessions ?? [];
  const loadSessions = useCallback(() => {
    listSessions()
      .then((r) => setSecurity((s) => ({ sessionReady: s?.sessionReady ?? true, sessions: r.sessions ?? [] })))
      .catch(() => setSecurity((s) => ({ sessionReady: s?.sessionReady ?? true, sessions: [] })));
  }, []);

  const changePassword = (e: FormEvent) => {
    e.preventDefault();
    // The new password is typed twice, so that a typo never locks the user out.
    if (next !== again) {
      setMismatch(true);
      return;
    }
    setMismatch(false);
    void page.run(async () => {
      let stepUpToken: string | undefined;
      if (mfa) stepUpToken = (await performStepUp({ password: current, ...(code ? { totpCode: code } : {}) })).token;
      const r = await changeAccountPassword({ currentPassword: current, newPassword: next, ...(stepUpToken ? { stepUpToken } : {}) });
      setCurrent("");
      setNext("");
      setAgain("");
      setCode("");
      if (r.reauthRequired) await auth.logout().catch(() => {});
    }, t("accountSecurity.password.changed"));
  };

  const signOutEverywhere = async () => {
    const ok = await askConfirm({ title: t("accountSecurity.sessions.signOutEverywhere"), message: t("accountSecurity.sessions.signOutEverywhereConfirm") });
    if (!ok) return;
    await page.run(async () => {
      await revokeSessions({ all: true });
      await auth.logout().catch(() => {});
    }, t("accountSecurity.sessions.signedOutEverywhere"));
  };

  const scheduleDeletion = async () => {
    const password = await prompt.ask({
      title: t("common.appName"),
      message: t("accountSecurity.data.deletePrompt"),
      confirmLabel: t("common.confirm"),
      cancelLabel: t("common.cancel"),
    });
    if (!password) return;
    await page.run(() => deleteAccount({ password }), t("accountSecurity.data.deletionScheduled"));
  };

  if (auth.loading) return <AuthLoading />;
  return (
    <AuthPageFrame title={t("accountSecurity.title")} subtitle={t("accountSecurity.subtitle")} testId="account-security-page">
      <section>
        <h2>{t("accountSecurity.signedInAs")}</h2>
        {user && <p data-testid="account-identity">{user.email || user.phone || user.username || user.id}</p>}
        <p>{t(mfa ? "settings.accountMfaOn" : "settings.accountMfaOff")}</p>
        {security && !security.sessionReady && (
          <p role="alert">
            {t("auth.errors.sessionInvalid")} <Link to="/login">{t("auth.signIn")}</Link>
          </p>
        )}
      </section>
      <TotpSection mfaEnabled={mfa} />
      <section>
        <h2>{t("accountSecurity.password.title")}</h2>
        <form onSubmit={changePassword}>
          <TextField label={t("accountSecurity.password.currentPlaceholder")} hideLabel name="currentPassword" type="password" autoComplete="current-password" placeholder={t("accountSecurity.password.currentPlaceholder")} value={current} onChange={(e) => setCurrent(e.target.value)} />
          {mfa && <CodeInput value={code} onChange={setCode} name="totpCode" placeholder={t("accountSecurity.password.totpPlaceholder")} disabled={page.busy} />}
          <TextField label={t("accountSecurity.password.newPlaceholder")} hideLabel name="newPassword" type="password" autoComplete="new-password" placeholder={t("accountSecurity.password.newPlaceholder")} value={next} onChange={(e) => setNext(e.target.value)} />
          <TextField
            label={t("auth.register.passwordConfirmPlaceholder")}
            hideLabel
            name="newPasswordConfirm"
            type="password"
            autoComplete="new-password"
            placeholder={t("auth.register.passwordConfirmPlaceholder")}
            value={again}
            onChange={(e) => setAgain(e.target.value)}
            error={mismatch || (again !== "" && again !== next) ? t("auth.register.passwordMismatch") : undefined}
          />
          <Button type="submit" variant="primary" disabled={page.busy || current === "" || next === "" || next !== again}>
            {t("accountSecurity.password.submit")}
          </Button>
        </form>
      </section>
      <section>
        <h2>{t("accountSecurity.sessions.title")}</h2>
        <ul data-testid="session-list">
          {sessions.map((s) => (
            <li key={s.id}>
              {s.current ? `${t("accountSecurity.sessions.thisDevice")} · ` : ""}
              {describeSession(s)}
              {!s.current && (
                <Button
                  disabled={page.busy}
                  onClick={() => void page.run(() => revokeSessions({ sessionId: s.id }), t("accountSecurity.sessions.revoked")).then(loadSessions)}
                >
                  {t("accountSecurity.sessions.revoke")}
                </Button>
              )}
            </li>
          ))}
        </ul>
        <Button variant="danger" disabled={page.busy} onClick={() => void signOutEverywhere()}>
          {t("accountSecurity.sessions.signOutEverywhere")}
        </Button>
      </section>
      <section>
        <h2>{t("accountSecurity.data.title")}</h2>
        <Button
          disabled={page.busy}
          onClick={() =>
            void page.run(async () => {
              const data = await exportAccountData();
              downloadFile("velmora-account-export.json", "application/json", JSON.stringify(data, null, 2));
            }, t("accountSecurity.data.exported"))
          }
        >
          {t("accountSecurity.data.export")}
        </Button>
        <Button variant="danger" disabled={page.busy} onClick={() => void scheduleDeletion()}>
          {t("accountSecurity.data.scheduleDeletion")}
        </Button>
      </section>
      <Lines error={page.error} success={page.success} />
      <p>
        <Link to="/app">{t("accountSecurity.backToApp")}</Link>
      </p>
      <PromptDialog state={prompt} />
    </AuthPageFrame>
  );
}
