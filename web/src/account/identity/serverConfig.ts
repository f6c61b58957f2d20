// The remote configuration the gateway publishes at "/api/config". Every member has a default,
// and a failed load gives the defaults.
import { gatewayBaseUrl, usesHostedApi } from "./gateway";
import { getStoredRegionalApiBaseUrl } from "../../bridge/authTokenStorage";
import { BuildConfig } from "../../config/buildConfig";
import { readLocalChatApiBase, rememberServerTaskModel, serverTaskModelDefault } from "../../settings/chatSettings";

export type DeploymentRegion = "cn" | "eu" | "global";

export interface ResearchPromptRecord {
  id?: unknown;
  title?: unknown;
  description?: unknown;
  body?: unknown;
}

export interface ServerConfig {
  chatHistoryTtlDays: number;
  taskModel?: string;
  embedModel?: string;
  guardModel?: string;
  guardConfigured?: boolean;
  deploymentRegion?: DeploymentRegion;
  cnContentGuardEnabled?: boolean;
  chatGatewayEnforced?: boolean;
  expertSearchAllowed?: boolean;
  researchSearchAllowed?: boolean;
  researchSystemPrompts?: ResearchPromptRecord[];
  metricsIngestEnabled?: boolean;
  metricsIngestUrl?: string;
  agentTeamsEnabled?: boolean;
  agentTeamsMaxWorkersPro?: number;
  agentTeamsMaxWorkersTaste?: number;
}

export interface ResearchPrompt {
  id: string;
  title: string;
  description: string;
  body: string;
}

export const DEFAULT_CHAT_HISTORY_TTL_DAYS = 7;

const DEFAULT_RESEARCH_BODY = [
  "You are assisting in **Research mode**.",
  "Prioritize **academic** (.edu), **government** (.gov / official agency sites), **IGO** (WHO, UN, EU institutions), and **established industry or wire reporting**.",
  "Prefer **primary** documents, peer-reviewed work, official statistics, and agency press releases over blogs, forums, or unattributed claims.",
  "When evidence is thin, say so plainly; do not fabricate citations.",
  "Use the retrieved web context when relevant; cite with the same numbering the user sees in context.",
].join(" ");

export const BUILT_IN_RESEARCH_PROMPTS: readonly ResearchPrompt[] = [
  {
    id: "default",
    title: "General research (default)",
    description: "Balanced synthesis with emphasis on verifiable, primary sources.",
    body: DEFAULT_RESEARCH_BODY,
  },
];

const stripSlash = (s: string) => s.replace(/\/+$/, "");

export function configUrl(): string {
  const chatBase = stripSlash(
    getStoredRegionalApiBaseUrl() ?? readLocalChatApiBase() ?? BuildConfig.defaultLocalChatApiBase,
  );
  const gateway = stripSlash(gatewayBaseUrl() || chatBase);
  const base = (usesHostedApi() || gateway !== chatBase) && gateway !== "" ? gateway : chatBase;
  return /^https?:\/\//.test(base) ? `${base}/api/config` : "/api/config";
}

function fallbackConfig(): ServerConfig {
  const cfg: ServerConfig = { chatHistoryTtlDays: DEFAULT_CHAT_HISTORY_TTL_DAYS };
  const task = serverTaskModelDefault();
  if (task) cfg.taskModel = task;
  return cfg;
}

function passesShapeTest(body: unknown): body is Record<string, unknown> {
  if (!body || typeof body !== "object" || Array.isArray(body)) return false;
  const b = body as Record<string, unknown>;
  if ("error" in b && !("chatHistoryTtlDays" in b)) return false;
  return typeof b.chatHistoryTtlDays === "number" || "taskModel" in b || "expertSearchAllowed" in b;
}

const text = (v: unknown): string | undefined => (typeof v === "string" && v.trim() !== "" ? v.trim() : undefined);
const bool = (v: unknown): boolean | undefined => (typeof v === "boolean" ? v : undefined);
const positiveInt = (v: unknown): number | undefined =>
  typeof v === "number" && Number.isFinite(v) && Math.floor(v) > 0 ? Math.floor(v) : undefined;

