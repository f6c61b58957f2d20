// Shared context's part in a send: the block of the chat's folder packs, put in front of the
// message, with the status line naming what was used.
import type { SendExtensions } from "../pipeline/types";
import { sharedContextForSend } from "./block";
import type { SharedContextStore } from "./packs";

export interface SharedContextSeamDeps {
  store: SharedContextStore;
  /** The folder path of a chat (empty for none). */
  categoryPathOf(chatId: string): readonly string[];
  translate(key: string, values?: Record<string, string | number>): string;
}

export function sharedContextSendExtension(deps: SharedContextSeamDeps): NonNullable<SendExtensions["sharedContext"]> {
  return async (ctx) => {
    const path = deps.categoryPathOf(ctx.chatId);
    if (path.length === 0) return null;
    const result = await sharedContextForSend(deps.store, path, ctx.text);
    if (!result.contextMarkdown || !result.statusKey) return null;
    ctx.setStatus(deps.translate(result.statusKey, { count: result.itemCount, folders: result.packCount }));
    return result.contextMarkdown;
  };
}
