// An account screen's failure: the user's words, and the raw text behind "Details" when there is one.
import { useLocale } from "../../i18n/LocaleProvider";
import type { AuthFailure } from "../session/authErrors";

export function AuthErrorLine({ failure }: { failure: AuthFailure | string | null | undefined }) {
  const { t } = useLocale();
  if (!failure) return null;
  const { text, detail } = typeof failure === "string" ? { text: failure, detail: undefined } : failure;
  if (!text) return null;
  return (
    <div className="auth-form-error-block">
      <p className="auth-form-error" role="alert">
        {text}
      </p>
      {detail && (
        <details className="failure-details">
          <summary>{t("common.details")}</summary>
          <code>{detail}</code>
        </details>
      )}
    </div>
  );
}
