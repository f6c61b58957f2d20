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

/** How often a password field looks for a value that a password manager filled in silently. */
export const AUTOFILL_POLL_MS = 200;

// One timer for every mounted password field, so that fields a password manager filled together
// report in the same turn (one render): a render between them would put the controlled value
// back into a field that has not reported yet.
const autofillChecks = new Set<() => void>();
let autofillTimer: ReturnType<typeof setInterval> | null = null;

function watchAutofill(check: () => void): () => void {
  autofillChecks.add(check);
  autofillTimer ??= setInterval(() => autofillChecks.forEach((c) => c()), AUTOFILL_POLL_MS);
  return () => {
    autofillChecks.delete(check);
    if (autofillChecks.size === 0 && autofillTimer !== null) {
      clearInterval(autofillTimer);
      autofillTimer = null;
    }
  };
}

/**
 * A password input that also reports values filled in by a password manager: on input, change,
 * focus, blur and animation-start events and on a 200 ms timer, whenever the element's value
 * differs from the value the form holds.
 */
export function PasswordField({
  name,
  value,
  onChange,
  placeholder,
  autoComplete,
  revealed,
  error,
}: {
  name: string;
  value: string;
  onChange: (v: string) => void;
  placeholder: string;
  autoComplete: string;
  revealed: boolean;
  error?: string;
}) {
  const input = useRef<HTMLInputElement>(null);
  const held = useRef(value);
  held.current = value;
  const report = useRef(onChange);
  report.current = onChange;
  useEffect(() => {
    const el = input.current;
    if (!el) return;
    const sync = () => {
      if (el.value !== held.current) {
        held.current = el.value;
        report.current(el.value);
      }
    };
    const events = ["input", "change", "focus", "blur", "animationstart"] as const;
    for (const e of events) el.addEventListener(e, sync);
    const unwatch = watchAutofill(sync);
    return () => {
      for (const e of events) el.removeEventListener(e, sync);
      unwatch();
    };
  }, []);
  return (
    <TextField
      ref={input}
      label={placeholder}
      hideLabel
      name={name}
      type={revealed ? "text" : "password"}
      autoComplete={autoComplete}
      placeholder={placeholder}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      error={error}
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
  return (
    <>
      <PasswordField name="password" value={password} onChange={onPassword} placeholder={placeholder} autoComplete="new-password" revealed={revealed} />
      <PasswordField
        name="passwordConfirm"
        value={confirm}
        onChange={onConfirm}
        placeholder={t("auth.register.passwordConfirmPlaceholder")}
        autoComplete="new-password"
        revealed={revealed}
        error={confirm !== "" && confirm !== password ? t("auth.register.passwordMismatch") : undefined}
      />
      <button type="button" className="ui-button ui-button-ghost ui-button-sm" aria-pressed={revealed} onClick={() => setRevealed((v) => !v)}>
        {revealed ? t("auth.password.hide") : t("auth.password.show")}
      </button>
    </>
  );
}
