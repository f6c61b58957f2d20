// The banner above the composer that tells what is still missing before a confidential message
// can be sent. Dismissing it hides it until the missing step changes.
import { useState } from "react";
import { useAuth } from "../../account/session/AuthProvider";
import { requestSignIn } from "../../account/signin/requestSignIn";
import { getStoredAccessToken } from "../../bridge/authTokenStorage";
import { isConfidentialCryptoAvailable } from "../../confidential/cryptoPort";
import { confidentialSetupStep } from "../../confidential/setup";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, Notice } from "../../ui";
import { useChat } from "../provider/ChatProvider";

export function HostedSetupBanner({ onOpenSettings }: { onOpenSettings?: () => void } = {}) {
  const chat = useChat();
  const auth = useAuth();
  const { t } = useLocale();
  const [dismissedKind, setDismissedKind] = useState<string | null>(null);
  const engineId = chat.confidentialEngineId;
  const st = confidentialSetupStep({
    confidentialMode: chat.confidentialModeEnabled,
    signedIn: auth.signedIn,
    hasAccessToken: !!getStoredAccessToken(),
    cryptoReady: isConfidentialCryptoAvailable(),
    engines: chat.confidentialEngines,
    enginesError: chat.confidentialEnginesError,
    engineId,
    model: chat.chatModel,
    trustFreshForSend: !!engineId && chat.isTrustFreshForSend(engineId),
    trustError: !!chat.confidentialTrustError,
    trustCheckPending: chat.confidentialTrustVerifying,
  });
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
