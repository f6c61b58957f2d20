// Shared context packs: notes, pages and data-folder files bound to a sidebar folder, stored as
// JSON under "shared-context/" in the data folder (one pack folder per folder path), and the
// store operations over a data-folder volume.
import { normalizeCategoryPath } from "../chat/store/categoryPath";
import { desktopSharedContextVolume, type SharedContextVolume } from "./desktopVolume";

export type { SharedContextVolume } from "./desktopVolume";

export const SHARED_CONTEXT_ROOT = "shared-context";
export const CHUNK_CHARS = 1200;

export type SharedContextKind = "note" | "url" | "vault";

export interface SharedContextItem {
  id: string;
  kind: SharedContextKind;
  title: string;
  pinned: boolean;
  note?: { body: string };
  url?: { url: string; fetchedText: string; fetchedAt: number };
  vault?: { path: string; text: string };
  createdAt: number;
  updatedAt: number;
}

export interface SharedContextPack {
  schemaVersion: 1;
  id: string;
  categoryPath: string[];
  title: string;
  createdAt: number;
  updatedAt: number;
  items: SharedContextItem[];
}

export interface ChunkRecord {
  chunkId: string;
  itemId: string;
  text: string;
  charStart: number;
  charEnd: number;
}

export interface ChunkIndex {
  itemId: string;
  ingestVersion: 1;
  chunks: ChunkRecord[];
}

export interface StoreClock {
  now(): number;
  uuid(): string;
}

export const realClock: StoreClock = {
  now: () => Date.now(),
  uuid: () => {
    const c = globalThis.crypto as Crypto | undefined;
    if (c && typeof c.randomUUID === "function") return c.randomUUID();
    let tail = "";
    for (let i = 0; i < 8; i++) tail += Math.floor(Math.random() * 36).toString(36);
    return `sc-${Date.now().toString(36)}-${tail}`;
  },
};

/** The pack folder name of a folder path: lower-case a-z0-9 runs joined by "-", segments by "__". */
export function packSlug(path: readonly string[]): string | null {
  const segs = normalizeCategoryPath(path);
  if (segs.length === 0) return null;
  return segs
    .map((s) => {
      const slug = s
        .toLowerCase()
        .replace(/[^a-z0-9]+/g, "-")
        .replace(/^-+|-+$/g, "")
        .slice(0, 48);
      return slug || "x";
    })
    .join("__");
}

/** Every path written must lie below "shared-context/" and hold no "..". */
export function guardSharedContextPath(relPath: string): string {
  if (!relPath.startsWith(`${SHARED_CONTEXT_ROOT}/`) || relPath.includes("..")) throw new Error("refusing path outside shared-context/");
  return relPath;
}

const json = (v: unknown) => `${JSON.stringify(v, null, 2)}\n`;
const packDir = (slug: string) => `${SHARED_CONTEXT_ROOT}/${slug}`;
const itemPath = (slug: string, id: string) => `${packDir(slug)}/items/${id}.json`;
const chunkPath = (slug: string, id: string) => `${packDir(slug)}/.chunks/${id}.json`;

/** The text an item contributes: the page's text, the note's body or the file's text. */
export function itemText(item: SharedContextItem): string {
  if (item.kind === "url") return (item.url?.fetchedText ?? "").trim();
  if (item.kind === "vault") return (item.vault?.text ?? "").trim();
  return (item.note?.body ?? "").trim();
}

/** Where an item came from: the page URL, the file path, or the title. */
export function itemSource(item: SharedContextItem): string {
  if (item.kind === "url" && item.url?.url) return item.url.url;
  if (item.kind === "vault" && item.vault?.path) return item.vault.path;
  return item.title;
}

export function buildChunkIndex(item: SharedContextItem): ChunkIndex {
  const text = itemText(item);
  const chunks: ChunkRecord[] = [];
  for (let start = 0, n = 0; start < text.length; start += CHUNK_CHARS, n++) {
    const end = Math.min(text.length, start + CHUNK_CHARS);
    chunks.push({ chunkId: `${item.id}-c${n}`, itemId: item.id, text: text.slice(start, end), charStart: start, charEnd: end });
  }
  return { itemId: item.id, ingestVersion: 1, chunks };
}

