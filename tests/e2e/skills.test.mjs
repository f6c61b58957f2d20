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
