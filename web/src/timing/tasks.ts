// Waits and time readings shared by every layer of the interface. This folder imports nothing.

/** Lets the page's other tasks run (a task of its own, not a microtask). */
export const nextTask = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

/** Milliseconds on the page's monotonic clock (the wall clock where there is none). */
export const clock = (): number => (typeof performance !== "undefined" ? performance.now() : Date.now());

/**
 * Lets the page's other tasks run through a message to itself: a task of its own that timers'
 * clamping never delays (a timer set from a timer's run waits at least 4 ms).
 */
export function nextMessageTask(): Promise<void> {
  if (typeof MessageChannel === "undefined") return nextTask();
  return new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}

/**
 * A bound on the work done in one task of the page: `spend` counts work (in any unit, the same
 * for every call); once a task's work reaches the bound, it answers the wait for the next task,
 * where the count starts again. The first work counted in a task posts that next task, so work
 * that stays under the bound never waits.
 */
export class TaskBudget {
  private spent = 0;
  private next: Promise<void> | null = null;

  constructor(
    private readonly bound: number,
    private readonly pause: () => Promise<void> = nextMessageTask,
  ) {}

  /** Counts `work`; a promise to await before more work when this task's share is used up, else null. */
  spend(work: number): Promise<void> | null {
    if (this.next === null) {
      this.next = this.pause().then(() => {
        this.spent = 0;
        this.next = null;
      });
    }
    this.spent += work;
    return this.spent >= this.bound ? this.next : null;
  }
}

/**
 * A bound on the time one task of the page spends on some work: the first `spend` in a task
 * starts its clock and posts the next task; once `bound` milliseconds have passed since, `spend`
 * answers the wait for that next task, where the clock starts again. `waiting` is true from that
 * answer until the next task comes (work is held back meanwhile).
 */
export class TaskClock {
  private started = 0;
  private next: Promise<void> | null = null;
  private held = false;

  constructor(
    private readonly bound: number,
    private readonly pause: () => Promise<void> = nextMessageTask,
    private readonly now: () => number = clock,
  ) {}

  get waiting(): boolean {
    return this.held;
  }

  /** A promise to await before more work when this task's time is used up, else null. */
  spend(): Promise<void> | null {
    if (this.next === null) {
      this.started = this.now();
      this.next = this.pause().then(() => {
        this.next = null;
        this.held = false;
      });
    }
    if (this.now() - this.started < this.bound) return null;
    this.held = true;
    return this.next;
  }
}
