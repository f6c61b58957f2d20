import { Navigate, Route, Routes } from "react-router-dom";
import { MainPage } from "./MainPage";
import {
  AccountSecurityPage,
  CompleteSignupPage,
  ForgotPasswordPage,
  LoginPage,
  PrivacyPage,
  RegisterPage,
  ResetPasswordPage,
  TermsPage,
  VerifyAccountPage,
} from "./AccountPages";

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
  );
}
