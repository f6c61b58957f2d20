import { afterEach, beforeEach, vi } from "vitest";

/**
 * Runs the tests of the calling `describe` with `AbortSignal.any` removed, as in a page engine
 * that lacks it, and puts it back (with every spy restored) after each.
 */
export function withoutAbortSignalAny(): void {
  const nativeAny = Object.getOwnPropertyDescriptor(AbortSignal, "any");
  beforeEach(() => {
    Reflect.deleteProperty(AbortSignal, "any");
  });
  afterEach(() => {
    if (nativeAny) Object.defineProperty(AbortSignal, "any", nativeAny);
    vi.restoreAllMocks();
  });
}
