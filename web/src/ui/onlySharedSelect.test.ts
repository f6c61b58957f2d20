// Every drop-down of the page is the shared Select (ui/Select.tsx), which is drawn again only when
// what it shows changes: a select of its own, redrawn with the page while a reply streams or a
// look for servers ends, would put the old choice back over an option being picked.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { expect, test } from "vitest";

const SRC = resolve(__dirname, "..");
const SHARED = join("ui", "Select.tsx");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx$/.test(name) && !/\.test\.tsx$/.test(name) ? [path] : [];
  });
}

test("no source file under web/src but the shared Select draws a select element", () => {
  const found = sources(SRC)
    .filter((file) => relative(SRC, file) !== SHARED)
    .filter((file) => /<select\b/.test(readFileSync(file, "utf8")))
    .map((file) => relative(SRC, file));
  expect(found).toEqual([]);
  expect(readFileSync(join(SRC, SHARED), "utf8")).toMatch(/<select\b/);
});
