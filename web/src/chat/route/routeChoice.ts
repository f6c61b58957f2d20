// Which way a message or background job travels: to a model server on the user's machine or
// network (local), or to a hosted engine through the confidential channel.
import { BuildConfig } from "../../config/buildConfig";
import { API_BASE_URL_KEY } from "../../bridge/authTokenStorage";
import { readLocalChatApiBase } from "../../settings/chatSettings";
import { safeLocalGet, safeLocalSet } from "../../settings/storage";
import { isLocalInferenceUrl } from "../../transport/local/endpoints";

export const CONFIDENTIAL_MODE_KEY = "velmora.confidentialMode";

export type RouteIntent = "local" | "confidential";

export type RouteDecision =
  | { ok: true; intent: RouteIntent; transport: "local" | "hosted"; baseUrl: string; preferLocalOllama: boolean }
  | { ok: false; intent: "local"; transport: null; preferLocalOllama: boolean; reason: "local_inference_unavailable" };

/** The confidential switch as stored ("1" or "0"); on when nothing is stored. */
export function readConfidentialMode(): boolean {
  return safeLocalGet(CONFIDENTIAL_MODE_KEY) !== "0";
}

export function writeConfidentialMode(on: boolean): void {
  safeLocalSet(CONFIDENTIAL_MODE_KEY, on ? "1" : "0");
}

const stripSlash = (u: string): string => u.trim().replace(/\/+$/, "");

/** The chat API base: the regional base stored at sign-in, else the configured local base, else the build's default. */
export function chatApiBase(): string {
  const regional = safeLocalGet(API_BASE_URL_KEY)?.trim();
  if (regional) return stripSlash(regional);
  return stripSlash(readLocalChatApiBase() ?? BuildConfig.defaultLocalChatApiBase);
}

export interface RouteInputs {
  confidentialModeEnabled: boolean;
  localAvailable: boolean;
  /** The base of the server chosen among several, when there is one. */
  chosenLocalBaseUrl: string | null;
  /** The availability's base (the first server that answered). */
  availabilityBaseUrl: string | null;
}

export function decideRoute(input: RouteInputs): RouteDecision {
  if (input.confidentialModeEnabled) {
    return { ok: true, intent: "confidential", transport: "hosted", baseUrl: chatApiBase(), preferLocalOllama: false };
  }
  const base = input.localAvailable ? (input.chosenLocalBaseUrl ?? input.availabilityBaseUrl) : null;
  if (base && isLocalInferenceUrl(base)) {
    return { ok: true, intent: "local", transport: "local", baseUrl: stripSlash(base), preferLocalOllama: true };
  }
  return { ok: false, intent: "local", transport: null, preferLocalOllama: true, reason: "local_inference_unavailable" };
}
