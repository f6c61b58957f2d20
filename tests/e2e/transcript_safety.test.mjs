// Stored message content in the real program's transcript: markup that tries to run script or
// leave the interface stays inert, and a web link opens through the link opener (a stand-in for
// the system's `open` records what it was asked to open) while the window stays where it was.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Driver, freshHome, homeEnv, openStandIn } from "./lib/webdriver.mjs";

const binary = process.env.VELMORA_BIN;
let driver;
let home;
let openLog;

const HOSTILE = [
  "Safe text first.",
  "",
  '<img src="https://img.invalid/x.png" onerror="window.__pwned = \'img\'">',
  "",
  "<script>window.__pwned = 'script'</script>",
  "",
  '<svg><animate onbegin="window.__pwned = \'svg\'" attributeName="x" dur="1s"/></svg>',
  "",
  '<iframe srcdoc="<script>parent.__pwned = \'iframe\'</script>"></iframe>',
  "",
  "[run me](javascript:window.__pwned='link') and <a href=\"javascript:window.__pwned='html-link'\">html link</a>",
  "",
  "A [web link](https://docs.example.test/page?q=1) to open.",
  "",
  "Math $\\htmlStyle{position:fixed;inset:0;background:red}{cover} \\htmlClass{pwned}{c} \\href{https://evil.example.test/}{mathlink} \\url{javascript:window.__pwned='url'} \\includegraphics[height=1em]{https://img.invalid/math.png}$ ends.",
].join("\n");

before(async () => {
  home = freshHome("transcript");
  const open = openStandIn(home);
  openLog = open.log;
  driver = await Driver.start({ binary, env: homeEnv(home, { PATH: open.PATH, no_proxy: "*" }) });
  await driver.waitFor(
    async () => await driver.execute(`return location.protocol === "velmora:" && !!document.querySelector('[data-testid="main-page"]');`),
    20000,
  );
});

after(async () => {
  if (driver) await driver.quit();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const ok = (cmd, args) => driver.ok(cmd, args);

test("hostile markup in a stored reply stays inert; a web link opens outside the window", async () => {
  await ok("desktop_ensure_chat_root");
  const chat = await ok("desktop_create_chat", { preferredChatId: null });
  const now = Date.now() - 60_000;
  await ok("desktop_add_chat_message", { chatId: chat.id, id: null, role: "user", content: "Show me <b>something</b>", timestamp: now });
  await ok("desktop_add_chat_message", { chatId: chat.id, id: null, role: "assistant", content: HOSTILE, timestamp: now + 1 });
  await ok("desktop_touch_chat_meta", { chatId: chat.id, title: "Hostile reply" });

  // Reload so that the chat list reads the stored chat, then open it.
  await driver.execute(`window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`);
  await driver.waitFor(
    async () => await driver.execute(`return !window.__beforeReload && !!document.querySelector('[data-chat-id="${chat.id}"] .chat-open');`),
    20000,
  );
  await driver.clickOn(`[data-chat-id="${chat.id}"] .chat-open`);
  await driver.waitFor(async () => await driver.execute(`return !!document.querySelector('[data-role="assistant"] .msg-bubble a');`), 10000);
  await new Promise((r) => setTimeout(r, 1500));

  const seen = await driver.execute(`
    const bubble = document.querySelector('[data-role="assistant"] .msg-bubble');
    const attrs = [...bubble.querySelectorAll("*")].flatMap((el) => [...el.attributes].map((a) => a.name));
    return {
      pwned: window.__pwned ?? null,
      text: bubble.textContent,
      dangerous: bubble.querySelectorAll("script, iframe, svg, animate").length,
      math: !!bubble.querySelector(".katex"),
      mathStyled: bubble.querySelectorAll(".katex [style*='fixed'], .katex .pwned, .katex img, .katex a, .katex .md-link-inert").length,
      handlers: attrs.filter((a) => a.startsWith("on")),
      links: [...bubble.querySelectorAll("a")].map((a) => a.getAttribute("href")),
      user: document.querySelector('[data-role="user"] .msg-bubble').innerHTML.includes("<b>something</b>"),
    };`);
  assert.equal(seen.pwned, null);
  assert.equal(seen.dangerous, 0);
  assert.equal(seen.math, true, "the formula is typeset");
  assert.equal(seen.mathStyled, 0, "a formula cannot add styles, classes, links or pictures");
  assert.deepEqual(seen.handlers, []);
  assert.deepEqual(seen.links, ["https://docs.example.test/page?q=1"]);
  assert.match(seen.text, /Safe text first\./);
  assert.match(seen.text, /run me and html link/);
  assert.equal(seen.user, true, "harmless markup in a user message still renders");

  // Clicking the inert script links does nothing; the web link goes to the link opener.
  const inert = await driver.find("//span[@class='md-link-inert' and normalize-space()='run me']", "xpath");
  await driver.click(inert);
  const link = await driver.find('[data-role="assistant"] .msg-bubble a');
  await driver.click(link);
  await driver.waitFor(() => fs.existsSync(openLog) && fs.readFileSync(openLog, "utf8").trim() !== "", 10000);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(fs.readFileSync(openLog, "utf8"), "https://docs.example.test/page?q=1\n");
  assert.match(await driver.url(), /^velmora:\/\/localhost\//);
  assert.equal(await driver.execute(`return window.__pwned ?? null;`), null);
});
