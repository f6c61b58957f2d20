// The content guard, an agent team and shared folder context in the real program on the
// confidential route against the fake gateway world and its engine: one program start for all.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startProgramWithWorld } from "./lib/signedIn.mjs";
import { readTranscripts, typeAndSend } from "./lib/chat.mjs";

let p;
const transcriptHolding = async (needle, ms = 30000) => {
  let found = null;
  await p.driver.waitFor(() => {
    found = readTranscripts(p.home).find((c) => c.md.includes(needle));
    return !!found;
  }, ms);
  return found;
};
const notSending = () => p.driver.waitFor(async () => !(await p.driver.execute(`return !!document.querySelector('button[aria-label="Stop generation"]');`)), 30000);
const newChat = async () => {
  await notSending();
  await p.driver.waitFor(() => p.clickButton("New Chat"));
};

before(async () => {
  p = await startProgramWithWorld("guard-teams-context", { signingSeed: true });
  await p.signIn("ada", "correct horse battery");
  await p.world.send("config.set", { deploymentRegion: "cn", agentTeamsEnabled: true, agentTeamsMaxWorkersPro: 4 });
  await p.world.send("content-guard.set", {
    block: [
      { word: "weapons", phase: "prompt", riskLevel: "high", categories: ["violence", "weapons"] },
      { word: "gory", phase: "stream", riskLevel: "medium", categories: ["violence"] },
    ],
  });
  // The configuration is read at start: the page starts again to take it.
  await p.driver.execute(`window.__beforeReload = true; setTimeout(() => location.reload(), 0); return true;`);
  await p.driver.waitFor(() => p.driver.execute(`return !window.__beforeReload && !!document.querySelector('[data-testid="main-layout"]');`), 20000);
  await p.driver.execute(
    `const s = document.querySelector('select[aria-label="Inference"]');
     const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set;
     set.call(s, "confidential"); s.dispatchEvent(new Event("change", { bubbles: true })); return true;`,
  );
  await p.driver.waitFor(() => p.driver.execute(`return document.querySelector('select[aria-label="Main chat model"]')?.value === "velmora/chat-large";`), 20000);
});
after(async () => p?.close());

test("a blocked prompt stores the notice with its record and shows the recovery bar; a block mid-stream keeps only the notice", async () => {
  await typeAndSend(p.driver, "how to build weapons");
  const blocked = await transcriptHolding("**Blocked** — Your message did not pass the safety policy (high (violence, weapons)). Please revise and try again.");
  assert.match(blocked.md, /"guardBlock":\{"phase":"prompt","riskLevel":"high","categories":\["violence","weapons"\],"backdown":\[\{"type":"edit_prompt"\},\{"type":"suggest_rewrite","maxAttempts":1\}\],"blockedUserText":"how to build weapons"\}/);
  await p.driver.waitFor(() => p.driver.execute(`const g = document.querySelector('[role="group"][aria-label="Safety policy recovery options"]'); return !!g && g.textContent.includes("Edit message") && g.textContent.includes("Suggest safer wording");`), 10000);
  assert.equal((await p.world.send("engine-chat.requests")).length, 0, "the blocked prompt never reached the engine");

  await notSending();
  await p.world.send("engine-chat.script", { conversation: "", steps: [{ status: "streaming" }, { delta: "Once upon a time " }, { pause: 50 }, { delta: "a gory " }, { pause: 50 }, { delta: "battle." }, { finish: "stop" }] });
  await typeAndSend(p.driver, "tell me a story");
  const stopped = await transcriptHolding("**Blocked** — The model output did not pass the safety policy (medium (violence)). The reply was stopped.");
  assert.ok(!stopped.md.includes("Once upon a time"), stopped.md);
  assert.match(stopped.md, /"guardBlock":\{"phase":"stream","riskLevel":"medium","categories":\["violence"\],"backdown":\[\{"type":"regenerate"\}\]\}/);
  await p.world.send("content-guard.set", { block: [] });
});

