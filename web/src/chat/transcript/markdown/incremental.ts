// The blocks of a text that grows at its end (a streaming reply), found without reading the whole
// text again on every update: the blocks before the last one are final (a block ends only where
// a later line starts the next one), so they are kept, and only the text from the start of the
// last block on is split again. The result is always that of `splitBlocks` on the whole text.
import { mayNeedHeavyParts } from "./heavy";
import { blocksNeedWholeText, splitBlocks } from "./prepare";

/** Final blocks are handed out in groups of this many, each group an array that never changes. */
export const GROUP_SIZE = 64;

export interface BlockView {
  /** The final blocks, in groups; a full group keeps its identity from update to update. */
  groups: ReadonlyArray<readonly string[]>;
  /** The blocks after them (the last block, still open; or the whole text as one block). */
  open: string[];
  /** Whether the text may hold math or raw HTML (see `mayNeedHeavyParts`). */
  heavy: boolean;
}

const normalise = (s: string): string => s.replace(/\r\n?/g, "\n");

export class IncrementalBlocks {
  /** The raw text up to where the open block starts. */
  private done = "";
  private full: string[][] = [];
  private partial: string[] = [];
  private partialView: readonly string[] = [];
  private heavyDone = false;
  /** The text holds lines (link definitions, block HTML) that make it one block. */
  private whole = false;

  private reset(): void {
    this.done = "";
    this.full = [];
    this.partial = [];
    this.partialView = [];
    this.heavyDone = false;
    this.whole = false;
  }

  update(raw: string): BlockView {
    if (!raw.startsWith(this.done)) this.reset();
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
        if (this.partial.length === GROUP_SIZE) {
          this.full.push(this.partial);
          this.partial = [];
        }
      }
      this.partialView = this.partial.slice();
      this.done = raw.slice(0, this.done.length + used);
      blocks.splice(0, finals);
    }
    const groups = this.partialView.length > 0 ? [...this.full, this.partialView] : this.full.slice();
    return { groups, open: blocks, heavy: this.heavyDone || blocks.some((b) => mayNeedHeavyParts(b)) };
  }
}
