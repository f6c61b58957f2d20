// The research prompt chosen for a chat (kept on this device per chat) and the text a research-depth
// send puts in front of the user's message.
import { researchPromptBody, type ResearchPrompt } from "../account/identity/serverConfig";
import { safeLocalGet, safeLocalSet } from "../settings/storage";

export const RESEARCH_PROMPT_KEY_PREFIX = "velmora.researchPrompt.v1:";

/** The chat's chosen research prompt id ("default" when none is stored or it cannot be read). */
export function readResearchPromptId(chatId: string): string {
  return (safeLocalGet(RESEARCH_PROMPT_KEY_PREFIX + chatId) ?? "").trim() || "default";
}

/** Stores the chat's choice; an empty id means "default". */
export function writeResearchPromptId(chatId: string, id: string): string {
  const value = id.trim() || "default";
  safeLocalSet(RESEARCH_PROMPT_KEY_PREFIX + chatId, value);
  return value;
}

/** The body of the chosen prompt from the catalog: the entry with the id, else the first, else the built-in body. */
export function researchPromptText(catalog: readonly ResearchPrompt[], id: string): string {
  return (catalog.find((p) => p.id === id) ?? catalog[0])?.body ?? researchPromptBody(id);
}
