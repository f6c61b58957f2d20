// Lint of the interface's import structure: which folder may import which (the folder map
// below, also described in docs/architecture.md) and no import cycles between files.
// Run by `npm run lint`, which the full test command runs next to Vitest.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import tsParser from "@typescript-eslint/parser";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";

const SRC = path.join(path.dirname(fileURLToPath(import.meta.url)), "src");

// The folder map: each area of src/ and the areas it may import. Lower layers first; the
// graph has no cycle, so no folder can import one that imports it back. An area is a folder
// of src/ ("" is src/ itself), or a sub-folder listed on its own (chat/pipeline). A file
// belongs to the longest area its folder lies in. An entry that names another top-level
// folder allows all of it; inside its own top-level folder an area lists the sub-areas
// it uses one by one. Test files are not held to the map (they put fixtures of any layer
// together), only to the no-cycle rule.
const VIEWS = ["ui"];
// What every chat area may use: the folders below chat.
const BELOW_CHAT = ["account", "bridge", "confidential", "config", "diagnostics", "i18n", "models", "net", "settings", "transport", "trust", "update", ...VIEWS];
const FOLDERS = {
  net: [],
  config: [],
  settings: ["config", "net"],
  i18n: ["settings"],
  bridge: ["settings"],
  ui: ["i18n"],
  theme: ["i18n", "settings", ...VIEWS],
  models: ["settings"],
  diagnostics: ["bridge", "i18n", "settings", ...VIEWS],
  account: ["bridge", "config", "i18n", "net", "settings", ...VIEWS],
  transport: ["bridge", "diagnostics", "settings"],
  "transport/guards": ["transport", "i18n", "settings"],
  "transport/local": ["transport", "transport/guards", "bridge", "config", "models", "net", "settings"],
  trust: ["account", "bridge", "config", "diagnostics", "i18n", "net", "settings", "transport", ...VIEWS],
  // The confidential route: crypto port, encrypted request, verified reply stream, retries.
  confidential: ["account", "bridge", "config", "diagnostics", "i18n", "models", "net", "settings", "transport", "trust", ...VIEWS],
  // Skills hub and scheduled tasks: their logic and screens, below the chat areas that show them.
  skills: ["account", "bridge", "chat/pipeline", "i18n", "net", "settings", ...VIEWS],
  scheduled: ["account", "bridge", "chat", "chat/store", "i18n", "net", "settings", ...VIEWS],
  // Attachments: document extraction, chunk index, the vault ingest store, the prompt block.
  vault: ["bridge", "chat", "chat/pipeline", "chat/store", "diagnostics", "i18n", "models", "settings", ...VIEWS],
  // Self-update: the update controller's logic, its banners and the About tab's update part.
  update: ["account", "bridge", "config", "diagnostics", "i18n", "net", "settings", ...VIEWS],
  // chat/ itself: the message formats every chat area shares.
  chat: ["models", "transport"],
  "chat/store": ["chat", ...BELOW_CHAT],
  "chat/route": ["chat", ...BELOW_CHAT],
  // Web search, page fetches and the model's web tools.
  "chat/search": ["chat", ...BELOW_CHAT],
  "chat/pipeline": ["chat", "chat/route", "chat/search", "chat/store", ...BELOW_CHAT],
  // The content guard: its client, checks and safer wording, joined to a send through the pipeline's seams.
  "chat/guard": ["chat", "chat/pipeline", ...BELOW_CHAT],
  // Shared context: folder packs in the data folder, the prompt block, the chip and dialog.
  // Agent teams: quota, plan, workers, synthesis and their screens' state.
  "chat/teams": ["chat", "chat/pipeline", "chat/search", ...BELOW_CHAT],
  "chat/sharedContext": ["chat", "chat/pipeline", "chat/search", "chat/store", ...BELOW_CHAT],
  // The help (the quick reference, the user manual and questions to it): below the provider, which mounts its sheet.
  help: ["chat", ...BELOW_CHAT],
  "chat/provider": ["chat", "chat/guard", "help", "chat/search", "chat/sharedContext", "chat/teams", "chat/pipeline", "chat/route", "chat/store", "scheduled", "vault", ...BELOW_CHAT],
  "chat/transcript": ["chat", "chat/pipeline", "chat/store", "vault", ...BELOW_CHAT],
  "chat/composer": ["chat", "chat/list", "chat/pipeline", "chat/provider", "chat/search", "chat/sharedContext", "chat/store", "chat/teams", "skills", "vault", ...BELOW_CHAT],
  "chat/list": ["chat", "chat/pipeline", "chat/provider", "chat/sharedContext", "chat/store", ...BELOW_CHAT],
  // The settings sheet (the application's settings screen): every section's panels, with the
  // theme, language and diagnostics controls; it reads the chat provider through its optional hook.
  settingsSheet: ["chat", "chat/provider", "chat/route", "chat/search", "chat/teams", "help", "theme", "vault", ...BELOW_CHAT],
  "chat/layout": ["chat", "chat/composer", "chat/list", "chat/provider", "chat/transcript", "scheduled", "settingsSheet", "skills", ...BELOW_CHAT],
  app: ["chat", "help", "theme", ...BELOW_CHAT],
  // The component gallery of the test build (web/gallery/), never shipped.
  gallery: ["i18n", "theme", ...VIEWS],
  "": ["app", "ui"],
  // Test helpers: fakes and harnesses over any layer, for tests only.
  test: ["*"],
};

