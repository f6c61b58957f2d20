// The vault ingest store: attached files and team reference files written into the data folder
// (bytes as base64 text, manifest, chunk index, vision assets) through the confined file commands,
// and read back from there. It keeps no cache: every call reads the tree as it is on disk.
import { invoke } from "../bridge/desktopBridge";
import { base64ToBytes as decodeBase64 } from "../bridge/fileDrop";
import { MarkdownChatWorkspace, type FileVolume } from "../chat/store/chatWorkspace";
import { buildChunkIndex, parseChunkIndex, serializeChunkIndex, type ChunkIndex } from "./chunkIndex";
import { DecompressionBudget } from "./inflate";
import { parseManifest, serializeManifest, type IngestManifest, type VisionAsset } from "./manifest";
import { assetFileName, safeFileName } from "./names";
import { yieldToEventLoop } from "./pdfjs";

export interface VaultPick {
  fileName: string;
  bytes: Uint8Array;
  declaredMime?: string | null;
}

export interface IngestRef {
  fileId: string;
  fileName: string;
  scope: "chat" | "team";
  chatId?: string;
  manifest: IngestManifest;
  storageRel: string;
}

/** The data folder's file commands, paths "/"-separated and relative to it. */
export interface VaultVolume extends FileVolume {
  writeUtf8(relPath: string, content: string): Promise<void>;
  mkdir(relDir: string): Promise<void>;
  exists(relPath: string): Promise<boolean>;
  /** Removes one file (never a folder); used to take back a save that failed half-way. */
  removeFile(relPath: string): Promise<boolean>;
}

const norm = (p: string) => p.trim().replace(/\\/g, "/");

export function desktopMarkdownVolume(): VaultVolume {
  return {
    listNames: (relDir) => invoke<string[]>("desktop_vault_list_names", { relDir: norm(relDir) }),
    readUtf8: (relPath) => invoke<string | null>("desktop_vault_read_utf8", { relPath: norm(relPath) }),
    writeUtf8: (relPath, content) => invoke<void>("desktop_vault_write_utf8", { relPath: norm(relPath), content }),
    mkdir: (relDir) => invoke<void>("desktop_vault_mkdir", { relDir: norm(relDir) }),
    exists: (relPath) => invoke<boolean>("desktop_vault_exists", { relPath: norm(relPath) }),
    isDirectory: (relPath) => invoke<boolean>("desktop_vault_is_directory", { relPath: norm(relPath) }),
    removeFile: (relPath) => invoke<boolean>("desktop_vault_remove", { relPath: norm(relPath) }),
  };
}

/**
 * Bytes as base64 text: the platform's own encoder where it has one, else a piece at a time
 * (pieces of a multiple of three bytes encode without padding between them); one binary string
 * of a whole large file cost more than a second of the page's time.
 */
export function bytesToBase64(bytes: Uint8Array): string {
  const native = (bytes as Uint8Array & { toBase64?: () => string }).toBase64;
  if (typeof native === "function") return native.call(bytes);
  const parts: string[] = [];
  const PIECE = 3 * 0x4000;
  for (let i = 0; i < bytes.length; i += PIECE) parts.push(btoa(String.fromCharCode(...bytes.subarray(i, i + PIECE))));
  return parts.join("");
}

/** Stored base64 text back to bytes (the text is trimmed first). */
export const base64ToBytes = (b64: string): Uint8Array => decodeBase64(b64.trim());

const TEAM = "team-vault";
const TEAM_DIRS = [`${TEAM}/reference`, `${TEAM}/.manifest`, `${TEAM}/.chunks`, `${TEAM}/.vision`];

interface Ingested {
  manifest: IngestManifest;
  visionAssets: VisionAsset[];
  chunks: ChunkIndex;
}

/** One file written under a base path, with what it holds. */
interface PlannedWrite {
  rel: string;
  content: string;
}

export class VaultIngestStore {
  private readonly newId: () => string;
  private readonly log: (message: string, detail?: string) => void;
  private readonly decompressionLimit: number | undefined;

