// The account routes' pages, loaded together the first time one of them is shown.
export { LoginPage } from "../../account/signin/LoginPage";
export { CompleteSignupPage, ForgotPasswordPage, RegisterPage, ResetPasswordPage, VerifyAccountPage } from "../../account/register/pages";
export { AccountSecurityPage } from "../../account/security/AccountSecurityPage";
export { PrivacyPage, TermsPage } from "../../account/register/legalPages";
