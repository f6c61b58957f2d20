// While a stored chat is open and the user is signed in, its scheduled runs are synced at once and
// then every minute; results that came in are added to the transcript (failures stay silent). The
// sync code is fetched the first time a signed-in chat is open, not with the first screen.
import { useEffect, useRef } from "react";
import type { ChatStore } from "../chat/store/chatStore";
import { lazyValue } from "../ui/lazyPart";

/** How often the open chat's scheduled runs are brought in from the gateway. */
export const SCHEDULED_SYNC_INTERVAL_MS = 60_000;
const syncCode = lazyValue("scheduled sync", async () => {
  const [{ ScheduledTasksClient }, { syncScheduledTasks }] = await Promise.all([import("./scheduledClient"), import("./scheduledSync")]);
  const api = new ScheduledTasksClient();
  return (store: ChatStore, chatId: string) => syncScheduledTasks(store, api, chatId, { appendCompletedToTranscript: true, refreshPendingContext: true });
});

/** `chatId`: the open stored chat (null for none); `appended` runs when results were added to it. */
export function useScheduledSync(store: ChatStore, chatId: string | null, signedIn: boolean, appended: (chatId: string) => Promise<void> | void): void {
  const onAppended = useRef(appended);
  onAppended.current = appended;
  useEffect(() => {
    if (chatId === null || !signedIn) return;
    let live = true;
    const sync = () => {
      syncCode
        .load()
        .then((syncChat) => (live ? syncChat(store, chatId) : null))
        .then((r) => {
          if (live && r && r.messagesAppended > 0) return onAppended.current(chatId);
        })
        .catch(() => {});
    };
    sync();
    const timer = setInterval(sync, SCHEDULED_SYNC_INTERVAL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [store, chatId, signedIn]);
}