  constructor(
    private readonly volume: VaultVolume,
    opts: { newId?: () => string; log?: (message: string, detail?: string) => void; decompressionLimit?: number } = {},
  ) {
    this.newId = opts.newId ?? (() => crypto.randomUUID());
    this.log = opts.log ?? (() => {});
    this.decompressionLimit = opts.decompressionLimit;
  }

  /** The chat's folder relative to the data folder; null when it has none (looked up afresh each time). */
  chatFolderAbsRel(chatId: string): Promise<string | null> {
    return new MarkdownChatWorkspace(this.volume).chatFolderRel(chatId);
  }

  async chatAttachmentAbsRel(chatId: string, fileId: string): Promise<string | null> {
    const folder = await this.chatFolderAbsRel(chatId);
    return folder === null ? null : `${folder}/attachments/${fileId}`;
  }

  /** Extraction, embedded files, pictures and the chunk index, all before anything is written. */
  private async ingest(fileId: string, pick: VaultPick): Promise<Ingested> {
    // The extractors (and the decoders they use) load with the first file.
    const { withPdfWorkers } = await import("./extractor");
    return withPdfWorkers(() => this.intake(fileId, pick));
  }

  private async intake(fileId: string, pick: VaultPick): Promise<Ingested> {
    const { addAssetBlocks, extractDocument, ingestPdfEmbeddedFiles, materializeVisionAssets } = await import("./extractor");
    const budget = new DecompressionBudget(this.decompressionLimit);
    // The extraction's time, refused files included, for the ingest benchmark (bench/ingest).
    const started = performance.now();
    const out = await extractDocument({ fileId, fileName: pick.fileName, bytes: pick.bytes, declaredMime: pick.declaredMime ?? null, budget }).finally(() => {
      try {
        performance.measure("vault:extract", { start: started, end: performance.now(), detail: pick.fileName });
      } catch {
        /* no user timing here */
      }
    });
    let manifest = out.manifest;
    let visionAssets = out.visionAssets ?? [];
    if (manifest.mime === "application/pdf" || pick.fileName.toLowerCase().endsWith(".pdf")) {
      const embedded = await ingestPdfEmbeddedFiles({ fileId, bytes: pick.bytes, manifest, visionAssets, budget });
      manifest = embedded.manifest;
      visionAssets = embedded.visionAssets;
    }
    await yieldToEventLoop();
    const materialized = await materializeVisionAssets({ fileId, fileName: pick.fileName, bytes: pick.bytes, manifest, budget, ...(out.pdfPictures !== undefined ? { pdfPictures: out.pdfPictures } : {}) });
    const known = new Set(visionAssets.map((a) => a.assetId));
    visionAssets = [...visionAssets, ...materialized.filter((a) => !known.has(a.assetId))];
    manifest = addAssetBlocks(manifest, visionAssets);
    return { manifest, visionAssets, chunks: buildChunkIndex(manifest) };
  }

  /**
   * Writes the planned files in order; the manifest goes last, so a tree without one was never
   * finished. A write that fails takes back the files this save wrote (folders it made stay,
   * empty) and passes its error on.
   */
  private async persistIngest(dirs: string[], writes: PlannedWrite[], manifestWrite: PlannedWrite): Promise<void> {
    const written: string[] = [];
    try {
      for (const d of dirs) await this.volume.mkdir(d);
      for (const w of [...writes, manifestWrite]) {
        written.push(w.rel);
        await this.volume.writeUtf8(w.rel, w.content);
      }
    } catch (err) {
      for (const rel of written.reverse()) {
        await this.volume.removeFile(rel).catch((e: unknown) => this.log("could not take back a failed attachment save", `${rel}: ${String(e)}`));
      }
      throw err;
    }
  }

