// The content guard of the gateway: its policy (from the remote configuration), the client of the
// `/api/guard/` paths, the prompt and stream checks of the send pipeline, and their errors.
import { gatewayBaseUrl } from "../account/identity/gateway";
import { ChatUnauthorizedError } from "../account/session/tokens";
import type { ServerConfig } from "../account/identity/serverConfig";
import { getStoredAccessToken, hydrateAccessTokenFromSecureStore } from "../bridge/authTokenStorage";
import { GuardBlockedError, GuardNotConfiguredError, type GuardPhase } from "../transport/guardBlockedError";
import { withTimeout } from "../timing/signals";

export { GuardNotConfiguredError, isGuardNotConfiguredError } from "../transport/guardBlockedError";

export class GuardRewriteOutputBlockedError extends Error {
  constructor() {
    super("rewrite_output_blocked");
    this.name = "GuardRewriteOutputBlockedError";
  }
}

export interface GuardPolicy {
  /** The interface checks prompts and replies. */
  enabled: boolean;
}

/**
 * On when the configuration switches it on, or (when it says nothing) in the "cn" region; never
 * when the gateway checks chats itself.
 */
export function guardPolicyFrom(cfg: Pick<ServerConfig, "deploymentRegion" | "cnContentGuardEnabled" | "chatGatewayEnforced"> | null): GuardPolicy {
  if (!cfg || cfg.chatGatewayEnforced === true) return { enabled: false };
  if (cfg.cnContentGuardEnabled !== undefined) return { enabled: cfg.cnContentGuardEnabled === true };
  return { enabled: cfg.deploymentRegion === "cn" };
}

export interface GuardCheckResult {
  allowed: boolean;
  skipped?: boolean;
  riskLevel?: string | null;
  categories?: string[];
  phase?: string;
  backdown?: unknown[];
}

export interface GuardMessage {
  role: string;
  content: string;
  /** Images the message carries; never sent, only counted. */
  images?: readonly unknown[];
}

export const PROMPT_BACKDOWN = [{ type: "edit_prompt" }, { type: "suggest_rewrite", maxAttempts: 1 }];
export const STREAM_BACKDOWN = [{ type: "regenerate" }];
export const SUGGEST_REWRITE_TIMEOUT_MS = 45_000;

export interface GuardClientDeps {
  /** The API base: the regional base chosen at sign-in, else the gateway's own base. */
  apiBase?: () => string;
  fetch?: typeof fetch;
  token?: () => Promise<string>;
}

async function defaultToken(): Promise<string> {
  return (await hydrateAccessTokenFromSecureStore().catch(() => null)) ?? getStoredAccessToken() ?? "";
}

function bodyError(body: unknown): string {
  if (body && typeof body === "object") {
    const e = (body as { error?: unknown }).error;
    if (typeof e === "string" && e) return e;
  }
  return "";
}

export class GuardClient {
  private configured = false;

  constructor(private readonly deps: GuardClientDeps = {}) {}

  private url(path: string): string {
    return `${(this.deps.apiBase ?? gatewayBaseUrl)().replace(/\/+$/, "")}${path}`;
  }

  /** The configuration read goes bare; the other requests are JSON with the bearer token when there is one. */
  private async headers(json: boolean): Promise<Record<string, string>> {
    if (!json) return {};
    const h: Record<string, string> = { "Content-Type": "application/json" };
    const token = await (this.deps.token ?? defaultToken)();
    if (token) h.Authorization = `Bearer ${token}`;
    return h;
  }

  private async request(path: string, init: { method: string; body?: unknown; signal?: AbortSignal | undefined; json: boolean }): Promise<{ status: number; text: string }> {
    const f = this.deps.fetch ?? fetch;
    const res = await f(this.url(path), {
      method: init.method,
      headers: await this.headers(init.json),
      cache: "no-store",
      ...(init.body !== undefined ? { body: JSON.stringify(init.body) } : {}),
      ...(init.signal ? { signal: init.signal } : {}),
    });
    return { status: res.status, text: await res.text() };
  }

