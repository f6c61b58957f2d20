import { describe, expect, it } from "vitest";
import { StatusLine } from "./statusLine";
import { manualTimers } from "../../test/manualTimers";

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
