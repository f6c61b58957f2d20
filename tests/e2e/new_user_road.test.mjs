// The road a new user walks, in the real program and in both languages: a right click offers no
// navigation (text fields keep their editing items, labelled in the interface's language;
// elsewhere nothing opens) and keeps the draft;
// the chat shows its times and default title in the interface language; at 1600 px wide the
// message box, the Depth picker and stacked notices keep their places and widths; a model server
// that answers with an error is told in the interface language. Screenshots of each state go to
// the artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Driver, freshHome } from "./lib/webdriver.mjs";
import { startLocalChat, generating } from "./lib/chat.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";
import { saveScreen } from "./lib/screen.mjs";

const MODEL = "llama3.2:3b";
const here = path.dirname(new URL(import.meta.url).pathname);
let driver;
let home;
let ollama;
let menuLog;

before(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama" });
  home = freshHome("new-user-road");
  menuLog = path.join(home, "context-menus.log");
  driver = await startLocalChat(home, { baseUrl: ollama.url, model: MODEL, env: { VELMORA_TEST_CONTEXT_MENU_LOG: menuLog } });
});

after(async () => {
  if (driver) await driver.quit();
  if (ollama) await ollama.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const LANGS = ["en", "zh-CN"];

/**
 * Switches the interface language (stored, then the page reloaded) and waits for the composer:
 * the interface's own, once the start page's first screen (which has a text box of the same class)
 * has been taken over.
 */
async function useLanguage(lang) {
  await driver.execute(`localStorage.setItem("velmora.locale", arguments[0]); return true;`, [lang]);
  await driver.loadAgain();
  await driver.waitFor(
    async () =>
      await driver.execute(
        `return document.documentElement.lang === arguments[0] && !document.getElementById("first-screen") && !!document.querySelector('[data-testid="composer"] textarea.composer-input');`,
        [lang],
      ),
    20000,
  );
}

/** The screen point at the middle of the first element matching `selector`. */
async function screenPoint(selector) {
  const r = await driver.execute(`const b = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 };`, [selector]);
  const w = await driver.windowRect();
  return { x: Math.round(w.x + r.x), y: Math.round(w.y + r.y) };
}

const menus = () => (fs.existsSync(menuLog) ? fs.readFileSync(menuLog, "utf8").trim().split("\n").filter(Boolean) : []);

async function rightClick(selector) {
  const before = menus().length;
  const { x, y } = await screenPoint(selector);
  execFileSync("/usr/bin/python3", [path.join(here, "lib", "right_click.py"), String(x), String(y)]);
  await driver.waitFor(async () => menus().length > before, 10000);
  return menus().at(-1);
}

const draft = () => driver.execute(`return document.querySelector("textarea.composer-input").value;`);

test("a right click offers text editing in a text field and nothing elsewhere, and the draft stays", async () => {
  for (const lang of LANGS) {
    await useLanguage(lang);
    await driver.typeInto("textarea.composer-input", `draft ${lang}`);
    const field = await rightClick("textarea.composer-input");
    // The test build writes each item as "<action>=<label>" (blanks as "_").
    const [where, ...shownItems] = field.split(" ");
    const items = shownItems.map((i) => i.split("=")[0]);
    const labels = Object.fromEntries(shownItems.map((i) => i.split("=")).map(([a, l]) => [a, (l ?? "").replaceAll("_", " ")]));
    assert.equal(where, "field");
    assert.ok(items.includes("paste") && items.includes("select-all"), field);
    assert.deepEqual(items.filter((i) => !["cut", "copy", "paste", "paste-plain", "delete", "select-all"].includes(i)), []);
    // In the interface's language, not GTK's English.
    const words = lang === "en" ? { paste: "Paste", "select-all": "Select All" } : { paste: "粘贴(P)", "select-all": "全选(A)" };
    assert.deepEqual({ paste: labels.paste, "select-all": labels["select-all"] }, words, field);
    saveScreen(`context-menu-field-${lang}.png`);
    execFileSync("/usr/bin/python3", [path.join(here, "lib", "right_click.py"), "--escape"]);
    assert.equal(await rightClick(".transcript, .chat-column"), "page");
    saveScreen(`context-menu-page-${lang}.png`);
    // Nothing reloaded the page: the draft is still in the box.
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await draft(), `draft ${lang}`);
    await driver.execute(`const box = document.querySelector("textarea.composer-input");
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(box, "");
      box.dispatchEvent(new Event("input", { bubbles: true })); return true;`);
  }
});

/** The message box lines up with the transcript's column (the list's 20 px padding off). */
async function assertComposerInColumn() {
  const cols = await driver.execute(`const box = document.querySelector(".composer-row").getBoundingClientRect(); const list = document.querySelector(".transcript-list").getBoundingClientRect();
    return { box: [box.left, box.right], list: [list.left + 20, list.right - 20] };`);
  assert.ok(Math.abs(cols.box[0] - cols.list[0]) < 10 && Math.abs(cols.box[1] - cols.list[1]) < 10, JSON.stringify(cols));
}

const REPLY = "**Tide tables** list high water.\n\n$$E=mc^2$$\n\n> A quoted line.\n\n```python\nprint(1)\n```";
const shown = (selector) => driver.execute(`return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent.trim());`, [selector]);

test("what a new chat shows: the composer says nothing is searched, the reply's math, quote and code look as written, times and previews read plainly", async () => {
  // A stored chat that still has the default title shows it in the interface language.
  const untitled = (await driver.ok("desktop_create_chat", { preferredChatId: null })).id;
  for (const lang of LANGS) {
    await useLanguage(lang);
    await driver.waitFor(async () => (await shown(`[data-chat-id="${untitled}"] .chat-title`))[0] === (lang === "en" ? "New chat" : "新对话"), 10000);
    await driver.clickOn("button.new-chat");
    // Searches are off on a fresh local route: no search row at all.
    await driver.waitFor(() => driver.execute(`return !!document.querySelector("textarea.composer-input") && !document.querySelector(".composer-search");`), 10000);
    ollama.queueScripts(MODEL, [[{ content: REPLY }, { finish: "stop" }]]);
    await driver.typeInto("textarea.composer-input", `Tides ${lang}?`);
    await driver.typeInto("textarea.composer-input", "\uE007");
    await driver.waitFor(async () => (await shown(".md-code-language")).includes("python") && !(await generating(driver)), 20000);
    assert.equal((await shown(".msg-row .katex-display")).length, 1, "the formula is display math");
    assert.equal((await shown(".msg-row blockquote"))[0], "A quoted line.");
    const times = await shown(".msg-row time");
    assert.ok(times.every((t) => t === (lang === "en" ? "Just now" : "刚刚")), JSON.stringify(times));
    await driver.waitFor(async () => (await shown(".chat-list-item.active .chat-preview, [aria-current=\"true\"] .chat-preview")).some((p) => p.startsWith("Tide tables list")), 10000);
    assert.ok(!(await shown(".chat-preview")).some((p) => p.includes("**")));
    // The follow-up questions never double the question mark.
    assert.ok(!(await shown(".msg-followups .chip")).some((q) => /[?？]{2}/.test(q)), JSON.stringify(await shown(".msg-followups .chip")));
    await assertComposerInColumn();
    saveScreen(`new-chat-reply-${lang}.png`);
    // The chat's ⋯ menu is as tall as its items.
    await driver.execute(`document.querySelector('[data-chat-id][aria-current="true"] .chat-row-menu').click(); return true;`);
    await driver.waitFor(async () => await driver.execute(`return !!document.querySelector('[data-testid="sidebar-menu"]');`), 10000);
    const menu = await driver.execute(`const m = document.querySelector('[data-testid="sidebar-menu"]'); const items = [...m.querySelectorAll('[role="menuitem"]')]; return { height: m.getBoundingClientRect().height, bottom: items.at(-1).getBoundingClientRect().bottom - m.getBoundingClientRect().top };`);
    assert.ok(menu.height - menu.bottom < 24, JSON.stringify(menu));
    saveScreen(`chat-menu-${lang}.png`);
    execFileSync("/usr/bin/python3", [path.join(here, "lib", "right_click.py"), "--escape"]);
    await driver.execute(`document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })); return true;`);
  }
});

test("at 1600 px wide: the message box lines up with the transcript, the Depth picker keeps its width, stacked notices are equally wide", async () => {
  // Searches on, with no search server set up: a send says so in a notice.
  const searchOn = JSON.stringify({
    version: 2,
    local: { version: 1, mode: "client", clientSearchUrl: "", clientSearchHttpMethod: "POST", searchRawPromptConsent: "allow_redacted" },
    remote: { version: 1, mode: "server" },
  });
  const was = await driver.windowRect();
  await driver.request("POST", driver.s("/window/rect"), { width: 1600, height: 1000 });
  try {
    await driver.waitFor(async () => (await driver.execute(`return innerWidth;`)) >= 1590, 10000);
    await driver.execute(`localStorage.setItem("velmora.search.settings.v2", arguments[0]); return true;`, [searchOn]);
    for (const lang of LANGS) {
      await useLanguage(lang);
      await driver.clickOn("button.new-chat");
      await driver.waitFor(async () => await driver.execute(`const on = document.querySelector('.composer-search input[type="checkbox"]'); if (on && !on.checked) on.click(); return !!document.querySelector("select.composer-depth");`), 15000);
      // Each depth in turn, and Research as it reads where it can be chosen (without the Local
      // remark): the picker's width stays.
      const widths = await driver.execute(`const sel = document.querySelector("select.composer-depth"); const first = sel.value; const out = [];
        const research = [...sel.options].find((o) => o.value === "research"); const label = research.textContent;
        for (const text of [label, arguments[0]]) {
          research.textContent = text;
          for (const o of sel.options) { sel.value = o.value; out.push(sel.getBoundingClientRect().width); }
        }
        research.textContent = label; sel.value = first; return out;`, [lang === "en" ? "Research" : "研究"]);
      assert.ok(widths.length === 4 && widths.every((w) => Math.abs(w - widths[0]) < 1), JSON.stringify(widths));
      // A send that cannot search and whose model fails: the two notices stack above the message box.
      ollama.setResponse("POST /api/chat", { status: 500, body: { error: "model crashed" } });
      await driver.typeInto("textarea.composer-input", `Wide ${lang}?`);
      await driver.typeInto("textarea.composer-input", "\uE007");
      const notices = () => driver.execute(`return [...document.querySelectorAll(".chat-column .ui-notice")].filter((n) => n.offsetParent).map((n) => Math.round(n.getBoundingClientRect().width));`);
      await driver.waitFor(async () => (await notices()).length >= 2 && !(await generating(driver)), 20000);
      const shownWidths = await notices();
      assert.ok(shownWidths.every((w) => Math.abs(w - shownWidths[0]) <= 1), JSON.stringify(shownWidths));
      await assertComposerInColumn();
      saveScreen(`wide-1600-${lang}.png`);
      ollama.setResponse("POST /api/chat", undefined);
    }
  } finally {
    ollama.setResponse("POST /api/chat", undefined);
    await driver.execute(`localStorage.removeItem("velmora.search.settings.v2"); return true;`);
    await driver.request("POST", driver.s("/window/rect"), { width: was.width, height: was.height });
  }
});

test("account pages and the scheduled tasks sheet have a way on: Back to the chats, and the sign-in button", async () => {
  for (const lang of LANGS) {
    await useLanguage(lang);
    const label = lang === "en" ? { scheduled: "Scheduled tasks", signIn: "Sign in", back: "← Back" } : { scheduled: "定时任务", signIn: "登录", back: "← 返回" };
    await driver.clickButton(label.scheduled, ".chat-list");
    // The sheet, the sign-in dialog and the account pages each load on first use.
    await driver.waitFor(async () => (await shown('[data-testid="scheduled-sheet"] button')).includes(label.signIn), 15000);
    saveScreen(`scheduled-signed-out-${lang}.png`);
    await driver.clickButton(label.signIn, '[data-testid="scheduled-sheet"]');
    await driver.waitFor(async () => !(await driver.execute(`return !!document.querySelector('[data-testid="scheduled-sheet"]');`)), 15000);
    // The sign-in dialog's "Forgot password?" opens the full page; its Back returns to the chats.
    await driver.waitFor(async () => await driver.execute(`const a = document.querySelector('.auth-form-links a[href="/forgot-password"]'); if (!a) return false; a.click(); return true;`), 15000);
    await driver.waitFor(async () => (await shown('[data-testid="forgot-password-page"] [data-testid="auth-page-back"]'))[0] === label.back, 15000);
    saveScreen(`forgot-password-${lang}.png`);
    await driver.clickOn('[data-testid="auth-page-back"]');
    await driver.waitFor(async () => await driver.execute(`return !!document.querySelector('[data-testid="main-layout"]') && !document.querySelector('[data-testid="forgot-password-page"]');`), 15000);
  }
});

test("the settings' radio buttons read as chosen or not in the dark theme", async () => {
  await driver.execute(`localStorage.setItem("velmora.theme", "dark"); return true;`);
  for (const lang of LANGS) {
    await useLanguage(lang);
    // The settings sheet loads on first use.
    await driver.clickButton(lang === "en" ? "Settings" : "设置", ".sidebar");
    await driver.clickButton(lang === "en" ? "Inference" : "推理", ".settings-sections", 15000);
    await driver.waitFor(async () => await driver.execute(`const t = [...document.querySelectorAll('[role="tab"]')].find((x) => x.textContent === arguments[0]); if (!t) return false; t.click(); return true;`, [lang === "en" ? "On this device" : "本机"]), 15000);
    await driver.waitFor(async () => await driver.execute(`return document.querySelectorAll('input[name="inference-mode"]').length === 2;`), 15000);
    const looks = await driver.execute(`return [...document.querySelectorAll('input[name="inference-mode"]')].map((r) => [r.checked, getComputedStyle(r).backgroundColor]);`);
    assert.notEqual(looks[0][1], looks[1][1], `a chosen and an unchosen radio look alike: ${JSON.stringify(looks)}`);
    saveScreen(`settings-radios-dark-${lang}.png`);
    await driver.execute(`document.querySelector('[data-testid="settings-sheet"] .ui-sheet-close')?.click(); return true;`);
  }
  await driver.execute(`localStorage.setItem("velmora.theme", "light"); return true;`);
});

test("the introduction's “Use local engine instead” with no local server says why there, and its check finds a server started since", async () => {
  const introHome = freshHome("new-user-intro");
  const profile = path.join(introHome, "profile.json");
  fs.writeFileSync(profile, JSON.stringify({ interface: { gateway_base: "http://127.0.0.1:9" } }));
  const intro = await Driver.startIn(introHome, { env: { VELMORA_TEST_QUORVEL_PROFILE: profile, no_proxy: "*" } });
  let local = null;
  try {
    for (const lang of LANGS) {
      const words = lang === "en" ? { local: "Use local engine instead", check: "Check now", none: "Nothing answered." } : { local: "改用本地引擎", check: "立即检查", none: "没有服务器应答。" };
      await intro.execute(`localStorage.setItem("velmora.locale", arguments[0]); localStorage.setItem("velmora.confidentialMode", "1"); window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`, [lang]);
      await intro.waitFor(async () => await intro.execute(`return !window.__beforeReload && document.documentElement.lang === arguments[0] && !!document.querySelector('[data-testid="user-intro"]');`, [lang]), 20000);
      await intro.clickButton(words.local, '[data-testid="user-intro"]');
      const notice = () => intro.execute(`return document.querySelector('[data-testid="user-intro"] [data-testid="local-missing-notice"]')?.innerText ?? "";`);
      await intro.waitFor(async () => (await notice()).includes(words.none), 10000);
      saveScreen(`intro-local-missing-${lang}.png`);
      local = await startFakeModelServer({ flavor: "ollama", port: 11434 });
      await intro.clickButton(words.check, '[data-testid="user-intro"]');
      await intro.waitFor(async () => !(await intro.execute(`return !!document.querySelector('[data-testid="user-intro"]');`)), 15000);
      assert.equal(await intro.execute(`return document.querySelector('select[aria-label="Inference"], select[aria-label="推理方式"]')?.value ?? "";`), "local");
      await local.close();
      local = null;
      await intro.execute(`localStorage.removeItem("velmora.userIntro.completed"); return true;`);
    }
  } finally {
    await local?.close();
    await intro.quit();
    fs.rmSync(introHome, { recursive: true, force: true });
  }
});

test("a Quorvel verification that cannot reach the edge is told in the user's words, the raw text behind Details", async () => {
  const edgeHome = freshHome("new-user-edge");
  const profile = path.join(edgeHome, "profile.json");
  const closed = "http://127.0.0.1:9";
  fs.writeFileSync(
    profile,
    JSON.stringify({
      interface: { gateway_base: closed, user_intro_completed: true },
      deployment: { default_edge: "https://127.0.0.1:9", website_base: closed, github_api_base: closed, github_web_base: closed },
      kds_base_url: closed,
      pcs_base_url: closed,
    }),
  );
  const edge = await Driver.startIn(edgeHome, { env: { VELMORA_TEST_QUORVEL_PROFILE: profile, no_proxy: "*" } });
  try {
    for (const lang of LANGS) {
      const words = lang === "en" ? { verify: "Verify", said: "Can't reach the Quorvel service.", details: "Details" } : { verify: null, said: "无法连接 Quorvel 服务。", details: "详细信息" };
      // The page loads again at the settings address. A navigation asked for while the page's own
      // start-up is still changing its address can be dropped: ask again while the old page stays.
      let asked = 0;
      await edge.waitFor(async () => {
        const still = await edge.execute(`return window.__beforeReload === true;`);
        if (still && Date.now() - asked < 5000) return false;
        if (still || asked === 0) {
          asked = Date.now();
          await edge.execute(`localStorage.setItem("velmora.locale", arguments[0]); window.__beforeReload = true; location.search = "?settings=inference&sub=quorvel"; return true;`, [lang]);
          return false;
        }
        return await edge.execute(`return document.documentElement.lang === arguments[0] && !!document.querySelector('[data-testid="quorvel-attestation-panel"]');`, [lang]);
      }, 30000);
      await edge.execute(`document.querySelector('[data-testid="quorvel-attestation-panel"] button.settings-wide').click(); return true;`);
      await edge.waitFor(async () => await edge.execute(`return !!document.querySelector('[data-testid="quorvel-fail"]');`), 30000);
      const failed = await edge.execute(`const f = document.querySelector('[data-testid="quorvel-fail"]'); return { said: f.querySelector("p").textContent, summary: f.querySelector("summary")?.textContent ?? "", raw: f.querySelector("code")?.textContent ?? "" };`);
      assert.ok(failed.said.startsWith(words.said), JSON.stringify(failed));
      assert.equal(failed.summary, words.details);
      assert.ok(failed.raw.includes("127.0.0.1"), JSON.stringify(failed));
      await edge.execute(`document.querySelector('[data-testid="quorvel-fail"] details').open = true; return true;`);
      saveScreen(`quorvel-unreachable-${lang}.png`);
    }
  } finally {
    await edge.quit();
    fs.rmSync(edgeHome, { recursive: true, force: true });
  }
});

test("a model server that answers 500 is told in the interface language, the message kept and the server's text behind Details", async () => {
  ollama.setResponse("POST /api/chat", { status: 500, body: { error: "model runner crashed" } });
  try {
    for (const lang of LANGS) {
      await useLanguage(lang);
      await driver.clickOn("button.new-chat");
      const question = `Why is the sea salty (${lang})?`;
      await driver.typeInto("textarea.composer-input", question);
      await driver.typeInto("textarea.composer-input", "\uE007");
      const words =
        lang === "en"
          ? { title: "Chat request failed", said: "Chat request failed: POST ", details: "Details" }
          : { title: "聊天请求失败", said: "聊天请求失败：服务器返回了错误。请稍后重试。", details: "详细信息" };
      let alert = null;
      await driver
        .waitFor(async () => {
          alert = await driver.execute(`const n = [...document.querySelectorAll(".ui-notice-error")].find((e) => e.querySelector(".ui-notice-title")?.textContent === arguments[0]);
            return n ? { said: n.querySelector(".ui-notice-body p").textContent, summary: n.querySelector("summary")?.textContent ?? "", raw: n.querySelector("code")?.textContent ?? "" } : null;`, [words.title]);
          return alert && !(await generating(driver));
        }, 20000)
        .catch(() => assert.fail(`no failure notice: ${JSON.stringify(alert)}`));
      assert.ok(alert.said.startsWith(words.said), JSON.stringify(alert));
      if (lang === "en") {
        // The English words quote the server's text themselves.
        assert.ok(alert.said.includes(": 500 ") && alert.said.includes("model runner crashed"), JSON.stringify(alert));
      } else {
        assert.ok(!/POST|500|crashed/.test(alert.said), JSON.stringify(alert));
        assert.equal(alert.summary, words.details);
        assert.ok(alert.raw.includes(": 500 ") && alert.raw.includes("model runner crashed"), JSON.stringify(alert));
        await driver.execute(`document.querySelector(".ui-notice-error details").open = true; return true;`);
      }
      // The message stays in the chat, the reply says what happened in the same words.
      assert.deepEqual(await shown('.msg-row-user .msg-bubble'), [question]);
      const reply = (await shown(".msg-row-assistant .msg-bubble")).at(-1);
      assert.ok(reply.includes(lang === "en" ? "Chat request failed: POST " : words.said), reply);
      saveScreen(`chat-server-error-${lang}.png`);
    }
  } finally {
    ollama.setResponse("POST /api/chat", undefined);
  }
});
