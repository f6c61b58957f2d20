// Attachments in the chat page: the controller over the open chat's pending files, the data
// folder's ingest store, and their part in a send (the ingest chain, the files behind a message's
// links, the attached-documents block with the vision check).
import type { ChatEngine } from "../chat/pipeline/chatEngine";
import type { SendFeatureHost } from "../chat/pipeline/featureHost";
import type { SendExtensions } from "../chat/pipeline/types";
import { visionSupport } from "../models/capabilities";
import { askConfirm, showAlert } from "../ui";
import { AttachmentController } from "./attachmentController";
import { desktopMarkdownVolume, VaultIngestStore } from "./ingestStore";
import { extractLinkedDocument } from "./linkExtraction";

export interface VaultFeature {
  controller: AttachmentController;
  /** The data folder's ingest store: on the desktop once the data folder is ready. */
  store(): VaultIngestStore | null;
  extensions: Pick<SendExtensions, "attachmentIngestChain" | "extractLinkedDocument" | "linkVisionAllowed" | "attachmentsBlock">;
}

export function vaultSeam(host: SendFeatureHost, engine: () => ChatEngine | null): VaultFeature {
  // Attachments go into the data folder through its confined file commands.
  let storeInstance: VaultIngestStore | null = null;
  const store = () =>
    host.isDesktop() && engine()?.getState().desktopStorageGate === "ready"
      ? (storeInstance ??= new VaultIngestStore(desktopMarkdownVolume(), { log: (m, d) => host.log("warn", m, d) }))
      : null;
  const controller = new AttachmentController({
    store,
    pending: () => engine()?.getState().pendingAttachments ?? [],
    setPending: (list) => engine()?.setPendingAttachments(list),
    isSending: () => !!engine()?.getState().isSending,
    status: () => engine()?.getState().sendStatus ?? null,
    setStatus: (text) => engine()?.setIdleStatus(text),
    targetChat: async () => {
      const e = engine();
      if (!e) return null;
      const id = e.getState().activeId ?? e.createChat();
      return e.isDraft(id) ? e.persistDraftChat(id) : id;
    },
    notify: (title, body) => void showAlert(title, body),
    log: host.log,
    t: host.translate,
  });
  const route = host.route;
  return {
    controller,
    store,
    extensions: {
      attachmentIngestChain: controller.ingestChain,
      // The files behind a message's links are read like attachments.
      extractLinkedDocument,
      linkVisionAllowed: (ctx) => visionSupport({ endpointId: route.visionKey(), modelId: ctx.model, catalog: route.getState().modelCatalog }).support === "yes",
      attachmentsBlock: (ctx) =>
        controller.attachmentsBlock(ctx, {
          endpointId: () => route.visionKey(),
          chatModel: () => ctx.model,
          catalog: () => route.getState().modelCatalog,
          confidential: () => ctx.transport === "hosted",
          setChatModel: (m) => route.setChatModel(m),
          ask: (message) =>
            askConfirm({ title: host.translate("common.appName"), message, confirmLabel: host.translate("common.confirm"), cancelLabel: host.translate("common.cancel") }),
        }),
    },
  };
}
