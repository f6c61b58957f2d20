// The registration form's fields: user name with availability check, country, password pair.
import { useEffect, useRef, useState } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { TextField } from "../../ui";
import { checkUsernameAvailability } from "../client/authClient";
import { lowercaseAsciiLetters } from "../signin/identifiers";

export function UsernameField({ value, onChange, onAvailabilityChange }: { value: string; onChange: (v: string) => void; onAvailabilityChange: (a: boolean | undefined) => void }) {
  const { t } = useLocale();
  const [state, setState] = useState<{ kind: "idle" | "checking" | "ok" | "bad"; message: string }>({ kind: "idle", message: "" });
  const report = useRef(onAvailabilityChange);
  report.current = onAvailabilityChange;
  useEffect(() => {
    const name = value.trim();
    if (name.length < 3) {
      setState({ kind: "idle", message: "" });
      report.current(undefined);
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      setState({ kind: "checking", message: t("auth.usernameChecking") });
      checkUsernameAvailability(name)
        .then((r) => {
          if (!live) return;
          if (r.available) {
            setState({ kind: "ok", message: `@${r.username ?? name} is available` });
            report.current(true);
          } else {
            const reason = r.reason ?? "";
            const message = reason === "username_taken" || reason === "taken" ? t("auth.usernameTaken") : reason.startsWith("invalid_username:") ? reason.slice(17).trim() : t("auth.usernameUnavailable");
            setState({ kind: "bad", message });
            report.current(false);
          }
        })
        .catch(() => {
          if (!live) return;
          setState({ kind: "idle", message: "" });
          report.current(undefined);
        });
    }, 350);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [value, t]);
  return (
    <TextField
      label={t("auth.usernamePlaceholder")}
      hideLabel
      name="username"
      placeholder={t("auth.usernamePlaceholder")}
      autoComplete="username"
      autoCapitalize="off"
      autoCorrect="off"
      spellCheck={false}
      value={value}
      onChange={(e) => onChange(lowercaseAsciiLetters(e.target.value))}
      hint={state.kind === "ok" || state.kind === "checking" ? state.message : state.kind === "idle" ? "3–32 characters (2+ if using Chinese). Letters, numbers, underscores, or Chinese characters." : undefined}
      error={state.kind === "bad" ? state.message : undefined}
      data-testid="username-field"
    />
  );
}

export function PasswordPair({
  password,
  confirm,
  onPassword,
  onConfirm,
  placeholder,
}: {
  password: string;
  confirm: string;
  onPassword: (v: string) => void;
  onConfirm: (v: string) => void;
  placeholder: string;
}) {
  const { t } = useLocale();
  const [revealed, setRevealed] = useState(false);
  const type = revealed ? "text" : "password";
  return (
    <>
      <TextField label={placeholder} hideLabel name="password" type={type} autoComplete="new-password" placeholder={placeholder} value={password} onChange={(e) => onPassword(e.target.value)} />
      <TextField
        label={t("auth.register.passwordConfirmPlaceholder")}
        hideLabel
        name="passwordConfirm"
        type={type}
        autoComplete="new-password"
        placeholder={t("auth.register.passwordConfirmPlaceholder")}
        value={confirm}
        onChange={(e) => onConfirm(e.target.value)}
        error={confirm !== "" && confirm !== password ? t("auth.register.passwordMismatch") : undefined}
      />
      <button type="button" className="ui-button ui-button-ghost ui-button-sm" aria-pressed={revealed} onClick={() => setRevealed((v) => !v)}>
        {revealed ? t("auth.password.hide") : t("auth.password.show")}
      </button>
    </>
  );
}
