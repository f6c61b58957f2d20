// @vitest-environment node
// (esbuild runs at build time under Node: it refuses the test page's text encoder.)
import { describe, expect, it } from "vitest";
import vm from "node:vm";
import { parseAst } from "rollup/parseAst";
import { asciiScriptFile } from "../../asciiScripts";

// A script file shipped as it is (pdf.js's worker) is written again in ASCII at build time; it
// must compute exactly what it computed as written.
describe("a shipped script file written in ASCII", () => {
  const source = [
    'const dash = "a — b", han = `你好 ${1 + 1} 世界`;',
    "const marks = /[。！？…]+$/u, pair = /^[😊🙂]$/u, dashes = /\\s[—–]\\s/;",
    "const ꞵeta = 'ß';",
    'result = [dash, han, marks.test("好！"), marks.test("ok"), pair.test("🙂"), dashes.test(dash), ꞵeta, "…".length];',
  ].join("\n");
  const run = (code: string) => {
    const ctx: { result?: unknown } = {};
    vm.runInNewContext(code, ctx);
    return ctx.result;
  };

  it("is ASCII only and computes what the file as written computed", async () => {
    const ascii = await asciiScriptFile(source, (code) => parseAst(code));
    expect(ascii).toMatch(/^[\x00-\x7f]*$/);
    expect(run(ascii)).toEqual(run(source));
    expect(run(source)).toEqual(["a — b", "你好 2 世界", true, false, true, true, "ß", 1]);
  });

  it("leaves a file already in ASCII as it is", async () => {
    const plain = "const a = /x+/g;  result = 'same' ;";
    expect(await asciiScriptFile(plain, (code) => parseAst(code))).toBe(plain);
  });
});
