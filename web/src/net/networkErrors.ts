// The user-facing text of a request that failed on the network (no answer, blocked, bad certificate,
// an error status), shared by the account requests, the chat send, search, skills and the trust
// documents. The texts come from the caller's text function: this layer sits below the tables.

function errorText(e: unknown): string {
  let text: string;
  if (e instanceof Error) text = e.message;
  else if (typeof e === "string") text = e;
  else {
    try {
      text = String(e);
    } catch {
      text = "";
    }
  }
  text = text.trim();
  return text === "" ? "Unknown error" : text;
}

function isAbort(e: unknown): boolean {
  return !!e && typeof e === "object" && (e as { name?: unknown }).name === "AbortError";
}

/** A text function of the interface (its table and language), handed in by the caller. */
export type FailureTexts = (key: string, values?: Record<string, string | number>) => string;

/**
 * The English texts of each kind, for logs and for callers that read the text; the interface's
 * English table holds the same texts under "net.failure.<kind>".
 */
const ENGLISH: Readonly<Record<string, string>> = {
  "net.failure.cancelled": "{{label}} was cancelled.",
  "net.failure.unreachable": "{{label}} {{detail}}",
  "net.failure.offline": "{{label}} couldn't connect. Check your internet connection and try again. A VPN, firewall, or work network may be blocking access.",
  "net.failure.certificate": "{{label}} failed because of an SSL/TLS certificate problem: {{detail}}",
  "net.failure.blocked":
    "{{label}} was blocked by browser security (CORS). The server must allow this origin: {{detail}}. If you use Brave Search from the app UI, use the “Brave (local dev proxy)” preset with BRAVE_SEARCH_API_KEY in .env.local, or call search from your own backend (Server mode).",
  "net.failure.httpStatus": "{{label}} failed: {{detail}}",
  "net.failure.failed": "{{label}} failed: {{detail}}",
};

export const englishFailureTexts: FailureTexts = (key, values = {}) =>
  (ENGLISH[key] ?? key).replace(/\{\{(\w+)\}\}/g, (m, name: string) => (values[name] === undefined ? m : String(values[name])));

/** What went wrong, in the order the kinds are told apart. */
export type NetworkFailureKind = "cancelled" | "unreachable" | "offline" | "certificate" | "blocked" | "httpStatus" | "failed";

/** A failure as the screens show it: the words, and the raw text when the words leave it out. */
export interface NetworkFailure {
  kind: NetworkFailureKind;
  text: string;
  detail?: string;
}

function failureKind(error: unknown, text: string): NetworkFailureKind {
  if (isAbort(error)) return "cancelled";
  if (/could not reach the server|couldn't connect|couldn't reach|was blocked by browser security/i.test(text)) return "unreachable";
  if (error instanceof TypeError && /fetch|failed to fetch|load failed|network/i.test(text)) return "offline";
  const lower = text.toLowerCase();
  if (/certificate for this server|sec_error|invalid.*cert|unable to verify|cert.*expired|self signed/.test(lower)) return "certificate";
  if (!lower.startsWith("empty assistant stream") && /cors|access control|cross-origin|blocked by cors|preflight/.test(lower)) return "blocked";
  // A server that answered with an error status ("POST …: 500 …", "HTTP 502"; not a port as in "host:443:").
  const status = error && typeof error === "object" ? (error as { status?: unknown }).status : undefined;
  if ((typeof status === "number" && status >= 400 && status <= 599) || /(?:^|:\s+|\bhttp\s+)[45]\d\d\b/i.test(text)) return "httpStatus";
  return "failed";
}

/**
 * A failed request in the words of `t`'s language, prefixed by what was being done (`label`, in
 * the same language). The English texts quote the error's own text where they name it; the
 * other languages leave it to `detail` (behind "Details", or for the diagnostics log).
 */
export function networkFailure(label: string, error: unknown, t: FailureTexts, scrub: (text: string) => string = (s) => s): NetworkFailure {
  const raw = scrub(errorText(error));
  const kind = failureKind(error, raw);
  // "Request error: could not reach the server at x" is told as "<label> could not reach the server at x".
  const reason = kind === "unreachable" ? raw.replace(/^[^:]*:\s*/, "") : raw;
  const text = t(`net.failure.${kind}`, { label, detail: reason });
  return kind === "cancelled" || text.includes(reason) ? { kind, text } : { kind, text, detail: raw };
}

/** The one-line text of a failed request (the words of `networkFailure`, in English unless `t` says otherwise). */
export function describeNetworkFailure(label: string, error: unknown, t: FailureTexts = englishFailureTexts): string {
  return networkFailure(label, error, t).text;
}

/** What was being done, as a key of the text tables. */
export interface FailureLabel {
  key: string;
  values?: Record<string, string | number>;
}

/**
 * A request that failed on the network, thrown by a request helper: its message is the English
 * text (`english`, for logs and for callers that read it), and `words` tells it in the language of
 * the screen that shows it.
 */
export class NetworkFailureError extends Error {
  constructor(
    private readonly label: FailureLabel,
    readonly failure: unknown,
    english: FailureTexts,
    private readonly scrub: (text: string) => string = (s) => s,
  ) {
    super(networkFailure(english(label.key, label.values), failure, english, scrub).text);
    this.name = "NetworkFailureError";
  }

  words(t: FailureTexts): NetworkFailure {
    return networkFailure(t(this.label.key, this.label.values), this.failure, t, this.scrub);
  }
}

/**
 * A server that answered with an error status, where the message is the caller's own English text
 * (for logs and for callers that read it); `words` tells other languages in their own words and
 * leaves the server's text to "Details".
 */
export class ServerAnsweredError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = "ServerAnsweredError";
  }

  words(t: FailureTexts): NetworkFailure {
    const text = t("net.serverAnswered", { detail: this.message });
    return text.includes(this.message) ? { kind: "httpStatus", text } : { kind: "httpStatus", text, detail: this.message };
  }
}

/**
 * The words of any thrown value: a network failure's in `t`'s language, anything else as its own
 * text (`ownText`, the error's message by default).
 */
export function failureWords(error: unknown, t: FailureTexts, ownText: (error: unknown) => string = errorText): Pick<NetworkFailure, "text" | "detail"> {
  return error instanceof NetworkFailureError || error instanceof ServerAnsweredError ? error.words(t) : { text: ownText(error) };
}

/**
 * The native HTTP bridge's own refusals, which reach the caller as a bare code, and the text key
 * of each: the screens show the text, the diagnostics log keeps the code.
 */
const BRIDGE_REFUSAL_KEYS: Readonly<Record<string, string>> = {
  redirect_blocked: "chat.error.redirectBlocked",
  url_not_allowed: "chat.error.urlNotAllowed",
  timeout: "chat.error.bridgeTimeout",
  response_too_large: "chat.error.responseTooLarge",
  vrim_stream_invalid_utf8: "chat.error.invalidUtf8",
  vrim_stream_request_id_required: "chat.error.requestNotStarted",
};

/** The text key of a failure that is one of the bridge's bare codes, else undefined. */
export function bridgeRefusalKey(error: unknown): string | undefined {
  const code = errorText(error);
  return Object.hasOwn(BRIDGE_REFUSAL_KEYS, code) ? BRIDGE_REFUSAL_KEYS[code] : undefined;
}
