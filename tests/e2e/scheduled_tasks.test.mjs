// Scheduled tasks through the real program against the loopback gateway world: a daily task is
// scheduled from the run sheet, the world finishes it, and the next sheet sync adds its result
// to the chat's conversation.md, records it in scheduled.json and enqueues the next day's run.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startProgramWithWorld } from "./lib/signedIn.mjs";

let p;
before(async () => {
  p = await startProgramWithWorld("scheduled");
});
after(async () => {
  if (p) await p.close();
});

test("a daily task runs once, its result lands in conversation.md and scheduled.json, and it is enqueued again", async () => {
  await p.signIn("sam", "pw-for-sam");

  await p.ok("desktop_ensure_chat_root");
  const chatId = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
  await p.ok("desktop_create_chat", { preferredChatId: chatId });
  await p.ok("desktop_add_chat_message", { chatId, id: "0c1d2e3f-4a5b-4c6d-8e7f-809102030405", role: "user", content: "Watch AI privacy news", timestamp: Date.now() });
  await p.ok("desktop_touch_chat_meta", { chatId, title: "Privacy watch" });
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
  await p.driver.execute("location.reload(); return true;");
  await p.driver.waitForInterface();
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
