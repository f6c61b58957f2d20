// Build step of the start page (used by vite.config.ts): writes the interface's first screen
// (src/app/firstScreen) as markup into index.html, before the element the interface renders into,
// so that the window shows the frame and a working composer text box from its first paint, before
// the start-up script has been fetched and run. The screen's components are rendered with React's
// server renderer through a throw-away Vite server in SSR mode (the same sources, resolution and
// JSON tables as the interface's own build).
import { createServer, type Plugin } from "vite";

const ROOT_ELEMENT = '<div id="root"></div>';
const RENDERER = "/src/app/firstScreen/FirstScreen.tsx";
const BOOT_SCRIPT = '<script src="/first-screen-boot.js"></script>';

/** index.html with the first screen's markup before the root element and its boot script in the head. */
export function withFirstScreen(html: string, markup: string): string {
  if (!html.includes(ROOT_ELEMENT)) throw new Error(`index.html has no ${ROOT_ELEMENT} to put the first screen before`);
  if (!html.includes("</head>")) throw new Error("index.html has no head");
  return html.replace("</head>", `  ${BOOT_SCRIPT}\n  </head>`).replace(ROOT_ELEMENT, `${markup}\n    ${ROOT_ELEMENT}`);
}

export function firstScreenPage(root: string): Plugin {
  return {
    name: "velmora-first-screen-page",
    apply: "build",
    async transformIndexHtml(html) {
      const server = await createServer({
        root,
        configFile: false,
        logLevel: "error",
        appType: "custom",
        server: { middlewareMode: true, hmr: false, watch: null },
        optimizeDeps: { noDiscovery: true, include: [] },
        esbuild: { jsx: "automatic" },
      });
      try {
        const mod = (await server.ssrLoadModule(RENDERER)) as { renderFirstScreen(): Promise<string> };
        return withFirstScreen(html, await mod.renderFirstScreen());
      } finally {
        await server.close();
      }
    },
  };
}
