import { createContext } from "react";
import type { CatalogEntry } from "../../../search/citations";

/** What rendered markdown needs from its surroundings: the reply's sources, links, clipboard, the view. */
export interface MarkdownEnv {
  catalog: readonly CatalogEntry[] | null;
  openLink: (url: string) => void;
  writeClipboard: (text: string) => Promise<void>;
  /**
   * Whether an element will be within a screen of the view once the page is painted (a list kept
   * at its end scrolls there after its rows are drawn); without it, where the page shows it now.
   */
  nearView?: (el: Element) => boolean;
}

/**
 * Whether a box (its top and bottom from the view's top) is within a screen above the view or
 * one below it, after the view has moved down by `shift`.
 */
export function nearScreen(top: number, bottom: number, screen: number, shift = 0): boolean {
  return bottom > top && bottom - shift >= -screen && top - shift <= 2 * screen;
}

export const MarkdownEnvContext = createContext<MarkdownEnv>({
  catalog: null,
  openLink: () => undefined,
  writeClipboard: async () => undefined,
});
