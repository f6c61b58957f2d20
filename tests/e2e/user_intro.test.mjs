// The first-run introduction in the real program against the loopback gateway world: a new user
// creates an account from it, verifies with the development code, and lands signed in on the
// chat page; the introduction is not shown again after a restart of the page.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startProgramWithWorld } from "./lib/signedIn.mjs";
import { saveScreen } from "./lib/screen.mjs";

let p;
before(async () => {
  p = await startProgramWithWorld("user-intro", { firstRunIntro: true });
});
after(async () => p?.close());

const introShown = () => p.driver.execute(`return !!document.querySelector('[data-testid="user-intro"]');`);

test("create an account from the introduction, verify with the development code, then the chat page", async () => {
  await p.driver.waitFor(introShown, 15000);
  assert.ok((await p.text()).includes("Welcome to Velmora"));
  assert.ok((await p.text()).includes("How do you protect my privacy?"));
  const thread = await p.driver.execute(`return document.querySelector(".intro-thread").textContent;`);
  assert.ok(thread.includes("Local vs confidential"), "the answer is the manual's privacy page");
  saveScreen("user-intro.png");
  await p.driver.waitFor(() => p.clickButton("Create account"));
  await p.type('[data-testid="user-intro"] input[name="username"]', "carol");
  await p.driver.waitFor(async () => (await p.text()).includes("@carol is available"));
  await p.type('[data-testid="user-intro"] input[name="email"]', "carol@example.test");
  await p.type('[data-testid="user-intro"] input[name="password"]', "long enough 2");
  await p.type('[data-testid="user-intro"] input[name="passwordConfirm"]', "long enough 2");
  await p.driver.waitFor(() =>
    p.driver.execute(`const f = document.querySelector('[data-testid="user-intro"] form'); f.requestSubmit(); return true;`),
  );
  await p.driver.waitFor(async () => (await p.text()).includes("Dev code: "), 15000);
  await p.driver.waitFor(() => p.clickButton("Verify"));
  await p.driver.waitFor(async () => (await p.text()).includes("@carol"), 15000);
  await p.driver.waitFor(async () => !(await introShown()), 15000);
  assert.equal((await p.world.send("account.user", { username: "carol" })).verificationStatus, "verified");
  assert.equal(await p.driver.execute(`return localStorage.getItem("velmora.userIntro.completed");`), "1");

  await p.driver.loadAgain();
  await p.driver.waitFor(async () => (await p.text()).includes("@carol"), 15000);
  assert.equal(await introShown(), false, "a completed introduction is not shown again");
});
