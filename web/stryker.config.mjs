// Mutation testing of the interface's safety code (run by scripts/mutation.sh, which passes
// `--mutate` for one part at a time and names that part's report folder in MUTATION_REPORT_DIR).
import { existsSync, mkdirSync, symlinkSync } from "node:fs";

const reportDir = process.env.MUTATION_REPORT_DIR ?? "reports/mutation/all";
// Each part has its own sandbox folder, so that parts can run side by side.
const part = reportDir.split("/").at(-1);
const tempDir = `.stryker-tmp/${part}`;
// The tests import the loopback fakes from the repository's tests/ folder as "../../../tests/..."
// and the benches' reply as "../../../bench/...": beside the sandboxes (one level below the
// temporary folder) links make those paths resolve.
mkdirSync(tempDir, { recursive: true });
for (const folder of ["tests", "bench"]) if (!existsSync(`${tempDir}/${folder}`)) symlinkSync(`../../../${folder}`, `${tempDir}/${folder}`);

/** @type {import("@stryker-mutator/api/core").PartialStrykerOptions} */
export default {
  testRunner: "vitest",
  vitest: { configFile: "vite.config.ts", related: true },
  plugins: ["@stryker-mutator/vitest-runner"],
  mutate: [
    "src/trust/**/*.ts",
    "src/confidential/**/*.ts",
    "src/net/**/*.ts",
    "src/bridge/externalLinks.ts",
    "src/search/**/*.ts",
    // The reply's source lists, citations and calendar day live beside search but are message text.
    "!src/search/{calendarHint,citations,webSources}.ts",
    "src/vault/inflate.ts",
    "src/vault/zip.ts",
    "src/vault/pdfFallback.ts",
    "src/vault/ingestStore.ts",
    "src/chat/pipeline/**/*.ts",
    "src/chat/route/**/*.ts",
    "src/scheduled/**/*.ts",
    "src/scheduled/**/*.tsx",
    "!src/**/*.test.ts",
    "!src/**/*.test.tsx",
  ],
  coverageAnalysis: "perTest",
  // Module-level constants run once per test file; mutating them would need a full rerun each.
  ignoreStatic: true,
  // The machine is shared with other builds.
  concurrency: 8,
  timeoutMS: 20_000,
  incremental: true,
  incrementalFile: `${reportDir}/incremental.json`,
  reporters: ["html", "json", "clear-text", "progress"],
  htmlReporter: { fileName: `${reportDir}/mutation.html` },
  jsonReporter: { fileName: `${reportDir}/mutation.json` },
  clearTextReporter: { allowColor: false, logTests: false, reportScoreTable: true },
  tempDirName: tempDir,
  ignorePatterns: ["/.stryker-tmp"],
  cleanTempDir: "always",
};