const topOf = (area) => area.split("/")[0];

function areaOf(dir) {
  let best = null;
  for (const area of Object.keys(FOLDERS)) {
    if (area === "" || dir === area || dir.startsWith(`${area}/`)) {
      if (best === null || area.length > best.length) best = area;
    }
  }
  return best;
}

// Every folder of src/ must lie in an area: a new top-level folder is placed in the map first.
for (const entry of fs.readdirSync(SRC, { withFileTypes: true })) {
  if (entry.isDirectory() && !Object.hasOwn(FOLDERS, entry.name)) {
    throw new Error(`web/src/${entry.name} is not in the folder map of web/eslint.config.js: add it with the folders it may import`);
  }
}

function mayImport(from, to) {
  if (from === to) return true;
  const allowed = FOLDERS[from];
  if (allowed.includes("*") || allowed.includes(to)) return true;
  // Another top-level folder named whole.
  return topOf(to) !== topOf(from) && allowed.includes(topOf(to));
}

function resolveFile(fromFile, specifier) {
  const base = path.resolve(path.dirname(fromFile), specifier);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, path.join(base, "index.ts"), path.join(base, "index.tsx")]) {
    try {
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {
      /* next candidate */
    }
  }
  return null;
}

const folderDirections = {
  meta: {
    type: "problem",
    docs: { description: "Imports between the folders of src/ follow the folder map" },
    messages: {
      wrongDirection: "{{from}} may not import {{to}} (the folder map in web/eslint.config.js lets {{from}} import: {{allowed}})",
    },
    schema: [],
  },
  create(context) {
    const file = context.filename;
    const rel = path.relative(SRC, file);
    if (rel.startsWith("..")) return {};
    const from = areaOf(path.dirname(rel).replace(/^\.$/, "").split(path.sep).join("/"));
    // Tests put fixtures of any layer together; they are held to the no-cycle rule only.
    if (/\.test\.tsx?$/.test(file)) return {};
    const check = (node) => {
      const specifier = node.source?.value;
      if (typeof specifier !== "string" || !specifier.startsWith(".")) return;
      const target = resolveFile(file, specifier);
      if (target === null) return;
      const targetRel = path.relative(SRC, target);
      if (targetRel.startsWith("..")) return;
      const to = areaOf(path.dirname(targetRel).replace(/^\.$/, "").split(path.sep).join("/"));
      if (from === null || to === null || mayImport(from, to)) return;
      const shown = (area) => (area === "" ? "src/" : area);
      context.report({
        node: node.source,
        messageId: "wrongDirection",
        data: { from: shown(from), to: shown(to), allowed: FOLDERS[from].map(shown).join(", ") || "nothing" },
      });
    };
    return { ImportDeclaration: check, ExportNamedDeclaration: check, ExportAllDeclaration: check, ImportExpression: check };
  },
};

export default [
  { ignores: ["dist/**", "dist-gallery/**", "node_modules/**"] },
  {
    files: ["src/**/*.{ts,tsx}"],
    languageOptions: {
      parser: tsParser,
      ecmaVersion: "latest",
      sourceType: "module",
      parserOptions: { ecmaFeatures: { jsx: true } },
    },
    plugins: {
      "import-x": importX,
      "react-hooks": reactHooks,
      velmora: { rules: { "folder-directions": folderDirections } },
    },
    settings: {
      "import-x/extensions": [".ts", ".tsx", ".js", ".mjs"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js", ".mjs", ".json"] })],
    },
    rules: {
      "velmora/folder-directions": "error",
      // A cycle counts through type-only imports and re-exports too: a type shared by two files
      // lives in the lower one.
      "import-x/no-cycle": ["error", { ignoreExternal: true, includeTypes: true }],
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "warn",
    },
  },
];
