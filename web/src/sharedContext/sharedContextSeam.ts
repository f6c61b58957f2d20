// Shared context's part in a send: the block of the chat's folder packs, put in front of the
// message, with the status line naming what was used.
import type { SendFeatureHost } from "../chat/pipeline/featureHost";
import type { FolderChange, SendExtensions } from "../chat/pipeline/types";
import { sharedContextForSend } from "./block";
import { defaultSharedContextStore, type SharedContextStore } from "./packs";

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

/** The shared context of the chat's folders in the chat page's sends, on the desktop where the data folder is. */
export function sharedContextSeam(host: SendFeatureHost): Pick<SendExtensions, "sharedContext" | "remapSharedContext"> {
  if (!host.isDesktop()) return {};
  return {
    sharedContext: sharedContextSendExtension({
      store: defaultSharedContextStore(),
      categoryPathOf: (id) => host.chatState()?.summaries.find((c) => c.id === id)?.categoryPath ?? [],
      translate: host.translate,
    }),
    remapSharedContext: (change: FolderChange) =>
      change.kind === "move"
        ? defaultSharedContextStore().remapAfterFolderMove(change.source, change.target)
        : defaultSharedContextStore().remapAfterRename(change.source, change.newName),
  };
}
