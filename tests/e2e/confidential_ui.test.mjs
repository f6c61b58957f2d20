// Confidential chat from the chat page of the real program: a signed-in user switches to the
// confidential route, the only engine is taken, the setup banner asks for attestation, and a
// message sent from the composer is answered by the fake engine (with thinking) into
// conversation.md after the trust gate verified the gateway and the engine. Screenshots are kept.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startProgramWithWorld } from "./lib/signedIn.mjs";
import { readTranscripts, typeAndSend } from "./lib/chat.mjs";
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
  // A standing hint, announced politely (not as an alert).
  assert.equal(await p.driver.execute(`return document.querySelector('[data-testid="hosted-setup-banner"]').getAttribute("role");`), "status");
  saveScreen("confidential-setup-banner.png");
  await p.world.send("engine-chat.script", { steps: [{ status: "thinking" }, { thinking: "Considering the light." }, { delta: "Rayleigh " }, { delta: "scattering." }, { finish: "stop" }] });
  await typeAndSend(p.driver, "Why is the sky blue?");
  let md = "";
  await p.driver.waitFor(() => {
    md = readTranscripts(p.home)[0]?.md ?? "";
    return md.includes("Rayleigh scattering.");
  }, 30000);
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
    const chats = readTranscripts(p.home).map((c) => c.md);
    return chats.some((md) => md.includes("A message typed while signed out") && md.includes("Kept and sent."));
  }, 30000);
  const sent = await p.world.send("engine-chat.requests");
  assert.equal(sent.length, 1, "the message is sent once");
  const stored = readTranscripts(p.home).map((c) => c.md).join("\n");
  assert.equal(stored.split("~~~\nA message typed while signed out\n~~~").length - 1, 1, "and stored once");
});

test("the verified chip opens the Security Report, which leads to the engine choice with its verified trust", async () => {
  const chip = '[data-testid="trust-status"]';
  const state = () => p.driver.execute(`return document.querySelector(arguments[0])?.dataset.trustStatus ?? "";`, [chip]);
  await p.driver.waitFor(async () => (await state()) === "verified", 20000);
  assert.match(await p.driver.execute(`return document.querySelector(arguments[0]).innerText;`, [chip]), /TEE hardware verified/);
  saveScreen("trust-chip-verified.png");
  await p.driver.execute(`document.querySelector('[data-testid="trust-status"] button[aria-label="TEE hardware verified — open security report"]').click(); return true;`);
  const report = () => p.driver.execute(`return document.querySelector('[data-testid="trust-report-sheet"]')?.innerText ?? "";`);
  await p.driver.waitFor(async () => (await report()).includes("Security Report"));
  const shown = await report();
  for (const part of ["Confidential inference engine", "velmora-engine-a", "Confidential gateway", "Signature verification", "9 official reference links"]) {
    assert.ok(shown.includes(part), `the report shows ${part}`);
  }
  const hrefs = await p.driver.execute(`return [...document.querySelectorAll('[data-testid="trust-report-sheet"] a')].map((a) => a.getAttribute("href"));`);
  assert.ok(hrefs.length >= 6 && hrefs.every((h) => /^https?:\/\//.test(h)), JSON.stringify(hrefs));
  saveScreen("trust-report.png");

  await p.driver.waitFor(() => p.clickButton("Open full attestation details"));
  const panel = () => p.driver.execute(`return document.querySelector('[data-testid="inference-hosted-panel"]')?.innerText ?? "";`);
  await p.driver.waitFor(async () => (await panel()).includes("Engine trust verified"), 10000);
  const engine = await p.driver.execute(
    `const s = document.getElementById("confidential-engine"); return { value: s.value, label: document.querySelector('label[for="confidential-engine"]').textContent, options: [...s.options].map((o) => o.textContent) };`,
  );
  assert.equal(engine.value, "velmora-engine-a");
  assert.equal(engine.label, "Engine");
  assert.equal(engine.options[0], "Select engine…");
  assert.match(engine.options[1], /^velmora-engine-a \(.*velmora\/chat-large/);
  assert.match(await panel(), /Gateway platform attestation verified/);
  saveScreen("settings-engine-picker.png");

  // Verifying again clears the stored results and runs the whole check; the chip follows.
  await p.driver.waitFor(() => p.clickButton("Verify attestation"));
  await p.driver.waitFor(async () => (await panel()).includes("Engine trust verified") && (await state()) === "verified", 30000);
});

test("a reply whose signed transcript stops before its final frame is kept, and the transcript says it was cut short", async () => {
  await p.driver.execute(`document.querySelector('[data-testid="settings-sheet"] [aria-label="Close settings"]')?.click(); return true;`);
  await p.driver.waitFor(() => p.driver.execute(`return !document.querySelector('[data-testid="settings-sheet"]');`));
  await p.world.send("engine-chat.script", { steps: [{ delta: "The first half of the answer" }, { finish: "stop" }], tamper: "no_final" });
  await typeAndSend(p.driver, "Tell me the whole story.");
  const cut = "*Cut short: the engine's signed transcript ended before its final frame, so this reply may be incomplete and is not verified as a whole.*";
  await p.driver.waitFor(() => readTranscripts(p.home).some((c) => c.md.includes(cut)), 30000);
  const md = readTranscripts(p.home)
    .map((c) => c.md)
    .find((t) => t.includes(cut));
  assert.ok(md.indexOf("The first half of the answer") < md.indexOf(cut), md);
  await p.driver.waitFor(async () => (await p.text()).includes("Confidential reply cut short"));
  assert.equal(await p.ok("vrim_client_active_session_count", {}), 0);
});
