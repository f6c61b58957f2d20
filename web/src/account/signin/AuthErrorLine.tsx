// An account screen's failure, in the page's shared error notice: the user's words, and the raw
// text behind "Details" when there is one.
import { useLocale } from "../../i18n/LocaleProvider";
import { Notice } from "../../ui";
import type { AuthFailure } from "../session/authErrors";

export function AuthErrorLine({ failure }: { failure: AuthFailure | string | null | undefined }) {
  const { t } = useLocale();
  if (!failure) return null;
  const { text, detail } = typeof failure === "string" ? { text: failure, detail: undefined } : failure;
  if (!text) return null;
  // The words are what is announced; the details are there to be opened.
  return (
    <Notice tone="error" polite className="auth-form-error-block">
      <p className="auth-form-error" role="alert">
        {text}
      </p>
      {detail && (
        <details className="failure-details">
          <summary>{t("common.details")}</summary>
          <code>{detail}</code>
        </details>
      )}
    </Notice>
  );
}
