import { describe, expect, it } from "vitest";
import { StatusLine, type StatusTimers } from "./statusLine";

function manualTimers() {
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
  return { timers, advance };
}

describe("status line", () => {
  it("shows each text for at least 1.6 s, drops duplicates, and clears on empty", () => {
    const { timers, advance } = manualTimers();
    const shown: Array<string | null> = [];
    const line = new StatusLine((t) => shown.push(t), timers);
    line.set("A");
    line.set("B");
    line.set("B");
    line.set("C");
    expect(shown).toEqual(["A"]);
    advance(1600);
    expect(shown).toEqual(["A", "B"]);
    advance(1600);
    expect(shown).toEqual(["A", "B", "C"]);
    line.set("");
    expect(shown[shown.length - 1]).toBe(null);
  });

  it("keeps at most 8 waiting texts, dropping the oldest", () => {
    const { timers, advance } = manualTimers();
    const shown: Array<string | null> = [];
    const line = new StatusLine((t) => shown.push(t), timers);
    line.set("first");
    for (let i = 1; i <= 10; i++) line.set(`w${i}`);
    advance(1600 * 20);
    expect(shown).toEqual(["first", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10"]);
  });
});