  async saveChatAttachment(chatId: string, pick: VaultPick): Promise<IngestRef> {
    const folder = await this.chatFolderAbsRel(chatId);
    if (folder === null) throw new Error("chat folder not found");
    const fileId = this.newId();
    const { manifest, visionAssets, chunks } = await this.ingest(fileId, pick);
    const base = `${folder}/attachments/${fileId}`;
    const writes: PlannedWrite[] = [
      { rel: `${base}/file.bytes.b64`, content: bytesToBase64(pick.bytes) },
      { rel: `${base}/chunks.json`, content: serializeChunkIndex(chunks) },
      ...visionAssets.map((a) => ({ rel: `${base}/vision/${assetFileName(a.assetId)}.bytes.b64`, content: bytesToBase64(a.bytes) })),
    ];
    const dirs = [base, ...(visionAssets.length > 0 ? [`${base}/vision`] : [])];
    await this.persistIngest(dirs, writes, { rel: `${base}/manifest.json`, content: serializeManifest(manifest) });
    return { fileId, fileName: pick.fileName, scope: "chat", chatId, manifest, storageRel: base };
  }

  private async ensureTeamLayout(): Promise<void> {
    for (const d of TEAM_DIRS) await this.volume.mkdir(d);
  }

  private teamBytesRel(fileId: string, fileName: string): string {
    return `${TEAM}/reference/${fileId}--${safeFileName(fileName)}`;
  }

  async saveTeamReference(pick: VaultPick): Promise<IngestRef> {
    await this.ensureTeamLayout();
    const fileId = this.newId();
    const { manifest, visionAssets, chunks } = await this.ingest(fileId, pick);
    const bytesRel = this.teamBytesRel(fileId, pick.fileName);
    const visionDir = `${TEAM}/.vision/${fileId}`;
    const writes: PlannedWrite[] = [
      { rel: `${bytesRel}.bytes.b64`, content: bytesToBase64(pick.bytes) },
      { rel: `${TEAM}/.chunks/${fileId}.json`, content: serializeChunkIndex(chunks) },
      ...visionAssets.map((a) => ({ rel: `${visionDir}/${assetFileName(a.assetId)}.bytes.b64`, content: bytesToBase64(a.bytes) })),
    ];
    await this.persistIngest(
      visionAssets.length > 0 ? [visionDir] : [],
      writes,
      { rel: `${TEAM}/.manifest/${fileId}.json`, content: serializeManifest(manifest) },
    );
    return { fileId, fileName: pick.fileName, scope: "team", manifest, storageRel: bytesRel };
  }

  async listTeamReferences(): Promise<IngestRef[]> {
    await this.ensureTeamLayout();
    const out: IngestRef[] = [];
    for (const name of await this.volume.listNames(`${TEAM}/.manifest`)) {
      if (!name.endsWith(".json")) continue;
      try {
        const text = await this.volume.readUtf8(`${TEAM}/.manifest/${name}`);
        if (text === null) continue;
        const manifest = parseManifest(text);
        out.push({ fileId: manifest.fileId, fileName: manifest.fileName, scope: "team", manifest, storageRel: this.teamBytesRel(manifest.fileId, manifest.fileName) });
      } catch {
        /* an unreadable manifest is left out */
      }
    }
    return out.sort((a, b) => a.fileName.localeCompare(b.fileName));
  }

  private async readBytesRel(rel: string): Promise<Uint8Array | null> {
    const text = await this.volume.readUtf8(`${rel}.bytes.b64`);
    if (text === null || text.trim() === "") return null;
    return base64ToBytes(text);
  }

  private async loadIndex(rel: string): Promise<ChunkIndex | null> {
    const text = await this.volume.readUtf8(rel);
    return text === null ? null : parseChunkIndex(text);
  }

  async loadChatChunkIndex(chatId: string, fileId: string): Promise<ChunkIndex | null> {
    const base = await this.chatAttachmentAbsRel(chatId, fileId);
    return base === null ? null : this.loadIndex(`${base}/chunks.json`);
  }

  loadTeamChunkIndex(fileId: string): Promise<ChunkIndex | null> {
    return this.loadIndex(`${TEAM}/.chunks/${fileId}.json`);
  }

  async readChatAttachmentBytes(chatId: string, fileId: string): Promise<Uint8Array | null> {
    const base = await this.chatAttachmentAbsRel(chatId, fileId);
    return base === null ? null : this.readBytesRel(`${base}/file`);
  }

  readTeamBytes(ref: Pick<IngestRef, "fileId" | "fileName">): Promise<Uint8Array | null> {
    return this.readBytesRel(this.teamBytesRel(ref.fileId, ref.fileName));
  }

