// The skills hub's HTTP API (Tamberlo): list, read, history, create, update, delete.
import { gatewayBaseUrl } from "../account/identity/gateway";
import { getStoredAccessToken } from "../bridge/authTokenStorage";
import { NetworkFailureError, type FailureTexts } from "../net/networkErrors";
import { englishTexts } from "../i18n/translate";
import type { HubHistoryEntry, HubSkill, HubSkillSummary, PublishPayload } from "./skillDrafts";

export class TamberloApiError extends Error {
  constructor(
    readonly code: string,
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = "TamberloApiError";
  }
}

/** The text shown for a failure of the hub or of a draft command (a network failure in the words of `t`). */
export function skillErrorText(e: unknown, t?: FailureTexts): string {
  if (e instanceof TamberloApiError && e.code === "compliance_restricted") return "This skill is not available in your region.";
  if (e instanceof TamberloApiError && e.code === "sign_in_required") return "Sign in to view full skill content or use skills in chat.";
  if (t && e instanceof NetworkFailureError) return e.words(t).text;
  return e instanceof Error ? e.message : String(e);
}

async function apiError(label: string, response: Response): Promise<TamberloApiError> {
  const text = await response.text().catch(() => "");
  let body: unknown;
  let json = true;
  try {
    body = JSON.parse(text);
  } catch {
    json = false;
  }
  const obj = json && typeof body === "object" && body !== null ? (body as { error?: unknown; detail?: unknown }) : null;
  const code = obj && typeof obj.error === "string" && obj.error !== "" ? obj.error : "request_failed";
  let detail: string;
  if (obj && typeof obj.detail === "string" && obj.detail !== "") detail = obj.detail;
  else if (!json) detail = text.slice(0, 200);
  else detail = response.statusText;
  return new TamberloApiError(code, response.status, `${label}: ${detail}`);
}

export class SkillsClient {
  constructor(
    // The same base as every other gateway call (the stored regional base only when it is the gateway's own).
    private readonly base: () => string | null = gatewayBaseUrl,
    private readonly token: () => string | null | undefined = getStoredAccessToken,
    private readonly fetchImpl: typeof fetch = (...args) => fetch(...args),
  ) {}

  /** One hub request; `labelKey` names what is being done (a key of the text tables). */
  private async request<T>(labelKey: string, method: string, path: string, body?: unknown): Promise<T> {
    const label = englishTexts(labelKey);
    const base = (this.base() ?? "").replace(/\/+$/, "");
    const headers: Record<string, string> = { Accept: "application/json" };
    const token = this.token();
    if (token) headers.Authorization = `Bearer ${token}`;
    if (method !== "GET") headers["Content-Type"] = "application/json";
    let response: Response;
    try {
      response = await this.fetchImpl(`${base}${path}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    } catch (e) {
      throw new NetworkFailureError({ key: labelKey }, e, englishTexts);
    }
    if (!response.ok) throw await apiError(label, response);
    const text = await response.text();
    return (text.trim() === "" ? {} : JSON.parse(text)) as T;
  }

  async list(options: { offset?: number; limit: number; q?: string }): Promise<{ skills: HubSkillSummary[]; total: number }> {
    const query = new URLSearchParams();
    if (options.offset !== undefined) query.set("offset", String(options.offset));
    query.set("limit", String(options.limit));
    const q = (options.q ?? "").trim();
    if (q !== "") query.set("q", q);
    const body = await this.request<{ skills?: HubSkillSummary[]; total?: number }>("net.label.listSkills", "GET", `/v1/skills?${query.toString()}`);
    const skills = Array.isArray(body.skills) ? body.skills : [];
    return { skills, total: typeof body.total === "number" ? body.total : skills.length };
  }

  async get(id: string): Promise<HubSkill> {
    return (await this.request<{ skill: HubSkill }>("net.label.getSkill", "GET", `/v1/skills/${encodeURIComponent(id)}`)).skill;
  }

  async history(id: string): Promise<HubHistoryEntry[]> {
    const body = await this.request<{ history?: HubHistoryEntry[] }>("net.label.skillHistory", "GET", `/v1/skills/${encodeURIComponent(id)}/history`);
    return Array.isArray(body.history) ? body.history : [];
  }

  async create(payload: PublishPayload): Promise<HubSkill> {
    return (await this.request<{ skill: HubSkill }>("net.label.createSkill", "POST", "/v1/skills", payload)).skill;
  }

  async update(id: string, payload: PublishPayload): Promise<HubSkill> {
    return (await this.request<{ skill: HubSkill }>("net.label.updateSkill", "PUT", `/v1/skills/${encodeURIComponent(id)}`, payload)).skill;
  }

  async remove(id: string): Promise<void> {
    await this.request<unknown>("net.label.deleteSkill", "DELETE", `/v1/skills/${encodeURIComponent(id)}`);
  }
}
