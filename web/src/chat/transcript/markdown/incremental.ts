// The blocks of a text that grows at its end (a streaming reply), found without reading the whole
// text again on every update: the blocks before the last one are final (a block ends only where
// a later line starts the next one), so they are kept, and only the text from the start of the
// last block on is split again. The result is always that of `splitBlocks` on the whole text.
//
// The text is a string, or a streaming reply's pieces (`LiveText`): the splitter then reads only
// the pieces from the start of the last block on, and the whole text is never read.
import { mayNeedHeavyParts } from "./heavy";
import { blocksNeedWholeText, splitBlocks } from "./prepare";
import { liveExtends, liveSlice, type LiveText } from "../../store/liveText";

/** A text to draw: a string, or a streaming reply's pieces. Both have the text's `length`. */
export type TextSource = string | LiveText;

/** The text of `source` from `from` to `to` (at most its end). */
export function sourceSlice(source: TextSource, from: number, to = source.length): string {
  if (typeof source !== "string") return liveSlice(source, from, to);
  return from === 0 && to >= source.length ? source : source.slice(from, to);
}

/** The first `length` code units of `source`, as a text of the same kind. */
export function sourcePrefix(source: TextSource, length: number): TextSource {
  if (length >= source.length) return source;
  return typeof source === "string" ? source.slice(0, length) : { log: source.log, length };
}

/** Whether `text` begins with `prefix`; pieces are compared as pieces, never joined whole. */
export function sourceExtends(text: TextSource, prefix: TextSource): boolean {
  if (prefix.length === 0) return true;
  if (text.length < prefix.length) return false;
  if (typeof text === "string") return typeof prefix === "string" ? extendsText(text, prefix) : prefix.log.beginsText(text, prefix.length);
  if (typeof prefix !== "string") return liveExtends(text, prefix) || sourceSlice(text, 0, prefix.length) === sourceSlice(prefix, 0);
  return sourceSlice(text, 0, prefix.length) === prefix;
}

/** Final blocks are handed out in groups of this many, each group a record that never changes. */
export const GROUP_SIZE = 16;

/**
 * What the final blocks of one text are read from: that text as far as it was split, the newest
 * of it (a streaming reply's pieces, then its final text). One per text split from its start.
 */
export interface BlockText {
  text: TextSource;
}

/**
 * Final blocks, with the height each is guessed to take before it is drawn. A group holds where
 * its blocks are in the text, not their text: a block's text is read when it is drawn.
 */
export interface BlockGroup {
  /** The index of its first block in the text's blocks. */
  start: number;
  /** Where its first block starts in the text. */
  at: number;
  /** Where each of its blocks ends; the next one starts after the line break there. */
  ends: readonly number[];
  heights: readonly number[];
  source: BlockText;
}

/** The text of block `i` of `group`. */
export function groupBlock(group: BlockGroup, i: number): string {
  return sourceSlice(group.source.text, i === 0 ? group.at : group.ends[i - 1]! + 1, group.ends[i]!);
}

/** The texts of the first `end` blocks of `group` (all of them by default). */
export function groupBlocks(group: BlockGroup, end = group.ends.length): string[] {
  const blocks: string[] = [];
  for (let i = 0; i < end; i++) blocks.push(groupBlock(group, i));
  return blocks;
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
  private done: TextSource = "";
  private source: BlockText = { text: "" };
  private full: BlockGroup[] = [];
  /** Where the blocks of the group being filled start (`partialAt`) and end, and their heights. */
  private partialAt = 0;
  private partialEnds: number[] = [];
  private partialHeights: number[] = [];
  private partialView: BlockGroup | null = null;
  private count = 0;
  private heavyDone = false;
  /** The text holds lines (link definitions, block HTML) that make it one block. */
  private whole = false;
  /** The text last split while it is one block: a text that does not continue it is split anew. */
  private wholeText: TextSource = "";

  private reset(): void {
    this.done = "";
    this.source = { text: "" };
    this.full = [];
    this.partialAt = 0;
    this.partialEnds = [];
    this.partialHeights = [];
    this.partialView = null;
    this.count = 0;
    this.heavyDone = false;
    this.whole = false;
    this.wholeText = "";
  }

  update(raw: TextSource): BlockView {
    if (!sourceExtends(raw, this.whole ? this.wholeText : this.done)) this.reset();
    // The reply's end, as a text: what was split is held as that text's start, not as the
    // pieces, and the final blocks are read from it from now on.
    else if (typeof raw === "string" && typeof this.done !== "string") this.source.text = this.done = raw.slice(0, this.done.length);
    if (this.whole) return this.wholeView(raw);
    const tailRaw = sourceSlice(raw, this.done.length);
    const tail = normalise(tailRaw);
    if (blocksNeedWholeText(tail)) {
      // Every line of the text before the tail was looked at already: the tail decides.
      this.reset();
      this.whole = true;
      this.done = "";
      return this.wholeView(raw);
    }
    const blocks = splitBlocks(tail);
    const finals = blocks.length - 1;
    // Offsets in the raw tail are those of the normalised one only without carriage returns;
    // with them the tail is simply split again next time.
    if (finals > 0 && !tailRaw.includes("\r")) {
      let at = this.done.length;
      for (let i = 0; i < finals; i++) {
        // A final block is kept as where it is in the text: the tail (a copy of the pieces) goes once split.
        const block = blocks[i]!;
        this.heavyDone = this.heavyDone || mayNeedHeavyParts(block);
        if (this.partialEnds.length === 0) this.partialAt = at;
        at += block.length;
        this.partialEnds.push(at);
        this.partialHeights.push(guessHeight(block));
        at++;
        this.count++;
        if (this.partialEnds.length === GROUP_SIZE) {
          this.full.push({ start: this.count - GROUP_SIZE, at: this.partialAt, ends: this.partialEnds, heights: this.partialHeights, source: this.source });
          this.partialEnds = [];
          this.partialHeights = [];
        }
      }
      const partial = this.partialEnds.length;
      this.partialView =
        partial > 0 ? { start: this.count - partial, at: this.partialAt, ends: this.partialEnds.slice(), heights: this.partialHeights.slice(), source: this.source } : null;
      this.source.text = this.done = sourcePrefix(raw, at);
      blocks.splice(0, finals);
    }
    const groups = this.partialView ? [...this.full, this.partialView] : this.full.slice();
    return { groups, open: blocks, heavy: this.heavyDone || blocks.some((b) => mayNeedHeavyParts(b)) };
  }

  private wholeView(raw: TextSource): BlockView {
    this.wholeText = raw;
    const text = sourceSlice(raw, 0);
    return { groups: [], open: [normalise(text)], heavy: mayNeedHeavyParts(text) };
  }
}
