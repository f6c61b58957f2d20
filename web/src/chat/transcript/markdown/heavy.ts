// Loads the heavy rendering parts (heavyParts.ts) once, on first use.
import type { parts } from "./heavyParts";
import { lazyValue } from "../../../ui/lazyPart";

export type HeavyParts = typeof parts;

const heavy = lazyValue("math and HTML rendering", () => import("./heavyParts").then((m) => m.parts));

/** The parts when they have been loaded. */
export const heavyParts = heavy.get;
export const loadHeavyParts = heavy.load;
/** The parts once loaded; starts loading them when `needed`, and renders again when they come. */
export const useHeavyParts = heavy.use;

/** Text that may hold math or raw HTML: only such text waits for the heavy parts. */
export function mayNeedHeavyParts(text: string): boolean {
  return /[$<]|\\[([]/.test(text);
}