function parsePack(text: string | null): SharedContextPack | null {
  if (text === null) return null;
  try {
    const v = JSON.parse(text) as Partial<SharedContextPack> | null;
    if (!v || typeof v !== "object" || v.schemaVersion !== 1 || !Array.isArray(v.items)) return null;
    return { ...(v as SharedContextPack), categoryPath: Array.isArray(v.categoryPath) ? v.categoryPath.map(String) : [] };
  } catch {
    return null;
  }
}

export class SharedContextStore {
  constructor(
    private readonly volume: SharedContextVolume,
    private readonly clock: StoreClock = realClock,
  ) {}

  private async write(relPath: string, value: unknown): Promise<void> {
    await this.volume.writeUtf8(guardSharedContextPath(relPath), json(value));
  }

  private async writeManifest(pack: SharedContextPack): Promise<void> {
    const slug = packSlug(pack.categoryPath);
    if (!slug) throw new Error("invalid categoryPath for shared context pack");
    await this.write(`${packDir(slug)}/manifest.json`, pack);
  }

  async readPackBySlug(slug: string): Promise<SharedContextPack | null> {
    return parsePack(await this.volume.readUtf8(`${packDir(slug)}/manifest.json`).catch(() => null));
  }

  async readPack(path: readonly string[]): Promise<SharedContextPack | null> {
    const slug = packSlug(path);
    return slug ? this.readPackBySlug(slug) : null;
  }

  /** The packs with items for a chat's folder: the parent folder's first, then the folder's own. */
  async listPacksForChat(path: readonly string[]): Promise<SharedContextPack[]> {
    const segs = normalizeCategoryPath(path);
    const out: SharedContextPack[] = [];
    for (let n = 1; n <= segs.length; n++) {
      const pack = await this.readPack(segs.slice(0, n));
      if (pack && pack.items.length > 0) out.push(pack);
    }
    return out;
  }

  async ensurePack(path: readonly string[]): Promise<SharedContextPack> {
    const segs = normalizeCategoryPath(path);
    const slug = packSlug(segs);
    if (!slug) throw new Error("shared context requires a conversation folder");
    const existing = await this.readPackBySlug(slug);
    if (existing) return existing;
    await this.volume.mkdir(guardSharedContextPath(packDir(slug)));
    await this.volume.mkdir(guardSharedContextPath(`${packDir(slug)}/items`));
    await this.volume.mkdir(guardSharedContextPath(`${packDir(slug)}/.chunks`));
    const now = this.clock.now();
    const pack: SharedContextPack = { schemaVersion: 1, id: this.clock.uuid(), categoryPath: segs, title: segs[segs.length - 1]!, createdAt: now, updatedAt: now, items: [] };
    await this.writeManifest(pack);
    return pack;
  }

  private async saveItem(pack: SharedContextPack, item: SharedContextItem): Promise<void> {
    const slug = packSlug(pack.categoryPath)!;
    await this.write(itemPath(slug, item.id), item);
    await this.write(chunkPath(slug, item.id), buildChunkIndex(item));
  }

  async addItem(path: readonly string[], draft: Omit<SharedContextItem, "id" | "createdAt" | "updatedAt"> & { id?: string }): Promise<SharedContextItem> {
    const pack = await this.ensurePack(path);
    const now = this.clock.now();
    const item: SharedContextItem = { ...draft, id: draft.id ?? this.clock.uuid(), createdAt: now, updatedAt: now };
    pack.items = [...pack.items.filter((i) => i.id !== item.id), item];
    await this.saveItem(pack, item);
    pack.updatedAt = now;
    await this.writeManifest(pack);
    return item;
  }

  async updateItem(path: readonly string[], itemId: string, patch: Partial<SharedContextItem>): Promise<SharedContextItem> {
    const pack = await this.readPack(path);
    if (!pack) throw new Error("shared context pack not found");
    const at = pack.items.findIndex((i) => i.id === itemId);
    if (at < 0) throw new Error("shared context item not found");
    const cur = pack.items[at]!;
    const now = this.clock.now();
    const item: SharedContextItem = { ...cur, ...patch, id: cur.id, kind: cur.kind, createdAt: cur.createdAt, updatedAt: now };
    pack.items[at] = item;
    await this.saveItem(pack, item);
    pack.updatedAt = now;
    await this.writeManifest(pack);
    return item;
  }

