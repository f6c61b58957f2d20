// The real program beside the fake gateway world, with the page helpers the hosted-feature tests
// share and a sign-in through the sidebar's dialog (a user without a second factor).
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startGatewayWorldProcess } from "./gatewayWorld.mjs";
import { Driver, freshHome, homeEnv } from "./webdriver.mjs";

export async function startProgramWithWorld(name) {
  const binary = process.env.VELMORA_BIN;
  const home = freshHome(name);
  const profile = path.join(home, "profile.json");
  const world = await startGatewayWorldProcess(profile, path.resolve(path.dirname(binary), "../tests/snp-fake-signer"));
  const driver = await Driver.start({ binary, env: homeEnv(home, { VELMORA_TEST_QUORVEL_PROFILE: profile, no_proxy: "*" }) });
  await driver.waitForInterface();

  const text = () => driver.execute("return document.body.innerText");
  const clickButton = (label) =>
    driver.execute(
      `const b = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
       if (!b) return false; b.click(); return true;`,
      [label],
    );
  const type = async (selector, value) => driver.sendKeys(await driver.find(selector), value);
  const ok = async (cmd, args) => {
    const r = await driver.invoke(cmd, args);
    assert.ok(!("err" in r), `${cmd}: ${r.err}`);
    return r.ok;
  };
  const signIn = async (username, password) => {
    await world.send("account.add-user", { username, password });
    await driver.waitFor(() => clickButton("Sign in"));
    await driver.waitFor(async () => (await text()).includes("Use your username, email, phone, and password."));
    await type('[data-testid="login-modal"] input[name="username"]', username);
    await type('[data-testid="login-modal"] input[name="password"]', password);
    await driver.waitFor(() => driver.execute(`document.querySelector('[data-testid="login-form"]').requestSubmit(); return true;`));
    await driver.waitFor(async () => (await text()).includes(`@${username}`), 15000);
  };
  const close = async () => {
    await driver.quit();
    world.proc.stdin.end();
    fs.rmSync(home, { recursive: true, force: true });
  };
  return { driver, world, home, text, clickButton, type, ok, signIn, close };
}
