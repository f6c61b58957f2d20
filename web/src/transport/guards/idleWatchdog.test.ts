import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ChatStreamTimeoutError,
  StreamIdleWatchdog,
  idleTimeoutMs,
  readIdleTimeoutOverride,
  writeIdleTimeoutOverride,
  IDLE_TIMEOUT_KEY,
} from "./idleWatchdog";

describe("StreamIdleWatchdog", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("lets a ten-minute reply with a piece every 20 s finish under a 30 s limit", async () => {
    const controller = new AbortController();
    const done = StreamIdleWatchdog(
      async (h) => {
        for (let i = 0; i < 30; i++) {
          await new Promise((r) => setTimeout(r, 20_000));
          h.bump();
        }
        return "complete";
      },
      30_000,
      controller,
    );
    await vi.advanceTimersByTimeAsync(600_000);
    await expect(done).resolves.toBe("complete");
    expect(controller.signal.aborted).toBe(false);
  });

  it("ends a reply silent for the limit with the time-out error, then aborts", async () => {
    const controller = new AbortController();
    const order: string[] = [];
    controller.signal.addEventListener("abort", () => order.push("abort"));
    let lateBump: (() => void) | undefined;
    const done = StreamIdleWatchdog(
      (h) => {
        lateBump = h.bump;
        return new Promise<string>((resolve) => {
          setTimeout(() => h.bump(), 10_000);
          setTimeout(() => resolve("too late"), 100_000);
        });
      },
      30_000,
      controller,
    );
    const caught = done.catch((e: unknown) => {
      order.push("timeout");
      return e;
    });
    await vi.advanceTimersByTimeAsync(39_999);
    expect(order).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    const err = (await caught) as ChatStreamTimeoutError;
    expect(err).toBeInstanceOf(ChatStreamTimeoutError);
    expect(err.name).toBe("ChatStreamTimeoutError");
    expect(err.timeoutMs).toBe(30_000);
    expect(err.message).toBe("Chat stream idle for 30000 ms (no new tokens)");
    expect(order).toEqual(["timeout", "abort"]);
    // A late bump and a late end change nothing.
    lateBump?.();
    await vi.advanceTimersByTimeAsync(200_000);
    expect(order).toEqual(["timeout", "abort"]);
  });

  it("passes the run's own error through and clears the timer", async () => {
    const controller = new AbortController();
    const done = StreamIdleWatchdog(() => Promise.reject(new Error("POST failed")), 30_000, controller);
    await expect(done).rejects.toThrow("POST failed");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(controller.signal.aborted).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("treats a run that throws synchronously as its error", async () => {
    const done = StreamIdleWatchdog(
      () => {
        throw new Error("boom");
      },
      30_000,
      new AbortController(),
    );
    await expect(done).rejects.toThrow("boom");
  });
});

describe("idle-timeout setting", () => {
  afterEach(() => localStorage.clear());

  it.each([
    [null, null, 300_000],
    ["", null, 300_000],
    ["1000", 30_000, 30_000],
    ["9999999", 7_200_000, 7_200_000],
    ["45000.9", 45_000, 45_000],
    ["0", null, 300_000],
    ["-1", null, 300_000],
    ["abc", null, 300_000],
  ])("stored %j reads %j, effective %d", (stored, override, effective) => {
    if (stored !== null) localStorage.setItem(IDLE_TIMEOUT_KEY, stored);
    expect(readIdleTimeoutOverride()).toBe(override);
    expect(idleTimeoutMs()).toBe(effective);
  });

  it("writes floored and clamped values and removes the key for null", () => {
    writeIdleTimeoutOverride(12.7);
    expect(localStorage.getItem(IDLE_TIMEOUT_KEY)).toBe("30000");
    writeIdleTimeoutOverride(90_500.5);
    expect(localStorage.getItem(IDLE_TIMEOUT_KEY)).toBe("90500");
    writeIdleTimeoutOverride(null);
    expect(localStorage.getItem(IDLE_TIMEOUT_KEY)).toBeNull();
  });
});