  /** The item leaves the manifest; its item file and chunk index are deleted (failures ignored). */
  async removeItem(path: readonly string[], itemId: string): Promise<void> {
    const pack = await this.readPack(path);
    if (!pack) throw new Error("shared context pack not found");
    pack.items = pack.items.filter((i) => i.id !== itemId);
    pack.updatedAt = this.clock.now();
    await this.writeManifest(pack);
    const slug = packSlug(pack.categoryPath)!;
    for (const p of [itemPath(slug, itemId), chunkPath(slug, itemId)]) {
      await this.volume.removeFile(guardSharedContextPath(p)).catch(() => false);
    }
  }

  /** The stored chunk index of each item, rebuilt in memory when missing or broken. */
  async chunkIndexes(packs: readonly SharedContextPack[]): Promise<Map<string, ChunkIndex>> {
    const out = new Map<string, ChunkIndex>();
    for (const pack of packs) {
      const slug = packSlug(pack.categoryPath);
      for (const item of pack.items) {
        let index: ChunkIndex | null = null;
        if (slug) {
          try {
            const v = JSON.parse((await this.volume.readUtf8(chunkPath(slug, item.id))) ?? "null") as ChunkIndex | null;
            if (v && Array.isArray(v.chunks)) index = v;
          } catch {
            index = null;
          }
        }
        out.set(item.id, index ?? buildChunkIndex(item));
      }
    }
    return out;
  }

  // ---- following the sidebar's folder operations

  private async allPacks(): Promise<Array<{ slug: string; pack: SharedContextPack }>> {
    const out: Array<{ slug: string; pack: SharedContextPack }> = [];
    for (const slug of await this.volume.listNames(SHARED_CONTEXT_ROOT).catch(() => [] as string[])) {
      if (!(await this.volume.isDirectory(`${SHARED_CONTEXT_ROOT}/${slug}`).catch(() => false))) continue;
      const pack = await this.readPackBySlug(slug);
      if (pack) out.push({ slug, pack });
    }
    return out;
  }

  private async remap(change: (path: string[]) => string[] | null): Promise<number> {
    let changed = 0;
    for (const { slug, pack } of await this.allPacks()) {
      const next = change(normalizeCategoryPath(pack.categoryPath));
      if (!next) continue;
      const path = normalizeCategoryPath(next);
      const newSlug = packSlug(path);
      if (!newSlug) continue;
      const samePath = path.join("\u0001") === normalizeCategoryPath(pack.categoryPath).join("\u0001");
      if (newSlug === slug && samePath) continue;
      if (newSlug !== slug) {
        if (await this.volume.exists(packDir(newSlug))) throw new Error(`shared context already exists at ${newSlug}`);
        await this.volume.renameDir(guardSharedContextPath(packDir(slug)), guardSharedContextPath(packDir(newSlug)));
      }
      await this.writeManifest({ ...pack, categoryPath: path, title: path[path.length - 1]!, updatedAt: this.clock.now() });
      changed++;
    }
    return changed;
  }

  /** A folder (and its subfolders) moved under another parent folder. */
  remapAfterFolderMove(source: readonly string[], targetParent: readonly string[]): Promise<number> {
    const s = normalizeCategoryPath(source);
    const t = normalizeCategoryPath(targetParent);
    if (s.length === 0) return Promise.resolve(0);
    // The folder itself lands under the target with its own name; a subfolder's pack under the
    // target with the names that followed the moved folder (two names at most).
    return this.remap((p) => (startsWith(p, s) ? [...t, ...(p.length === s.length ? [s[s.length - 1]!] : p.slice(s.length))] : null));
  }

  /** A folder renamed: packs of it and below it follow. */
  remapAfterRename(path: readonly string[], newName: string): Promise<number> {
    const s = normalizeCategoryPath(path);
    if (s.length === 0) return Promise.resolve(0);
    return this.remap((p) => (startsWith(p, s) ? [...s.slice(0, -1), newName, ...p.slice(s.length)] : null));
  }
}

function startsWith(p: readonly string[], prefix: readonly string[]): boolean {
  return p.length >= prefix.length && prefix.every((seg, i) => p[i] === seg);
}

let shared: SharedContextStore | null = null;

/** The page's one store over the data folder. */
export function defaultSharedContextStore(): SharedContextStore {
  shared ??= new SharedContextStore(desktopSharedContextVolume());
  return shared;
}
