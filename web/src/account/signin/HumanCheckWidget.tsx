// The hosted human check. The desktop page's security policy admits scripts only from the
// program's own origins, so the check cannot load here: the widget says so and gives no token,
// and a form that requires the check stays disabled.
import { useEffect } from "react";
import { useLocale } from "../../i18n/LocaleProvider";

export function HumanCheckWidget({ siteKey, onToken }: { siteKey: string; onToken: (token: string | null) => void }) {
  const { t } = useLocale();
  useEffect(() => onToken(null), [siteKey, onToken]);
  if (siteKey.trim() === "") return null;
  return (
    <p className="auth-form-error" role="alert" data-testid="human-check-failed">
      {t("auth.turnstileLoadFailed")}
    </p>
  );
}
