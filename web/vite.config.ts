import { defineConfig, type Plugin } from "vitest/config";
import { asciiScripts } from "./asciiScripts";
import { firstScreenPage } from "./firstScreenPage";
import { fileURLToPath } from "node:url";

/**
 * KaTeX's style sheet offers each font as woff2, woff and ttf. WebKitGTK takes the first one,
 * woff2, so the others would only weigh down the embedded files: they are taken out of the
 * @font-face rules of the built style sheets, and font files no sheet names any more are dropped.
 */
export function woff2FontsOnly(): Plugin {
  return {
    name: "velmora-woff2-fonts-only",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      const sheets = Object.values(bundle).filter((f) => f.type === "asset" && f.fileName.endsWith(".css"));
      for (const sheet of sheets) {
        if (sheet.type === "asset") sheet.source = stripOtherFontFormats(String(sheet.source));
      }
      const named = sheets.map((s) => (s.type === "asset" ? String(s.source) : "")).join("\n");
      for (const name of Object.keys(bundle)) {
        const base = name.slice(name.lastIndexOf("/") + 1);
        if (/\.(woff|ttf)$/.test(name) && !named.includes(base)) delete bundle[name];
      }
    },
  };
}

/** Drops the woff and ttf sources that follow a woff2 source in `src:` lists. */
export function stripOtherFontFormats(css: string): string {
  return css.replace(/,\s*url\([^)]*\.(?:woff|ttf)\)\s*format\("(?:woff|truetype)"\)/g, "");
}

export default defineConfig({
  plugins: [woff2FontsOnly(), asciiScripts(), firstScreenPage(fileURLToPath(new URL(".", import.meta.url)))],
  // Strings and templates outside ASCII as escapes (see asciiScripts).
  esbuild: { jsx: "automatic", charset: "ascii" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Every script must be a file of its own: the page policy allows no inline script.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  server: { port: 5173, strictPort: true },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // Some cases replay long streams in jsdom; on a busy machine they pass the 5 s default.
    testTimeout: 30_000,
    setupFiles: ["src/test/setup.ts"],
  },
});
