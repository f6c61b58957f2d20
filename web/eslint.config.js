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
// The bottom folders: every area may import them, and they import nothing (waits, clocks and
// joined abort signals).
const EVERY_LAYER = ["timing"];
// What every chat area may use: the folders below chat.
const BELOW_CHAT = ["account", "bridge", "confidential", "config", "diagnostics", "i18n", "models", "net", "settings", "transport", "trust", "update", ...VIEWS];
const FOLDERS = {
  timing: [],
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
  // Web search, page fetches and the model's web tools, with the source lists and inline
  // citations of replies and the calendar day told to models. The chat's areas use it as a
  // library (the pipeline's search step, the stored message format, the transcript's sources);
  // its send extension takes the feature host's facts (search/permissions.ts).
  search: [...BELOW_CHAT],
  // chat/ itself holds no files: the chat page's areas follow.
  chat: [],
  // The chat store and the stored message format (the meta comments of messages, a reply's text).
  "chat/store": ["search", ...BELOW_CHAT],
  "chat/route": [...BELOW_CHAT],
  // The send and the engine: job queue, send job, search step, reply completeness, slash
  // commands, metrics records; the feature host (chat/pipeline/featureHost.ts) features build on.
  "chat/pipeline": ["chat/route", "chat/store", "search", ...BELOW_CHAT],
  // Skills hub and scheduled tasks: their logic and screens, below the chat areas that show them.
  skills: ["account", "bridge", "chat/pipeline", "i18n", "net", "settings", ...VIEWS],
  scheduled: ["account", "bridge", "chat/pipeline", "chat/store", "i18n", "net", "settings", ...VIEWS],
  // Attachments: document extraction, chunk index, the vault ingest store, the prompt block.
  vault: ["bridge", "chat/pipeline", "chat/store", "diagnostics", "i18n", "models", "settings", ...VIEWS],
  // Self-update: the update controller's logic, its banners and the About tab's update part.
  update: ["account", "bridge", "config", "diagnostics", "i18n", "net", "settings", ...VIEWS],
  // The features that join a send: each builds its send extensions from the feature host.
  // The content guard: its client, checks and safer wording.
  guard: ["chat/pipeline", "chat/store", ...BELOW_CHAT],
  // Agent teams: quota, plan, workers, synthesis and their screens' state.
  teams: ["chat/pipeline", "chat/store", "search", ...BELOW_CHAT],
  // Shared context: folder packs in the data folder, the prompt block, the chip and dialog.
  sharedContext: ["chat/pipeline", "chat/store", "search", ...BELOW_CHAT],
  // The help (the quick reference, the user manual and questions to it): below the provider, which mounts its sheet.
  help: ["chat/pipeline", "chat/transcript", ...BELOW_CHAT],
  "chat/transcript": ["chat/pipeline", "chat/store", "search", "vault", ...BELOW_CHAT],
  // The chat provider joins the features to the engine (one line each) and owns the settings requests.
  "chat/provider": ["chat/pipeline", "chat/route", "chat/store", "guard", "help", "scheduled", "search", "sharedContext", "teams", "vault", ...BELOW_CHAT],
  "chat/list": ["chat/pipeline", "chat/provider", "chat/store", "sharedContext", ...BELOW_CHAT],
  "chat/composer": ["chat/list", "chat/pipeline", "chat/provider", "chat/store", "search", "sharedContext", "skills", "teams", "vault", ...BELOW_CHAT],
  // The settings sheet (the application's settings screen): every section's panels, with the
  // theme, language and diagnostics controls; it reads the chat provider through its optional hook.
  settingsSheet: ["chat/provider", "chat/route", "chat/store", "help", "search", "teams", "theme", "vault", ...BELOW_CHAT],
  "chat/layout": ["chat/composer", "chat/list", "chat/provider", "chat/transcript", "scheduled", "settingsSheet", "skills", ...BELOW_CHAT],
  app: ["chat", "help", "search", "theme", ...BELOW_CHAT],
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

// A bottom folder imports nothing, so importing it can close no cycle.
for (const area of EVERY_LAYER) {
  if (FOLDERS[area]?.length !== 0) throw new Error(`web/src/${area} may be imported by every folder, so the folder map of web/eslint.config.js must let it import nothing`);
}

// The map itself has no cycle: an area never reaches itself through the areas it may import.
{
  const reach = (area) =>
    FOLDERS[area].flatMap((entry) =>
      entry === "*" ? [] : topOf(entry) !== topOf(area) && !entry.includes("/") ? Object.keys(FOLDERS).filter((a) => topOf(a) === entry) : [entry],
    );
  const done = new Set();
  const visit = (area, path) => {
    if (path.includes(area)) throw new Error(`the folder map of web/eslint.config.js has a cycle: ${[...path.slice(path.indexOf(area)), area].join(" -> ")}`);
    if (done.has(area)) return;
    for (const next of reach(area)) if (next !== area) visit(next, [...path, area]);
    done.add(area);
  };
  for (const area of Object.keys(FOLDERS)) visit(area, []);
}

function mayImport(from, to) {
  if (from === to) return true;
  const allowed = FOLDERS[from];
  if (allowed.includes("*") || allowed.includes(to) || EVERY_LAYER.includes(to)) return true;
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
