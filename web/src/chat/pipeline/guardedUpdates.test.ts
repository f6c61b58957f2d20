import { describe, expect, it } from "vitest";
import { GuardedUpdates } from "./guardedUpdates";
import type { ReplyGrowth } from "../../models/thinking";

/** Updates whose checks answer when the test lets them; `shown` records what was shown. */
function held() {
  const checks: Array<{ text: string; pass: () => void; fail: (e: unknown) => void }> = [];
  const shown: Array<[string, ReplyGrowth | undefined]> = [];
  const failures: unknown[] = [];
  const updates = new GuardedUpdates(
    (text) => new Promise<void>((pass, fail) => checks.push({ text, pass, fail })),
    (text, added) => void shown.push([text, added]),
    (e) => void failures.push(e),
  );
  return { updates, checks, shown, failures };
}

const turn = () => new Promise((r) => setTimeout(r, 0));

describe("guarded updates", () => {
  it.each([
    ["every piece says what it adds", [["a", "a"], ["ab", "b"], ["abc", "c"]], [["a", "a"], ["abc", "bc"]]],
    ["a piece in the waiting ones that does not say it", [["a", "a"], ["ab", undefined], ["abc", "c"]], [["a", "a"], ["abc", undefined]]],
    ["the first piece does not say it, the waiting ones do", [["a", undefined], ["ab", "b"], ["abc", "c"]], [["a", undefined], ["abc", "bc"]]],
  ] as Array<[string, Array<[string, string | undefined]>, Array<[string, string | undefined]>]>)(
    "the pieces that wait for a check are shown as one update that adds what they added: %s",
    async (_n, offers, expected) => {
      const { updates, checks, shown } = held();
      for (const [text, added] of offers) updates.offer(text, added);
      expect(checks.map((c) => c.text)).toEqual(["a"]);
      checks[0]!.pass();
      await turn();
      expect(checks.map((c) => c.text)).toEqual(["a", "abc"]);
      checks[1]!.pass();
      await updates.settle();
      expect(shown).toEqual(expected);
    },
  );

  it("a failed check shows nothing more, is heard once, and is raised by the next piece and by settle", async () => {
    const { updates, checks, shown, failures } = held();
    const block = new Error("blocked");
    updates.offer("a");
    updates.offer("ab");
    checks[0]!.fail(block);
    await expect(updates.settle()).rejects.toBe(block);
    expect(() => updates.offer("abc")).toThrow(block);
    expect(checks).toHaveLength(1);
    expect(shown).toEqual([]);
    expect(failures).toEqual([block]);
    expect(updates.failed()).toEqual({ error: block });
  });

  it("once closed, a check that answers after shows nothing and a failing one is not a failure", async () => {
    const { updates, checks, shown, failures } = held();
    updates.offer("a");
    updates.offer("ab");
    updates.close();
    checks[0]!.pass();
    await updates.settle();
    updates.offer("abc");
    expect(checks).toHaveLength(1);
    expect(shown).toEqual([]);
    const other = held();
    other.updates.offer("a");
    other.updates.close();
    other.checks[0]!.fail(new Error("late"));
    await other.updates.settle();
    expect(other.failures).toEqual([]);
    expect(other.updates.failed()).toBeNull();
  });
});
