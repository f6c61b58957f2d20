// What the remote configuration says about search: whether the account may search at research
// depth, and the research prompts it offers.
import { researchPromptsFrom, researchSearchAllowed, type ResearchPrompt, type ServerConfig } from "../account/identity/serverConfig";

export interface SearchPermissionDeps {
  /** The latest remote configuration (none before the first load: every member takes its default). */
  config(): ServerConfig | null;
  signedIn(): boolean;
}

/** The send extensions that answer from the remote configuration; the engine itself refuses research on the local route. */
export function searchPermissionExtensions(deps: SearchPermissionDeps): { researchSearchAllowed(): boolean; researchPromptCatalog(): ResearchPrompt[] } {
  return {
    researchSearchAllowed: () => researchSearchAllowed(deps.config() ?? {}, deps.signedIn()),
    researchPromptCatalog: () => researchPromptsFrom(deps.config() ?? {}),
  };
}
