// Scheduled tasks through the real program against the loopback gateway world: a daily task is
// scheduled from the run sheet, the world finishes it, and the next sheet sync adds its result
// to the chat's conversation.md, records it in scheduled.json and enqueues the next day's run.
// The open chat's background sync and the sheet's sync, started together, add a result once.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startProgramWithWorld } from "./lib/signedIn.mjs";

let p;
before(async () => {
  p = await startProgramWithWorld("scheduled");
  await p.signIn("sam", "pw-for-sam");
});
after(async () => {
  if (p) await p.close();
});

/** A stored chat titled `title` holding one message of the user's. */
async function chatWithOneMessage(chatId, { messageId, content, title }) {
  await p.ok("desktop_ensure_chat_root");
  await p.ok("desktop_create_chat", { preferredChatId: chatId });
  await p.ok("desktop_add_chat_message", { chatId, id: messageId, role: "user", content, timestamp: Date.now() });
  await p.ok("desktop_touch_chat_meta", { chatId, title });
}

test("a daily task runs once, its result lands in conversation.md and scheduled.json, and it is enqueued again", async () => {
  const chatId = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
  await chatWithOneMessage(chatId, { messageId: "0c1d2e3f-4a5b-4c6d-8e7f-809102030405", content: "Watch AI privacy news", title: "Privacy watch" });
  // A daily task in the chat's scheduled.json (a new chat holds the native default's once tasks).
  const watcher = {
    id: "privacy-signal-watcher",
    title: "Privacy signal watcher",
    description: "",
    systemPrompt: "Watch privacy news.",
    userPromptTemplate: "Write the digest.",
    searchMode: "research",
    schedule: { frequency: "daily", hour: 9, minute: 0, weekday: 0 },
    createdAt: 1,
    updatedAt: 1,
  };
  await p.ok("desktop_set_conversation_scheduled_state", { chatId, stateJson: JSON.stringify({ version: 1, taskDefinitions: [watcher], runs: [] }, null, 2) });
  await p.driver.loadAgain();
  await p.driver.waitFor(() => p.driver.execute(`const b = document.querySelector('[data-chat-id="${chatId}"] .chat-open'); if (!b) return false; b.click(); return true;`), 30000);

  await p.driver.waitFor(() => p.clickButton("Scheduled tasks"));
  await p.driver.waitFor(() => p.driver.execute(`const b = document.querySelector('[data-task-id="privacy-signal-watcher"] .scheduled-task-pick'); if (!b) return false; b.click(); return true;`), 15000);
  await p.driver.waitFor(() => p.clickButton("Schedule “Privacy signal watcher”"));
  await p.driver.waitFor(async () => (await p.text()).includes("runs when the server is ready."), 15000);

  const [task] = await p.world.send("scheduled.tasks");
  assert.equal(task.chatId, chatId);
  assert.equal(task.body.task.id, "privacy-signal-watcher");
  const completedAt = new Date(2026, 2, 9, 9, 3).getTime();
  await p.world.send("scheduled.complete", { id: task.id, resultContent: "Digest: two incidents.", completedAt });

  // Reopening the sheet syncs with rescheduling.
  await p.driver.waitFor(() => p.driver.execute(`const b = document.querySelector('[data-testid="scheduled-sheet"] button[aria-label="Close"]'); if (!b) return false; b.click(); return true;`));
  await p.driver.waitFor(() => p.clickButton("Scheduled tasks"));
  await p.driver.waitFor(async () => (await p.text()).includes(" · in transcript"), 15000);

  const root = await p.ok("desktop_get_chat_root");
  const folder = fs.readdirSync(path.join(root, "chats")).map((f) => path.join(root, "chats", f)).find((f) => fs.existsSync(path.join(f, "scheduled.json")));
  const conversation = fs.readFileSync(path.join(folder, "conversation.md"), "utf8");
  assert.equal(conversation.split("[Scheduled: Privacy signal watcher]").length, 2, "the result is added once");
  assert.ok(conversation.includes("[Scheduled: Privacy signal watcher]\n\nDigest: two incidents."));
  const state = JSON.parse(fs.readFileSync(path.join(folder, "scheduled.json"), "utf8"));
  assert.equal(state.runs.length, 2);
  assert.equal(state.runs[0].status, "completed");
  assert.ok(state.runs[0].resultMessageId);
  assert.equal(state.runs[1].status, "pending");
  assert.equal(state.runs[1].scheduledAt, new Date(2026, 2, 10, 9, 0).getTime());
  const tasks = await p.world.send("scheduled.tasks");
  assert.equal(tasks.length, 2);
  assert.equal(tasks[1].scheduledAt, new Date(2026, 2, 10, 9, 0).getTime());
});

