// The composer's attachments: picking, dropping and pasting files, ingesting them one batch after
// another into the open chat's folder, staging them, and at send time the prompt block with its
// excerpts and the pictures a vision model may take.
import { invoke } from "../bridge/desktopBridge";
import type { PickedVaultFileDto } from "../bridge/fileDrop";
import type { PendingAttachment, SeamStop, SendContext } from "../chat/pipeline/types";
import { firstVisionModel, mayCarryImages, visionSupport, type ModelEntry } from "../models/capabilities";
import { buildChunkIndex, type ChunkIndex } from "./chunkIndex";
import { collectVisionImages, MAX_IMAGES_PER_MESSAGE, prepareImage, type VisionImage } from "./images";
import { base64ToBytes, bytesToBase64, type IngestRef, type VaultIngestStore, type VaultPick } from "./ingestStore";
import type { IngestManifest } from "./manifest";
import { isAcceptedAttachment } from "./names";
import { isFileRefusedError } from "./refusal";
import { buildAttachmentsBlock, type BlockAttachment } from "./promptBlock";

export const ALERT_TEXT_MAX = 480;

/** What the controller needs of the chat engine and the page. */
export interface AttachmentHost {
  store(): VaultIngestStore | null;
  pending(): PendingAttachment[];
  setPending(list: PendingAttachment[]): void;
  isSending(): boolean;
  status(): string | null;
  setStatus(text: string | null): void;
  /** The open chat, or a new draft; stored first. Null when it could not be stored. */
  targetChat(): Promise<string | null>;
  notify(title: string, body: string): void;
  log(level: "info" | "warn" | "error", message: string, detail?: string): void;
  t(key: string, values?: Record<string, string | number>): string;
}

/** What the vision check needs of the route. */
export interface VisionRoute {
  endpointId(): string;
  chatModel(): string;
  catalog(): readonly ModelEntry[];
  confidential(): boolean;
  setChatModel(model: string): void;
  ask(message: string): Promise<boolean>;
}

export function shortenAlert(text: string): string {
  const t = text.replace(/\s+/g, " ").trim();
  return t.length > ALERT_TEXT_MAX ? t.slice(0, ALERT_TEXT_MAX) : t;
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** What the user reads of a failure: a refused file in their language, else the error's own text. */
function failureText(host: Pick<AttachmentHost, "t">, err: unknown): string {
  return shortenAlert(isFileRefusedError(err) ? host.t(err.textKey, err.textValues) : errorText(err));
}

const pickFromDto = (d: PickedVaultFileDto): VaultPick => ({ fileName: d.fileName, bytes: base64ToBytes(d.bytesBase64), declaredMime: d.declaredMime ?? null });

/** The native multi-file chooser; an empty list when it is closed. */
export async function pickVaultFiles(): Promise<VaultPick[]> {
  const list = await invoke<PickedVaultFileDto[]>("desktop_pick_vault_files");
  return (Array.isArray(list) ? list : []).map(pickFromDto);
}

/** Names pasted pictures that came without one: "Screenshot 2026-12-18T03-41-07-2.png". */
export function pastedImageName(name: string, type: string, now: Date, position: number, count: number): string {
  if (name !== "" && name !== "image.png" && name !== "blob") return name;
  const stamp = now.toISOString().replace(/[:.]/g, "-").slice(0, 19);
  const ext = type === "image/jpeg" || type === "image/jpg" ? "jpg" : type === "image/webp" ? "webp" : type === "image/gif" ? "gif" : "png";
  return `Screenshot ${stamp}${count > 1 && position >= 2 ? `-${position}` : ""}.${ext}`;
}

function fileBytes(f: Blob): Promise<Uint8Array> {
  if (typeof f.arrayBuffer === "function") return f.arrayBuffer().then((b) => new Uint8Array(b));
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(new Uint8Array(r.result as ArrayBuffer));
    r.onerror = () => reject(r.error ?? new Error("the pasted file could not be read"));
    r.readAsArrayBuffer(f);
  });
}

