// What was made of the texts read last, for readers that several checks ask about the same long
// text one after another (a finished reply's row, its actions and the transcript around it).

/** Texts at least this long are let go once a text that goes on from them is read (see `read`). */
export const LONG_TEXT = 1 << 20;

/** The texts read last and what a reader made of each, the one read most recently first; `size` of them at most. */
export class RecentReads<T> {
  private readonly entries: { text: string; value: T }[] = [];

  constructor(private readonly size = 4) {}

  /**
   * Reads `text` with `read` unless it is kept; the text read longest ago goes when there are
   * more than `size`. A text kept is held from then on as the string last asked about: an older
   * string of the same words (a long reply before it was made again with its trailer, whose body
   * is then read) is let go rather than kept beside it. What a reader makes of a text should
   * therefore hold no slice of it (where it is in the text, not its words).
   */
  read(text: string, read: (text: string) => T): T {
    const at = this.entries.findIndex((e) => e.text === text);
    // A long text that goes on from one kept (a finished reply made again with its trailer)
    // takes its place: the older text is not asked about again, and is let go rather than held
    // beside it until it turns over.
    if (at < 0 && text.length >= LONG_TEXT) {
      for (let i = this.entries.length - 1; i >= 0; i--) {
        const kept = this.entries[i]!.text;
        if (kept.length >= LONG_TEXT && kept.length < text.length && text.slice(0, kept.length) === kept) this.entries.splice(i, 1);
      }
    }
    const entry = at >= 0 ? this.entries.splice(at, 1)[0]! : { text, value: read(text) };
    entry.text = text;
    this.entries.unshift(entry);
    if (this.entries.length > this.size) this.entries.pop();
    return entry.value;
  }
}
