import { defineConfig } from "vitest/config";

export default defineConfig({
  esbuild: { jsx: "automatic" },
  test: {
    environment: "jsdom",
    include: ["*.bench.test.tsx"],
    testTimeout: 300_000,
    css: false,
  },
});
