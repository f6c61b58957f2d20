// The status line's timing and its ends: when a text shows at once and when it waits, what is
// dropped, and what clear and close leave.
import { describe, expect, it } from "vitest";
import { StatusLine } from "./statusLine";
import { manualTimers } from "../../test/manualTimers";

type Clock = ReturnType<typeof manualTimers>;

function run(script: (line: StatusLine, clock: Clock, seen: () => Array<string | null>) => void) {
  const clock = manualTimers();
  const shown: Array<string | null> = [];
  const line = new StatusLine((t) => shown.push(t), clock.timers);
  script(line, clock, () => [...shown]);
  return { shown, line, clock };
}

describe("when a text shows", () => {
  it.each<[string, (line: StatusLine, clock: Clock) => void, Array<string | null>]>([
    ["after the shown text's 1.6 s, at once", (l, c) => (l.set("A"), c.jump(1600), l.set("B")), ["A", "B"]],
    ["1 ms before them, it waits", (l, c) => (l.set("A"), c.jump(1599), l.set("B")), ["A"]],
    ["a text that waits shows when 1.6 s have passed since the shown one came, not since it was set", (l, c) => (l.set("A"), c.advance(1000), l.set("B"), c.advance(599)), ["A"]],
    ["... and 1 ms later it shows", (l, c) => (l.set("A"), c.advance(1000), l.set("B"), c.advance(600)), ["A", "B"]],
    ["the shown text set again is dropped", (l, c) => (l.set("A"), l.set("A"), c.advance(5000)), ["A"]],
    ["a padded text is the same text", (l, c) => (l.set(" A "), l.set("A"), c.advance(5000)), ["A"]],
    ["the shown text set again behind a waiting one waits its turn", (l, c) => (l.set("A"), l.set("B"), l.set("A"), c.advance(5000)), ["A", "B", "A"]],
    ["a timer the page runs late: a new text still waits behind the one already waiting", (l, c) => (l.set("A"), l.set("B"), c.jump(2000), l.set("C"), c.advance(0), c.advance(1600)), ["A", "B", "C"]],
    ["... and without a text waiting it shows at once", (l, c) => (l.set("A"), c.jump(2000), l.set("C")), ["A", "C"]],
  ])("%s", (_n, script, want) => {
    expect(run((l, c) => script(l, c)).shown).toEqual(want);
  });
});

describe("clearing and closing", () => {
  it.each<[string, (line: StatusLine, clock: Clock) => void, Array<string | null>, string | null]>([
    ["a blank text clears", (l) => (l.set("A"), l.set("   ")), ["A", null], null],
    ["no text (null) clears", (l) => (l.set("A"), l.set(null)), ["A", null], null],
    ["no text (undefined) clears", (l) => (l.set("A"), l.set(undefined)), ["A", null], null],
    ["clearing what shows nothing tells nobody", (l) => (l.clear(), l.set("")), [], null],
    ["a clear drops the waiting texts and their timer", (l, c) => (l.set("A"), l.set("B"), l.clear(), c.advance(10_000)), ["A", null], null],
    ["after a clear the next text shows at once", (l) => (l.set("A"), l.clear(), l.set("B")), ["A", null, "B"], "B"],
    ["a closed line ignores every later text", (l, c) => (l.set("A"), l.close(), l.set("B"), c.advance(10_000)), ["A", null], null],
    ["a waiting text does not show after a close", (l, c) => (l.set("A"), l.set("B"), l.close(), c.advance(10_000)), ["A", null], null],
    ["the current text is the shown one, not the newest waiting", (l) => (l.set("A"), l.set("B")), ["A"], "A"],
  ])("%s", (_n, script, want, current) => {
    const { shown, line, clock } = run((l, c) => script(l, c));
    expect(shown).toEqual(want);
    expect(line.current).toBe(current);
    if (want.at(-1) === null) expect(clock.pending()).toBe(0);
  });
});
