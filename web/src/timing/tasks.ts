// Waits and time readings shared by every layer of the interface. This folder imports nothing.

/** Lets the page's other tasks run (a task of its own, not a microtask). */
export const nextTask = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

/** Milliseconds on the page's monotonic clock (the wall clock where there is none). */
export const clock = (): number => (typeof performance !== "undefined" ? performance.now() : Date.now());
