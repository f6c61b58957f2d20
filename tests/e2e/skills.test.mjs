// The skills sheet through the real program against the loopback gateway world's skills hub: a
// new draft is saved in the data folder as it is typed, published, forked and discarded; a reply
// from a local model server seeds a draft through "Save as skill", which is published as shown.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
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

test("a skill draft is published to the hub, forked to a new draft and discarded", async () => {
  const root = await p.ok("desktop_ensure_chat_root");
  const drafts = path.join(root, "skills", "drafts");

  await p.driver.waitFor(() => p.clickButton("Skills"), 15000);
  await p.driver.waitFor(() => p.clickButton("New skill"), 15000);
  await p.type('[data-testid="skills-sheet"] input[placeholder="Title"]', "Brew tea");
  await p.type('[data-testid="skills-sheet"] textarea[placeholder^="Step 1"]', "Boil water");
  await p.driver.waitFor(() => fs.existsSync(path.join(drafts, "new.skill.md")) && fs.readFileSync(path.join(drafts, "new.skill.md"), "utf8").includes("Boil water"));

  await p.driver.waitFor(() => p.clickButton("Publish to Tamberlo"));
  await p.driver.waitFor(async () => (await p.text()).includes("Published on Tamberlo · v1.0.0"), 15000);
  const [published] = await p.world.send("skills.list");
  assert.equal(published.title, "Brew tea");
  assert.deepEqual(published.steps, ["Boil water"]);
  assert.equal(fs.existsSync(path.join(drafts, "new.skill.md")), false, "publishing clears the new draft");
  assert.ok(fs.existsSync(path.join(root, "skills", "published", `${published.id}.skill.md`)));

  await p.driver.waitFor(() => p.clickButton("Fork to draft"));
  await p.type('[data-testid="skills-sheet"] input[placeholder="Title"]', " (fork)");
  await p.driver.waitFor(() => fs.existsSync(path.join(drafts, "new.skill.md")) && fs.readFileSync(path.join(drafts, "new.skill.md"), "utf8").includes("Brew tea (fork)"));

  await p.driver.waitFor(() => p.clickButton("Discard draft"));
  await p.driver.waitFor(async () => (await p.text()).includes("Discard this local draft? Nothing will be sent to Tamberlo."));
  await p.driver.waitFor(() => p.clickButton("OK"));
  await p.driver.waitFor(() => !fs.existsSync(path.join(drafts, "new.skill.md")));
  assert.equal((await p.world.send("skills.list")).length, 1, "nothing more was sent to the hub");
});

test("a reply seeds a skill draft through Save as skill, and the hub receives the fields as the editor shows them", async () => {
  await useLocalRoute(p.driver, { baseUrl: ollama.url, model: MODEL });
  // The reply (thinking, a line before the list, the list, a closing line); the requests after it
  // (the chat's title among them) get "Loose-leaf tea".
  ollama.setScript(MODEL, [{ content: "Loose-leaf tea" }, { finish: "stop" }]);
  ollama.queueScripts(MODEL, [
    [
      { thinking: "Two cups, so two spoons." },
      { content: "Here is how:\n\n1. Warm the pot with hot water\n2. Add one spoon of leaves per cup\n" },
      { content: "3. Steep for four minutes\n\nEnjoy." },
      { finish: "stop" },
    ],
  ]);
  await typeAndSend(p.driver, "How do I brew loose-leaf tea for two?");
  await p.driver.waitFor(() => p.driver.execute(`return [...document.querySelectorAll(".chat-list .chat-title")].some((e) => e.textContent === "Loose-leaf tea");`), 20000);

  await p.driver.waitFor(() => p.driver.execute(`const b = document.querySelector('[data-role="assistant"] button[aria-label="Save this reply as a skill draft"]'); if (!b || b.disabled) return false; b.click(); return true;`), 15000);
  const shown = () =>
    p.driver.execute(
      `const s = document.querySelector('[data-testid="skills-sheet"]');
       const v = (sel) => s?.querySelector(sel)?.value ?? null;
       return { title: v('input[placeholder="Title"]'), description: v('textarea[placeholder="Short summary for the catalog"]'), stepsText: v('textarea[placeholder^="Step 1"]') };`,
    );
  await p.driver.waitFor(async () => (await shown()).title !== null, 15000);
  const fields = await shown();
  assert.deepEqual(fields, {
    title: "How do I brew loose-leaf tea for two?",
    description: "From chat: Loose-leaf tea. Request: How do I brew loose-leaf tea for two? Review and edit steps before publishing to Tamberlo.",
    stepsText: "Warm the pot with hot water\nAdd one spoon of leaves per cup\nSteep for four minutes",
  });
  const draft = path.join(await p.ok("desktop_get_chat_root"), "skills", "drafts", "new.skill.md");
  await p.driver.waitFor(() => fs.existsSync(draft) && fs.readFileSync(draft, "utf8").includes("Steep for four minutes"));

  await p.world.send("world.clear-log");
  const before = (await p.world.send("skills.list")).length;
  await p.driver.waitFor(() => p.clickButton("Publish to Tamberlo"));
  await p.driver.waitFor(async () => (await p.text()).includes("Published on Tamberlo · v1.0.0"), 15000);
  const sent = { title: fields.title, description: fields.description, steps: fields.stepsText.split("\n") };
  const posts = (await p.world.send("world.requests", { host: "gateway", path: "^/v1/skills$" })).filter((r) => r.method === "POST");
  assert.deepEqual(posts.map((r) => JSON.parse(r.body)), [sent]);
  const hub = await p.world.send("skills.list");
  assert.equal(hub.length, before + 1);
  const published = hub.at(-1);
  assert.deepEqual({ title: published.title, description: published.description, steps: published.steps }, sent);
});