  /** The body as JSON; 401, "not configured" and other failure statuses raise their errors. */
  private static read(status: number, text: string): unknown {
    let body: unknown = null;
    try {
      body = JSON.parse(text);
    } catch {
      body = null;
    }
    if (status === 401) throw new ChatUnauthorizedError();
    if (status < 200 || status > 299) {
      if (status === 503 && bodyError(body) === "guard_not_configured") throw new GuardNotConfiguredError();
      throw new Error(bodyError(body) || `HTTP ${status}`);
    }
    return body;
  }

  /** Asks the gateway whether its guard model is set up, until one answer says it is. */
  async ensureConfigured(signal?: AbortSignal): Promise<void> {
    if (this.configured) return;
    const { status, text } = await this.request("/api/guard/config", { method: "GET", signal, json: false });
    const body = GuardClient.read(status, text) as { guardConfigured?: unknown } | null;
    this.configured = body?.guardConfigured === true;
    if (!this.configured) throw new GuardNotConfiguredError();
  }

  private async check(path: string, phase: GuardPhase, body: unknown, signal?: AbortSignal): Promise<GuardCheckResult> {
    await this.ensureConfigured(signal);
    const { status, text } = await this.request(path, { method: "POST", body, signal, json: true });
    const result = (GuardClient.read(status, text) ?? {}) as GuardCheckResult;
    if (result.allowed === false) {
      throw new GuardBlockedError(phase, { ...result, backdown: phase === "prompt" ? PROMPT_BACKDOWN : STREAM_BACKDOWN });
    }
    return result;
  }

  async checkPrompt(policy: GuardPolicy, messages: readonly GuardMessage[], signal?: AbortSignal): Promise<GuardCheckResult> {
    if (!policy.enabled) return { skipped: true, allowed: true };
    return this.check("/api/guard/check-prompt", "prompt", { messages: messages.map(promptMessage) }, signal);
  }

  async checkStream(
    policy: GuardPolicy,
    contextMessages: readonly GuardMessage[],
    userPrompt: string,
    assistantText: string,
    signal?: AbortSignal,
  ): Promise<GuardCheckResult> {
    if (!policy.enabled) return { skipped: true, allowed: true };
    const body = {
      contextMessages: contextMessages.filter((m) => !(m.role === "assistant" && m.content.trim() === "")).map(promptMessage),
      userPrompt,
      assistantText,
    };
    return this.check("/api/guard/check-stream", "stream", body, signal);
  }

  /** The gateway's safer wording of a blocked message (45 s at most). */
  async suggestRewrite(userText: string, categories: readonly string[], model: string, signal?: AbortSignal): Promise<string> {
    const both = withTimeout(signal, SUGGEST_REWRITE_TIMEOUT_MS);
    const { status, text } = await this.request("/api/guard/suggest-rewrite", {
      method: "POST",
      body: { userText, categories, model },
      signal: both,
      json: true,
    });
    let body: unknown;
    try {
      body = JSON.parse(text);
    } catch {
      throw new Error(text.trim() ? text.slice(0, 240) : `HTTP ${status}`);
    }
    if (status === 403 && bodyError(body) === "rewrite_output_blocked") throw new GuardRewriteOutputBlockedError();
    if (status === 401) throw new ChatUnauthorizedError();
    if (status < 200 || status > 299) {
      if (status === 503 && bodyError(body) === "guard_not_configured") throw new GuardNotConfiguredError();
      const message = (body as { message?: unknown } | null)?.message;
      throw new Error(bodyError(body) || (typeof message === "string" && message ? message : `HTTP ${status}`));
    }
    const suggestion = (body as { suggestion?: unknown } | null)?.suggestion;
    return typeof suggestion === "string" ? suggestion : "";
  }
}

/** A message as the guard sees it: text only, with a note of the images left out. */
function promptMessage(m: GuardMessage): { role: string; content: string } {
  const n = m.images?.length ?? 0;
  if (n === 0) return { role: m.role, content: m.content };
  const note = `[${n} image attachment(s) omitted from guard check]`;
  return { role: m.role, content: m.content === "" ? note : `${m.content}\n${note}` };
}