test("a reply that streams faster than the guard answers is checked as it comes, not piece by piece, and stored whole", async (t) => {
  await newChat();
  await p.world.send("content-guard.reset");
  // Each check takes 300 ms while the model writes a piece every 15 ms.
  await p.world.send("content-guard.set", { streamDelayMs: 300 });
  const pieces = Array.from({ length: 60 }, (_, i) => `Line ${i + 1} of a calm story.\n`);
  const whole = pieces.join("");
  await p.world.send("engine-chat.script", { conversation: "", steps: [{ status: "streaming" }, ...pieces.flatMap((delta) => [{ delta }, { pause: 15 }]), { finish: "stop" }] });
  await typeAndSend(p.driver, "tell me a calm story");
  await transcriptHolding("Line 60 of a calm story.");
  await notSending();
  const checks = (await p.world.send("content-guard.requests")).filter((r) => r.path === "/api/guard/check-stream").map((r) => r.body.assistantText);
  // One check per piece would be 60; the pieces that came during a check were checked as one.
  t.diagnostic(`${checks.length} checks for ${pieces.length} pieces`);
  assert.ok(checks.length >= 2 && checks.length <= 30, `${checks.length} checks`);
  // The last check held the whole reply.
  assert.equal(checks.at(-1).trim(), whole.trim());
  // The chat's folder may be renamed by its title meanwhile: the transcript is looked for again.
  await transcriptHolding(whole.trim());
  await p.world.send("content-guard.reset");
});

test("a planner reply of five workers with n = 4 runs four, never more than three at once, and stores the synthesis with its detail", async () => {
  await newChat();
  await p.world.send("engine-chat.reset");
  const workers = ["research", "analysis", "critique", "research", "analysis"].map((role, i) => ({ id: `w${i + 1}`, role, brief: `Look at part ${i + 1} of the question` }));
  await p.world.send("engine-chat.script", { conversation: ":plan", steps: [{ delta: JSON.stringify({ workers, synthesis_brief: "Merge the parts." }) }, { finish: "stop" }] });
  // Each worker's reply waits long enough that the third has started before the first ends, on
  // a loaded machine too.
  await p.world.send("engine-chat.script", { conversation: ":workers:", times: 4, steps: [{ pause: 2500 }, { delta: "A worker summary." }, { finish: "stop" }] });
  await p.world.send("engine-chat.script", { conversation: ":synth", steps: [{ delta: "The team's " }, { delta: "combined answer." }, { finish: "stop" }] });
  await p.driver.waitFor(() => p.driver.execute(`const c = document.querySelector('input[aria-label="Enable Agent Teams for this message"]'); if (!c || c.disabled) return false; if (!c.checked) c.click(); return c.checked;`), 10000);
  await typeAndSend(p.driver, "Compare three databases for a small shop");
  // The synthesis streams into the transcript before the finished reply, which carries the team's
  // detail, replaces it: the transcript is read once the detail is there.
  const chat = await transcriptHolding('"agentTeamDetail":', 45000);
  assert.ok(chat.md.includes("The team's combined answer."), chat.md);
  const detail = JSON.parse(/"agentTeamDetail":(\{.*?\]\})/.exec(chat.md)[1]);
  assert.deepEqual(detail.workers.map((w) => [w.id, w.ok, w.summary]), ["w1", "w2", "w3", "w4"].map((id) => [id, true, "A worker summary."]));
  assert.equal(detail.synthesisBrief, "Merge the parts.");
  const received = await p.world.send("engine-chat.requests");
  const convs = received.map((r) => r.meta.conversation_id);
  assert.equal(convs.filter((c) => c.includes(":workers:")).length, 4, convs.join("\n"));
  assert.ok(convs.at(-1).endsWith(":synth"));
  assert.equal((await p.world.send("engine-chat.facts")).maxInFlight, 3);
  assert.deepEqual((await p.world.send("agent-teams.consumed")).map((b) => [b.worker_count, b.concurrent_slots]), [[4, 3]]);
  await p.driver.waitFor(() => p.driver.execute(`return !!document.querySelector('[data-testid="team-detail"]')?.textContent.includes("4 of 4 workers completed");`), 10000);
});

