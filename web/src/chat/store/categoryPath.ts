// Folder paths of chats in the sidebar: at most two folder names above the chat.

export const MAX_CATEGORY_DEPTH = 2;
export const MAX_CATEGORY_NAME_UNITS = 48;
export const UNCATEGORIZED_KEY = "__uncategorized__";

/** Cleans a folder path: names trimmed, separators and white-space runs made one space, 48 units each, two at most. */
export function normalizeCategoryPath(path: readonly unknown[] | null | undefined): string[] {
  const out: string[] = [];
  if (!Array.isArray(path)) return out;
  for (const raw of path) {
    if (out.length >= MAX_CATEGORY_DEPTH) break;
    if (typeof raw !== "string") continue;
    const name = raw
      .trim()
      .replace(/[/\\]+/g, " ")
      .replace(/\s+/g, " ")
      .slice(0, MAX_CATEGORY_NAME_UNITS)
      .trim();
    if (name) out.push(name);
  }
  return out;
}

/** Two paths name the same folder when their keys are equal; the empty path has the empty key. */
export function categoryPathKey(path: readonly unknown[] | null | undefined): string {
  return normalizeCategoryPath(path).join("\u0001");
}
