// The blocks of a text that grows at its end (a streaming reply), found without reading the whole
// text again on every update: the blocks before the last one are final (a block ends only where
// a later line starts the next one), so they are kept, and only the text from the start of the
// last block on is split again. The result is always that of `splitBlocks` on the whole text.
import { mayNeedHeavyParts } from "./heavy";
import { blocksNeedWholeText, splitBlocks } from "./prepare";

/** Final blocks are handed out in groups of this many, each group a record that never changes. */
export const GROUP_SIZE = 16;

/** Final blocks, with the height each is guessed to take before it is drawn. */
export interface BlockGroup {
  /** The index of its first block in the text's blocks. */
  start: number;
  blocks: readonly string[];
  heights: readonly number[];
}

/** A guess at the height a block takes when drawn, in pixels: its lines, wrapped at 100 characters. */
export function guessHeight(block: string): number {
  let rows = 0;
  let from = 0;
  for (;;) {
    const nl = block.indexOf("\n", from);
    const len = (nl < 0 ? block.length : nl) - from;
    rows += Math.max(1, Math.ceil(len / 100));
    if (nl < 0) break;
    from = nl + 1;
  }
  return rows * 22 + 12;
}

export interface BlockView {
  /** The final blocks, in groups; a full group keeps its identity from update to update. */
  groups: readonly BlockGroup[];
  /** The blocks after them (the last block, still open; or the whole text as one block). */
  open: string[];
  /** Whether the text may hold math or raw HTML (see `mayNeedHeavyParts`). */
  heavy: boolean;
}

const normalise = (s: string): string => s.replace(/\r\n?/g, "\n");

/**
 * Whether `text` begins with `prefix`. Compared as strings of the same length: engines compare
 * those a machine word at a time, where `startsWith` on a long text may go code unit by code unit.
 */
export function extendsText(text: string, prefix: string): boolean {
  if (prefix.length === 0) return true;
  return text.length >= prefix.length && (text.length === prefix.length ? text : text.slice(0, prefix.length)) === prefix;
}

export class IncrementalBlocks {
  /** The raw text up to where the open block starts. */
  private done = "";
  private full: BlockGroup[] = [];
  private partial: string[] = [];
  private partialHeights: number[] = [];
  private partialView: BlockGroup | null = null;
  private count = 0;
  private heavyDone = false;
  /** The text holds lines (link definitions, block HTML) that make it one block. */
  private whole = false;

  private reset(): void {
    this.done = "";
    this.full = [];
    this.partial = [];
    this.partialHeights = [];
    this.partialView = null;
    this.count = 0;
    this.heavyDone = false;
    this.whole = false;
  }

  update(raw: string): BlockView {
    if (!extendsText(raw, this.done)) this.reset();
    if (this.whole) return { groups: [], open: [normalise(raw)], heavy: mayNeedHeavyParts(raw) };
    const tailRaw = raw.slice(this.done.length);
    const tail = normalise(tailRaw);
    if (blocksNeedWholeText(tail)) {
      // Every line of the text before the tail was looked at already: the tail decides.
      this.reset();
      this.whole = true;
      this.done = "";
      return { groups: [], open: [normalise(raw)], heavy: mayNeedHeavyParts(raw) };
    }
    const blocks = splitBlocks(tail);
    const finals = blocks.length - 1;
    // Offsets in the raw tail are those of the normalised one only without carriage returns;
    // with them the tail is simply split again next time.
    if (finals > 0 && !tailRaw.includes("\r")) {
      let used = 0;
      for (let i = 0; i < finals; i++) {
        const block = blocks[i]!;
        used += block.length + 1;
        this.heavyDone = this.heavyDone || mayNeedHeavyParts(block);
        this.partial.push(block);
        this.partialHeights.push(guessHeight(block));
        this.count++;
        if (this.partial.length === GROUP_SIZE) {
          this.full.push({ start: this.count - GROUP_SIZE, blocks: this.partial, heights: this.partialHeights });
          this.partial = [];
          this.partialHeights = [];
        }
      }
      this.partialView =
        this.partial.length > 0 ? { start: this.count - this.partial.length, blocks: this.partial.slice(), heights: this.partialHeights.slice() } : null;
      this.done = raw.slice(0, this.done.length + used);
      blocks.splice(0, finals);
    }
    const groups = this.partialView ? [...this.full, this.partialView] : this.full.slice();
    return { groups, open: blocks, heavy: this.heavyDone || blocks.some((b) => mayNeedHeavyParts(b)) };
  }
}
