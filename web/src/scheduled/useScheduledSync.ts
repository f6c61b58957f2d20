// While a stored chat is open and the user is signed in, its scheduled runs are synced at once and
// then every minute; results that came in are added to the transcript (failures stay silent).
import { useEffect, useRef } from "react";
import type { ChatStore } from "../chat/store/chatStore";
import { ScheduledTasksClient } from "./scheduledClient";
import { syncScheduledTasks } from "./scheduledSync";

/** How often the open chat's scheduled runs are brought in from the gateway. */
export const SCHEDULED_SYNC_INTERVAL_MS = 60_000;
const scheduledTasksApi = new ScheduledTasksClient();

/** `chatId`: the open stored chat (null for none); `appended` runs when results were added to it. */
export function useScheduledSync(store: ChatStore, chatId: string | null, signedIn: boolean, appended: (chatId: string) => Promise<void> | void): void {
  const onAppended = useRef(appended);
  onAppended.current = appended;
  useEffect(() => {
    if (chatId === null || !signedIn) return;
    const sync = () => {
      syncScheduledTasks(store, scheduledTasksApi, chatId, { appendCompletedToTranscript: true, refreshPendingContext: true })
        .then((r) => {
          if (r.messagesAppended > 0) return onAppended.current(chatId);
        })
        .catch(() => {});
    };
    sync();
    const timer = setInterval(sync, SCHEDULED_SYNC_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [store, chatId, signedIn]);
}
