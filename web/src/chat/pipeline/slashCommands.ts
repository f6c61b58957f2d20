// Texts that start with "/" are commands, never chat messages: help in its spellings ("/",
// "/help", "/?", "/velmora", "/velmora help"), with or without a question, or an unknown command.
// Here: the parser, the resolver, and what the composer's command palette offers.

export type HelpRequest = { mode: "quick" } | { mode: "ask"; question: string };

/** A typed command: lower-cased first word after "/" (empty for "/" alone), second word, the rest. */
export interface ParsedSlashCommand {
  command: string;
  subcommand?: string;
  args: string;
  raw: string;
}

export type SlashResolution = { kind: "handled"; helpMode: "quick" } | { kind: "handled"; helpMode: "ask"; helpQuestion: string } | { kind: "unknown_slash" };

/** The command in a text, or null when the trimmed text does not start with "/". */
export function parseSlashCommand(text: string): ParsedSlashCommand | null {
  const t = text.trim();
  if (!t.startsWith("/")) return null;
  const rest = t.slice(1).trim();
  if (rest === "") return { command: "", args: "", raw: text };
  const words = rest.split(/\s+/);
  const first = words[0]!.toLowerCase();
  const second = words[1]?.toLowerCase();
  if (first === "velmora") {
    if (second === "help") return { command: "help", subcommand: "help", args: words.slice(2).join(" "), raw: text };
    return { command: "velmora", ...(second !== undefined ? { subcommand: second } : {}), args: words.slice(2).join(" "), raw: text };
  }
  if (first === "help" || first === "?") return { command: "help", args: words.slice(1).join(" "), raw: text };
  return { command: first, ...(second !== undefined ? { subcommand: second } : {}), args: words.slice(1).join(" "), raw: text };
}

/** Help (quick, or asking the arguments) for "", help and velmora; anything else is unknown. */
export function resolveSlashCommand(parsed: ParsedSlashCommand): SlashResolution {
  if (parsed.command === "") return { kind: "handled", helpMode: "quick" };
  if (parsed.command === "help" || parsed.command === "velmora") {
    const question = parsed.args.trim();
    return question === "" ? { kind: "handled", helpMode: "quick" } : { kind: "handled", helpMode: "ask", helpQuestion: question };
  }
  return { kind: "unknown_slash" };
}

/** What a draft that starts with "/" asks for: help (quick, or with a question), or nothing known. */
export function slashRequest(text: string): HelpRequest | { unknown: true } | null {
  const parsed = parseSlashCommand(text);
  if (!parsed) return null;
  const r = resolveSlashCommand(parsed);
  if (r.kind === "unknown_slash") return { unknown: true };
  return r.helpMode === "ask" ? { mode: "ask", question: r.helpQuestion } : { mode: "quick" };
}

/** The help request a text makes, or null (a sent "/help" opens help instead of reaching a model). */
export function helpRequestFromText(text: string): HelpRequest | null {
  const r = slashRequest(text);
  return r && !("unknown" in r) ? r : null;
}

/** True for a text that is a handled help command, or "/" alone. */
export function isCompleteSlashCommand(text: string): boolean {
  const parsed = parseSlashCommand(text);
  return parsed !== null && resolveSlashCommand(parsed).kind === "handled";
}

export interface SlashPaletteEntry {
  /** The composer text the entry puts in. */
  insert: string;
  /** Text table key of its description. */
  descriptionKey: string;
  /** Text table key of its group. */
  groupKey: string;
}

export const SLASH_PALETTE: readonly SlashPaletteEntry[] = [
  { insert: "/help", descriptionKey: "slash.help.quick", groupKey: "slash.group.help" },
  { insert: "/help ", descriptionKey: "slash.help.ask", groupKey: "slash.group.help" },
  { insert: "/velmora help", descriptionKey: "slash.velmora.help", groupKey: "slash.group.help" },
];

/** The palette shows while a one-line text starting with "/" is not yet a complete command. */
export function showSlashPalette(text: string): boolean {
  const t = text.trim();
  return t.startsWith("/") && !/[\r\n]/.test(t) && !isCompleteSlashCommand(text);
}

/** The entries to offer for a typed text: exact matches, else prefixes, else the help family. */
export function slashPaletteEntries(text: string): SlashPaletteEntry[] {
  const t = text.trim().toLowerCase();
  if (!t.startsWith("/")) return [];
  const exact = SLASH_PALETTE.filter((e) => e.insert.toLowerCase() === t);
  if (exact.length > 0) return exact;
  const prefix = SLASH_PALETTE.filter((e) => e.insert.toLowerCase().startsWith(t) || t.startsWith(e.insert.trim().toLowerCase()));
  if (prefix.length > 0) return prefix;
  if (t.startsWith("/h") || t.startsWith("/?")) return SLASH_PALETTE.filter((e) => e.insert.startsWith("/help") || e.insert.startsWith("/velmora"));
  if (t.startsWith("/v")) return SLASH_PALETTE.filter((e) => e.insert.startsWith("/velmora"));
  return SLASH_PALETTE.filter((e) => e.insert.startsWith(t));
}
