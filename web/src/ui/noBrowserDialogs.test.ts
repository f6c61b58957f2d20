// The page never opens the web view's own alert, confirm or prompt boxes: every message and
// question goes through the page's own dialogs and notices (ui/overlays, ui/Notice).
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { expect, test } from "vitest";

const SRC = resolve(__dirname, "..");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx)$/.test(name) && !/\.test\.(ts|tsx)$/.test(name) ? [path] : [];
  });
}

/** Calls of the browser's boxes: window.alert(…), globalThis.confirm(…), a bare prompt(…), … */
const BOX_CALL = /(?:\b(?:window|globalThis|self|top|parent)\s*\.\s*|(?<![\w$.]))(alert|confirm|prompt)\s*\(/g;

function offenders(text: string): string[] {
  const code = text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:])\/\/.*$/gm, "$1");
  return [...code.matchAll(BOX_CALL)].map((m) => m[0]);
}

test("the finder catches each way of calling the boxes and nothing else", () => {
  expect(offenders('window.alert("x"); globalThis.confirm("y"); prompt("z"); self.alert(1)')).toHaveLength(4);
  expect(offenders("c.deps.confirm(a, b); askConfirm({}); showAlert(t); reportAlert(x); // window.alert(1)")).toEqual([]);
});

test("no source file under web/src calls alert, confirm or prompt", () => {
  const found = sources(SRC).flatMap((file) => offenders(readFileSync(file, "utf8")).map((call) => `${relative(SRC, file)}: ${call}`));
  expect(found).toEqual([]);
});
