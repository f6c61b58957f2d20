// The user-facing text of a request that failed on the network (no answer, blocked, bad certificate),
// shared by the account requests and the chat send.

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

/** The user-facing text of a failed request, prefixed by what was being done. */
export function describeNetworkFailure(label: string, error: unknown): string {
  if (isAbort(error)) return `${label} was cancelled.`;
  const text = errorText(error);
  if (/could not reach the server|couldn't connect|couldn't reach|was blocked by browser security/i.test(text)) {
    return `${label} ${text.replace(/^[^:]*:\s*/, "")}`;
  }
  if (error instanceof TypeError && /fetch|failed to fetch|load failed|network/i.test(text)) {
    return `${label} couldn't connect. Check your internet connection and try again. A VPN, firewall, or work network may be blocking access.`;
  }
  const lower = text.toLowerCase();
  if (
    /certificate for this server|sec_error|invalid.*cert|unable to verify|cert.*expired|self signed/.test(lower)
  ) {
    return `${label} failed because of an SSL/TLS certificate problem: ${text}`;
  }
  if (!lower.startsWith("empty assistant stream") && /cors|access control|cross-origin|blocked by cors|preflight/.test(lower)) {
    return `${label} was blocked by browser security (CORS). The server must allow this origin: ${text}. If you use Brave Search from the app UI, use the “Brave (local dev proxy)” preset with BRAVE_SEARCH_API_KEY in .env.local, or call search from your own backend (Server mode).`;
  }
  return `${label} failed: ${text}`;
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
