// The account block at the foot of the chat list, and the settings' sign-out button.
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, Icon } from "../../ui";
import { useAuth } from "../session/AuthProvider";
import { openAccountPage, requestSignIn } from "./requestSignIn";

function useSignOut(onSignedOut?: () => void) {
  const auth = useAuth();
  return async () => {
    // Offline, the sign-out request fails but the local credentials are gone all the same.
    await auth.logout().catch(() => {});
    onSignedOut?.();
    openAccountPage("/", true);
  };
}

export function SidebarAccountFooter({ onOpenSettings, onSignedOut }: { onOpenSettings?: () => void; onSignedOut?: () => void }) {
  const { t } = useLocale();
  const auth = useAuth();
  const signOut = useSignOut(onSignedOut);
  const settings = onOpenSettings && <Button onClick={onOpenSettings}>{t("nav.settings")}</Button>;
  return (
    <div className="sidebar-account" data-testid="sidebar-account">
      {auth.user ? (
        <>
          <span className="sidebar-account-user">
            <Icon name="account" />@{auth.user.username ?? "user"}
          </span>
          {settings}
          <Button variant="ghost" onClick={() => void signOut()}>
            {t("auth.signOut")}
          </Button>
        </>
      ) : (
        <>
          <Button variant="primary" onClick={() => requestSignIn()}>
            {t("auth.signIn")}
          </Button>
          <Button onClick={() => openAccountPage("/register")}>{t("auth.register")}</Button>
          {settings}
        </>
      )}
    </div>
  );
}

export function SignOutButton({ variant = "secondary", showLabel = true, onSignedOut }: { variant?: "secondary" | "ghost" | "danger"; showLabel?: boolean; onSignedOut?: () => void }) {
  const auth = useAuth();
  const signOut = useSignOut(onSignedOut);
  if (!auth.accessToken) return null;
  return (
    <Button variant={variant} aria-label="Sign out" onClick={() => void signOut()}>
      {showLabel ? "Sign out" : <Icon name="arrowRight" />}
    </Button>
  );
}
