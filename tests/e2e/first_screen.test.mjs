// The start page's first screen in the real program: the window shows the frame and a working
// composer text box before the interface's start-up script has run (the test build holds that
// script back), and what is typed there, with its caret and focus, is what the interface's own
// composer holds once it has taken the screen over. A stored Chinese choice shows the Chinese copy.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Driver, freshHome, homeEnv } from "./lib/webdriver.mjs";
import { saveScreen } from "./lib/screen.mjs";

const HOLD_MS = 3000;
const LEFT = "\uE012";
const ENTER = "\uE007";

const firstScreenBox = `return [...document.querySelectorAll('#first-screen textarea')].find((b) => b.offsetParent !== null) ?? null;`;

async function startHeld(home) {
  const driver = await Driver.start({ binary: process.env.VELMORA_BIN, env: homeEnv(home, { VELMORA_TEST_HOLD_SCRIPT_MS: String(HOLD_MS) }), pageLoadStrategy: "none" });
  await driver.waitFor(async () => {
    try {
      return await driver.execute(`return location.protocol === "velmora:" && !!document.querySelector('#first-screen textarea');`);
    } catch {
      return false;
    }
  }, 15000);
  return driver;
}

const composerState = (driver) =>
  driver.execute(`const box = document.querySelector('[data-testid="composer"] textarea');
    return box && { value: box.value, start: box.selectionStart, end: box.selectionEnd, focused: document.activeElement === box,
                    firstScreen: !!document.getElementById("first-screen"),
                    sendEnabled: !document.querySelector('[data-testid="composer"] .composer-send').disabled };`);

test("text typed into the first screen, its caret and focus survive the interface's takeover", async () => {
  const home = freshHome("first-screen");
  const driver = await startHeld(home);
  try {
    // The interface has not run: only the page's own screen is there, and it takes typing.
    assert.equal(await driver.execute(`return !!document.querySelector('[data-testid="main-page"]');`), false);
    const box = await driver.find("#first-screen textarea");
    // Enter cannot send before the takeover; it adds no line break either.
    await driver.sendKeys(box, "Plan a trip to Kyoto" + ENTER);
    await driver.sendKeys(box, LEFT + LEFT + LEFT + LEFT + LEFT);
    const typed = await driver.execute(`const b = document.querySelector('#first-screen textarea');
      return { value: b.value, start: b.selectionStart, focused: document.activeElement === b, interface: !!document.querySelector('[data-testid="composer"]') };`);
    assert.deepEqual(typed, { value: "Plan a trip to Kyoto", start: 15, focused: true, interface: false }, "typed before the takeover");
    saveScreen("first-screen-before-takeover");

    await driver.waitFor(async () => (await composerState(driver))?.firstScreen === false, HOLD_MS + 15000);
    assert.deepEqual(await composerState(driver), { value: "Plan a trip to Kyoto", start: 15, end: 15, focused: true, firstScreen: false, sendEnabled: true });
    // The next key goes in at the caret, into the interface's own draft.
    await driver.typeInto('[data-testid="composer"] textarea', "ancient ");
    const after = await composerState(driver);
    assert.equal(after.value, "Plan a trip to ancient Kyoto");
    assert.equal(after.start, 23);
  } finally {
    await driver.quit();
  }
});

test("a stored Chinese choice shows the first screen's Chinese copy; untouched, the takeover leaves the composer empty", async () => {
  const home = freshHome("first-screen-zh");
  const driver = await startHeld(home);
  try {
    await driver.execute(`localStorage.setItem("velmora.locale", "zh-CN"); setTimeout(() => location.reload(), 0); return true;`);
    await driver.waitFor(async () => {
      try {
        return await driver.execute(`return document.documentElement.getAttribute("data-start-locale") === "zh-CN" && !!document.querySelector('#first-screen textarea');`);
      } catch {
        return false;
      }
    }, 15000);
    const shown = await driver.execute(`const b = ${firstScreenBox.slice("return ".length)}
      return b && { locale: b.closest("[data-locale]").dataset.locale, placeholder: b.placeholder };`);
    assert.equal(shown.locale, "zh-CN");
    assert.match(shown.placeholder, /[\u4e00-\u9fff]/);
    await driver.waitFor(async () => (await composerState(driver))?.firstScreen === false, HOLD_MS + 15000);
    const state = await composerState(driver);
    assert.equal(state.value, "");
    assert.equal(state.sendEnabled, false);
    assert.equal(await driver.execute(`return document.querySelector('[data-testid="composer"] textarea').placeholder;`), shown.placeholder);
  } finally {
    await driver.quit();
  }
});
