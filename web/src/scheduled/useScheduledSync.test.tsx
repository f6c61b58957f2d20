import { describe, expect, it, vi } from "vitest";
import { renderHook, waitFor } from "@testing-library/react";
import type { ChatStore } from "../chat/store/chatStore";

const synced = vi.hoisted(() => [] as string[]);
vi.mock("./scheduledSync", () => ({
  syncScheduledTasks: vi.fn(async (_store: unknown, _api: unknown, chatId: string) => {
    synced.push(chatId);
    return { messagesAppended: 1 };
  }),
}));

import { useScheduledSync } from "./useScheduledSync";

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
});