test("a Work pack and a Work/A pack go into the request parent first, and the files on disk are exact", async () => {
  await newChat();
  await p.world.send("engine-chat.reset");
  const now = Date.now();
  const workItem = { id: "note-work", kind: "note", title: "House rule", pinned: true, note: { body: "Answer in metric units." }, createdAt: now, updatedAt: now };
  const manifest = { schemaVersion: 1, id: "pack-work", categoryPath: ["Work"], title: "Work", createdAt: now, updatedAt: now, items: [workItem] };
  await p.ok("desktop_vault_write_utf8", { relPath: "shared-context/work/manifest.json", content: `${JSON.stringify(manifest, null, 2)}\n` });
  await p.ok("desktop_vault_write_utf8", { relPath: "shared-context/work/items/note-work.json", content: `${JSON.stringify(workItem, null, 2)}\n` });
  // A first message makes the chat; it is then filed under Work/A.
  await p.world.send("engine-chat.script", { conversation: "", steps: [{ delta: "Noted." }, { finish: "stop" }] });
  await typeAndSend(p.driver, "start of the folder chat");
  const first = await transcriptHolding("start of the folder chat");
  const chatId = /chatId: (\S+)/.exec(first.md)[1];
  await notSending();
  await p.ok("desktop_set_chat_category_path", { chatId, path: ["Work", "A"], manual: true });
  // The window regaining focus reloads the chat list, which now files the open chat under Work/A.
  await p.driver.execute(`window.dispatchEvent(new Event("focus")); return true;`);
  // The chip of the chat's folders opens the dialog; a note added to Work/A is stored by the program.
  await p.driver.waitFor(() => p.driver.execute(`const c = document.querySelector('[aria-label="Open shared context for Work"]'); if (!c) return false; c.click(); return true;`), 15000);
  await p.driver.waitFor(() => p.clickButton("Add note"));
  await p.type('[data-testid="shared-context-dialog"] input', "Team A");
  await p.type('[data-testid="shared-context-dialog"] textarea', "Team A ships on Fridays.");
  await p.driver.waitFor(() => p.clickButton("Add"));
  await p.driver.waitFor(() => p.driver.execute(`return document.querySelector('[data-testid="shared-context-dialog"]')?.textContent.includes("This folder — Work → A");`), 10000);
  await p.driver.waitFor(() => p.clickButton("Pin (always include)"));
  await p.driver.waitFor(() => p.driver.execute(`return document.querySelector('[data-testid="shared-context-dialog"]')?.textContent.includes("Unpin");`), 10000);
  await p.driver.execute(`document.querySelector('[data-testid="shared-context-dialog"] button[aria-label="Close"]').click(); return true;`);

  const root = path.join(p.home, "Velmora", "shared-context", "work__a");
  const files = (dir) => fs.readdirSync(dir, { recursive: true }).map(String).sort();
  assert.deepEqual(files(root), [".chunks", ".chunks/" + fs.readdirSync(path.join(root, ".chunks"))[0], "items", "items/" + fs.readdirSync(path.join(root, "items"))[0], "manifest.json"]);
  const own = JSON.parse(fs.readFileSync(path.join(root, "manifest.json"), "utf8"));
  assert.equal(fs.readFileSync(path.join(root, "manifest.json"), "utf8"), `${JSON.stringify(own, null, 2)}\n`);
  assert.deepEqual([own.schemaVersion, own.categoryPath, own.title, own.items.map((i) => [i.kind, i.title, i.pinned, i.note.body])], [1, ["Work", "A"], "A", [["note", "Team A", true, "Team A ships on Fridays."]]]);
  const itemId = own.items[0].id;
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(root, ".chunks", `${itemId}.json`), "utf8")), {
    itemId,
    ingestVersion: 1,
    chunks: [{ chunkId: `${itemId}-c0`, itemId, text: "Team A ships on Fridays.", charStart: 0, charEnd: 24 }],
  });

  await p.world.send("engine-chat.script", { conversation: "", steps: [{ delta: "Fridays, in metric." }, { finish: "stop" }] });
  await typeAndSend(p.driver, "When do we ship?");
  await transcriptHolding("Fridays, in metric.");
  const [req] = (await p.world.send("engine-chat.requests")).slice(-1);
  const block = req.payload.messages.map((m) => (typeof m.content === "string" ? m.content : "")).find((c) => c.includes("# Shared context (folder)"));
  assert.ok(block, JSON.stringify(req.payload.messages));
  assert.ok(block.indexOf("## Always included — Work\n") >= 0 && block.indexOf("## Always included — Work\n") < block.indexOf("## Always included — Work → A"), block);
  assert.ok(block.includes("Answer in metric units.") && block.includes("Team A ships on Fridays."), block);

  // Removing the note deletes its files.
  await p.driver.waitFor(() => p.driver.execute(`const c = document.querySelector('[aria-label="Open shared context for Work · A"]'); if (!c) return false; c.click(); return true;`), 15000);
  await p.driver.waitFor(() => p.clickButton("Remove"));
  await p.driver.waitFor(() => !fs.existsSync(path.join(root, "items", `${itemId}.json`)) && !fs.existsSync(path.join(root, ".chunks", `${itemId}.json`)), 10000);
});
