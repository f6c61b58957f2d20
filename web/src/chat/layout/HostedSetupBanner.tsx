// The banner above the composer that tells what is still missing before a confidential message
// can be sent. Dismissing it hides it until the missing step changes.
import { useState } from "react";
import { useAuth } from "../../account/session/AuthProvider";
import { requestSignIn } from "../../account/signin/requestSignIn";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, Notice } from "../../ui";
import { useChat } from "../provider/ChatProvider";

export function HostedSetupBanner({ onOpenSettings }: { onOpenSettings?: () => void } = {}) {
  const chat = useChat();
  const auth = useAuth();
  const { t } = useLocale();
  const [dismissedKind, setDismissedKind] = useState<string | null>(null);
  const st = chat.hostedSetupStep;
  if (!st || st.kind === dismissedKind) return null;
  return (
    <Notice
      tone={st.tone === "red" ? "error" : "warning"}
      title={t(st.titleKey)}
      testId="hosted-setup-banner"
      onDismiss={() => setDismissedKind(st.kind)}
      dismissLabel={t("confidential.setup.dismissAlert")}
      polite
      actions={
        st.kind === "sign_in" || (st.showOpenSettings && onOpenSettings) ? (
          <>
            {st.kind === "sign_in" && auth.enabled && (
              <Button size="sm" onClick={() => requestSignIn({ returnTo: "/" })}>
                {t("confidential.setup.signIn")}
              </Button>
            )}
            {st.showOpenSettings && onOpenSettings && (
              <Button size="sm" onClick={onOpenSettings}>
                {t("confidential.setup.openSettings")}
              </Button>
            )}
          </>
        ) : undefined
      }
    >
      {t(st.bodyKey, st.bodyParams)}
    </Notice>
  );
}
