// Hosted model ids: the name with its "@velmora" suffix, and the match of a name in an engine's list.

export function hostedModelId(id: string): string {
  const t = id.trim();
  if (!t) return "unknown@velmora";
  return t.includes("@") ? t : `${t}@velmora`;
}

const baseOf = (id: string) => id.split("@")[0] as string;

export function matchHostedModel(model: string, list: readonly string[]): string {
  const n = hostedModelId(model);
  for (const s of list) {
    const i = hostedModelId(s);
    if (i === n || baseOf(i) === baseOf(n) || s === n || s === baseOf(n)) return i;
  }
  return list.length > 0 ? hostedModelId(list[0] as string) : n;
}
