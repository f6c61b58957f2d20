import { describe, expect, it, vi } from "vitest";
import { renderHook, waitFor } from "@testing-library/react";
import type { ChatStore } from "../chat/store/chatStore";

const synced = vi.hoisted(() => [] as string[]);
const control = vi.hoisted(() => ({ appended: 1, options: [] as unknown[], hold: null as Promise<void> | null }));
vi.mock("./scheduledSync", () => ({
  syncScheduledTasks: vi.fn(async (_store: unknown, _api: unknown, chatId: string, options: unknown) => {
    synced.push(chatId);
    control.options.push(options);
    if (control.hold) await control.hold;
    return { messagesAppended: control.appended };
  }),
}));

import { SCHEDULED_SYNC_INTERVAL_MS, useScheduledSync } from "./useScheduledSync";

describe("scheduled runs of the open chat", () => {
  it("syncs only the chat still open once the sync code has come, and reports what was added to it", async () => {
    const store = {} as ChatStore;
    const appended = vi.fn();
    const { rerender, unmount } = renderHook(({ id, signedIn }) => useScheduledSync(store, id, signedIn, appended), {
      initialProps: { id: "a" as string | null, signedIn: true },
    });
    // Another chat is opened before the first one's sync code has loaded.
    rerender({ id: "b", signedIn: true });
    await waitFor(() => expect(appended).toHaveBeenCalledWith("b"));
    expect(synced).toEqual(["b"]);
    expect(appended).toHaveBeenCalledTimes(1);

    // Signed out: nothing more is synced.
    rerender({ id: "b", signedIn: false });
    rerender({ id: "c", signedIn: false });
    await new Promise((r) => setTimeout(r, 20));
    expect(synced).toEqual(["b"]);
    unmount();
  });

  it("asks for results in the transcript and fresh snapshots; nothing added, nothing told; no chat, no sync", async () => {
    synced.length = 0;
    control.options.length = 0;
    control.appended = 0;
    const appended = vi.fn();
    const { rerender, unmount } = renderHook(({ id }) => useScheduledSync({} as ChatStore, id, true, appended), { initialProps: { id: null as string | null } });
    await new Promise((r) => setTimeout(r, 20));
    expect(synced).toEqual([]);
    rerender({ id: "d" });
    await waitFor(() => expect(synced).toEqual(["d"]));
    expect(control.options).toEqual([{ appendCompletedToTranscript: true, refreshPendingContext: true }]);
    await new Promise((r) => setTimeout(r, 20));
    expect(appended).not.toHaveBeenCalled();
    unmount();
    control.appended = 1;
  });

  it("a sync that ends after its chat was closed tells nobody; every minute the open chat is synced again", async () => {
    synced.length = 0;
    let release!: () => void;
    control.hold = new Promise((r) => (release = r));
    const appended = vi.fn();
    const first = renderHook(() => useScheduledSync({} as ChatStore, "e", true, appended));
    await waitFor(() => expect(synced).toEqual(["e"]));
    first.unmount();
    release();
    control.hold = null;
    await new Promise((r) => setTimeout(r, 20));
    expect(appended).not.toHaveBeenCalled();

    vi.useFakeTimers();
    try {
      synced.length = 0;
      const again = renderHook(() => useScheduledSync({} as ChatStore, "f", true, appended));
      await vi.advanceTimersByTimeAsync(0);
      expect(synced).toEqual(["f"]);
      await vi.advanceTimersByTimeAsync(SCHEDULED_SYNC_INTERVAL_MS - 1);
      expect(synced).toEqual(["f"]);
      await vi.advanceTimersByTimeAsync(1);
      expect(synced).toEqual(["f", "f"]);
      expect(appended).toHaveBeenCalledWith("f");
      again.unmount();
      await vi.advanceTimersByTimeAsync(SCHEDULED_SYNC_INTERVAL_MS * 2);
      expect(synced).toEqual(["f", "f"]);
    } finally {
      vi.useRealTimers();
    }
  });
});
