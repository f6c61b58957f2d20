// A sign-in whose access token lives 20 seconds, against a gateway that refuses its confidential
// and platform endpoints without a live token: with one chat stored, the user signs out, signs in
// again with the short-lived token, lets it expire, verifies attestation by hand and leaves the
// window idle through the page's periodic work (the 45-second local poll, the 60-second scheduled
// sync). The verification refreshes the token before each gateway request, the page stays alive
// with no refresh loop while idle, and a confidential message sent afterwards is answered.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startProgramWithWorld } from "./lib/signedIn.mjs";
import { readTranscripts, typeAndSend } from "./lib/chat.mjs";

const PASSWORD = "correct horse battery";
const IDLE_MS = 70_000;
let p;

before(async () => {
  p = await startProgramWithWorld("short-sign-in", { signingSeed: true });
  await p.world.send("account.require-bearer", { paths: "^/v1/(vrim|platform)/" });
});
after(async () => p?.close());

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const panel = () => p.driver.execute(`return document.querySelector('[data-testid="inference-hosted-panel"]')?.innerText ?? "";`);
const stored = () => readTranscripts(p.home).map((c) => c.md).join("\n");
const refreshes = async () => (await p.world.send("world.requests", { host: "gateway", path: "^/api/auth/refresh$" })).length;

test("a 20-second sign-in: verified by hand after the token expired, idle without a refresh loop, then a confidential reply", { timeout: 5 * 60_000 }, async () => {
  await p.signIn("ada", PASSWORD);
  await p.driver.execute(
    `const s = document.querySelector('select[aria-label="Inference"]');
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(s, "confidential");
     s.dispatchEvent(new Event("change", { bubbles: true })); return true;`,
  );
  await p.driver.waitFor(() => p.driver.execute(`return document.querySelector('select[aria-label="Main chat model"]')?.value === "velmora/chat-large";`), 20000);
  await p.world.send("engine-chat.script", { steps: [{ delta: "First answer." }, { finish: "stop" }] });
  await typeAndSend(p.driver, "A first question");
  await p.driver.waitFor(() => stored().includes("First answer."), 30000);

  await p.driver.waitFor(() => p.clickButton("Sign out"));
  await p.driver.waitFor(async () => !(await p.text()).includes("@ada"));
  await p.world.send("account.set-access-lifetime", { seconds: 20 });
  await p.driver.waitFor(() => p.clickButton("Sign in"));
  await p.type('[data-testid="login-modal"] input[name="username"]', "ada");
  await p.type('[data-testid="login-modal"] input[name="password"]', PASSWORD);
  await p.driver.execute(`document.querySelector('[data-testid="login-form"]').requestSubmit(); return true;`);
  await p.driver.waitFor(async () => (await p.text()).includes("@ada"), 15000);
  await sleep(25_000); // the token has expired

  await p.driver.clickButton("Settings");
  await p.driver.waitFor(async () => (await p.driver.textOf('[data-testid="settings-sheet"]')) !== "");
  await p.driver.clickButton("Inference", '[data-testid="settings-sheet"] nav');
  await p.driver.clickButton("Hosted chat", '[data-testid="settings-sheet"] [role="tablist"]');
  await p.driver.waitFor(() => p.clickButton("Verify attestation"), 15000);
  await p.driver.waitFor(async () => (await panel()).includes("Engine trust verified"), 60000);
  assert.match(await panel(), /Gateway platform attestation verified/);

  // Idle: the page answers throughout and refreshes only for the requests it makes.
  const before = await refreshes();
  const until = Date.now() + IDLE_MS;
  while (Date.now() < until) {
    await sleep(10_000);
    assert.ok((await p.driver.execute("return document.readyState")) === "complete", "the page answers");
  }
  const idle = (await refreshes()) - before;
  assert.ok(idle <= 8, `${idle} token refreshes while idle`);

  await p.driver.execute(`document.querySelector('[data-testid="settings-sheet"] [aria-label="Close settings"]')?.click(); return true;`);
  await p.driver.waitFor(() => p.driver.execute(`return !document.querySelector('[data-testid="settings-sheet"]');`));
  await p.world.send("engine-chat.script", { steps: [{ delta: "Still signed in." }, { finish: "stop" }] });
  await typeAndSend(p.driver, "A question after the idle");
  await p.driver.waitFor(() => stored().includes("Still signed in."), 60000);
  assert.ok((await p.text()).includes("@ada"), "still signed in");
});
