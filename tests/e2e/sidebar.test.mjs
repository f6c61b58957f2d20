// The chat sidebar in the real program, against a fake Ollama: auto-organise runs over five chats
// one request at a time and Stop ends it; a sub-folder made from the folder menu takes a chat
// dragged into it (a 7-pixel move only selects, an 8-pixel one drags) and the chat's folder
// moves on disk; a renamed folder renames the folders on disk; deleting a folder's chats of which
// one was removed by hand says "1 of 3"; chats edited, copied in or removed by hand show on the
// next focus; the sidebar is photographed in both themes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { freshHome } from "./lib/webdriver.mjs";
import { readTranscripts, startLocalChat } from "./lib/chat.mjs";
import { startFakeModelServer } from "../fakes/local-model-server.mjs";
import { saveScreen } from "./lib/screen.mjs";

const MODEL = "llama3.2:3b";
let driver;
let home;
let ollama;

before(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama" });
  home = freshHome("sidebar");
  driver = await startLocalChat(home, { baseUrl: ollama.url, model: MODEL });
});

after(async () => {
  if (driver) await driver.quit();
  if (ollama) await ollama.close();
  if (home) fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

const chatsDir = () => path.join(home, "Velmora", "chats");

/** Stores a chat through the program's own commands; answers its id. */
async function seedChat(title, categoryPath = null, manual = false) {
  const { id } = await driver.ok("desktop_create_chat", { preferredChatId: null });
  await driver.ok("desktop_add_chat_message", { chatId: id, id: null, role: "user", content: `Tell me about ${title}`, timestamp: Date.now() });
  await driver.ok("desktop_add_chat_message", { chatId: id, id: null, role: "assistant", content: `About ${title}.`, timestamp: Date.now() + 1 });
  await driver.ok("desktop_touch_chat_meta", { chatId: id, title });
  if (categoryPath) await driver.ok("desktop_set_chat_category_path", { chatId: id, path: categoryPath, manual: manual || null, categoryAutoAtUserTurns: null });
  return id;
}

/** The chat list reads the data folder again (as after the window regains the focus). */
async function relist(...titles) {
  // The one-time "local AI found" sheet would cover the list: it is closed first.
  await driver.execute(
    `document.querySelector('[data-testid="local-discovery-sheet"] .ui-dialog-close')?.click();
     window.dispatchEvent(new Event("focus"));
     return true;`,
  );
  await driver.waitFor(
    async () => await driver.execute(`return arguments[0].every((t) => [...document.querySelectorAll(".chat-list .chat-title, .sidebar-folder-label")].some((e) => e.textContent === t));`, [titles]),
    10000,
  );
}

/** The transcript of a chat on disk: its path below chats/ and its text. */
function onDisk(id) {
  const found = readTranscripts(home).find((c) => c.md.includes(`chatId: ${id}`));
  return found ? { rel: path.relative(chatsDir(), found.path), text: found.md } : null;
}

/** Dispatches pointer events as a mouse would: pressed on the row named `from`, moved by `dx`, released over `over` (or in place). */
const drag = (from, dx, over) =>
  driver.execute(
    `const row = [...document.querySelectorAll(".chat-title, .sidebar-folder-label")].find((e) => e.textContent === arguments[0]);
     const target = arguments[2] ? [...document.querySelectorAll(".sidebar-folder-label")].find((e) => e.textContent === arguments[2]) : row;
     const a = row.getBoundingClientRect();
     const b = target.getBoundingClientRect();
     const start = { x: a.left + 20, y: a.top + a.height / 2 };
     const end = arguments[2] ? { x: b.left + 10, y: b.top + b.height / 2 } : { x: start.x + arguments[1], y: start.y };
     const ev = (type, p) => new PointerEvent(type, { bubbles: true, cancelable: true, button: 0, buttons: 1, pointerType: "mouse", clientX: p.x, clientY: p.y });
     row.dispatchEvent(ev("pointerdown", start));
     window.dispatchEvent(ev("pointermove", { x: start.x + arguments[1], y: start.y }));
     window.dispatchEvent(ev("pointermove", end));
     window.dispatchEvent(ev("pointerup", end));
     row.closest("button")?.click();
     return true;`,
    [from, dx, over ?? null],
  );

/** Opens the folder menu of the folder named `name` (a right click on its row) and chooses `item`. */
const folderMenu = (name, item) =>
  driver.execute(
    `const row = [...document.querySelectorAll(".sidebar-folder-label")].find((e) => e.textContent === arguments[0]);
     const r = row.getBoundingClientRect();
     row.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: r.left + 5, clientY: r.top + 5 }));
     const menu = document.querySelector('[data-testid="sidebar-menu"]');
     [...menu.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent === arguments[1]).click();
     return true;`,
    [name, item],
  );

/** Replaces the name in the open name dialog (real key strokes) and presses Enter. */
async function fillDialog(text) {
  await driver.waitFor(async () => await driver.execute(`return !!document.querySelector('[role="dialog"] input[maxlength="48"]');`), 5000);
  const input = await driver.find('[role="dialog"] input[maxlength="48"]');
  // The rename dialog starts with the folder's current name: it is selected, then typed over.
  await driver.execute(`document.querySelector('[role="dialog"] input[maxlength="48"]').select(); return true;`);
  await driver.sendKeys(input, text);
  await driver.sendKeys(input, "\uE007");
}

/** Waits for the app's alert with this title, answers its text and closes it. */
/** The text of the success toast that starts with `title`, once one shows (no dialog is open then). */
async function successText(title) {
  let text = null;
  await driver.waitFor(async () => {
    text = await driver.execute(
      `const t = [...document.querySelectorAll(".ui-toast-success")].find((d) => d.textContent.startsWith(arguments[0]));
       return t && !document.querySelector('[role="alertdialog"]') ? t.textContent : null;`,
      [title],
    );
    return text !== null;
  }, 10000);
  return text;
}

async function alertText(title) {
  let text = null;
  await driver.waitFor(async () => {
    text = await driver.execute(
      `const box = [...document.querySelectorAll('[role="alertdialog"]')].find((d) => d.textContent.includes(arguments[0]));
       if (!box) return null;
       const t = box.textContent;
       box.querySelector(".ui-dialog-actions button").click();
       return t;`,
      [title],
    );
    return text !== null;
  }, 10000);
  return text;
}

test("auto-organise files five chats one request at a time, and Stop ends the run", async () => {
  const ids = [];
  for (const t of ["Kyoto trip", "Oil prices", "Rust lifetimes", "Sourdough", "Budget 2027"]) ids.push(await seedChat(t));
  await relist("Kyoto trip", "Budget 2027");
  // Each suggestion takes 700 ms at the server, long enough to stop the run after two answers.
  ollama.setResponse("POST /api/chat", { status: 200, body: { model: MODEL, message: { role: "assistant", content: '```json\n{"segments": ["Travel", "Plans"]}\n```' }, done: true }, delayMs: 700 });
  const asked = () => ollama.requests.filter((r) => r.path === "/api/chat" && JSON.stringify(r.body?.messages ?? "").includes("You classify a chat transcript folder")).length;
  await driver.execute(`document.querySelector(".sidebar-organize").click(); return true;`);
  await driver.waitFor(async () => await driver.execute(`return !!document.querySelector('[data-testid="organize-dialog"]');`), 5000);
  const intro = await driver.execute(`return document.querySelector('[data-testid="organize-dialog"]').textContent;`);
  assert.match(intro, /\(5 total\)/);
  await driver.execute(`[...document.querySelectorAll('[data-testid="organize-dialog"] button')].find((b) => b.textContent === "Start").click(); return true;`);
  await driver.waitFor(async () => await driver.execute(`return document.querySelector(".sidebar-organizing")?.textContent.includes("Organizing… 2/5");`), 10000);
  await driver.execute(`[...document.querySelectorAll(".sidebar-organizing button")].find((b) => b.textContent === "Stop").click(); return true;`);
  await driver.waitFor(async () => await driver.execute(`return !document.querySelector(".sidebar-organizing");`), 10000);
  await new Promise((r) => setTimeout(r, 1000));
  ollama.setResponse("POST /api/chat", undefined);
  assert.equal(asked(), 2, "the run went on after Stop");
  // The newest chat was asked first and filed (the names below the widest), on disk too.
  const filed = ids.map(onDisk).filter((c) => /categoryPath:\n- Travel\n- Plans/.test(c.text));
  assert.equal(filed.length, 1, JSON.stringify(ids.map(onDisk).map((c) => c.rel)));
  assert.match(filed[0].rel, /^travel\/plans\//);
  assert.match(filed[0].text, /categoryAutoAtUserTurns: 1/);
});

test("a sub-folder from the folder menu takes a dragged chat; a renamed folder moves the chats' folders on disk", async () => {
  const budget = await seedChat("Quarterly plan", ["Work"], true);
  const loose = await seedChat("Drag me", null);
  await relist("Work", "Drag me");
  await folderMenu("Work", "New subfolder…");
  await fillDialog("Ideas");
  await driver.waitFor(async () => await driver.execute(`return [...document.querySelectorAll(".sidebar-folder-label")].some((e) => e.textContent === "Ideas");`), 5000);

  // A 7-pixel move is a click: the chat opens and stays where it is.
  await drag("Drag me", 7);
  await driver.waitFor(async () => await driver.execute(`return document.querySelector('[data-chat-id="${loose}"]')?.getAttribute("aria-current") === "true";`), 5000);
  assert.equal(onDisk(loose).rel.split("/").length, 2, "a 7-pixel move moved the chat");
  // Eight pixels start a drag; released over the new sub-folder, the chat moves there by hand.
  await drag("Drag me", 8, "Ideas");
  assert.match(await successText("Conversation moved"), /This chat will not be changed by auto-organize\./);
  saveScreen("sidebar-moved-toast-en.png");
  let moved = onDisk(loose);
  assert.match(moved.rel, /^work\/ideas\/[^/]+\/conversation\.md$/);
  assert.match(moved.text, /categoryPath:\n- Work\n- Ideas\ncategoryPathManual: true/);

  await folderMenu("Work", "Rename folder…");
  await fillDialog("Job");
  assert.match(await successText("Folder renamed"), /2 conversation\(s\) updated/);
  moved = onDisk(loose);
  assert.match(moved.rel, /^job\/ideas\//);
  assert.match(onDisk(budget).rel, /^job\/[^/]+\/conversation\.md$/);
  assert.ok(!fs.existsSync(path.join(chatsDir(), "work")), "the old folder is left behind");

  for (const theme of ["light", "dark"]) {
    await driver.execute(
      `localStorage.setItem("velmora.theme", arguments[0]); window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`,
      [theme],
    );
    await driver.waitFor(async () => await driver.execute(`return !window.__beforeReload && [...document.querySelectorAll(".sidebar-folder-label")].some((e) => e.textContent === "Job");`), 20000);
    saveScreen(`sidebar-${theme}.png`);
  }

  // The success toast in Chinese: a loose chat dragged onto a folder.
  const chinese = await seedChat("拖我", null);
  await driver.execute(
    `localStorage.setItem("velmora.theme", "light"); localStorage.setItem("velmora.locale", "zh-CN"); window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`,
  );
  await driver.waitFor(async () => await driver.execute(`return !window.__beforeReload && document.documentElement.lang === "zh-CN";`), 20000);
  await relist("Job", "拖我");
  await drag("拖我", 8, "Job");
  assert.match(await successText("对话已移动"), /自动整理不会再更改此聊天。/);
  saveScreen("sidebar-moved-toast-zh-CN.png");
  assert.match(onDisk(chinese).rel, /^job\/[^/]+\/conversation\.md$/);
  await driver.execute(`localStorage.setItem("velmora.locale", "en"); window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`);
  await driver.waitFor(async () => await driver.execute(`return !window.__beforeReload && document.documentElement.lang === "en" && !!document.querySelector(".chat-list");`), 20000);
});

test("deleting a folder's conversations when one was removed by hand says 1 of 3", async () => {
  const ids = [await seedChat("Old A", ["Archive"], true), await seedChat("Old B", ["Archive"], true), await seedChat("Old C", ["Archive"], true)];
  await relist("Archive");
  fs.rmSync(path.dirname(path.join(chatsDir(), onDisk(ids[1]).rel)), { recursive: true });
  await folderMenu("Archive", "Delete folder conversations");
  await driver.execute(`[...document.querySelectorAll('[data-testid="delete-folder-dialog"] button')].find((b) => b.textContent === "Delete 3 conversations").click(); return true;`);
  assert.match(await alertText("Could not delete chat"), /1 of 3 conversations could not be deleted\./);
  assert.equal(onDisk(ids[0]), null);
  assert.equal(onDisk(ids[2]), null);
});

test("chats edited, copied in or removed by hand show on the next focus, also after the list has settled", async () => {
  const id = await seedChat("Edited by hand");
  const titles = () => driver.execute(`return [...document.querySelectorAll(".chat-list .chat-title")].map((e) => e.textContent);`);
  // One focus (the list reloads 250 ms after the last one), then the rows are watched.
  const focusUntil = async (shown) => {
    await driver.execute(`window.dispatchEvent(new Event("focus")); return true;`);
    await driver.waitFor(async () => shown(await titles()), 10000);
  };
  // A listing of files changed within the last 3 s is always read again; once they have settled,
  // the list read on a focus is the one a later focus may be told is unchanged.
  const settled = async (title) => {
    await new Promise((r) => setTimeout(r, 3200));
    await relist(title);
    await new Promise((r) => setTimeout(r, 300));
  };
  await relist("Edited by hand");
  await settled("Edited by hand");
  // The same length, and the modification time put back: only the change time tells.
  // (touch -r copies the times to the nanosecond, which Node's own calls cannot.)
  const file = path.join(chatsDir(), onDisk(id).rel);
  const times = path.join(home, "times-of-the-transcript");
  fs.writeFileSync(times, "");
  execFileSync("touch", ["-r", file, times]);
  const text = fs.readFileSync(file, "utf8");
  assert.match(text, /^title: Edited by hand$/m);
  fs.writeFileSync(file, text.replace("title: Edited by hand", "title: EDITED by hand"));
  execFileSync("touch", ["-r", times, file]);
  assert.equal(fs.statSync(file, { bigint: true }).mtimeNs, fs.statSync(times, { bigint: true }).mtimeNs);
  await focusUntil((t) => t.includes("EDITED by hand"));

  await settled("EDITED by hand");
  const copy = path.join(chatsDir(), "copied-in", "conversation.md");
  fs.mkdirSync(path.dirname(copy));
  fs.writeFileSync(copy, fs.readFileSync(file, "utf8").replace(`chatId: ${id}`, "chatId: 5d1f0000-0000-4000-8000-0000000000c1").replace("title: EDITED by hand", "title: Copied in by hand"));
  await focusUntil((t) => t.includes("Copied in by hand") && t.includes("EDITED by hand"));

  await settled("Copied in by hand");
  fs.rmSync(path.dirname(file), { recursive: true });
  await focusUntil((t) => !t.includes("EDITED by hand") && t.includes("Copied in by hand"));
});
