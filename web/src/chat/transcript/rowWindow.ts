// Which transcript rows are on screen. Rows keep their measured heights (an estimate until a row
// has been drawn once); the rows outside the visible stretch and a margin of one screen above
// and below are left out and stand in as spacers of their summed height.

/** The space between two rows (the row list's flex gap in transcript.css). */
export const ROW_GAP = 18;
/**
 * A row never drawn yet: a head and a line of text for every so many characters, scaled by how
 * the rows drawn so far compared with the same guess.
 */
const guessHeight = (length: number) => 64 + 0.28 * length;

/** Top of every row from the top of the first one, and the height of them all. */
export interface RowLayout {
  readonly tops: Float64Array;
  readonly heights: Float64Array;
  readonly total: number;
}

export function layoutRows(rows: readonly { id: string; content: string }[], measured: ReadonlyMap<string, number>): RowLayout {
  let drawn = 0;
  let guessed = 0;
  for (const row of rows) {
    const h = measured.get(row.id);
    if (h !== undefined) {
      drawn += h;
      guessed += guessHeight(row.content.length);
    }
  }
  const scale = guessed > 0 ? drawn / guessed : 1;
  const n = rows.length;
  const tops = new Float64Array(n);
  const heights = new Float64Array(n);
  let y = 0;
  for (let i = 0; i < n; i++) {
    tops[i] = y;
    const h = measured.get(rows[i]!.id) ?? scale * guessHeight(rows[i]!.content.length);
    heights[i] = h;
    y += h + ROW_GAP;
  }
  return { tops, heights, total: n > 0 ? y - ROW_GAP : 0 };
}

/** Index of the first row whose bottom lies below `y` (the row at `y`, or the next one). */
export function rowAt(layout: RowLayout, y: number): number {
  let lo = 0;
  let hi = layout.tops.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (layout.tops[mid]! + layout.heights[mid]! <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The rows [start, end) that meet the stretch from `top` to `bottom`. */
export function rowsBetween(layout: RowLayout, top: number, bottom: number): { start: number; end: number } {
  const n = layout.tops.length;
  if (n === 0) return { start: 0, end: 0 };
  const start = Math.min(rowAt(layout, top), n - 1);
  let end = start;
  while (end < n && layout.tops[end]! < bottom) end++;
  return { start, end: Math.max(end, start + 1) };
}

/** One drawn row or the spacer for the rows left out between drawn ones. */
export type WindowPiece = { kind: "row"; index: number } | { kind: "gap"; from: number; to: number; height: number };

/**
 * The pieces of the list for the drawn rows `drawn` (sorted, no repeats): the rows themselves and
 * a spacer as high as each run of rows left out, gaps between them included.
 */
export function windowPieces(layout: RowLayout, drawn: readonly number[]): WindowPiece[] {
  const n = layout.tops.length;
  const pieces: WindowPiece[] = [];
  const gap = (from: number, to: number) => {
    if (to <= from) return;
    const bottom = to < n ? layout.tops[to]! - ROW_GAP : layout.total;
    pieces.push({ kind: "gap", from, to, height: bottom - layout.tops[from]! });
  };
  let next = 0;
  for (const index of drawn) {
    gap(next, index);
    pieces.push({ kind: "row", index });
    next = index + 1;
  }
  gap(next, n);
  return pieces;
}