/** Reads a reply body into the configuration record (exported for the loaders that share it). */
export function serverConfigFromBody(b: Record<string, unknown>): ServerConfig {
  const cfg: ServerConfig = {
    chatHistoryTtlDays:
      typeof b.chatHistoryTtlDays === "number" && Number.isFinite(b.chatHistoryTtlDays) && b.chatHistoryTtlDays > 0
        ? Math.floor(b.chatHistoryTtlDays)
        : DEFAULT_CHAT_HISTORY_TTL_DAYS,
  };
  const task = text(b.taskModel);
  if (task) {
    cfg.taskModel = task;
    rememberServerTaskModel(task);
  } else {
    const fb = fallbackConfig().taskModel;
    if (fb) cfg.taskModel = fb;
  }
  const set = <K extends keyof ServerConfig>(key: K, value: ServerConfig[K] | undefined) => {
    if (value !== undefined) cfg[key] = value;
  };
  set("embedModel", text(b.embedModel));
  set("guardModel", text(b.guardModel));
  set("guardConfigured", bool(b.guardConfigured));
  if (b.deploymentRegion === "cn" || b.deploymentRegion === "eu" || b.deploymentRegion === "global") {
    cfg.deploymentRegion = b.deploymentRegion;
  }
  set("cnContentGuardEnabled", bool(b.cnContentGuardEnabled) ?? bool(b.cnContentGuardGuests));
  set("chatGatewayEnforced", bool(b.chatGatewayEnforced));
  set("expertSearchAllowed", bool(b.expertSearchAllowed));
  set("researchSearchAllowed", bool(b.researchSearchAllowed));
  if (Array.isArray(b.researchSystemPrompts)) cfg.researchSystemPrompts = b.researchSystemPrompts as ResearchPromptRecord[];
  set("metricsIngestEnabled", bool(b.metricsIngestEnabled));
  set("metricsIngestUrl", text(b.metricsIngestUrl));
  set("agentTeamsEnabled", bool(b.agentTeamsEnabled));
  set("agentTeamsMaxWorkersPro", positiveInt(b.agentTeamsMaxWorkersPro));
  set("agentTeamsMaxWorkersTaste", positiveInt(b.agentTeamsMaxWorkersTaste));
  return cfg;
}

/**
 * Whether the skills hub (Tamberlo) is offered: the record has no switch for it and it is off,
 * whatever member a gateway's reply carries.
 */
export function skillsHubEnabled(_config: ServerConfig | null | undefined): boolean {
  return false;
}

/** Never throws: a network error, an error status or a malformed body give the defaults. */
export async function loadServerConfig(): Promise<ServerConfig> {
  try {
    const res = await fetch(configUrl(), { cache: "no-store" });
    if (!res.ok) return fallbackConfig();
    const body: unknown = await res.json();
    if (!passesShapeTest(body)) return fallbackConfig();
    return serverConfigFromBody(body);
  } catch {
    return fallbackConfig();
  }
}

export function researchPromptBody(id?: string | null): string {
  const key = (id ?? "").trim() || "default";
  const builtIn = BUILT_IN_RESEARCH_PROMPTS.find((p) => p.id === key) ?? BUILT_IN_RESEARCH_PROMPTS[0]!;
  return builtIn.body;
}

export function researchPromptsFrom(cfg: Pick<ServerConfig, "researchSystemPrompts">): ResearchPrompt[] {
  const list = cfg.researchSystemPrompts;
  if (!Array.isArray(list) || list.length === 0) return BUILT_IN_RESEARCH_PROMPTS.map((p) => ({ ...p }));
  const out: ResearchPrompt[] = [];
  for (const entry of list) {
    if (!entry || typeof entry !== "object" || Array.isArray(entry)) continue;
    const id = text(entry.id);
    if (!id) continue;
    out.push({
      id,
      title: text(entry.title) ?? id,
      description: text(entry.description) ?? "",
      body: text(entry.body) ?? researchPromptBody(id),
    });
  }
  return out;
}

export function expertSearchAllowed(cfg: Pick<ServerConfig, "expertSearchAllowed">, signedIn: boolean): boolean {
  return signedIn && cfg.expertSearchAllowed !== false;
}

export function researchSearchAllowed(cfg: Pick<ServerConfig, "researchSearchAllowed">, signedIn: boolean): boolean {
  return signedIn && cfg.researchSearchAllowed !== false;
}
