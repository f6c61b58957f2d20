// Text clean-up before a message is rendered as markdown: plain words that a model wrapped in
// math become text again, stray replacement characters go, and bold keeps working next to
// brackets and quotes. Fenced and inline code are left exactly as written.
import { renderCitationLinks, type CatalogEntry } from "../../../search/citations";

export const ZWSP = "\u200B";

const TEXT_COMMANDS = "textrm|textit|textbf|text|mathrm|mathbf|mathit|mathsf|mathtt";
/** \text{...} and its relatives, one level of nested braces allowed inside. */
const TEXT_COMMAND = new RegExp(`\\\\(?:${TEXT_COMMANDS})\\s*\\{((?:[^{}]|\\{[^{}]*\\})*)\\}`, "g");
/** The same, with optional single dollars around it (outside math spans). */
const DOLLAR_TEXT_COMMAND = new RegExp(`\\$?\\\\(?:${TEXT_COMMANDS})\\s*\\{((?:[^{}]|\\{[^{}]*\\})*)\\}\\$?`, "g");

/** Commands that become characters outside math; longest names first. */
const SYMBOLS: ReadonlyArray<[string, string]> = [
  ["leftrightarrow", "↔"],
  ["Rightarrow", "⇒"],
  ["rightarrow", "→"],
  ["Leftarrow", "⇐"],
  ["leftarrow", "←"],
  ["approx", "≈"],
  ["cdots", "⋯"],
  ["infty", "∞"],
  ["ldots", "…"],
  ["times", "×"],
  ["cdot", "·"],
  ["gets", "←"],
  ["leq", "≤"],
  ["geq", "≥"],
  ["neq", "≠"],
  ["to", "→"],
  ["pm", "±"],
  ["mp", "∓"],
  ["le", "≤"],
  ["ge", "≥"],
  ["ne", "≠"],
];
const SYMBOL_RE = new RegExp(`\\\\(${SYMBOLS.map(([n]) => n).join("|")})(?![A-Za-z])`, "g");
const SYMBOL_MAP = new Map(SYMBOLS);

const LATEX_COMMAND = /\\[A-Za-z]/;
/** Superscripts and subscripts mark real math even without a command. */
const MATH_MARK = /[\^_]/;

const OPENERS = "([{“‘「『《〈（【〔\"'";
const CLOSERS = ")]}”’」』》〉）】〕\"'";
const escapeClass = (s: string) => s.replace(/[\]\\^-]/g, "\\$&");
const BOLD_BEFORE_OPENER = new RegExp(`\\*\\*(?=[${escapeClass(OPENERS)}])`, "g");
const BOLD_AFTER_CLOSER = new RegExp(`(?<=[${escapeClass(CLOSERS)}])\\*\\*`, "g");

function unwrapTextCommands(s: string): string {
  let prev: string;
  let out = s;
  // Nested commands unwrap from the inside out.
  do {
    prev = out;
    out = out.replace(TEXT_COMMAND, (_m, inner: string) => inner);
  } while (out !== prev);
  return out;
}

function replaceSymbols(s: string): string {
  return s.replace(SYMBOL_RE, (_m, name: string) => SYMBOL_MAP.get(name) ?? _m);
}

/** Prose outside math: text commands unwrapped, symbol commands as characters, bold spacing. */
function plainProse(s: string): string {
  let out = s.replace(/\uFFFD+/g, "");
  out = out.replace(DOLLAR_TEXT_COMMAND, (_m, inner: string) => unwrapTextCommands(inner));
  out = replaceSymbols(out);
  out = out.replace(BOLD_BEFORE_OPENER, `**${ZWSP}`).replace(BOLD_AFTER_CLOSER, `${ZWSP}**`);
  return out;
}

/** A math span: kept as written while it holds a command (or a superscript or subscript); else its plain text. */
function mathSpan(inner: string, original: string, display: boolean): string {
  const processed = unwrapTextCommands(inner);
  if (LATEX_COMMAND.test(processed) || MATH_MARK.test(processed)) return original;
  const plain = processed.replace(/\uFFFD+/g, "").trim();
  return display ? `\n${plain}\n` : plain;
}

/** Index of the dollar closing a single-dollar span opened at i, outside braces, on one line. */
function closingDollar(text: string, i: number): number {
  let depth = 0;
  for (let k = i + 1; k < text.length; k++) {
    const c = text[k];
    if (c === "\n") return -1;
    if (c === "\\") {
      k++;
      continue;
    }
    if (c === "{") depth++;
    else if (c === "}") depth = Math.max(0, depth - 1);
    else if (c === "$" && depth === 0) return k;
  }
  return -1;
}

