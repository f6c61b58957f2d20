import type { ComponentType } from "react";
import { Navigate, Route, Routes } from "react-router-dom";
import { MainPage } from "./MainPage";
import { SignupAttributionCapture } from "../../account/register/signupAttribution";
import { lazyPart, PartLoadFailedNotice, PartLoading } from "../../ui/lazyPart";
import { FirstScreenRelease } from "../../ui/firstScreen";

/** The account pages load the first time one of them is shown. */
function accountPage(name: string, pick: (m: typeof import("./AccountPages")) => ComponentType) {
  const part = lazyPart<object>(name, () => import("./AccountPages").then(pick));
  return function AccountPage() {
    return (
      <>
        <FirstScreenRelease />
        <part.Render props={{}} fallback={<PartLoading />} failed={(retry) => <PartLoadFailedNotice onRetry={retry} />} />
      </>
    );
  };
}

const LoginPage = accountPage("sign-in page", (m) => m.LoginPage);
const RegisterPage = accountPage("registration page", (m) => m.RegisterPage);
const ForgotPasswordPage = accountPage("password reset page", (m) => m.ForgotPasswordPage);
const ResetPasswordPage = accountPage("password reset page", (m) => m.ResetPasswordPage);
const VerifyAccountPage = accountPage("account verification page", (m) => m.VerifyAccountPage);
const CompleteSignupPage = accountPage("registration page", (m) => m.CompleteSignupPage);
const PrivacyPage = accountPage("privacy page", (m) => m.PrivacyPage);
const TermsPage = accountPage("terms page", (m) => m.TermsPage);
const AccountSecurityPage = accountPage("account security page", (m) => m.AccountSecurityPage);

/** The page routes of the desktop program. None needs sign-in; any other path is replaced by "/". */
export const ROUTE_PATHS = [
  "/",
  "/app",
  "/login",
  "/register",
  "/forgot-password",
  "/reset-password",
  "/verify",
  "/complete-signup",
  "/privacy",
  "/terms",
  "/account/security",
] as const;

export function AppRoutes() {
  return (
    <>
      <SignupAttributionCapture />
      <Routes>
        <Route path="/" element={<MainPage />} />
        <Route path="/app" element={<MainPage />} />
        <Route path="/login" element={<LoginPage />} />
        <Route path="/register" element={<RegisterPage />} />
        <Route path="/forgot-password" element={<ForgotPasswordPage />} />
        <Route path="/reset-password" element={<ResetPasswordPage />} />
        <Route path="/verify" element={<VerifyAccountPage />} />
        <Route path="/complete-signup" element={<CompleteSignupPage />} />
        <Route path="/privacy" element={<PrivacyPage />} />
        <Route path="/terms" element={<TermsPage />} />
        <Route path="/account/security" element={<AccountSecurityPage />} />
        <Route path="*" element={<Navigate to="/" replace />} />
      </Routes>
    </>
  );
}
