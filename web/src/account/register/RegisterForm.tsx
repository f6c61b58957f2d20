// The registration form of the registration page and of the first-run introduction.
import { useEffect, useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router-dom";
import { isExternalHttpUrl } from "../../bridge/externalLinks";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, Notice, TextField } from "../../ui";
import { AuthRequestError, fetchAuthConfig, fetchRoutePreview } from "../client/authClient";
import { useAuth } from "../session/AuthProvider";
import { authErrorCodeFromText, authFailure, type AuthFailure } from "../session/authErrors";
import { AuthErrorLine } from "../signin/AuthErrorLine";
import { HumanCheckWidget } from "../signin/HumanCheckWidget";
import { guessCountryCode, readLastCountry, saveLastCountry } from "../signin/identifiers";
import { openVerification } from "../signin/pendingVerification";
import { CountryPicker } from "./CountryPicker";
import { PasswordPair, UsernameField } from "./fields";
import { clearSignupAttribution, signupAttributionForRequest } from "./signupAttribution";

interface Preview {
  line: string;
  crossOrigin?: string;
}

export function RegisterForm({ intro = false, onSignedIn, onSignIn }: { intro?: boolean; onSignedIn?: () => void; onSignIn?: () => void }) {
  const { t } = useLocale();
  const auth = useAuth();
  const navigate = useNavigate();
  const [username, setUsername] = useState("");
  const [available, setAvailable] = useState<boolean | undefined>(undefined);
  const [country, setCountry] = useState(() => readLastCountry() ?? guessCountryCode());
  const [email, setEmail] = useState("");
  const [updates, setUpdates] = useState(false);
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [human, setHuman] = useState({ required: false, siteKey: "" });
  const [humanToken, setHumanToken] = useState<string | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<AuthFailure | null>(null);

  useEffect(() => {
    fetchAuthConfig()
      .then((c) => setHuman({ required: c.humanVerificationRequired === true, siteKey: typeof c.turnstileSiteKey === "string" ? c.turnstileSiteKey : "" }))
      .catch(() => {});
  }, []);

  useEffect(() => {
    const code = country.trim().toUpperCase();
    if (code.length !== 2) return;
    saveLastCountry(code);
    let live = true;
    fetchRoutePreview({ country: code })
      .then((r) => {
        if (!live) return;
        const line = `${r.label ?? ""} → ${(r.idp ?? "").toUpperCase()} (${r.region ?? ""})${r.apiBaseUrl ? ` · ${r.apiBaseUrl}` : ""}`;
        setPreview(r.registerOnThisOrigin === false && r.authOrigin ? { line, crossOrigin: r.authOrigin } : { line });
      })
      .catch(() => live && setPreview(null));
    return () => {
      live = false;
    };
  }, [country]);

  const ready =
    available === true &&
    email.trim() !== "" &&
    password.length >= 8 &&
    password === confirm &&
    !preview?.crossOrigin &&
    (!human.required || !!humanToken);

  const submit = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const form = e.currentTarget;
    const p = (form.elements.namedItem("password") as HTMLInputElement | null)?.value ?? password;
    const c = (form.elements.namedItem("passwordConfirm") as HTMLInputElement | null)?.value ?? confirm;
    setPassword(p);
    setConfirm(c);
    if (p !== c) {
      setError({ text: t("auth.register.passwordMismatch") });
      return;
    }
    if (!ready || busy) return;
    setBusy(true);
    setError(null);
    const mail = email.trim();
    // The introduction's form neither sends nor removes the sign-up attribution.
    const attribution = intro ? null : signupAttributionForRequest();
    try {
      const reply = await auth.register({
        username: username.trim(),
        country: country.trim().toUpperCase(),
        password: p,
        registrationIntent: "individual_pro",
        email: mail,
        ...(attribution ? { signupAttribution: { ...attribution } } : {}),
        ...(human.required && humanToken ? { humanVerificationToken: humanToken } : {}),
        ...(!intro && updates ? { productUpdatesOptIn: true } : {}),
      });
      if (!intro) clearSignupAttribution();
      if (reply.skipVerification !== true && reply.verificationRequired !== false) {
        openVerification(navigate, {
          userId: reply.userId,
          ...(mail ? { email: mail } : {}),
          fromRegister: true,
          ...(reply.verificationCode ? { verificationCode: reply.verificationCode } : {}),
        });
        return;
      }
      await auth.login({ username: username.trim(), password: p });
      if (onSignedIn) onSignedIn();
      else navigate("/", { replace: true });
    } catch (err) {
      if (err instanceof AuthRequestError && err.message === "verification_required" && err.userId) {
        openVerification(navigate, { userId: err.userId, ...(mail ? { email: mail } : {}), fromRegister: true });
        return;
      }
      setError(authFailure(err, t, err instanceof Error ? authErrorCodeFromText(err.message) : "", t("auth.registrationFailed")));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form className="auth-form" onSubmit={(e) => void submit(e)} data-testid="register-form">
      <UsernameField value={username} onChange={setUsername} onAvailabilityChange={setAvailable} />
      <CountryPicker value={country} onChange={setCountry} />
      {preview && <p className="muted" data-testid="route-preview">{preview.line}</p>}
      {preview?.crossOrigin && (
        <Notice tone="warning">
          {t("auth.register.crossOriginPrefix")}{" "}
          {/* The address comes from the gateway's reply: a link only when it is http(s), like every other screen's. */}
          {isExternalHttpUrl(preview.crossOrigin) ? <a href={preview.crossOrigin.trim()}>{preview.crossOrigin}</a> : <span>{preview.crossOrigin}</span>}
        </Notice>
      )}
      <p className="muted">{t("auth.register.emailHint")}</p>
      <TextField
        label={t("auth.emailPlaceholder")}
        hideLabel
        name="email"
        type="email"
        inputMode="email"
        autoComplete="email"
        autoCapitalize="off"
        autoCorrect="off"
        spellCheck={false}
        placeholder={t("auth.emailPlaceholder")}
        value={email}
        onChange={(e) => setEmail(e.target.value)}
      />
      {!intro && (
        <label className="auth-checkbox">
          <input type="checkbox" checked={updates} onChange={(e) => setUpdates(e.target.checked)} /> {t("auth.register.productUpdates")}
        </label>
      )}
      <PasswordPair password={password} confirm={confirm} onPassword={setPassword} onConfirm={setConfirm} placeholder={t("auth.register.passwordPlaceholder")} />
      {human.required && human.siteKey !== "" && (
        <>
          <p className="auth-form-label">{t("auth.register.captchaLabel")}</p>
          <HumanCheckWidget siteKey={human.siteKey} onToken={setHumanToken} />
        </>
      )}
      <AuthErrorLine failure={error} />
      <Button type="submit" variant="primary" disabled={busy || !ready}>
        {busy ? t("auth.register.submitBusy") : intro ? t("userIntro.createAccount") : t("auth.register.submit")}
      </Button>
      {intro ? (
        onSignIn && (
          <p>
            {t("auth.register.hasAccount")} <Button variant="ghost" onClick={onSignIn}>{t("auth.signIn")}</Button>
          </p>
        )
      ) : (
        <p className="auth-form-links">
          {t("auth.register.hasAccount")} <Link to="/login">{t("auth.signIn")}</Link>
        </p>
      )}
    </form>
  );
}
