// Confidential chat from the chat page of the real program: a signed-in user switches to the
// confidential route, the only engine is taken, the setup banner asks for attestation, and a
// message sent from the composer is answered by the fake engine (with thinking) into
// conversation.md after the trust gate verified the gateway and the engine. Screenshots are kept.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { startProgramWithWorld } from "./lib/signedIn.mjs";
import { chatTranscripts, typeAndSend } from "./lib/chat.mjs";
import { saveScreen } from "./lib/screen.mjs";

let p;

before(async () => {
  p = await startProgramWithWorld("confidential-ui", { signingSeed: true });
});
after(async () => p?.close());

test("sign in, take the engine, send a confidential message and read the verified reply", async () => {
  await p.signIn("ada", "correct horse battery");
  await p.driver.execute(
    `const s = document.querySelector('select[aria-label="Inference"]');
     const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set;
     set.call(s, "confidential"); s.dispatchEvent(new Event("change", { bubbles: true })); return true;`,
  );
  await p.driver.waitFor(
    () => p.driver.execute(`return document.querySelector('select[aria-label="Main chat model"]')?.value === "velmora/chat-large";`),
    20000,
  );
  await p.driver.waitFor(async () => (await p.text()).includes("Verify attestation before sending"), 10000);
  saveScreen("confidential-setup-banner.png");
  await p.world.send("engine-chat.script", { steps: [{ status: "thinking" }, { thinking: "Considering the light." }, { delta: "Rayleigh " }, { delta: "scattering." }, { finish: "stop" }] });
  await typeAndSend(p.driver, "Why is the sky blue?");
  await p.driver.waitFor(() => {
    const [chat] = chatTranscripts(p.home);
    return !!chat && fs.readFileSync(chat.path, "utf8").includes("Rayleigh scattering.");
  }, 30000);
  const [chat] = chatTranscripts(p.home);
  const md = fs.readFileSync(chat.path, "utf8");
  assert.match(md, /Considering the light\.\n\n<!-- velmora:thinking-end -->\n\nRayleigh scattering\./);
  const layoutShown = await p.driver.execute(`return !!document.querySelector('[data-testid="main-layout"]');`);
  // The trust gate's re-verification timer armed for the chosen engine must not take the page down.
  assert.ok(layoutShown, "the chat page is still shown");
  saveScreen("confidential-reply.png");
  const [received] = await p.world.send("engine-chat.requests");
  assert.equal(received.signed, true);
  assert.equal(await p.ok("vrim_client_active_session_count", {}), 0);
});

test("signed out, a confidential send opens the sign-in dialog; closing keeps the text; signing in sends it once", async () => {
  const composerText = () => p.driver.execute(`return document.querySelector('textarea[placeholder^="Send a message"]').value;`);
  const dialogOpen = () => p.driver.execute(`return !!document.querySelector('[data-testid="login-modal"]');`);
  await p.driver.waitFor(() => p.clickButton("Sign out"));
  await p.driver.waitFor(async () => !(await p.text()).includes("@ada"));
  await p.world.send("engine-chat.reset");
  await p.world.send("engine-chat.script", { steps: [{ delta: "Kept and sent." }, { finish: "stop" }] });

  await typeAndSend(p.driver, "A message typed while signed out");
  await p.driver.waitFor(dialogOpen, 10000);
  await p.driver.execute(`document.querySelector('[data-testid="login-modal"]').dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return true;`);
  await p.driver.waitFor(async () => !(await dialogOpen()));
  assert.equal(await composerText(), "A message typed while signed out", "closing the dialog gives the text back");
  assert.equal((await p.world.send("engine-chat.requests")).length, 0);

  const box = await p.driver.find('textarea[placeholder^="Send a message"]');
  await p.driver.sendKeys(box, "\uE007");
  await p.driver.waitFor(dialogOpen, 10000);
  await p.type('[data-testid="login-modal"] input[name="username"]', "ada");
  await p.type('[data-testid="login-modal"] input[name="password"]', "correct horse battery");
  await p.driver.execute(`document.querySelector('[data-testid="login-form"]').requestSubmit(); return true;`);
  await p.driver.waitFor(() => {
    const chats = chatTranscripts(p.home).map((c) => fs.readFileSync(c.path, "utf8"));
    return chats.some((md) => md.includes("A message typed while signed out") && md.includes("Kept and sent."));
  }, 30000);
  const sent = await p.world.send("engine-chat.requests");
  assert.equal(sent.length, 1, "the message is sent once");
  const stored = chatTranscripts(p.home).map((c) => fs.readFileSync(c.path, "utf8")).join("\n");
  assert.equal(stored.split("~~~\nA message typed while signed out\n~~~").length - 1, 1, "and stored once");
});
