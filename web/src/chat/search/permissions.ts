// Whether the account may search at research depth, from the remote configuration and the sign-in state.
import { researchSearchAllowed, type ServerConfig } from "../../account/identity/serverConfig";

export interface SearchPermissionDeps {
  /** The latest remote configuration (none before the first load: every member takes its default). */
  config(): ServerConfig | null;
  signedIn(): boolean;
}

/** The send extension that answers the research question; the engine itself refuses research on the local route. */
export function searchPermissionExtensions(deps: SearchPermissionDeps): { researchSearchAllowed(): boolean } {
  return { researchSearchAllowed: () => researchSearchAllowed(deps.config() ?? {}, deps.signedIn()) };
}
