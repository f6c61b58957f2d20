// The gateway's metering of agent-team runs: the quota read, the consumption of one run, how a
// newer quota is merged into the one held, and the two storage keys of the feature.
import { gatewayBaseUrl } from "../account/identity/gateway";
import { getStoredAccessToken, hydrateAccessTokenFromSecureStore, readCsrfTokenFromDocument } from "../bridge/authTokenStorage";
import { safeLocalGet, safeLocalSet } from "../settings/storage";

export interface AgentTeamQuota {
  mode: string;
  allowed: boolean;
  maxWorkers: number;
  hourlyUsed: number;
  hourlyLimit: number;
  dailyUsed: number;
  dailyLimit: number;
  monthlyUsed: number;
  monthlyLimit: number;
  activeChatRequests?: number;
  loadGateBlocked: boolean;
  loadGateReason?: string;
}

export type QuotaState = "off" | "load_gate" | "hourly" | "daily" | "monthly" | null;

const num = (v: unknown): number => {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0;
};

/** A quota from the gateway's JSON, or null without a text `mode`. */
export function parseQuota(body: unknown): AgentTeamQuota | null {
  if (!body || typeof body !== "object") return null;
  const b = body as Record<string, unknown>;
  if (typeof b.mode !== "string") return null;
  const q: AgentTeamQuota = {
    mode: b.mode,
    allowed: b.allowed === true,
    maxWorkers: num(b.maxWorkers),
    hourlyUsed: num(b.hourlyUsed),
    hourlyLimit: num(b.hourlyLimit),
    dailyUsed: num(b.dailyUsed),
    dailyLimit: num(b.dailyLimit),
    monthlyUsed: num(b.monthlyUsed),
    monthlyLimit: num(b.monthlyLimit),
    loadGateBlocked: b.loadGateBlocked === true,
  };
  if (b.activeChatRequests !== undefined) q.activeChatRequests = num(b.activeChatRequests);
  if (typeof b.loadGateReason === "string" && b.loadGateReason) q.loadGateReason = b.loadGateReason;
  return q;
}

/** A newer quota over the held one: use never goes down by an older answer arriving late. */
export function mergeQuota(held: AgentTeamQuota | null, next: AgentTeamQuota | null): AgentTeamQuota | null {
  if (!next) return held;
  if (!held) return next;
  if (next.monthlyUsed >= held.monthlyUsed && next.dailyUsed >= held.dailyUsed) {
    return { ...next, monthlyUsed: Math.max(next.monthlyUsed, held.monthlyUsed), dailyUsed: Math.max(next.dailyUsed, held.dailyUsed) };
  }
  const merged: AgentTeamQuota = {
    ...next,
    allowed: held.allowed,
    hourlyUsed: Math.max(held.hourlyUsed, next.hourlyUsed),
    monthlyUsed: Math.max(held.monthlyUsed, next.monthlyUsed),
    dailyUsed: Math.max(held.dailyUsed, next.dailyUsed),
    loadGateBlocked: held.loadGateBlocked || next.loadGateBlocked,
  };
  const reason = held.loadGateReason ?? next.loadGateReason;
  if (reason) merged.loadGateReason = reason;
  else delete merged.loadGateReason;
  return merged;
}

const exhausted = (used: number, limit: number) => limit > 0 && used >= limit;

export function quotaState(q: AgentTeamQuota | null): QuotaState {
  if (!q || q.mode === "off") return "off";
  if (q.loadGateBlocked) return "load_gate";
  if (q.allowed) return null;
  if (exhausted(q.hourlyUsed, q.hourlyLimit)) return "hourly";
  if (exhausted(q.dailyUsed, q.dailyLimit)) return "daily";
  if (exhausted(q.monthlyUsed, q.monthlyLimit)) return "monthly";
  return "monthly";
}

/** Runs left: the daily remainder with a daily limit, else the monthly one, else 0. */
export function remainingRuns(q: AgentTeamQuota): number {
  if (q.dailyLimit > 0) return Math.max(0, q.dailyLimit - q.dailyUsed);
  if (q.monthlyLimit > 0) return Math.max(0, q.monthlyLimit - q.monthlyUsed);
  return 0;
}

