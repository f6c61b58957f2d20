// The real program beside the fake gateway world, with the page helpers the hosted-feature tests
// share and a sign-in through the sidebar's dialog (a user without a second factor).
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { startGatewayWorldProcess } from "./gatewayWorld.mjs";
import { Driver, freshHome, homeEnv } from "./webdriver.mjs";

/**
 * `options.signingSeed`: run the program as installed (<prefix>/bin/velmora) with an envelope-
 * signing seed in <prefix>/share/velmora, as confidential chat needs. `options.firstRunIntro`: the
 * program shows its first-run introduction.
 */
export async function startProgramWithWorld(name, options = {}) {
  const built = process.env.VELMORA_BIN;
  const home = freshHome(name);
  const profile = path.join(home, "profile.json");
  const world = await startGatewayWorldProcess(profile, path.resolve(path.dirname(built), "../tests/snp-fake-signer"), {
    firstRunIntro: options.firstRunIntro,
  });
  let binary = built;
  if (options.signingSeed) {
    fs.mkdirSync(path.join(home, "prefix/bin"), { recursive: true });
    fs.mkdirSync(path.join(home, "prefix/share/velmora"), { recursive: true });
    binary = path.join(home, "prefix/bin/velmora");
    fs.copyFileSync(built, binary);
    fs.chmodSync(binary, 0o755);
    fs.writeFileSync(path.join(home, "prefix/share/velmora/vrim-envelope-signing-seed.hex"), `${randomBytes(32).toString("hex")}\n`);
  }
  const driver = await Driver.start({
    binary,
    env: homeEnv(home, { VELMORA_TEST_QUORVEL_PROFILE: profile, QUORVEL_KDS_CACHE_DIR: path.join(home, "kds"), no_proxy: "*" }),
  });
  await driver.waitForInterface();

  const text = () => driver.execute("return document.body.innerText");
  const clickButton = (label) =>
    driver.execute(
      `const b = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
       if (!b) return false; b.click(); return true;`,
      [label],
    );
  // Sheets and dialogs load on first use: the field is waited for before it is typed into, and
  // found again if the page replaced it in between (a stand-in giving way to the loaded dialog).
  const type = (selector, value) => driver.typeInto(selector, value);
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
