import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "jsdom",
    include: ["*.bench.test.ts"],
    testTimeout: 300_000,
    hookTimeout: 120_000,
  },
});
