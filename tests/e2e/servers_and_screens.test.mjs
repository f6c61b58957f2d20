// A model server on another machine and one that comes back, and the screens around the chat, in
// the real program and in both languages: the missing-server notice opens the settings above the
// first-run introduction, and an address saved there ends it; a server that went away and came
// back is found when the window comes back, and the failure notice about it goes; Settings →
// Inference says once that nothing answers; the Local AI found sheet closes on Escape from the
// composer; the notices above the composer leave the transcript half the window; the
// diagnostics log returns to Settings; an account page's Back reopens the chat; the sign-in
// dialog, the help sheet's commands, the About facts, the dark theme's fields and the file chips
// on the user's bubble. Screenshots of each state go to the artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Driver, freshHome } from "./lib/webdriver.mjs";
import { generating, startLocalChat } from "./lib/chat.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";
import { saveScreen } from "./lib/screen.mjs";

const MODEL = "llama3.2:3b";
const LANGS = ["en", "zh-CN"];
const ENTER = "\uE007";
const ESCAPE = "\uE00C";
let driver;
let home;
let ollama;
let port;

before(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama" });
  port = new URL(ollama.url).port;
  home = freshHome("servers-screens");
  driver = await startLocalChat(home, { baseUrl: ollama.url, model: MODEL });
});

