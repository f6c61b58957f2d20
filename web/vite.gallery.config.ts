// The component gallery: a page of its own for the test build only (served at /gallery/), never
// part of the shipped interface. `npm run build:gallery` writes it to dist-gallery/.
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig({
  root: here("./gallery"),
  base: "/gallery/",
  publicDir: false,
  esbuild: { jsx: "automatic" },
  build: {
    outDir: here("./dist-gallery"),
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    chunkSizeWarningLimit: 2000,
  },
});
