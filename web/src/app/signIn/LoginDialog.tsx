// The sign-in dialog of the main page (loaded the first time it opens; LoginModalHost holds its state).
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, Dialog } from "../../ui";
import { LoginForm } from "../../account/signin/LoginForm";

export interface LoginDialogProps {
  /** A hint above the form (why sign-in is asked for). */
  message?: string | undefined;
  onSuccess: () => void;
  onClose: () => void;
  /** Offered when the send that asked for sign-in may go to the local server instead. */
  onUseLocal?: (() => void) | undefined;
}

export function LoginDialog({ message, onSuccess, onClose, onUseLocal }: LoginDialogProps) {
  const { t } = useLocale();
  return (
    <Dialog
      open
      title={t("auth.login.title")}
      description={t("auth.login.subtitle")}
      onClose={onClose}
      closeLabel={t("common.close")}
      width={448}
      testId="login-modal"
    >
      <img src="/velmora-logo.svg" alt="" width={56} height={56} />
      <LoginForm {...(message ? { hint: message } : {})} onSuccess={onSuccess} onDismiss={onClose} />
      {onUseLocal && (
        <Button variant="ghost" onClick={onUseLocal}>
          {t("auth.login.useLocalInference")}
        </Button>
      )}
      <Button variant="ghost" onClick={onClose}>
        {t("common.cancel")}
      </Button>
    </Dialog>
  );
}
