// Loads the heavy rendering parts (heavyParts.ts) once, on first use.
import { useEffect, useState } from "react";
import type { parts } from "./heavyParts";

export type HeavyParts = typeof parts;

let loaded: HeavyParts | null = null;
let loading: Promise<HeavyParts> | null = null;

/** The parts when they have been loaded. */
export function heavyParts(): HeavyParts | null {
  return loaded;
}

export function loadHeavyParts(): Promise<HeavyParts> {
  loading ??= import("./heavyParts").then((m) => (loaded = m.parts));
  return loading;
}

/** Text that may hold math or raw HTML: only such text waits for the heavy parts. */
export function mayNeedHeavyParts(text: string): boolean {
  return /[$<]|\\[([]/.test(text);
}

/** The parts once loaded; starts loading them when `needed`, and renders again when they come. */
export function useHeavyParts(needed: boolean): HeavyParts | null {
  const [parts, setParts] = useState(heavyParts);
  useEffect(() => {
    if (!needed || parts) return;
    let live = true;
    void loadHeavyParts().then((p) => {
      if (live) setParts(p);
    });
    return () => {
      live = false;
    };
  }, [needed, parts]);
  return parts ?? heavyParts();
}