/** The pictures of a paste (files and file items with an image type, each once), as picks. */
export async function picksFromClipboard(data: Pick<DataTransfer, "files" | "items">, now = new Date()): Promise<VaultPick[]> {
  const files: File[] = [];
  for (const f of Array.from(data.files ?? [])) if (f.type.startsWith("image/")) files.push(f);
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind !== "file" || !item.type.startsWith("image/")) continue;
    const f = item.getAsFile();
    if (f && !files.includes(f) && !files.some((x) => x.name === f.name && x.size === f.size && x.lastModified === f.lastModified && x.type === f.type)) files.push(f);
  }
  return Promise.all(
    files.map(async (f, i) => {
      const type = f.type || "image/png";
      return { fileName: pastedImageName(f.name, type, now, i + 1, files.length), bytes: await fileBytes(f), declaredMime: type };
    }),
  );
}

export class AttachmentController {
  private chain: Promise<void> = Promise.resolve();

  constructor(private readonly host: AttachmentHost) {}

  /** Settles when every ingest asked for so far has. */
  ingestChain = (): Promise<void> => this.chain;

  attachVaultFilesToComposer = async (): Promise<void> => {
    let picks: VaultPick[];
    try {
      picks = await pickVaultFiles();
    } catch (err) {
      this.host.log("error", "attachVaultPicksToComposer failed", errorText(err));
      this.host.notify(this.host.t("alert.attachFailedTitle"), failureText(this.host, err));
      return;
    }
    await this.attachVaultPicksToComposer(picks.filter((p) => isAcceptedAttachment(p.fileName, p.declaredMime)));
  };

  attachVaultPicksToComposer = (picks: readonly VaultPick[]): Promise<void> => {
    if (picks.length === 0) return Promise.resolve();
    const run = this.chain.then(() => this.ingestBatch(picks));
    this.chain = run.catch(() => {});
    return run;
  };

  private async ingestBatch(picks: readonly VaultPick[]): Promise<void> {
    const h = this.host;
    const chatId = await h.targetChat();
    if (chatId === null) return;
    const store = h.store();
    if (!store) {
      h.notify(h.t("alert.attachUnavailableTitle"), h.t("alert.attachUnavailableBody"));
      return;
    }
    const ingesting = h.t("status.ingestingAttachments");
    if (!h.isSending()) h.setStatus(ingesting);
    try {
      const staged: PendingAttachment[] = [];
      for (const pick of picks) {
        const ref = await store.saveChatAttachment(chatId, pick);
        staged.push({ fileId: ref.fileId, fileName: ref.fileName, scope: "chat", chatId, manifest: ref.manifest as unknown as PendingAttachment["manifest"] });
      }
      h.setPending([...h.pending(), ...staged]);
    } catch (err) {
      h.log("error", "attachVaultPicksToComposer failed", errorText(err));
      h.notify(h.t("alert.attachFailedTitle"), failureText(h, err));
    } finally {
      if (h.status() === ingesting) h.setStatus(null);
    }
  }

  attachTeamVaultToComposer = async (ref: Pick<IngestRef, "fileId" | "fileName" | "manifest">): Promise<void> => {
    const chatId = await this.host.targetChat();
    if (chatId === null) return;
    const pending = this.host.pending();
    if (pending.some((p) => p.scope === "team" && p.fileId === ref.fileId)) return;
    this.host.setPending([...pending, { fileId: ref.fileId, fileName: ref.fileName, scope: "team", manifest: ref.manifest as unknown as PendingAttachment["manifest"] }]);
  };

  uploadTeamVaultReferences = async (): Promise<IngestRef[]> => {
    const h = this.host;
    const store = h.store();
    if (!store) return [];
    let saved: IngestRef[] = [];
    try {
      const picks = (await pickVaultFiles()).filter((p) => isAcceptedAttachment(p.fileName, p.declaredMime));
      if (picks.length === 0) return [];
      h.setStatus(h.t("status.ingestingTeamVault"));
      for (const pick of picks) saved.push(await store.saveTeamReference(pick));
    } catch (err) {
      h.log("error", "uploadTeamVaultReferences failed", errorText(err));
      h.notify(h.t("alert.teamVaultFailedTitle"), failureText(h, err));
      saved = [];
    } finally {
      if (h.status() === h.t("status.ingestingTeamVault")) h.setStatus(null);
    }
    return saved;
  };

  listTeamVaultReferences = async (): Promise<IngestRef[]> => {
    const store = this.host.store();
    return store ? store.listTeamReferences() : [];
  };

  removePendingAttachment = (fileId: string): void => {
    this.host.setPending(this.host.pending().filter((p) => p.fileId !== fileId));
  };

  clearPendingAttachments = (): void => this.host.setPending([]);

