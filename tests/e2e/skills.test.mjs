// The skills sheet through the real program against the loopback gateway world's skills hub: a
// new draft is saved in the data folder as it is typed, published, forked and discarded.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { Driver, freshHome, homeEnv } from "./lib/webdriver.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = process.env.VELMORA_BIN;
const signer = path.resolve(path.dirname(binary), "../tests/snp-fake-signer");
let driver;
let home;
let world;

async function startWorld(profilePath) {
  const proc = spawn(process.execPath, [path.join(here, "../fakes/gateway/index.mjs"), "--profile", profilePath, "--snp-signer", signer], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = readline.createInterface({ input: proc.stdout })[Symbol.asyncIterator]();
  assert.match((await lines.next()).value, /^ready /);
  return {
    proc,
    async send(name, args = {}) {
      proc.stdin.write(`${name} ${JSON.stringify(args)}\n`);
      const line = (await lines.next()).value;
      assert.match(line, /^ok /, line);
      return JSON.parse(line.slice(3));
    },
  };
}

before(async () => {
  home = freshHome("skills");
  const profile = path.join(home, "profile.json");
  world = await startWorld(profile);
  driver = await Driver.start({ binary, env: homeEnv(home, { VELMORA_TEST_QUORVEL_PROFILE: profile, no_proxy: "*" }) });
  await driver.waitForInterface();
});

after(async () => {
  if (driver) await driver.quit();
  if (world) world.proc.stdin.end();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const text = () => driver.execute("return document.body.innerText");
const clickButton = (label) =>
  driver.execute(
    `const b = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
     if (!b) return false; b.click(); return true;`,
    [label],
  );
const ok = async (cmd, args) => {
  const r = await driver.invoke(cmd, args);
  assert.ok(!("err" in r), `${cmd}: ${r.err}`);
  return r.ok;
};

const setField = async (selector, value) => driver.sendKeys(await driver.find(selector), value);

test("a skill draft is published to the hub, forked to a new draft and discarded", async () => {
  await world.send("account.add-user", { username: "kim", password: "pw-for-kim" });
  await driver.waitFor(() => clickButton("Sign in"));
  await driver.waitFor(async () => (await text()).includes("Use your username, email, phone, and password."));
  await setField('[data-testid="login-modal"] input[name="username"]', "kim");
  await setField('[data-testid="login-modal"] input[name="password"]', "pw-for-kim");
  await driver.waitFor(() => driver.execute(`document.querySelector('[data-testid="login-form"]').requestSubmit(); return true;`));
  await driver.waitFor(async () => (await text()).includes("@kim"), 15000);
  const root = await ok("desktop_ensure_chat_root");
  const drafts = path.join(root, "skills", "drafts");

  await driver.waitFor(() => clickButton("Skills"), 15000);
  await driver.waitFor(() => clickButton("New skill"), 15000);
  await setField('[data-testid="skills-sheet"] input[placeholder="Title"]', "Brew tea");
  await setField('[data-testid="skills-sheet"] textarea[placeholder^="Step 1"]', "Boil water");
  await driver.waitFor(() => fs.existsSync(path.join(drafts, "new.skill.md")) && fs.readFileSync(path.join(drafts, "new.skill.md"), "utf8").includes("Boil water"));

  await driver.waitFor(() => clickButton("Publish to Tamberlo"));
  await driver.waitFor(async () => (await text()).includes("Published on Tamberlo · v1.0.0"), 15000);
  const [published] = await world.send("skills.list");
  assert.equal(published.title, "Brew tea");
  assert.deepEqual(published.steps, ["Boil water"]);
  assert.equal(fs.existsSync(path.join(drafts, "new.skill.md")), false, "publishing clears the new draft");
  assert.ok(fs.existsSync(path.join(root, "skills", "published", `${published.id}.skill.md`)));

  await driver.waitFor(() => clickButton("Fork to draft"));
  await setField('[data-testid="skills-sheet"] input[placeholder="Title"]', " (fork)");
  await driver.waitFor(() => fs.existsSync(path.join(drafts, "new.skill.md")) && fs.readFileSync(path.join(drafts, "new.skill.md"), "utf8").includes("Brew tea (fork)"));

  await driver.waitFor(() => clickButton("Discard draft"));
  await driver.waitFor(async () => (await text()).includes("Discard this local draft? Nothing will be sent to Tamberlo."));
  await driver.waitFor(() => clickButton("OK"));
  await driver.waitFor(() => !fs.existsSync(path.join(drafts, "new.skill.md")));
  assert.equal((await world.send("skills.list")).length, 1, "nothing more was sent to the hub");
});
