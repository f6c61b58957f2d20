// The skills sheet through the real program against the loopback gateway world's skills hub: a
// new draft is saved in the data folder as it is typed, published, forked and discarded.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startProgramWithWorld } from "./lib/signedIn.mjs";

let p;
before(async () => {
  p = await startProgramWithWorld("skills");
});
after(async () => {
  if (p) await p.close();
});

test("a skill draft is published to the hub, forked to a new draft and discarded", async () => {
  await p.signIn("kim", "pw-for-kim");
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