  /** The chunk index of a staged file: the stored one with chunks, else one built from its manifest. */
  private async chunkIndexOf(store: VaultIngestStore | null, chatId: string, a: PendingAttachment, manifest: IngestManifest): Promise<ChunkIndex | null> {
    let stored: ChunkIndex | null = null;
    try {
      if (store) stored = a.scope === "team" ? await store.loadTeamChunkIndex(a.fileId) : await store.loadChatChunkIndex(chatId, a.fileId);
    } catch {
      stored = null;
    }
    if (stored && stored.chunks.length > 0) return stored;
    if (!Array.isArray(manifest.blocks)) return null;
    const built = buildChunkIndex(manifest);
    return built.chunks.length > 0 ? built : null;
  }

  /** The vision check: send with images, switch to a vision model, text only, or cancel. */
  static async visionDecision(route: VisionRoute, t: AttachmentHost["t"]): Promise<"images" | "text" | "cancel" | { switchTo: string }> {
    const model = route.chatModel();
    const catalog = route.catalog();
    if (mayCarryImages(visionSupport({ endpointId: route.endpointId(), modelId: model, catalog }).support)) return "images";
    const suggested = firstVisionModel(catalog.filter((e) => e.id !== model));
    if (suggested) {
      if (!(await route.ask(t("attach.visionSwitchConfirm", { current: model, suggested: suggested.id })))) return "cancel";
      route.setChatModel(suggested.id);
      return { switchTo: suggested.id };
    }
    const question = route.confidential() ? t("attach.visionConfidentialConfirm") : t("attach.visionNoModelConfirm");
    return (await route.ask(question)) ? "text" : "cancel";
  }

  /** The send seam: the block in front of the user's message, and the pictures that go with it. */
  async attachmentsBlock(ctx: SendContext, route: VisionRoute): Promise<{ block: string | null; images?: Array<{ data: string; mime: string }>; stop?: SeamStop }> {
    const h = this.host;
    const store = h.store();
    ctx.setStatus(h.t("status.preparingAttachmentsForSend"));
    const attachments = ctx.job.pendingAttachments.map((a) => (a.scope === "chat" && a.chatId !== ctx.chatId ? { ...a, chatId: ctx.chatId } : a));
    const entries: BlockAttachment[] = [];
    for (const a of attachments) {
      const manifest = (a.manifest ?? { fileId: a.fileId, fileName: a.fileName, blocks: [], warnings: [] }) as unknown as IngestManifest;
      entries.push({ fileId: a.fileId, fileName: a.fileName, manifest, chunkIndex: await this.chunkIndexOf(store, a.chatId ?? ctx.chatId, a, manifest) });
    }
    let images: VisionImage[] = [];
    if (store) {
      for (let i = 0; i < attachments.length && images.length < MAX_IMAGES_PER_MESSAGE; i++) {
        const a = attachments[i]!;
        const manifest = entries[i]!.manifest;
        const chatId = a.chatId ?? ctx.chatId;
        const { images: found } = await collectVisionImages(
          a.fileName,
          manifest,
          {
            mainBytes: () => (a.scope === "team" ? store.readTeamBytes(a) : store.readChatAttachmentBytes(chatId, a.fileId)),
            asset: (id) => (a.scope === "team" ? store.readTeamVisionAsset(a.fileId, id) : store.readChatVisionAsset(chatId, a.fileId, id)),
          },
          MAX_IMAGES_PER_MESSAGE - images.length,
        );
        for (const img of found) {
          const prepared = await prepareImage(img);
          if (prepared) images.push(prepared);
          if (images.length >= MAX_IMAGES_PER_MESSAGE) break;
        }
      }
    }
    let withImages = images.length > 0;
    if (withImages) {
      const decision = await AttachmentController.visionDecision(route, h.t);
      if (decision === "cancel") {
        return {
          block: null,
          stop: { replyText: `**Error** — ${h.t("alert.sendCancelledBody")}`, keepQueue: false, restoreAttachments: true, alert: { title: h.t("alert.sendCancelledTitle"), body: h.t("alert.sendCancelledBody") } },
        };
      }
      if (typeof decision === "object") ctx.model = decision.switchTo;
      withImages = decision !== "text";
    }
    const block = buildAttachmentsBlock(entries, ctx.text, withImages);
    ctx.setStatus(null);
    return { block, ...(withImages ? { images: images.slice(0, MAX_IMAGES_PER_MESSAGE).map((i) => ({ data: bytesToBase64(i.bytes), mime: i.mime })) } : {}) };
  }
}

