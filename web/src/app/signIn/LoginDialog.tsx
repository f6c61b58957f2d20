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
    // One way to close it on screen (the ×; Escape and a click outside too); the logo heads the card.
    <Dialog
      open
      title={
        <span className="login-dialog-title">
          <img src="/velmora-logo.svg" alt="" width={56} height={56} />
          <span>{t("auth.login.title")}</span>
        </span>
      }
      description={t("auth.login.subtitle")}
      onClose={onClose}
      closeLabel={t("common.close")}
      width={448}
      testId="login-modal"
    >
      <LoginForm {...(message ? { hint: message } : {})} onSuccess={onSuccess} onDismiss={onClose} />
      {onUseLocal && (
        <Button variant="ghost" onClick={onUseLocal}>
          {t("auth.login.useLocalInference")}
        </Button>
      )}
    </Dialog>
  );
}
