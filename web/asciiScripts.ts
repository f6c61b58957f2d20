// Build step of the interface's scripts (used by vite.config.ts); kept apart from the build
// configuration so that its tests run without the build tools.
import type { Plugin } from "vite";

/** `\uXXXX` for one UTF-16 unit. */
const unitEscape = (unit: number) => "\\u" + unit.toString(16).padStart(4, "0");

/**
 * The source of a regular expression literal with its characters outside ASCII written as `\u`
 * escapes: a pair of them for a character beyond U+FFFF, which a pattern with the u or v flag reads
 * as one character, as it reads the character itself. A character written with an identity escape
 * (a backslash before it) loses that backslash, which changed nothing.
 */
export function asciiRegExpSource(raw: string): string {
  let out = "";
  let escaped = false;
  for (const ch of raw) {
    const code = ch.codePointAt(0)!;
    if (code < 0x80) {
      out += ch;
      escaped = ch === "\\" ? !escaped : false;
      continue;
    }
    if (escaped) out = out.slice(0, -1);
    escaped = false;
    for (let i = 0; i < ch.length; i++) out += unitEscape(ch.charCodeAt(i));
  }
  return out;
}

/** `code` with its regular expression literals outside ASCII rewritten (see asciiRegExpSource). */
function asciiRegExpLiterals(code: string, parse: (code: string) => unknown): string {
  if (/^[\x00-\x7f]*$/.test(code)) return code;
  const literals: Array<{ start: number; end: number }> = [];
  const visit = (node: unknown): void => {
    if (!node || typeof node !== "object") return;
    if (Array.isArray(node)) return node.forEach(visit);
    const n = node as { type?: string; regex?: unknown; start?: number; end?: number };
    if (n.type === "Literal" && n.regex && n.start !== undefined && n.end !== undefined) literals.push({ start: n.start, end: n.end });
    for (const value of Object.values(node)) if (value && typeof value === "object") visit(value);
  };
  visit(parse(code));
  for (const { start, end } of literals.sort((a, b) => b.start - a.start)) {
    const raw = code.slice(start, end);
    if (!/^[\x00-\x7f]*$/.test(raw)) code = code.slice(0, start) + asciiRegExpSource(raw) + code.slice(end);
  }
  return code;
}

/**
 * A script file taken as it is shipped, in ASCII: written again by esbuild with its ascii charset
 * (whitespace minified, nothing else changed), then its regular expression literals.
 */
export async function asciiScriptFile(source: string, parse: (code: string) => unknown): Promise<string> {
  if (/^[\x00-\x7f]*$/.test(source)) return source;
  const { transform } = await import("esbuild");
  const { code } = await transform(source, { charset: "ascii", minifyWhitespace: true, loader: "js" });
  return asciiRegExpLiterals(code, parse);
}

/**
 * Scripts in ASCII only. WebKit holds a script with any other character at two bytes per
 * character, an ASCII one at one. esbuild's ascii charset writes strings and templates with
 * escapes but leaves regular expression literals as written; these are rewritten here once the
 * chunks are final. Scripts that come as files of their own (pdf.js's worker, taken as it is
 * shipped) are written again by esbuild with the same charset, then the same way.
 */
export function asciiScripts(): Plugin {
  return {
    name: "velmora-ascii-scripts",
    apply: "build",
    enforce: "post",
    async generateBundle(_options, bundle) {
      const parse = (code: string) => this.parse(code);
      for (const file of Object.values(bundle)) {
        if (file.type === "chunk") {
          file.code = asciiRegExpLiterals(file.code, parse);
          continue;
        }
        if (!/\.m?js$/.test(file.fileName)) continue;
        const source = typeof file.source === "string" ? file.source : new TextDecoder().decode(file.source);
        file.source = await asciiScriptFile(source, parse);
      }
    },
  };
}
