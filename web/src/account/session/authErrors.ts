// Turns an account error's message into a text for the screens.
import { isMobileRuntime } from "../../bridge/runtime";

type Translate = (key: string) => string;

const CODE_KEYS: Record<string, string> = {
  invalid_credentials: "auth.errors.invalidCredentials",
  verification_required: "auth.errors.verificationRequired",
  code_invalid: "auth.errors.codeInvalid",
  code_expired: "auth.errors.codeExpired",
  verification_locked: "auth.errors.verificationLocked",
  account_banned: "auth.errors.accountBanned",
  identifier_required: "auth.errors.identifierRequired",
  invalid_email: "auth.errors.invalidEmail",
  invalid_phone: "auth.errors.invalidPhone",
  captcha_required: "auth.errors.captchaRequired",
  captcha_failed: "auth.errors.captchaFailed",
  password_too_short: "auth.errors.passwordTooShort",
  password_too_long: "auth.errors.passwordTooLong",
  password_breached: "auth.errors.passwordBreached",
  hibp_unavailable: "auth.errors.hibpUnavailable",
  register_failed: "auth.errors.registerFailed",
  invalid_password: "auth.errors.invalidPassword",
  password_invalid: "auth.errors.invalidPassword",
  password_required: "auth.errors.passwordRequired",
  csrf_invalid: "auth.errors.csrfInvalid",
  unauthorized: "auth.errors.unauthorized",
  session_invalid: "auth.errors.sessionInvalid",
  mfa_unavailable: "auth.errors.mfaUnavailable",
  enroll_failed: "auth.errors.enrollFailed",
  rate_limited: "auth.errors.rateLimited",
  passkey_registration_failed: "auth.errors.passkeyRegistrationFailed",
  webauthn_not_supported: "auth.errors.webauthnNotSupported",
  webauthn_not_allowed: "auth.errors.webauthnNotAllowed",
  webauthn_cancelled: "auth.errors.webauthnCancelled",
  webauthn_ios_unavailable: "auth.errors.webauthnIosUnavailable",
  service_unavailable: "auth.errors.serviceUnavailable",
  gateway_timeout: "auth.errors.serviceUnavailable",
  network_unreachable: "auth.errors.networkUnreachable",
};

export function authErrorCodeFromText(message: string): string {
  const t = message.trim();
  const l = t.toLowerCase();
  if (l.startsWith("invalid_password:")) {
    const rest = l.slice(17);
    if (rest.includes("at least 8")) return "password_too_short";
    if (rest.includes("too long")) return "password_too_long";
    return "password_invalid";
  }
  if (l.startsWith("hibp_unavailable")) return "hibp_unavailable";
  if (/\b(abort|aborted|cancel|cancelled|canceled)\b/.test(l)) return "webauthn_cancelled";
  if (l.includes("webauthn_macos_")) return "webauthn_ios_unavailable";
  if (l.includes("not allowed by the user agent") || l.includes("notallowederror")) {
    return isMobileRuntime() ? "webauthn_ios_unavailable" : "webauthn_not_allowed";
  }
  if (
    l.includes("connection terminated") ||
    l.includes("timeout expired") ||
    l.includes("a timeout occurred") ||
    l === "gateway_timeout" ||
    l === "service_unavailable"
  ) {
    return "service_unavailable";
  }
  // The account request did not reach the service (its words are the network layer's).
  if (/^sign-in (couldn't connect|failed|was blocked)/.test(l)) return "network_unreachable";
  const colon = l.indexOf(":");
  return colon < 0 ? l : l.slice(0, colon);
}

/** A failure as the screens show it: the user's words, and the raw text behind "Details" where they differ. */
export interface AuthFailure {
  text: string;
  detail?: string;
}

/**
 * The failure of an account request as a screen shows it. The raw message goes behind "Details"
 * when the screen shows other words for it, unless it is only a server's code (whose text is
 * what the screen shows).
 */
export function authFailure(e: unknown, translate: Translate, fallback: string, notError = fallback): AuthFailure {
  if (!(e instanceof Error)) return { text: notError };
  const text = formatAuthError(e.message, translate, fallback);
  // A request that reached no server keeps its own words apart from the advice around them.
  const own = (e as { raw?: unknown }).raw;
  const raw = (typeof own === "string" && own.trim() !== "" ? own : e.message).trim();
  return raw !== "" && raw !== text && !/^[a-z0-9_]+$/.test(raw) ? { text, detail: raw } : { text };
}

export function authErrorMessageKey(code: string): string | undefined {
  return CODE_KEYS[code];
}

export function formatAuthError(message: unknown, translate: Translate, fallback?: string): string {
  const text = message instanceof Error ? message.message : typeof message === "string" ? message : String(message ?? "");
  const key = CODE_KEYS[authErrorCodeFromText(text)];
  if (key) return translate(key);
  const trimmed = text.trim();
  if (trimmed === "" || trimmed === "action_failed") return fallback ?? trimmed;
  return trimmed;
}
