import { createContext } from "react";
import type { CatalogEntry } from "../../../search/citations";

/** What rendered markdown needs from its surroundings: the reply's sources, links, clipboard. */
export interface MarkdownEnv {
  catalog: readonly CatalogEntry[] | null;
  openLink: (url: string) => void;
  writeClipboard: (text: string) => Promise<void>;
}

export const MarkdownEnvContext = createContext<MarkdownEnv>({
  catalog: null,
  openLink: () => undefined,
  writeClipboard: async () => undefined,
});