/** Prose between code: math spans found and demoted where they hold no math. */
function prepareProse(text: string): string {
  let out = "";
  let run = "";
  const flush = () => {
    out += plainProse(run);
    run = "";
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i]!;
    if (c === "\\" && text[i + 1] === "$") {
      run += "\\$";
      i += 2;
      continue;
    }
    if (c !== "$") {
      run += c;
      i++;
      continue;
    }
    if (text[i + 1] === "$") {
      const j = text.indexOf("$$", i + 2);
      if (j < 0) {
        run += "$$";
        i += 2;
        continue;
      }
      flush();
      out += mathSpan(text.slice(i + 2, j), text.slice(i, j + 2), true);
      i = j + 2;
      continue;
    }
    const close = closingDollar(text, i);
    if (close > i + 1) {
      flush();
      out += mathSpan(text.slice(i + 1, close), text.slice(i, close + 1), false);
      i = close + 1;
      continue;
    }
    const lineEnd = text.indexOf("\n", i) < 0 ? text.length : text.indexOf("\n", i);
    const rest = text.slice(i + 1, lineEnd);
    if (close < 0 && /\\/.test(rest)) {
      flush();
      out += mathSpan(rest, text.slice(i, lineEnd), false);
      i = lineEnd;
      continue;
    }
    run += "$";
    i++;
  }
  flush();
  return out;
}

/** Splits a prose piece at inline code spans. */
function prepareInline(text: string): string {
  let out = "";
  let last = 0;
  let i = 0;
  while (i < text.length) {
    if (text[i] !== "`") {
      i++;
      continue;
    }
    let n = 1;
    while (text[i + n] === "`") n++;
    const ticks = "`".repeat(n);
    let j = text.indexOf(ticks, i + n);
    while (j >= 0 && text[j + n] === "`") {
      let m = n;
      while (text[j + m] === "`") m++;
      j = text.indexOf(ticks, j + m);
    }
    if (j < 0) {
      i += n;
      continue;
    }
    out += prepareProse(text.slice(last, i)) + text.slice(i, j + n);
    i = j + n;
    last = i;
  }
  return out + prepareProse(text.slice(last));
}

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})/;

/** Calls f on each run of lines outside fenced code; fenced lines are kept. */
function mapOutsideFences(text: string, f: (prose: string) => string): string {
  const lines = text.split("\n");
  const out: string[] = [];
  let prose: string[] = [];
  let fence: string | null = null;
  const flush = () => {
    if (prose.length > 0) out.push(f(prose.join("\n")));
    prose = [];
  };
  for (const line of lines) {
    if (fence === null) {
      const m = FENCE_OPEN.exec(line);
      if (m) {
        flush();
        fence = m[1]!;
        out.push(line);
      } else {
        prose.push(line);
      }
    } else {
      out.push(line);
      const close = new RegExp(`^ {0,3}${fence[0] === "`" ? "`" : "~"}{${fence.length},}\\s*$`);
      if (close.test(line)) fence = null;
    }
  }
  flush();
  return out.join("\n");
}

/** Markdown ready for rendering; with a catalog, known citation markers become links. */
export function prepareMarkdown(text: string, catalog?: readonly CatalogEntry[] | null): string {
  const prepared = mapOutsideFences(text, (prose) =>
    // A line that is one "$$…$$" formula is display math, as it would be across three lines.
    prepareInline(prose.replace(/^(#{1,6})[ \t]{2,}/gm, "$1 ").replace(/^[ \t]{0,3}\$\$([^$\n]+)\$\$[ \t]*$/gm, "$$$$\n$1\n$$$$")),
  );
  return catalog && catalog.length > 0 ? renderCitationLinks(prepared, catalog) : prepared;
}

/** Text with link definitions or block HTML: its blocks depend on each other, so it is one block. */
export function blocksNeedWholeText(text: string): boolean {
  return /^ {0,3}\[[^\]\n]+\]:\s/m.test(text) || /^ {0,3}<[A-Za-z!/]/m.test(text);
}

/**
 * Splits markdown into blocks at blank lines outside fenced code and display math, so that the
 * finished blocks of a streaming reply need no new rendering. Text whose blocks depend on each
 * other (link definitions, footnotes, block HTML) stays one block; an indented line after a
 * blank line belongs to the block before it.
 */
export function splitBlocks(text: string): string[] {
  if (blocksNeedWholeText(text)) return [text];
  // Each block is the text's own slice from its first line to its last (not its lines joined
  // again): a long text is not copied a second time into its blocks.
  const lines = text.split("\n");
  const blocks: string[] = [];
  /** Where the block being read starts, and whether it has a line that is not blank yet. */
  let blockStart = 0;
  let hasText = false;
  let at = 0;
  let fence: string | null = null;
  let inDisplayMath = false;
  let sawBlank = false;
  for (const line of lines) {
    const lineStart = at;
    at += line.length + 1;
    if (fence !== null) {
      const close = new RegExp(`^ {0,3}${fence[0] === "`" ? "`" : "~"}{${fence.length},}\\s*$`);
      if (close.test(line)) fence = null;
      continue;
    }
    if (inDisplayMath) {
      if ((line.match(/\$\$/g) ?? []).length % 2 === 1) inDisplayMath = false;
      continue;
    }
    if (line.trim() === "") {
      sawBlank = true;
      continue;
    }
    if (sawBlank && hasText && !/^[ \t]/.test(line)) {
      blocks.push(text.slice(blockStart, lineStart - 1));
      blockStart = lineStart;
    }
    sawBlank = false;
    hasText = true;
    const m = FENCE_OPEN.exec(line);
    if (m) fence = m[1]!;
    else if ((line.match(/\$\$/g) ?? []).length % 2 === 1) inDisplayMath = true;
  }
  blocks.push(blockStart === 0 ? text : text.slice(blockStart));
  return blocks;
}
