// The prompt block "# Shared context (folder)": pinned items always, other items by how well
// their excerpts match the message, within 10,000 characters.
import type { ChunkIndex, ChunkRecord, SharedContextPack } from "./packs";
import { itemSource, itemText, type SharedContextStore } from "./packs";

export const BLOCK_BUDGET = 10_000;
export const PINNED_ITEM_MAX = 2_500;
export const MAX_EXCERPTS = 8;

export interface SharedContextBlock {
  contextMarkdown: string;
  truncated: boolean;
  pinnedChars: number;
  ragChars: number;
  packCount: number;
  itemCount: number;
}

/** The message's terms: lower-cased runs of a-z, 0-9 and Han characters, two or more long. */
export function queryTerms(text: string): string[] {
  return text
    .toLowerCase()
    .split(/[^a-z0-9\u4e00-\u9fff]+/)
    .filter((t) => t.length >= 2);
}

/** Up to 8 excerpts: the first chunks without terms, else those that match, best first. */
export function chooseExcerpts(userText: string, indexes: readonly ChunkIndex[], max = MAX_EXCERPTS): ChunkRecord[] {
  const all = indexes.flatMap((i) => i.chunks);
  const terms = queryTerms(userText);
  if (terms.length === 0) return all.slice(0, max);
  return all
    .map((c) => {
      const lower = c.text.toLowerCase();
      let score = 0;
      for (const t of terms) if (lower.includes(t)) score += t.length >= 4 ? 3 : 1;
      return { c, score };
    })
    .filter((s) => s.score > 0)
    .sort((a, b) => b.score - a.score || a.c.charStart - b.c.charStart)
    .slice(0, max)
    .map((s) => s.c);
}

function pinnedText(text: string): string {
  return text.length > PINNED_ITEM_MAX ? `${text.slice(0, PINNED_ITEM_MAX)}\n…` : text;
}

export function buildSharedContextBlock(packs: readonly SharedContextPack[], chunks: ReadonlyMap<string, ChunkIndex>, userText: string): SharedContextBlock {
  const used = packs.filter((p) => p.items.length > 0);
  const empty: SharedContextBlock = { contextMarkdown: "", truncated: false, pinnedChars: 0, ragChars: 0, packCount: 0, itemCount: 0 };
  if (used.length === 0) return empty;
  const lines = [
    "# Shared context (folder)",
    "",
    "Lasting facts bound to this conversation’s folders. Prefer these over guesses when relevant.",
    "Pinned sections are always included; other excerpts are selected for relevance.",
    "Do not cite excerpt headers with bracket tokens (no `[uuid]` / `[id]` markers).",
    "",
  ];
  let budget = BLOCK_BUDGET;
  let truncated = false;
  let pinnedChars = 0;
  let ragChars = 0;
  pinned: for (const pack of used) {
    const items = pack.items.filter((i) => i.pinned);
    if (items.length === 0) continue;
    lines.push(`## Always included — ${pack.categoryPath.length > 0 ? pack.categoryPath.join(" → ") : pack.title}`, "");
    for (const item of items) {
      const section = [`### ${item.title}`, `_${itemSource(item)}_`, "", pinnedText(itemText(item)), ""].join("\n");
      if (section.length > budget) {
        const kept = section.slice(0, budget);
        if (kept.length > 0) lines.push(kept, "", "_…pinned context truncated_");
        pinnedChars += kept.length;
        truncated = true;
        budget = 0;
        break pinned;
      }
      lines.push(section);
      budget -= section.length;
      pinnedChars += section.length;
    }
  }
  const unpinned = used.flatMap((p) => p.items.filter((i) => !i.pinned && (chunks.get(i.id)?.chunks.length ?? 0) > 0));
  if (unpinned.length > 0) {
    if (budget <= 0) {
      truncated = true;
    } else {
      const titles = new Map(unpinned.map((i) => [i.id, i.title || "note"]));
      const excerpts = chooseExcerpts(
        userText,
        unpinned.map((i) => chunks.get(i.id)!),
      );
      if (excerpts.length > 0) {
        lines.push("## Used when relevant", "");
        for (const ex of excerpts) {
          const section = [`### Excerpt — ${titles.get(ex.itemId) ?? "note"}`, "", ex.text.trim(), ""].join("\n");
          if (section.length > budget) {
            truncated = true;
            break;
          }
          lines.push(section);
          budget -= section.length;
          ragChars += section.length;
        }
      }
    }
  }
  const text = lines.join("\n").trim();
  return {
    contextMarkdown: text.length > 40 ? `${text}\n` : "",
    truncated,
    pinnedChars,
    ragChars,
    packCount: used.length,
    itemCount: used.reduce((n, p) => n + p.items.length, 0),
  };
}

export interface SharedContextForSend extends SharedContextBlock {
  packs: SharedContextPack[];
  /** The last folder name of each pack with items, joined by " · ". */
  chipLabel: string;
  statusKey: "status.sharedContextUsing" | "status.sharedContextTruncated" | null;
}

export function chipLabelOf(packs: readonly SharedContextPack[]): string {
  return packs
    .filter((p) => p.items.length > 0)
    .map((p) => p.categoryPath[p.categoryPath.length - 1] ?? p.title)
    .join(" · ");
}

/** The block for a message sent in a chat of this folder. */
export async function sharedContextForSend(store: SharedContextStore, categoryPath: readonly string[], userText: string): Promise<SharedContextForSend> {
  const packs = await store.listPacksForChat(categoryPath);
  const chunks = await store.chunkIndexes(packs);
  const block = buildSharedContextBlock(packs, chunks, userText);
  const statusKey = !block.contextMarkdown ? null : block.truncated ? "status.sharedContextTruncated" : "status.sharedContextUsing";
  return { ...block, packs, chipLabel: chipLabelOf(packs), statusKey };
}
