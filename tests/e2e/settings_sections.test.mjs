// Every settings section and tab in the real program, in English and then in Simplified Chinese
// after switching the language in Preferences (one start for both): each place shows its heading
// and key controls with the texts of the text tables, the Chinese screens carry no English left
// untranslated, the section column is reached with Tab and the tab strips with the arrow keys.
// A sheet asked for while the first-run introduction is up opens above it. A screenshot of every
// place is kept (settings-<section>[-<tab>]-<lang>.png).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Driver, freshHome } from "./lib/webdriver.mjs";
import { saveScreen } from "./lib/screen.mjs";

const LOCALES = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../web/src/i18n/locales");
const TABLES = {
  en: JSON.parse(fs.readFileSync(path.join(LOCALES, "en.json"), "utf8")),
  zh: JSON.parse(fs.readFileSync(path.join(LOCALES, "zh-CN.json"), "utf8")),
};
const TAB = "\uE004";
const ARROW_RIGHT = "\uE014";
const ARROW_LEFT = "\uE012";

/** The text `key` has in `lang`'s table, with its {{placeholders}} filled. */
function tr(lang, key, vars = {}) {
  const v = TABLES[lang][key];
  assert.equal(typeof v, "string", `${key} in ${lang}`);
  return v.replace(/\{\{(\w+)\}\}/g, (_, k) => String(vars[k]));
}

// Where each place is and what it must show: [key, English text] (the English is checked word for
// word, the Chinese is the same key in the Chinese table). A tab of null: the section has none.
const PLACES = [
  ["general", "settings.general", "account", "settings.generalAccountTab", [["settings.account", "Account"]]],
  [
    "general",
    "settings.general",
    "preferences",
    "settings.generalPreferencesTab",
    [
      ["settings.language", null],
      ["settings.appearance", "Appearance"],
      ["settings.appearanceHint", "Auto follows fixed OS light/dark, or local time (7:00–19:00) when the OS uses automatic appearance."],
      ["settings.environment", "Environment"],
      ["settings.replyLimitsHeading", "Reply limits"],
      ["settings.mainModelThinkingHeading", "Model thinking"],
      ["settings.mainModelThinkingTaskNote", "Background jobs (titles, organize, search prep) always run with thinking off."],
      ["settings.streamTimeoutHeading", "Reply stream idle timeout"],
      [["settings.streamTimeoutRange", { min: 30, max: 7200 }], "Allowed range: 30s–7200s."],
      ["settings.streamTimeoutSave", "Save timeout"],
      ["settings.maxOutputTokensHeading", "Max output tokens"],
      [["settings.maxOutputTokensRange", { min: 256, max: 32768 }], "Allowed range: 256–32768 tokens."],
      ["settings.maxOutputTokensSave", "Save limit"],
    ],
  ],
  [
    "general",
    "settings.general",
    "about",
    "settings.generalAboutTab",
    [
      ["settings.about", null],
      ["settings.softwareUpdates", null],
    ],
  ],
  ["inference", "settings.inference", "local", "settings.inferenceLocalTab", [["localInference.settings.title", null]]],
  ["inference", "settings.inference", "hosted", "settings.inferenceHostedTab", []],
  ["inference", "settings.inference", "quorvel", "settings.inferenceQuorvelTab", []],
  [
    "models",
    "settings.modelsApi",
    null,
    null,
    [["settings.mainModelNote", "Chat replies, titles, folder suggestions, and other light jobs use the main model in the top bar."]],
  ],
  [
    "search",
    "settings.webSearch",
    "overview",
    "settings.searchOverview",
    [
      ["search.overviewTitle", null],
      ["search.executionMode", null],
    ],
  ],
  [
    "search",
    "settings.webSearch",
    "providers",
    "settings.searchEndpoints",
    [
      ["search.endpointsTitle", null],
      ["search.testClient", null],
    ],
  ],
  [
    "folders",
    "settings.folders",
    null,
    null,
    [
      ["settings.foldersConversations", "Data folder"],
      ["settings.foldersChange", "Change folder…"],
      ["settings.teamVaultHeading", null],
    ],
  ],
  [
    "advanced",
    "settings.advanced",
    null,
    null,
    [
      ["settings.diagnosticsHeading", "Diagnostics log"],
      [
        "settings.diagnosticsBody",
        "Errors and warnings are recorded automatically (including uncaught exceptions). You can copy or export the log if something goes wrong.",
      ],
      ["settings.diagnosticsOpen", "Open diagnostics log…"],
    ],
  ],
];

