// Animation frames run by the test: a callback asked for waits until the test runs a frame, and
// callbacks asked for during a frame wait for the next one, as in the page.
import { afterAll, beforeAll, vi } from "vitest";

export function installFakeFrames(): { run(): void; pending(): number } {
  let queue = new Map<number, FrameRequestCallback>();
  let nextId = 1;
  let time = 0;
  beforeAll(() => {
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => {
      const id = nextId++;
      queue.set(id, cb);
      return id;
    });
    vi.stubGlobal("cancelAnimationFrame", (id: number) => void queue.delete(id));
  });
  afterAll(() => vi.unstubAllGlobals());
  return {
    /** Runs one frame: the callbacks asked for before it, in order. */
    run() {
      const due = queue;
      queue = new Map();
      time += 16;
      for (const cb of due.values()) cb(time);
    },
    pending: () => queue.size,
  };
}