export interface QuotaClientDeps {
  apiBase?: () => string;
  token?: () => Promise<string>;
  fetch?: typeof fetch;
}

async function defaultToken(): Promise<string> {
  return (await hydrateAccessTokenFromSecureStore().catch(() => null)) ?? getStoredAccessToken() ?? "";
}

async function headers(token: string, json: boolean): Promise<Record<string, string>> {
  const h: Record<string, string> = { Authorization: `Bearer ${token}` };
  const csrf = readCsrfTokenFromDocument();
  if (csrf) h["X-CSRF-Token"] = csrf;
  if (json) h["Content-Type"] = "application/json";
  return h;
}

export type ConsumeResult = { ok: true; quota: AgentTeamQuota | null } | { ok: false; error: string; retryAfterMs?: number; quota: AgentTeamQuota | null; status?: number };

export class AgentTeamQuotaClient {
  constructor(private readonly deps: QuotaClientDeps = {}) {}

  private url(path: string): string {
    return `${(this.deps.apiBase ?? gatewayBaseUrl)().replace(/\/+$/, "")}${path}`;
  }

  /** Never fails: no token, a failure status, no `mode` or no answer give no quota. */
  async readQuota(): Promise<AgentTeamQuota | null> {
    const token = await (this.deps.token ?? defaultToken)();
    if (!token) return null;
    try {
      const res = await (this.deps.fetch ?? fetch)(this.url("/api/agent-teams/quota"), { headers: await headers(token, false), cache: "no-store", credentials: "include" });
      if (!res.ok) return null;
      return parseQuota(await res.json());
    } catch {
      return null;
    }
  }

  async consume(body: { send_id: string; worker_count: number; concurrent_slots: number }): Promise<ConsumeResult> {
    const token = await (this.deps.token ?? defaultToken)();
    if (!token) return { ok: false, status: 401, error: "agent_teams_not_allowed", quota: null };
    let res: Response;
    let json: Record<string, unknown> = {};
    try {
      res = await (this.deps.fetch ?? fetch)(this.url("/api/agent-teams/consume"), {
        method: "POST",
        headers: await headers(token, true),
        cache: "no-store",
        credentials: "include",
        body: JSON.stringify(body),
      });
      const parsed: unknown = await res.json().catch(() => ({}));
      if (parsed && typeof parsed === "object") json = parsed as Record<string, unknown>;
    } catch {
      return { ok: false, error: "agent_teams_quota_exceeded", quota: null };
    }
    const quota = parseQuota(json.status);
    if (!res.ok) {
      const out: ConsumeResult = { ok: false, status: res.status, error: typeof json.error === "string" && json.error ? json.error : "agent_teams_quota_exceeded", quota };
      if (typeof json.retryAfterMs === "number") out.retryAfterMs = json.retryAfterMs;
      return out;
    }
    if (!quota) return { ok: false, error: "agent_teams_quota_exceeded", quota: null };
    return { ok: true, quota };
  }
}

// ---- storage keys

export const SESSION_KEY = "velmora.agentTeams.v1";
export const AUTO_SUGGEST_KEY = "velmora.agentTeamsAutoSuggest.v1";

export function readTeamsSessionFlag(): boolean {
  try {
    return sessionStorage.getItem(SESSION_KEY) === "1";
  } catch {
    return false;
  }
}

export function writeTeamsSessionFlag(on: boolean): void {
  try {
    if (on) sessionStorage.setItem(SESSION_KEY, "1");
    else sessionStorage.removeItem(SESSION_KEY);
  } catch {
    // storage unavailable: the flag lives only in memory
  }
}

export const readAutoSuggest = (): boolean => safeLocalGet(AUTO_SUGGEST_KEY) !== "0";
export const writeAutoSuggest = (on: boolean): void => safeLocalSet(AUTO_SUGGEST_KEY, on ? "1" : "0");
