import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { anySignal, withTimeout } from "./signals";

const nativeAny = Object.getOwnPropertyDescriptor(AbortSignal, "any");
afterEach(() => {
  if (nativeAny) Object.defineProperty(AbortSignal, "any", nativeAny);
});

const aborted = (signal: AbortSignal) => new Promise<unknown>((resolve) => signal.addEventListener("abort", () => resolve(signal.reason), { once: true }));

// Not every page engine the program runs in has AbortSignal.any (jsdom has none either).
describe("joined signals without AbortSignal.any", () => {
  beforeEach(() => {
    Reflect.deleteProperty(AbortSignal, "any");
  });

  it.each([
    ["the first aborts later", [false, false], 0],
    ["the second aborts later", [false, false], 1],
    ["the second was aborted already", [false, true], 1],
    ["both were aborted already: the first's reason", [true, true], 0],
  ])("%s", async (_case, already, which) => {
    const controllers = already.map(() => new AbortController());
    controllers.forEach((c, i) => already[i] && c.abort(new Error(`reason ${i}`)));
    const joined = anySignal(controllers[0]!.signal, undefined, controllers[1]!.signal);
    if (!already.some(Boolean)) {
      expect(joined.aborted).toBe(false);
      const seen = aborted(joined);
      controllers[which]!.abort(new Error(`reason ${which}`));
      expect(await seen).toEqual(new Error(`reason ${which}`));
      // The other one aborting afterwards changes nothing.
      controllers[1 - which]!.abort(new Error("late"));
    }
    expect(joined.aborted).toBe(true);
    expect((joined.reason as Error).message).toBe(`reason ${which}`);
  });

  it("one signal (the others absent) is that signal", () => {
    const only = new AbortController().signal;
    expect(anySignal(undefined, only, undefined)).toBe(only);
  });

  it("with a time limit: the caller's abort comes with its reason, and the limit ends a signal the caller keeps", async () => {
    const caller = new AbortController();
    const long = withTimeout(caller.signal, 60_000);
    caller.abort(new Error("stopped"));
    expect(long.reason).toEqual(new Error("stopped"));

    const kept = new AbortController();
    const reason = (await aborted(withTimeout(kept.signal, 1))) as DOMException;
    expect(reason.name).toBe("TimeoutError");
    expect(kept.signal.aborted).toBe(false);
    expect(((await aborted(withTimeout(undefined, 1))) as DOMException).name).toBe("TimeoutError");
  });
});
