// Texts that start with "/" are commands, never chat messages: help in its spellings ("/",
// "/help", "/?", "/velmora", "/velmora help"), with or without a question, or an unknown command.

export type HelpRequest = { mode: "quick" } | { mode: "ask"; question: string };

/** What a draft that starts with "/" asks for: help (quick, or with a question), or nothing known. */
export function slashRequest(text: string): HelpRequest | { unknown: true } | null {
  const t = text.trim();
  if (!t.startsWith("/")) return null;
  const words = t.slice(1).trim().split(/\s+/).filter((w) => w !== "");
  let rest: string[];
  if (words.length === 0) return { mode: "quick" };
  const first = words[0]!.toLowerCase();
  if (first === "help" || first === "?") rest = words.slice(1);
  // "/velmora help …" asks what follows help; "/velmora <word> …" asks what follows that word.
  else if (first === "velmora") rest = words.slice(2);
  else return { unknown: true };
  const question = rest.join(" ").trim();
  return question ? { mode: "ask", question } : { mode: "quick" };
}

/** The help request a text makes, or null (a sent "/help" opens help instead of reaching a model). */
export function helpRequestFromText(text: string): HelpRequest | null {
  const r = slashRequest(text);
  return r && !("unknown" in r) ? r : null;
}