/** The data folder's chat folder holding the chat with this id. */
const chatFolder = async (chatId) => {
  const chats = path.join(await p.ok("desktop_get_chat_root"), "chats");
  return fs
    .readdirSync(chats)
    .map((f) => path.join(chats, f))
    .find((f) => fs.existsSync(path.join(f, "conversation.md")) && fs.readFileSync(path.join(f, "conversation.md"), "utf8").includes(`\nchatId: ${chatId}\n`));
};
const clickIn = (selector) => p.driver.execute(`const b = document.querySelector(arguments[0]); if (!b) return false; b.click(); return true;`, [selector]);

test("the background sync and the sheet's sync, started together from the chat's menu, add a result once", async () => {
  const chatId = "2e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b";
  await chatWithOneMessage(chatId, { messageId: "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", content: "Follow the release", title: "Release watch" });
  // A task that runs once: the result is all a sync adds, whichever of the two goes first.
  const digest = {
    id: "release-digest",
    title: "Release digest",
    description: "",
    systemPrompt: "Summarise the release.",
    userPromptTemplate: "Write the digest.",
    searchMode: "off",
    schedule: { frequency: "once", hour: 9, minute: 0, weekday: 0 },
    createdAt: 1,
    updatedAt: 1,
  };
  await p.ok("desktop_set_conversation_scheduled_state", { chatId, stateJson: JSON.stringify({ version: 1, taskDefinitions: [digest], runs: [] }, null, 2) });
  await p.driver.loadAgain();
  await p.driver.waitFor(() => clickIn(`[data-chat-id="${chatId}"] .chat-open`), 30000);
  await p.driver.waitFor(() => p.clickButton("Scheduled tasks"));
  await p.driver.waitFor(() => clickIn('[data-task-id="release-digest"] .scheduled-task-pick'), 15000);
  await p.driver.waitFor(() => p.clickButton("Schedule “Release digest”"));
  await p.driver.waitFor(async () => (await p.text()).includes("runs when the server is ready."), 15000);
  await p.driver.waitFor(() => clickIn('[data-testid="scheduled-sheet"] button[aria-label="Close"]'));

  // Another chat is opened (the chat's background sync stops), then the world finishes the run.
  await p.driver.waitFor(() => p.clickButton("New Chat"));
  await p.driver.waitFor(() => p.driver.execute(`return !document.querySelector('[data-chat-id="${chatId}"][aria-current="true"]');`));
  const folder = await chatFolder(chatId);
  const before = JSON.parse(fs.readFileSync(path.join(folder, "scheduled.json"), "utf8"));
  assert.equal(before.runs.length, 1);
  const task = (await p.world.send("scheduled.tasks")).find((t) => t.chatId === chatId);
  assert.equal(before.runs[0].gatewayTaskId, task.id);
  const completedAt = new Date(2026, 2, 9, 9, 2).getTime();
  await p.world.send("scheduled.complete", { id: task.id, resultContent: "Digest: version 2 is out.", completedAt });
  await p.world.send("world.clear-log");

  // "Schedule task" in the chat's menu opens the chat and its sheet at once: both sync.
  await p.driver.waitFor(() => clickIn(`[data-chat-id="${chatId}"] .chat-row-menu`));
  await p.driver.waitFor(() =>
    p.driver.execute(`const b = [...document.querySelectorAll('[role="menuitem"]')].find((x) => x.textContent === "Schedule task"); if (!b) return false; b.click(); return true;`),
  );
  const lists = async () => (await p.world.send("world.requests", { host: "gateway", path: "^/v1/scheduled-tasks$" })).filter((r) => r.method === "GET").length;
  await p.driver.waitFor(async () => (await lists()) >= 2, 15000);
  await p.driver.waitFor(() => p.driver.execute(`return !!document.querySelector('[data-testid="scheduled-sheet"] [data-run-status="completed"]')?.textContent.includes(" · in transcript");`), 15000);
  await p.driver.waitFor(() => clickIn('[data-testid="scheduled-sheet"] button[aria-label="Close"]'));
  await p.driver.waitFor(async () => (await p.text()).includes("Digest: version 2 is out."), 15000);

  const conversation = fs.readFileSync(path.join(folder, "conversation.md"), "utf8");
  const results = [...conversation.matchAll(/^## assistant · (\S+) · [^\n]+\n\n~+\n\[Scheduled: Release digest\]\n\nDigest: version 2 is out\.\n/gm)].map((m) => m[1]);
  assert.equal(conversation.split("[Scheduled: Release digest]").length, 2, conversation);
  assert.equal(results.length, 1, conversation);
  const after = JSON.parse(fs.readFileSync(path.join(folder, "scheduled.json"), "utf8"));
  assert.deepEqual(after, {
    ...before,
    runs: [{ ...before.runs[0], status: "completed", updatedAt: completedAt, completedAt, resultContent: "Digest: version 2 is out.", resultMessageId: results[0] }],
  });
});
