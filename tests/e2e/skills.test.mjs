// The skills hub through the real program against the loopback gateway world's skills hub: the
// gateway's configuration says `tamberloEnabled: true`, yet the remote configuration has no switch
// for the hub and the desktop keeps it off. No "Skills" button, no attach-skill button and no "Save
// as skill" action are offered, and nothing is asked of the hub, while a reply from a local model
// server streams as usual. (The skills sheet itself is exercised as a component; the skill-file
// commands through the page's bridge in vault.test.mjs.)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startProgramWithWorld } from "./lib/signedIn.mjs";
import { typeAndSend, useLocalRoute } from "./lib/chat.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";
import { saveScreen } from "./lib/screen.mjs";

const MODEL = "llama3.2:3b";
let p;
let ollama;
before(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama" });
  p = await startProgramWithWorld("skills");
  await p.signIn("kim", "pw-for-kim");
});
after(async () => {
  if (p) await p.close();
  if (ollama) await ollama.close();
});

const offered = () =>
  p.driver.execute(`
    const buttons = [...document.querySelectorAll("button")];
    return {
      skills: buttons.some((b) => b.textContent.trim() === "Skills"),
      attach: buttons.some((b) => (b.getAttribute("aria-label") ?? "") === "Attach skill"),
      saveAsSkill: !!document.querySelector('button[aria-label="Save this reply as a skill draft"]'),
      sheet: !!document.querySelector('[data-testid="skills-sheet"]'),
    };`);

test("the gateway's tamberloEnabled true offers no skills screen, and a reply gets no Save as skill", async () => {
  const [config] = (await p.world.send("world.requests", { host: "gateway", path: "^/api/config$" })).slice(-1);
  assert.ok(config, "the remote configuration was read");
  await p.driver.waitFor(async () => !!(await p.driver.execute(`return document.querySelector('textarea[placeholder^="Send a message"]');`)), 15000);
  assert.deepEqual(await offered(), { skills: false, attach: false, saveAsSkill: false, sheet: false });

  await useLocalRoute(p.driver, { baseUrl: ollama.url, model: MODEL });
  ollama.setScript(MODEL, [{ content: "Loose-leaf tea" }, { finish: "stop" }]);
  ollama.queueScripts(MODEL, [[{ content: "Here is how:\n\n1. Warm the pot with hot water\n2. Steep for four minutes\n\nEnjoy." }, { finish: "stop" }]]);
  await typeAndSend(p.driver, "How do I brew loose-leaf tea for two?");
  await p.driver.waitFor(async () => (await p.text()).includes("Steep for four minutes"), 20000);
  await p.driver.waitFor(() => p.driver.execute(`return !document.querySelector('button[aria-label="Stop generation"]');`), 20000);
  // The reply's own actions are there; Save as skill is not among them.
  await p.driver.waitFor(() => p.driver.execute(`return !!document.querySelector('[data-role="assistant"] button[aria-label="Copy response"]');`), 15000);
  assert.deepEqual(await offered(), { skills: false, attach: false, saveAsSkill: false, sheet: false });
  assert.deepEqual(await p.world.send("world.requests", { host: "gateway", path: "^/v1/skills" }), [], "nothing was asked of the hub");
});

test("Attach skill is a button of the message box; the signed-in Account tab has headings of one size and buttons of one width", async () => {
  const d = p.driver;
  try {
    for (const lang of ["en", "zh-CN"]) {
      await d.execute(`localStorage.setItem("velmora.locale", arguments[0]); window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`, [lang]);
      await d.waitFor(async () => await d.execute(`return !window.__beforeReload && document.documentElement.lang === arguments[0] && (document.body.innerText.includes("@kim"));`, [lang]), 20000);
      const attach = lang === "en" ? "Attach skill" : "附加技能";
      await d.waitFor(() => d.execute(`return [...document.querySelectorAll("button")].some((b) => b.textContent.trim() === arguments[0]);`, [attach]), 10000);
      const where = await d.execute(`return [...document.querySelectorAll("button")].filter((b) => b.textContent.trim() === arguments[0]).map((b) => !!b.closest(".composer-row"));`, [attach]);
      assert.deepEqual(where, [true]);
      await d.execute(`[...document.querySelectorAll(".sidebar-account button")].find((b) => b.textContent.trim() === arguments[0])?.click(); return true;`, [lang === "en" ? "Settings" : "设置"]);
      await d.waitFor(() => d.execute(`return !!document.querySelector('[data-testid="settings-sheet"] [data-testid="api-keys-panel"]');`), 10000);
      const look = await d.execute(`const c = document.querySelector('[data-testid="settings-section-general"]');
        const sizes = [...c.querySelectorAll("h3")].map((h) => getComputedStyle(h).fontSize);
        const widths = [c.querySelector(".settings-wide"), c.querySelector(".settings-wide-action .ui-button")].map((b) => Math.round(b.getBoundingClientRect().width));
        return { sizes, widths };`);
      assert.ok(look.sizes.length >= 2 && look.sizes.every((s) => s === look.sizes[0]), JSON.stringify(look));
      assert.equal(look.widths[0], look.widths[1], JSON.stringify(look));
      assert.equal(await d.execute(`return document.querySelectorAll('[data-testid="settings-section-general"] h2').length;`), 0);
      await new Promise((r) => setTimeout(r, 200));
      saveScreen(`account-tab-signed-in-${lang}.png`);
      await d.execute(`document.querySelector('[data-testid="settings-sheet"] .ui-sheet-close').click(); return true;`);
      await new Promise((r) => setTimeout(r, 200));
      saveScreen(`attach-skill-composer-${lang}.png`);
    }
  } finally {
    await d.execute(`localStorage.setItem("velmora.locale", "en"); location.reload(); return true;`);
  }
});
