// Timers driven by hand for the status line's tests: `advance` runs what falls due, in order.
import type { StatusTimers } from "../chat/pipeline/statusLine";

export function manualTimers() {
  let now = 0;
  let tasks: Array<{ at: number; fn: () => void; id: number }> = [];
  let nextId = 1;
  const timers: StatusTimers = {
    now: () => now,
    setTimeout: (fn, ms) => {
      const id = nextId++;
      tasks.push({ at: now + ms, fn, id });
      return id;
    },
    clearTimeout: (h) => {
      tasks = tasks.filter((t) => t.id !== h);
    },
  };
  const advance = (ms: number) => {
    const end = now + ms;
    for (;;) {
      const due = tasks.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      now = due.at;
      tasks = tasks.filter((t) => t !== due);
      due.fn();
    }
    now = end;
  };
  /** Moves the clock without running what falls due (a timer the page runs late). */
  const jump = (ms: number) => {
    now += ms;
  };
  return { timers, advance, jump, pending: () => tasks.length };
}
