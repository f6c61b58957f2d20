// The bound on one task's time: when work waits for the next task, and what it says meanwhile.
import { describe, expect, it } from "vitest";
import { TaskClock } from "./tasks";

/** A clock set by the test and next tasks that come when the test lets them. */
function harness(bound: number) {
  let now = 100;
  const tasks: Array<() => void> = [];
  const clock = new TaskClock(
    bound,
    () => new Promise<void>((resolve) => tasks.push(resolve)),
    () => now,
  );
  const nextTask = async () => {
    tasks.shift()!();
    await Promise.resolve();
  };
  return { clock, tasks, nextTask, advance: (ms: number) => void (now += ms) };
}

describe("a task's time bound", () => {
  it("work goes on until the bound has passed since the task's first work, then waits for the next task", async () => {
    const h = harness(12);
    h.advance(50); // time before the first work does not count
    expect(h.clock.spend()).toBeNull();
    expect(h.tasks).toHaveLength(1);
    h.advance(11);
    expect(h.clock.spend()).toBeNull();
    expect(h.clock.waiting).toBe(false);
    h.advance(1);
    const wait = h.clock.spend();
    expect(wait).not.toBeNull();
    expect(h.clock.spend()).toBe(wait);
    expect(h.clock.waiting).toBe(true);
    let resumed = false;
    void wait!.then(() => (resumed = true));
    await Promise.resolve();
    expect(resumed).toBe(false);
    await h.nextTask();
    expect(resumed).toBe(true);
    expect(h.clock.waiting).toBe(false);
    // The next task has a bound of its own, from its first work on.
    h.advance(30);
    expect(h.clock.spend()).toBeNull();
    h.advance(11);
    expect(h.clock.spend()).toBeNull();
    h.advance(1);
    expect(h.clock.spend()).not.toBeNull();
  });

  it("a task whose work stays under the bound never waits, and the next task starts its own count", async () => {
    const h = harness(12);
    expect(h.clock.spend()).toBeNull();
    h.advance(8);
    expect(h.clock.spend()).toBeNull();
    await h.nextTask();
    h.advance(8);
    expect(h.clock.spend()).toBeNull();
    expect(h.clock.waiting).toBe(false);
    expect(h.tasks).toHaveLength(1);
  });
});
