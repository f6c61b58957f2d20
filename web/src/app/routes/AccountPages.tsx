// The account routes' pages. Each shows its page frame with the product name and a way back;
// the forms of the account screens render inside these frames.
import type { ReactNode } from "react";
import { Link } from "react-router-dom";
import { useLocale } from "../../i18n/LocaleProvider";
export { LoginPage } from "../../account/signin/LoginPage";
export { CompleteSignupPage, ForgotPasswordPage, RegisterPage, ResetPasswordPage, VerifyAccountPage } from "../../account/register/pages";
export { AccountSecurityPage } from "../../account/security/AccountSecurityPage";

function AuthPageFrame({ titleKey, testId, children }: { titleKey: string; testId: string; children?: ReactNode }) {
  const { t } = useLocale();
  return (
    <div className="auth-page" data-testid={testId}>
      <header className="auth-page-header">
        <Link to="/" className="auth-brand">
          <img src="/velmora-logo.svg" alt="" width={72} height={72} />
          <span>{t("app.name")}</span>
        </Link>
      </header>
      <main>
        <h1>{t(titleKey)}</h1>
        {children}
        <p>
          <Link to="/">{t("accountSecurity.backToApp")}</Link>
        </p>
      </main>
    </div>
  );
}

export const PrivacyPage = () => <AuthPageFrame titleKey="auth.landing.privacy" testId="privacy-page" />;
export const TermsPage = () => <AuthPageFrame titleKey="auth.landing.terms" testId="terms-page" />;