// Latin words a Chinese screen may carry: names, protocols, header names and units that are not
// translated (addresses, paths and identifiers such as code_hash are left out before counting).
const KEPT_LATIN = new Set(
  "velmora quorvel api url urls tee vrim mtls json http https post get lan github ollama vllm markdown sha tls spki uid cpu gpu amd sev snp intel tdx nvidia cc id ip ms os llm ai pdf minisign mcp utc kds vcek rim ocsp jwt token tokens lm studio openai localhost authorization sha256sums vrim-envelope vrim-e2e vrim-transport vrim-crypto attested-mtls".split(
    " ",
  ),
);

let driver;
let home;

before(async () => {
  home = freshHome("settings-sections");
  // The program starts with its first-run introduction still to do (the first test finishes it).
  const profile = path.join(home, "profile.json");
  fs.writeFileSync(profile, JSON.stringify({ interface: { gateway_base: "http://127.0.0.1:9" } }));
  driver = await Driver.startIn(home, {
    env: { VELMORA_TEST_QUORVEL_PROFILE: profile },
  });
  // The one-time "Local AI found" sheet would cover the settings sheet.
  await driver.execute(`localStorage.setItem("velmora.localInference.discoverySeen", "1"); localStorage.setItem("velmora.locale", "en"); return true;`);
  await driver.loadAgain();
  await driver.waitFor(() => driver.execute(`return !!document.querySelector('[data-testid="main-layout"]');`), 20000);
});