  async readChatVisionAsset(chatId: string, fileId: string, assetId: string): Promise<Uint8Array | null> {
    const base = await this.chatAttachmentAbsRel(chatId, fileId);
    return base === null ? null : this.readBytesRel(`${base}/vision/${assetFileName(assetId)}`);
  }

  readTeamVisionAsset(fileId: string, assetId: string): Promise<Uint8Array | null> {
    return this.readBytesRel(`${TEAM}/.vision/${fileId}/${assetFileName(assetId)}`);
  }

  async listChatDerivedFolderBasenames(chatId: string): Promise<string[]> {
    const folder = await this.chatFolderAbsRel(chatId);
    if (folder === null) return [];
    const derived = `${folder}/derived`;
    if (!(await this.volume.isDirectory(derived))) return [];
    const out: string[] = [];
    for (const name of await this.volume.listNames(derived)) if (await this.volume.isDirectory(`${derived}/${name}`)) out.push(name);
    return out;
  }

  async readChatDerivedBytes(chatId: string, folderName: string): Promise<Uint8Array | null> {
    const folder = await this.chatFolderAbsRel(chatId);
    if (folder === null) return null;
    const text = await this.volume.readUtf8(`${folder}/derived/${folderName}/bytes.b64`);
    return text === null || text.trim() === "" ? null : base64ToBytes(text);
  }

  async readChatDerivedBytesByFileId(chatId: string, fileId: string): Promise<Uint8Array | null> {
    const folder = await this.chatFolderAbsRel(chatId);
    if (folder === null) return null;
    for (const name of await this.listChatDerivedFolderBasenames(chatId)) {
      try {
        const m = JSON.parse((await this.volume.readUtf8(`${folder}/derived/${name}/manifest.json`)) ?? "null") as { fileId?: unknown } | null;
        if (m?.fileId === fileId) return this.readChatDerivedBytes(chatId, name);
      } catch {
        /* next folder */
      }
    }
    return null;
  }

  async saveChatDerivedImage(
    chatId: string,
    input: { sourceFileId: string; sourceFileName: string; sourceScope: "chat" | "team"; mime: string; bytes: Uint8Array; baseUsed?: string; recipe?: { track?: string; note?: string } },
    now: () => number = Date.now,
  ): Promise<{ fileId: string; fileName: string; folderBasename: string; storageRel: string; manifest: Record<string, unknown> }> {
    const folder = await this.chatFolderAbsRel(chatId);
    if (folder === null) throw new Error("chat folder not found");
    const taken = new Set(await this.listChatDerivedFolderBasenames(chatId));
    const trimmed = input.sourceFileName.trim() || "file";
    const dot = trimmed.lastIndexOf(".");
    const [base, ext] = dot <= 0 ? [safeFileName(trimmed), ".png"] : [safeFileName(trimmed.slice(0, dot)), trimmed.slice(dot)];
    let revision = 1;
    let folderBasename = `${base}-edited`;
    while (taken.has(folderBasename)) folderBasename = `${base}-edited-${++revision}`;
    const fileName = `${folderBasename}${ext}`;
    const fileId = this.newId();
    const manifest = {
      fileId,
      fileName,
      mime: input.mime,
      modality: "image",
      derivedFrom: { fileId: input.sourceFileId, fileName: input.sourceFileName, scope: input.sourceScope },
      revision,
      baseUsed: input.baseUsed ?? "original",
    };
    const recipe = { version: 1, track: input.recipe?.track ?? "model-raster", ...(input.recipe?.note !== undefined ? { note: input.recipe.note } : {}), savedAt: now() };
    const rel = `${folder}/derived/${folderBasename}`;
    await this.persistIngest([rel], [{ rel: `${rel}/bytes.b64`, content: bytesToBase64(input.bytes) }, { rel: `${rel}/edit-recipe.json`, content: JSON.stringify(recipe, null, 2) }], {
      rel: `${rel}/manifest.json`,
      content: JSON.stringify(manifest, null, 2),
    });
    return { fileId, fileName, folderBasename, storageRel: rel, manifest };
  }
}