after(async () => {
  if (driver) await driver.quit();
  if (ollama) await ollama.close();
  if (home) fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const js = (body, args = []) => driver.execute(body, args);
const shown = (selector) => js(`return [...document.querySelectorAll(arguments[0])].filter((e) => e.offsetParent).map((e) => e.textContent.trim());`, [selector]);
const exists = (selector) => js(`return !!document.querySelector(arguments[0]);`, [selector]);
const words = (lang, en, zh) => (lang === "en" ? en : zh);

/** Switches the interface language (stored, then the page reloaded) and waits for the composer. */
async function useLanguage(lang, extra = {}) {
  await js(
    `localStorage.setItem("velmora.locale", arguments[0]);
     for (const [k, v] of Object.entries(arguments[1])) v === null ? localStorage.removeItem(k) : localStorage.setItem(k, v);
     window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`,
    [lang, extra],
  );
  // The interface's own composer, once the start page's first screen (a text box of the same
  // class) has been taken over.
  await driver.waitFor(
    async () =>
      await js(`return !window.__beforeReload && document.documentElement.lang === arguments[0] && !document.getElementById("first-screen") && !!document.querySelector('[data-testid="composer"] textarea.composer-input');`, [lang]),
    20000,
  );
}

async function send(text) {
  const box = await driver.find("textarea.composer-input");
  await driver.sendKeys(box, text);
  await driver.sendKeys(box, ENTER);
}

const openSettings = async (lang) => {
  await driver.clickButton(words(lang, "Settings", "设置"), ".sidebar");
  await driver.waitFor(() => exists('[data-testid="settings-sheet"]'), 10000);
};
const closeSettings = () => js(`document.querySelector('[data-testid="settings-sheet"] .ui-sheet-close')?.click(); return true;`);
const tab = (label) => driver.waitFor(() => js(`const t = [...document.querySelectorAll('[role="tab"]')].find((x) => x.textContent === arguments[0]); if (!t) return false; t.click(); return true;`, [label]), 5000);
/** The top bar's chat model ("" while no server lists one). */
const chosenModel = () => js(`return document.querySelector("select.topbar-model")?.value ?? "";`);
/** The window comes back to the front (the page hears the window's focus event). */
const windowComesBack = () => js(`window.dispatchEvent(new Event("focus")); return true;`);

test("the introduction's missing-server notice opens Settings above it; an address saved there (another port) is taken and the introduction ends", async () => {
  const introHome = freshHome("servers-intro");
  const profile = path.join(introHome, "profile.json");
  fs.writeFileSync(profile, JSON.stringify({ interface: { gateway_base: "http://127.0.0.1:9" } }));
  const intro = await Driver.startIn(introHome, { env: { VELMORA_TEST_QUORVEL_PROFILE: profile, no_proxy: "*" } });
  try {
    for (const lang of LANGS) {
      const w = lang === "en" ? { local: "Use local engine instead", configure: "Configure / start Local…", save: "Save & reload models" } : { local: "改用本地引擎", configure: "配置 / 启动本地…", save: null };
      await intro.execute(
        `localStorage.setItem("velmora.locale", arguments[0]); localStorage.setItem("velmora.confidentialMode", "1"); localStorage.removeItem("velmora.chatApi.baseUrl");
         localStorage.removeItem("velmora.userIntro.completed"); window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`,
        [lang],
      );
      await intro.waitFor(async () => await intro.execute(`return !window.__beforeReload && document.documentElement.lang === arguments[0] && !!document.querySelector('[data-testid="user-intro"]');`, [lang]), 20000);
      await intro.clickButton(w.local, '[data-testid="user-intro"]');
      await intro.waitFor(async () => await intro.execute(`return !!document.querySelector('[data-testid="user-intro"] [data-testid="local-missing-notice"]');`), 10000);
      // Escape and a click outside still leave the introduction open: the notice's button is the way.
      await intro.clickButton(w.configure, '[data-testid="user-intro"] [data-testid="local-missing-notice"]');
      await intro.waitFor(async () => await intro.execute(`return !!document.querySelector('[data-testid="inference-local-panel"] input');`), 10000);
      // The sheet is drawn above the introduction: the point in the middle of its form is the form's.
      const onTop = await intro.execute(`const f = document.querySelector('[data-testid="inference-local-panel"] input'); const b = f.getBoundingClientRect();
        const at = document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2); return !!at && !!at.closest('[data-testid="settings-sheet"]');`);
      assert.ok(onTop, "the settings sheet is under the introduction");
      await pause(400);
      saveScreen(`intro-settings-above-${lang}.png`);
      await intro.typeInto('[data-testid="inference-local-panel"] input', ollama.url);
      await intro.execute(`document.querySelector('[data-testid="inference-local-panel"] form').requestSubmit(); return true;`);
      if (w.save) assert.ok(await intro.execute(`return [...document.querySelectorAll("button")].some((b) => b.textContent === arguments[0] || b.getAttribute("aria-busy"));`, [w.save]));
      await intro.waitFor(async () => !(await intro.execute(`return !!document.querySelector('[data-testid="user-intro"]');`)), 15000);
      assert.equal(await intro.execute(`return localStorage.getItem("velmora.confidentialMode");`), "0");
      assert.equal(await intro.execute(`return localStorage.getItem("velmora.chatApi.baseUrl");`), ollama.url);
    }
  } finally {
    await intro.quit();
    fs.rmSync(introHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
});

test("a server that went away and came back: found when the window comes back, its failure notice goes, the Local AI found sheet closes on Escape from the composer", async () => {
  for (const lang of LANGS) {
    // The sheet that tells of a found server has not been seen on this device yet.
    await useLanguage(lang, { "velmora.localInference.discoverySeen": null });
    await driver.waitFor(() => exists('[data-testid="local-discovery-sheet"]'), 10000);
    await js(`document.querySelector('[data-testid="local-discovery-sheet"] header .ui-icon-button').click(); return true;`);
    await driver.clickOn("button.new-chat");
    await ollama.close();
    await send(`Are you there (${lang})?`);
    const failure = words(lang, "Chat request failed", "聊天请求失败");
    const notice = () => js(`return [...document.querySelectorAll(".composer-notices .ui-notice-error .ui-notice-title")].map((e) => e.textContent);`);
    await driver.waitFor(async () => (await notice()).includes(failure) && !(await generating(driver)), 20000);
    // The window in front again finds the server gone, then back: the notice goes at once (not at the next poll).
    await windowComesBack();
    await driver.waitFor(async () => (await chosenModel()) !== MODEL, 10000);
    await js(`localStorage.removeItem("velmora.localInference.discoverySeen"); return true;`);
    ollama = await startFakeModelServer({ flavor: "ollama", port: Number(port) });
    const started = Date.now();
    await windowComesBack();
    await driver.waitFor(async () => !(await notice()).includes(failure), 8000);
    assert.ok(Date.now() - started < 8000);
    // The server came back after being gone: the sheet says so, and Escape in the composer closes it.
    await driver.waitFor(() => exists('[data-testid="local-discovery-sheet"]'), 8000);
    await pause(300);
    saveScreen(`server-back-sheet-${lang}.png`);
    const box = await driver.find("textarea.composer-input");
    await driver.sendKeys(box, ESCAPE);
    await driver.waitFor(async () => !(await exists('[data-testid="local-discovery-sheet"]')), 5000);
    assert.equal(await js(`return localStorage.getItem("velmora.localInference.discoverySeen");`), "1");
    // And a message goes out again.
    await send(`Back again (${lang})?`);
    await driver.waitFor(async () => (await shown(".msg-row-assistant .msg-bubble")).length >= 2 && !(await generating(driver)), 20000);
  }
});

test("a server started after the last look is found by the send itself", async () => {
  for (const lang of LANGS) {
    await useLanguage(lang);
    await driver.clickOn("button.new-chat");
    await ollama.close();
    await windowComesBack();
    // The page has looked and found nothing.
    await driver.waitFor(async () => (await chosenModel()) !== MODEL, 10000);
    ollama = await startFakeModelServer({ flavor: "ollama", port: Number(port) });
    await send(`Started since (${lang})?`);
    await driver.waitFor(async () => (await shown(".msg-row-assistant .msg-bubble")).length === 1 && !(await generating(driver)), 20000);
    assert.ok(!(await exists(".composer-notices .ui-notice")), "no notice: the message went out");
  }
});

test("Settings → Inference → On this device with nothing answering says so once, in that screen's words", async () => {
  for (const lang of LANGS) {
    await useLanguage(lang);
    await ollama.close();
    await openSettings(lang);
    await driver.clickButton(words(lang, "Inference", "推理"), ".settings-sections");
    await tab(words(lang, "On this device", "本机"));
    await driver.clickButton(words(lang, "Test connection", "测试连接"), '[data-testid="inference-local-panel"]');
    await driver.waitFor(async () => (await shown('[data-testid="local-engine-status"]'))[0]?.startsWith(words(lang, "No local engine detected", "未检测到")), 10000);
    await pause(300);
    const text = await js(`return document.querySelector('[data-testid="inference-local-panel"]').innerText;`);
    const status = (await shown('[data-testid="local-engine-status"]'))[0];
    assert.equal(text.split(status).length, 2, text);
    assert.ok(!/not sent|未发送|Settings →|设置 →/.test(text), text);
    saveScreen(`settings-local-down-${lang}.png`);
    await closeSettings();
    ollama = await startFakeModelServer({ flavor: "ollama", port: Number(port) });
  }
});

test("two notices stacked above the composer leave the transcript at least half the window", async () => {
  const searchOn = JSON.stringify({
    version: 2,
    local: { version: 1, mode: "client", clientSearchUrl: "", clientSearchHttpMethod: "POST", searchRawPromptConsent: "allow_redacted" },
    remote: { version: 1, mode: "server" },
  });
  const was = await driver.windowRect();
  await driver.request("POST", driver.s("/window/rect"), { width: 1100, height: 720 });
  try {
    for (const lang of LANGS) {
      await useLanguage(lang, { "velmora.search.settings.v2": searchOn });
      await driver.clickOn("button.new-chat");
      await driver.waitFor(async () => await js(`const on = document.querySelector('.composer-search input[type="checkbox"]'); if (on && !on.checked) on.click(); return !!on;`), 5000);
      // A send that cannot search and whose model fails: two notices above the message box.
      ollama.setResponse("POST /api/chat", { status: 500, body: { error: "model crashed" } });
      await send(`Squeeze (${lang})?`);
      const notices = () => js(`return document.querySelectorAll(".composer-notices .ui-notice").length;`);
      await driver.waitFor(async () => (await notices()) >= 2 && !(await generating(driver)), 20000);
      const sizes = await js(`const t = document.querySelector(".chat-column > .transcript").getBoundingClientRect(); const c = document.querySelector("textarea.composer-input").getBoundingClientRect();
        return { transcript: t.height, window: innerHeight, composerBottom: c.bottom };`);
      assert.ok(sizes.transcript >= sizes.window / 2 - 1, JSON.stringify(sizes));
      assert.ok(sizes.composerBottom <= sizes.window, JSON.stringify(sizes));
      saveScreen(`stacked-notices-short-window-${lang}.png`);
      ollama.setResponse("POST /api/chat", undefined);
    }
  } finally {
    ollama.setResponse("POST /api/chat", undefined);
    await js(`localStorage.removeItem("velmora.search.settings.v2"); return true;`);
    await driver.request("POST", driver.s("/window/rect"), { width: was.width, height: was.height });
  }
});

test("closing the diagnostics log returns to Settings → Advanced; an account page's Back reopens the chat that was open", async () => {
  for (const lang of LANGS) {
    await useLanguage(lang);
    await openSettings(lang);
    await driver.clickButton(words(lang, "Advanced", "高级"), ".settings-sections");
    await driver.clickButton(words(lang, "Open diagnostics log…", "打开诊断日志…"), '[data-testid="settings-sheet"]');
    await driver.waitFor(async () => !(await exists('[data-testid="settings-sheet"]')) && (await exists('[role="dialog"]')), 5000);
    await js(`document.querySelector('[role="dialog"] .ui-sheet-close, [role="dialog"] .ui-dialog-close').click(); return true;`);
    await driver.waitFor(() => exists('[data-testid="settings-sheet"] [data-testid="settings-section-advanced"]'), 5000);
    saveScreen(`diagnostics-closed-back-in-settings-${lang}.png`);
    await closeSettings();

    // A chat is open; Register (a full page) and Back: the same chat is open again.
    await driver.waitFor(() => js(`const row = document.querySelector("[data-chat-id] .chat-open"); if (!row) return false; row.click(); return true;`), 10000);
    await driver.waitFor(async () => (await shown(".msg-row")).length > 0, 10000);
    const open = await js(`return document.querySelector('[data-chat-id][aria-current="true"]')?.getAttribute("data-chat-id") ?? null;`);
    assert.ok(open);
    await driver.clickButton(words(lang, "Register", "注册"), ".sidebar-account");
    await driver.waitFor(() => exists('[data-testid="auth-page-back"]'), 10000);
    await driver.clickOn('[data-testid="auth-page-back"]');
    await driver.waitFor(async () => (await js(`return document.querySelector('[data-chat-id][aria-current="true"]')?.getAttribute("data-chat-id") ?? null;`)) === open, 10000);
    // Its messages are shown again (not the empty page).
    await driver.waitFor(async () => (await shown(".msg-row")).length > 0, 5000);
  }
});

test("the sign-in dialog: one close button, the logo heading it, a failure in the error notice with only the request's own text behind Details", async () => {
  for (const lang of LANGS) {
    await useLanguage(lang);
    await driver.clickButton(words(lang, "Sign in", "登录"), ".sidebar-account");
    await driver.waitFor(() => exists('[data-testid="login-modal"] input[name="username"]'), 10000);
    const look = await js(`const m = document.querySelector('[data-testid="login-modal"]'); const logo = m.querySelector("img").getBoundingClientRect(); const h = m.querySelector(".login-dialog-title > span").getBoundingClientRect();
      return { buttons: [...m.querySelectorAll("button")].map((b) => b.getAttribute("aria-label") || b.textContent.trim()), logoAbove: logo.bottom <= h.top + 1 };`);
    assert.ok(look.logoAbove, JSON.stringify(look));
    assert.deepEqual(look.buttons.filter((b) => ["Cancel", "取消", "Close", "关闭"].includes(b)), [words(lang, "Close", "关闭")]);
    await driver.typeInto('[data-testid="login-modal"] input[name="username"]', "ada");
    await driver.typeInto('[data-testid="login-modal"] input[name="password"]', "pw");
    await js(`document.querySelector('[data-testid="login-form"]').requestSubmit(); return true;`);
    // The gateway of this run is a closed port: the request reaches nobody.
    await driver.waitFor(() => exists('[data-testid="login-modal"] .ui-notice-error .failure-details'), 15000);
    const failure = await js(`const n = document.querySelector('[data-testid="login-modal"] .ui-notice-error'); n.querySelector("details").open = true;
      return { said: n.querySelector(".auth-form-error").textContent, raw: n.querySelector("code").textContent };`);
    assert.equal(failure.said, words(lang, "Can't reach the Velmora account service. Check your internet connection and try again.", "无法连接 Velmora 账户服务。请检查网络连接后重试。"));
    assert.match(failure.raw, /^POST http:\/\/127\.0\.0\.1:9\/api\/auth\/login: /);
    assert.ok(!/internet|VPN|browser/i.test(failure.raw), failure.raw);
    await pause(200);
    saveScreen(`sign-in-dialog-failure-${lang}.png`);
    await js(`document.querySelector('[data-testid="login-modal"] .ui-dialog-close').click(); return true;`);
    await driver.waitFor(async () => !(await exists('[data-testid="login-modal"]')), 5000);
  }
});

test("the help sheet's commands are picked into the composer; Scheduled tasks is a sidebar button", async () => {
  for (const lang of LANGS) {
    await useLanguage(lang);
    const scheduled = await js(`const b = [...document.querySelectorAll("button")].find((x) => x.textContent.trim() === arguments[0]); return b ? !!b.closest("nav.chat-list") : null;`, [words(lang, "Scheduled tasks", "定时任务")]);
    assert.equal(scheduled, true);
    await js(`document.querySelector("button.topbar-button").click(); return true;`);
    await driver.waitFor(() => exists('[data-testid="help-sheet"] .help-command'), 10000);
    await pause(200);
    saveScreen(`help-commands-${lang}.png`);
    await js(`[...document.querySelectorAll('[data-testid="help-sheet"] .help-command')][1].click(); return true;`);
    await driver.waitFor(async () => !(await exists('[data-testid="help-sheet"]')) && (await js(`return document.querySelector("textarea.composer-input").value;`)) === "/help ", 5000);
    assert.ok(await js(`return document.activeElement === document.querySelector("textarea.composer-input");`));
    await js(`const box = document.querySelector("textarea.composer-input"); Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, ""); box.dispatchEvent(new Event("input", { bubbles: true })); return true;`);
  }
});

test("the dark theme: drop-downs drawn like the other fields, check boxes as large as radio buttons, labels clear of the control above; About's facts in one column", async () => {
  await js(`localStorage.setItem("velmora.theme", "dark"); return true;`);
  try {
    for (const lang of LANGS) {
      await useLanguage(lang);
      await openSettings(lang);
      await driver.clickButton(words(lang, "Web search", "网页搜索"), ".settings-sections");
      await driver.waitFor(() => exists('[data-testid="settings-sheet"] select.ui-select'), 5000);
      const look = await js(`const sel = document.querySelector('[data-testid="settings-sheet"] select.ui-select'); const field = document.querySelector('[data-testid="settings-sheet"] input.ui-input');
        const box = document.querySelector('[data-testid="settings-sheet"] input[type="checkbox"]').getBoundingClientRect(); const radio = document.querySelector('[data-testid="settings-sheet"] input[type="radio"]').getBoundingClientRect();
        const gaps = [...document.querySelectorAll('[data-testid="settings-sheet"] .ui-field')].map((f) => { const prev = f.previousElementSibling; return prev ? f.getBoundingClientRect().top - prev.getBoundingClientRect().bottom : 99; });
        return { sel: getComputedStyle(sel).backgroundColor, field: getComputedStyle(field).backgroundColor, appearance: getComputedStyle(sel).appearance ?? getComputedStyle(sel).webkitAppearance, box: [box.width, box.height], radio: [radio.width, radio.height], gaps };`);
      // Drawn by the page (the engine's own drop-down ignores the colour and paints the theme's grey).
      assert.equal(look.appearance, "none", JSON.stringify(look));
      assert.equal(look.sel, look.field, JSON.stringify(look));
      assert.deepEqual(look.box, look.radio, JSON.stringify(look));
      assert.ok(look.gaps.every((g) => g >= 8), JSON.stringify(look));
      await js(`document.querySelector('[data-testid="settings-sheet"] input[type="checkbox"]').scrollIntoView({ block: "center" }); return true;`);
      await pause(200);
      saveScreen(`dark-fields-${lang}.png`);
      await driver.clickButton(words(lang, "General", "通用"), ".settings-sections");
      await tab(words(lang, "About", "关于"));
      await driver.waitFor(() => exists(".settings-facts dd"), 5000);
      const facts = await js(`const dd = [...document.querySelectorAll(".settings-facts dd")].map((d) => Math.round(d.getBoundingClientRect().left));
        const row = [...document.querySelectorAll(".settings-actions")].find((r) => r.querySelector(".settings-hint") && r.querySelector("button"));
        const mid = (e) => { const b = e.getBoundingClientRect(); return b.top + b.height / 2; };
        return { dd, offset: row ? Math.abs(mid(row.querySelector("button")) - mid(row.querySelector(".settings-hint"))) : null };`);
      assert.ok(facts.dd.length >= 3 && facts.dd.every((x) => x === facts.dd[0]), JSON.stringify(facts));
      assert.ok(facts.offset !== null && facts.offset <= 2, JSON.stringify(facts));
      saveScreen(`about-facts-dark-${lang}.png`);
      await closeSettings();
    }
  } finally {
    await js(`localStorage.setItem("velmora.theme", "light"); return true;`);
  }
});

test("the sent file chips' labels read on the user's bubble in both themes", async () => {
  const id = (await driver.ok("desktop_create_chat", { preferredChatId: null })).id;
  const meta = JSON.stringify({ attachments: [{ fileId: "f1", fileName: "tides.pdf", textQuality: "good" }] });
  await driver.ok("desktop_add_chat_message", { chatId: id, role: "user", content: `See the file.\n\n<!-- velmora-user-meta: ${meta} -->\n`, timestamp: Date.now() });
  for (const theme of ["light", "dark"]) {
    for (const lang of LANGS) {
      await useLanguage(lang, { "velmora.theme": theme });
      await driver.waitFor(() => js(`const row = document.querySelector('[data-chat-id="${id}"] .chat-open'); if (!row) return false; row.click(); return true;`), 10000);
      await driver.waitFor(() => exists(".msg-row-user .attachment-quality"), 10000);
      const colours = await js(`const q = getComputedStyle(document.querySelector(".msg-row-user .attachment-quality")); const b = getComputedStyle(document.querySelector(".msg-row-user .msg-bubble")); return { label: q.color, bubble: b.color };`);
      assert.equal(colours.label, colours.bubble, JSON.stringify(colours));
      await pause(200);
      saveScreen(`file-chip-${theme}-${lang}.png`);
    }
  }
  await js(`localStorage.setItem("velmora.theme", "light"); return true;`);
});

test("an open folder's row has no shaded square beside it", async () => {
  const id = (await driver.ok("desktop_create_chat", { preferredChatId: null })).id;
  await driver.ok("desktop_add_chat_message", { chatId: id, role: "user", content: "About stocks", timestamp: Date.now() });
  await driver.ok("desktop_set_chat_category_path", { chatId: id, path: ["Finance", "Stocks"], manual: true, categoryAutoAtUserTurns: null });
  for (const theme of ["light", "dark"]) {
    for (const lang of LANGS) {
      await useLanguage(lang, { "velmora.theme": theme, "velmora.sidebar.folderOpen.v1": JSON.stringify({ Finance: true }) });
      await driver.waitFor(() => exists('.sidebar-folder-chevron[aria-expanded="true"]'), 10000);
      // The keyboard's way into the tree: the folder's name takes the focus ring, its chevron stays plain.
      const search = await driver.find(".sidebar-search-input");
      await driver.click(search);
      for (let i = 0; i < 8 && !(await js(`return document.activeElement?.classList.contains("sidebar-folder-name");`)); i++) {
        const active = await driver.request("GET", driver.s("/element/active"));
        await driver.sendKeys(active["element-6066-11e4-a52e-4f735466cecf"], "\uE004");
      }
      assert.ok(await js(`return document.activeElement.matches(".sidebar-folder-name:focus-visible");`));
      const shades = await js(`return [...document.querySelectorAll('.sidebar-folder-chevron[aria-expanded="true"]')].map((c) => getComputedStyle(c).backgroundColor);`);
      assert.ok(shades.length === 2 && shades.every((c) => c === "rgba(0, 0, 0, 0)"), JSON.stringify(shades));
      // The ring lies inside the list's scrolling box, which would cut it.
      const ring = await js(`const n = document.activeElement.getBoundingClientRect(); const box = document.querySelector(".chat-list-scroll").getBoundingClientRect();
        const off = parseFloat(getComputedStyle(document.activeElement).outlineOffset) || 0; const w = parseFloat(getComputedStyle(document.activeElement).outlineWidth) || 0;
        return { top: n.top - off - w - box.top, left: n.left - off - w - box.left };`);
      assert.ok(ring.top >= 0 && ring.left >= 0, JSON.stringify(ring));
      await pause(200);
      saveScreen(`folder-rows-${theme}-${lang}.png`);
    }
  }
  await js(`localStorage.setItem("velmora.theme", "light"); return true;`);
});
