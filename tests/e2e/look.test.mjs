// The interface's look in the real program: the chat page in the light and the dark theme (the
// page colours, the native controls' scheme, the reply's menu inside the window, the delete
// question as the page's own dialog), and the component gallery of the test build in both
// themes and both languages. Each state is photographed into the artefacts folder as a
// visual reference.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { freshHome } from "./lib/webdriver.mjs";
import { generating, startLocalChat, typeAndSend } from "./lib/chat.mjs";
import { saveScreen } from "./lib/screen.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";

const MODEL = "llama3.2:3b";
const ORIGIN = "velmora://localhost";
/** The page background of each theme, as the browser reports it. */
const PAGE = { light: "rgb(235, 230, 222)", dark: "rgb(17, 24, 39)" };
const ESCAPE = "\uE00C";

let driver;
let home;
let ollama;

before(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama" });
  home = freshHome("look");
  driver = await startLocalChat(home, { baseUrl: ollama.url, model: MODEL });
  ollama.setScript(MODEL, [
    { content: "Tides follow the moon.\n\n1. **Gravity** pulls the oceans into two bulges.\n2. The Earth turns under them.\n\n" },
    { content: "```js\nconst highTidesPerDay = 2;\n```\n\nSee also `spring tides`." },
    { finish: "stop" },
  ]);
  await typeAndSend(driver, "Why do tides happen?");
  await driver.waitFor(
    async () => !(await generating(driver)) && (await driver.execute(`return document.querySelectorAll('[data-role="assistant"] .msg-bubble').length === 1;`)),
    20000,
  );
});

after(async () => {
  if (driver) await driver.quit();
  if (ollama) await ollama.close();
  if (home) fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/** Clicks through the page (a row's menu button is drawn only while the row is hovered or focused). */
const click = (selector) => driver.execute(`document.querySelector(arguments[0]).click(); return true;`, [selector]);

async function showTheme(theme) {
  await driver.execute(
    `localStorage.setItem("velmora.theme", arguments[0]);
     window.__beforeReload = true;
     setTimeout(() => location.reload(), 0);
     return true;`,
    [theme],
  );
  // After the reload no chat is open: open the one chat from the list.
  await driver.waitFor(async () => await driver.execute(`return !window.__beforeReload && !!document.querySelector('[data-chat-id] .chat-open');`), 20000);
  await click("[data-chat-id] .chat-open");
  await driver.waitFor(async () => await driver.execute(`return document.querySelectorAll('.msg-row').length === 2;`), 20000);
}

test("the chat page in both themes: page colours, native controls, the reply's menu and the delete question", async () => {
  for (const theme of ["light", "dark"]) {
    await showTheme(theme);
    const look = await driver.execute(`
      const root = document.documentElement;
      const send = document.querySelector('button[aria-label="Send message"]');
      return {
        dark: root.classList.contains("dark"),
        scheme: getComputedStyle(root).colorScheme,
        background: getComputedStyle(document.body).backgroundColor,
        // The send button shows its word on narrow windows only.
        sendText: send && send.textContent === (innerWidth >= 768 ? "" : "Send"),
      };`);
    assert.deepEqual(look, { dark: theme === "dark", scheme: theme, background: PAGE[theme], sendText: true });
    await pause(400);
    saveScreen(`look-main-${theme}.png`);

    // The reply's more-actions menu opens inside the window and gives the focus back on Escape.
    await click('[data-role="assistant"] button[aria-label="More actions"]');
    await driver.waitFor(async () => await driver.execute(`return !!document.querySelector('[role="menu"]');`), 5000);
    const placed = await driver.execute(`
      const r = document.querySelector('[role="menu"]').getBoundingClientRect();
      return { inside: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,
               items: [...document.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent),
               focused: document.activeElement && document.activeElement.getAttribute("role") };`);
    assert.deepEqual(placed, { inside: true, items: ["Copy Markdown", "Remove response", "Remove round"], focused: "menuitem" });
    saveScreen(`look-menu-${theme}.png`);
    await driver.typeInto('[role="menu"] [role="menuitem"]', ESCAPE);
    await driver.waitFor(async () => await driver.execute(`return !document.querySelector('[role="menu"]');`), 5000);
    assert.equal(await driver.execute(`return document.activeElement.getAttribute("aria-label");`), "More actions");

    // The chat's Delete asks with the page's own dialog, starting on Cancel.
    await click('[data-chat-id] button[aria-haspopup="menu"]');
    await driver.waitFor(async () => await driver.execute(`return !!document.querySelector('[role="menu"]');`), 5000);
    await driver.execute(`[...document.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === "Delete").click(); return true;`);
    await driver.waitFor(async () => await driver.execute(`return !!document.querySelector('[role="alertdialog"]');`), 5000);
    assert.deepEqual(
      await driver.execute(`return [document.querySelector('[role="alertdialog"] h2').textContent, document.activeElement.textContent];`),
      ["Delete this chat?", "Cancel"],
    );
    await pause(300);
    saveScreen(`look-delete-${theme}.png`);
    await driver.execute(`document.activeElement.click(); return true;`);
    await driver.waitFor(async () => await driver.execute(`return !document.querySelector('[role="alertdialog"]') && !!document.querySelector('[data-chat-id]');`), 5000);
  }
});

test("the component gallery of the test build in both themes and both languages", async () => {
  for (const theme of ["light", "dark"]) {
    for (const lang of ["en", "zh-CN"]) {
      await driver.request("POST", driver.s("/url"), { url: `${ORIGIN}/gallery/?theme=${theme}&lang=${lang}` });
      await driver.waitFor(
        async () =>
          await driver.execute(
            `const g = document.querySelector('[data-testid="gallery"]');
             return !!g && g.dataset.themeShown === arguments[0] && g.dataset.localeShown === arguments[1] &&
               document.documentElement.lang === arguments[1];`,
            [theme, lang],
          ),
        20000,
      );
      const shown = await driver.execute(`
        return {
          sections: document.querySelectorAll('[data-gallery-section]').length,
          dark: document.documentElement.classList.contains("dark"),
          background: getComputedStyle(document.body).backgroundColor,
          lang: document.documentElement.lang,
          send: document.querySelector('[data-gallery-section="buttons"] .ui-button-primary').textContent,
          images: [...document.querySelectorAll('[data-gallery-section="images"] img')].every((i) => i.complete && i.naturalWidth > 0),
        };`);
      assert.deepEqual(shown, {
        sections: 13,
        dark: theme === "dark",
        background: PAGE[theme],
        lang,
        send: lang === "en" ? "Send" : "发送",
        images: true,
      });
      // The menu open over the page, as it looks in that theme.
      await click('[data-gallery-section="menu"] button[aria-haspopup="menu"]');
      await driver.waitFor(async () => await driver.execute(`return !!document.querySelector('[role="menu"]');`), 5000);
      await pause(300);
      saveScreen(`gallery-${theme}-${lang}.png`);
    }
  }
});
