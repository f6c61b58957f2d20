// What was made of the texts read last, for readers that several checks ask about the same long
// text one after another (a finished reply's row, its actions and the transcript around it).

/** The texts read last and what a reader made of each, the one read most recently first; `size` of them at most. */
export class RecentReads<T> {
  private readonly entries: { text: string; value: T }[] = [];

  constructor(private readonly size = 4) {}

  /** Reads `text` with `read` unless it is kept; the text read longest ago goes when there are more than `size`. */
  read(text: string, read: (text: string) => T): T {
    const at = this.entries.findIndex((e) => e.text === text);
    const entry = at >= 0 ? this.entries.splice(at, 1)[0]! : { text, value: read(text) };
    this.entries.unshift(entry);
    if (this.entries.length > this.size) this.entries.pop();
    return entry.value;
  }
}