after(async () => {
  if (driver) await driver.quit();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const SHEET = '[data-testid="settings-sheet"]';
const text = (selector) => driver.textOf(selector);
const buttonsIn = (selector, role = "button") =>
  driver.execute(`return [...document.querySelectorAll(arguments[0] + " " + arguments[1])].map((b) => b.textContent.trim());`, [selector, role]);
const clickText = (label, scope) =>
  driver.waitFor(() =>
    driver.execute(
      `const b = [...document.querySelectorAll(arguments[1])].find((x) => x.textContent.trim() === arguments[0]);
       if (!b) return false; b.click(); return true;`,
      [label, scope],
    ),
  );
const active = () =>
  driver.execute(
    `const a = document.activeElement;
     return { text: a?.textContent?.trim() ?? "", role: a?.getAttribute("role"), inNav: !!a?.closest(".settings-sections"), selected: a?.getAttribute("aria-selected") };`,
  );

/** Latin words in the sheet's visible text that are not names or protocols (paths and code left out). */
const strayEnglish = () =>
  driver
    .execute(
      `const copy = document.querySelector(arguments[0]).cloneNode(true);
     copy.querySelectorAll("code, pre, input, textarea, [data-untranslated]").forEach((n) => n.remove());
     document.body.appendChild(copy); const words = copy.innerText.replace(/\\S*[A-Za-z0-9][/._][A-Za-z0-9]\\S*/g, " ").match(/[A-Za-z][A-Za-z0-9'’-]{2,}/g) ?? []; copy.remove();
     return words;`,
      [SHEET],
    )
    .then((words) => [...new Set(words.filter((w) => !KEPT_LATIN.has(w.toLowerCase())))]);

async function openSheet(lang) {
  if (!(await text(SHEET))) {
    // The sheet opens from the sidebar's settings button.
    await clickText(tr(lang, "nav.settings"), '[data-testid="main-layout"] button');
  }
  // The sheet loads on first use.
  await driver.waitFor(async () => (await text(SHEET)) !== "", 15000);
}

async function tour(lang) {
  await openSheet(lang);
  assert.equal(await text(`${SHEET} h2`), tr(lang, "settings.title"));
  assert.deepEqual(
    await driver.execute(
      `return [document.querySelector(arguments[0] + " nav").getAttribute("aria-label"), !!document.querySelector(arguments[0] + ' button[aria-label="' + arguments[1] + '"]')];`,
      [SHEET, tr(lang, "settings.closeAria")],
    ),
    [tr(lang, "settings.sectionsAria"), true],
  );
  assert.deepEqual(
    await buttonsIn(`${SHEET} nav`),
    ["settings.general", "settings.inference", "settings.modelsApi", "settings.webSearch", "settings.folders", "settings.advanced"].map((k) => tr(lang, k)),
  );
  const stray = {};
  for (const [section, sectionKey, tab, tabKey, shows] of PLACES) {
    await clickText(tr(lang, sectionKey), `${SHEET} nav button`);
    await driver.waitFor(() => driver.execute(`return !!document.querySelector('[data-testid="settings-section-${section}"]');`), 15000);
    if (tab) {
      await clickText(tr(lang, tabKey), `${SHEET} [role="tab"]`);
      await driver.waitFor(() =>
        driver.execute(`return document.querySelector('${SHEET} [role="tab"][aria-selected="true"]')?.textContent.trim() === arguments[0];`, [
          tr(lang, tabKey),
        ]),
      );
    }
    const where = `${section}${tab ? ` / ${tab}` : ""} (${lang})`;
    await driver
      .waitFor(async () => {
        const shown = await text(`${SHEET} .settings-content`);
        return shows.every(([key]) => shown.includes(Array.isArray(key) ? tr(lang, ...key) : tr(lang, key)));
      })
      .catch(() => assert.fail(`${where} lacks a text: ${shows.map(([k]) => (Array.isArray(k) ? k[0] : k)).join(", ")}`));
    for (const [key, english] of shows) {
      if (english && lang === "en") assert.equal(tr("en", ...(Array.isArray(key) ? key : [key])), english, key);
    }
    saveScreen(`settings-${section}${tab ? `-${tab}` : ""}-${lang}.png`);
    if (lang === "zh") {
      const words = await strayEnglish();
      if (words.length) stray[where] = words;
    }
  }
  assert.deepEqual(stray, {}, "English words left on the Chinese screens");
}

async function keyboard(lang) {
  await openSheet(lang);
  // From the close button, Tab goes into the section column; Enter there opens the section.
  await driver.typeInto(`${SHEET} button[aria-label="${tr(lang, "settings.closeAria")}"]`, TAB);
  const first = await active();
  assert.ok(first.inNav, JSON.stringify(first));
  await clickText(tr(lang, "settings.inference"), `${SHEET} nav button`);
  const tabs = ["settings.inferenceLocalTab", "settings.inferenceHostedTab", "settings.inferenceQuorvelTab"].map((k) => tr(lang, k));
  assert.deepEqual(await buttonsIn(SHEET, '[role="tab"]'), tabs);
  await clickText(tabs[0], `${SHEET} [role="tab"]`);
  // The arrows move across the tabs, wrap at the ends, and the focused tab is the open one.
  for (const [key, want] of [
    [ARROW_RIGHT, tabs[1]],
    [ARROW_RIGHT, tabs[2]],
    [ARROW_RIGHT, tabs[0]],
    [ARROW_LEFT, tabs[2]],
  ]) {
    await driver.typeInto(`${SHEET} [role="tab"][aria-selected="true"]`, key);
    await driver
      .waitFor(async () => {
        const a = await active();
        return a.role === "tab" && a.text === want && a.selected === "true";
      })
      .catch(async () => assert.fail(`${key === ARROW_RIGHT ? "→" : "←"} should reach ${want}: ${JSON.stringify(await active())}`));
  }
}

test("a sheet asked for while the first-run introduction is up opens above it, and the introduction is back when it closes", async () => {
  await driver.loadAgain(`location.search = "?settings=inference&sub=quorvel"`);
  await driver.waitFor(
    () => driver.execute(`return !!document.querySelector('[data-testid="user-intro"]') && !!document.querySelector(arguments[0]);`, [SHEET]),
    20000,
  );
  // What the pointer meets in the middle of the sheet is the sheet, not the introduction over it.
  const onTop = () =>
    driver.execute(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect();
       return !!document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest(arguments[0]);`,
      [SHEET],
    );
  await driver.waitFor(onTop).catch(() => assert.fail("the settings sheet is hidden under the introduction"));
  // The address asked for the attestation tab.
  assert.equal(
    await driver.execute(`return document.querySelector(arguments[0] + ' [role="tab"][aria-selected="true"]')?.textContent.trim();`, [SHEET]),
    tr("en", "settings.inferenceQuorvelTab"),
  );
  saveScreen("settings-over-intro-en.png");
  await driver.execute(`document.querySelector(arguments[0] + ' button[aria-label="Close settings"]').click(); return true;`, [SHEET]);
  await driver.waitFor(() =>
    driver.execute(`return !document.querySelector(arguments[0]) && !!document.querySelector('[data-testid="user-intro"]');`, [SHEET]),
  );
  // No local server answers here: the choice is refused in the introduction, which says so.
  await clickText(tr("en", "userIntro.localOnly"), '[data-testid="user-intro"] button');
  await driver.waitFor(() => driver.execute(`return !!document.querySelector('[data-testid="user-intro"] [data-testid="local-missing-notice"]');`), 10000);
  // The introduction is finished for the tests that follow.
  await driver.execute(`localStorage.setItem("velmora.userIntro.completed", "1"); window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`);
  await driver.waitFor(() => driver.execute(`return !window.__beforeReload && !!document.querySelector('[data-testid="main-layout"]') && !document.querySelector('[data-testid="user-intro"]');`), 20000);
});

test("every section and tab shows its texts in English; the sheet is reached and crossed by keyboard", async () => {
  await tour("en");
  await keyboard("en");
});

test("switching the language in Preferences turns every place Chinese, with no English left", async () => {
  await clickText(tr("en", "settings.general"), `${SHEET} nav button`);
  await clickText(tr("en", "settings.generalPreferencesTab"), `${SHEET} [role="tab"]`);
  await driver.execute(
    `const el = document.querySelector('select[aria-labelledby="settings-language"]');
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(el, "zh-CN");
     el.dispatchEvent(new Event("change", { bubbles: true })); return true;`,
  );
  await driver.waitFor(async () => (await text(`${SHEET} h2`)) === tr("zh", "settings.title"));
  await tour("zh");
  await keyboard("zh");
});

test("in a narrow window, the menu's settings button closes the menu and opens the sheet at its start", async () => {
  await driver.request("POST", driver.s("/window/rect"), {
    width: 700,
    height: 900,
  });
  try {
    await driver.waitFor(() => driver.execute(`return !!document.querySelector('[data-testid="main-layout"].main-layout-narrow');`));
    if (await text(SHEET))
      await driver.execute(`document.querySelector(arguments[0] + ' button[aria-label="' + arguments[1] + '"]').click(); return true;`, [
        SHEET,
        tr("zh", "settings.closeAria"),
      ]);
    await driver.waitFor(async () => !(await text(SHEET)));
    await driver.execute(`document.querySelector('button[aria-label="' + arguments[0] + '"]').click(); return true;`, [tr("zh", "nav.openMenu")]);
    await clickText(tr("zh", "nav.settings"), "aside.sidebar-menu button");
    await driver.waitFor(async () => (await text(SHEET)) !== "", 15000);
    assert.equal(await driver.execute(`return !!document.querySelector("aside.sidebar-menu");`), false, "the menu stays open under the sheet");
    assert.equal(
      await driver.execute(`return document.querySelector(arguments[0] + ' [role="tab"][aria-selected="true"]')?.textContent.trim();`, [SHEET]),
      tr("zh", "settings.generalAccountTab"),
    );
  } finally {
    await driver.request("POST", driver.s("/window/rect"), {
      width: 1400,
      height: 900,
    });
  }
});
