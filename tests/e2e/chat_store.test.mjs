// The chat store through the real program: data folder, chats, a streamed reply, listing and
// deletion; the transcript's front matter is then read by an independent YAML parser; hard
// message texts read back as the page's extension builds them and as JSON text. The data folder
// is chosen once through the desktop portal's folder chooser (a fake on a bus of its own).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { pathToFileURL } from "node:url";
import { Driver, freshHome, homeEnv, withProgram } from "./lib/webdriver.mjs";

let driver;
let home;
let commandLog;

before(async () => {
  home = freshHome("store");
  commandLog = path.join(home, "commands.log");
  driver = await Driver.startIn(home, { env: { VELMORA_TEST_COMMAND_LOG: commandLog } });
});

after(async () => {
  if (driver) await driver.quit();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

const ok = (cmd, args) => driver.ok(cmd, args);

// The front matter of a transcript as Python's YAML reader sees it.
function frontMatterByPython(file) {
  const script = `
import json, sys, yaml
text = open(sys.argv[1], encoding="utf-8").read()
assert text.startswith("---\\n")
end = text.index("\\n---\\n", 4)
print(json.dumps(yaml.safe_load(text[4:end]), default=str))
`;
  return JSON.parse(execFileSync("python3", ["-c", script, file], { encoding: "utf8" }));
}

test("a chat is created, streamed into, listed, read back by another YAML reader and deleted", async () => {
  const root = await ok("desktop_ensure_chat_root");
  assert.equal(root, path.join(home, "Velmora"));
  assert.equal(await ok("desktop_get_chat_root"), root);
  assert.equal(
    fs.readFileSync(path.join(home, "config", "app.velmora.desktop", "chat_storage.json"), "utf8"),
    `{\n  "chatDataRoot": ${JSON.stringify(root)}\n}`,
  );

  const chatId = "5f0c9d3e-7a1b-4c2d-9e8f-0a1b2c3d4e5f";
  const created = await ok("desktop_create_chat", { preferredChatId: chatId });
  assert.equal(created.id, chatId);
  assert.equal(created.title, "New chat");

  const userId = "0b7c6a6e-1f7e-4c3e-9a55-3d1e2f4a5b6c";
  const replyId = "1c8d7b7f-2a8f-4d4f-8b66-4e2f3a5b6c7d";
  const t0 = Date.now();
  await ok("desktop_add_chat_message", { chatId, id: userId, role: "user", content: "Plan a trip: 3 days, #budget", timestamp: t0 });
  await ok("desktop_add_chat_message", { chatId, id: replyId, role: "assistant", content: "", timestamp: t0 + 1 });
  const title = "Trip: plan #1 — 'ok' ~~~";
  await ok("desktop_touch_chat_meta", { chatId, title });
  await ok("desktop_set_chat_category_path", { chatId, path: ["Travel", "2025: Europe"], manual: true });

  // A streamed reply: the same message rewritten 200 times, growing each time.
  let reply = "";
  for (let i = 0; i < 200; i++) {
    reply += i % 20 === 19 ? "\n~~~\n" : `word${i} `;
    await ok("desktop_update_chat_message", { chatId, messageId: replyId, content: reply });
  }

  const list = await ok("desktop_list_chat_summaries");
  assert.equal(list.length, 1);
  assert.equal(list[0].id, chatId);
  assert.equal(list[0].title, title);
  assert.deepEqual(list[0].categoryPath, ["Travel", "2025: Europe"]);
  assert.equal(list[0].categoryPathManual, true);
  assert.equal(list[0].preview, [...reply.trim()].slice(0, 72).join("") + "…");

  const messages = await ok("desktop_get_chat_messages", { chatId });
  assert.deepEqual(
    messages.map((m) => [m.id, m.role, m.content]),
    [
      [userId, "user", "Plan a trip: 3 days, #budget"],
      [replyId, "assistant", reply.trim()],
    ],
  );

  const folder = path.join(root, "chats", "travel", "2025-europe", "trip-plan-1-ok--5f0c9d");
  const file = path.join(folder, "conversation.md");
  const front = frontMatterByPython(file);
  assert.equal(front.chatId, chatId);
  assert.equal(front.title, title);
  assert.deepEqual(front.categoryPath, ["Travel", "2025: Europe"]);
  assert.equal(front.categoryPathManual, true);
  assert.deepEqual(fs.readdirSync(folder).sort(), ["conversation.md", "scheduled.json"]);

  assert.equal(await ok("desktop_delete_chat", { chatId }), null);
  assert.equal(fs.existsSync(folder), false);
  assert.deepEqual(await ok("desktop_list_chat_summaries"), []);
  assert.deepEqual(await driver.invoke("desktop_delete_chat", { chatId }), {
    err: "could not find a conversation folder for that chat id",
  });
});

// How many times `line` is in the command log so far ("(tape) reply": a reply written as a tape
// for the page's extension).
const logged = (line) =>
  fs.existsSync(commandLog) ? fs.readFileSync(commandLog, "utf8").split("\n").filter((l) => l === line).length : 0;

test("hard message texts read back whole, as a tail and as a range, the same as tapes and as JSON text", async () => {
  const chatId = "7a1d2e3f-4b5c-4d6e-8f90-a1b2c3d4e5f6";
  assert.equal((await ok("desktop_create_chat", { preferredChatId: chatId })).id, chatId);
  const contents = [
    "é—“quoted”",
    "a compass 🧭 and 𝄞",
    `back\\slashes \\ and quotes " ' \\"`,
    "</script><script>alert(1)</script>",
    "line\u2028separator\u2029paragraph",
    "tab\there\r\nand CRLF\r\nend",
    // Large enough that the whole list is a large reply.
    "é—🧭 \\ \" ' </script>\u2028\t~~~\n".repeat(10_000) + "end",
  ];
  assert.ok(Buffer.byteLength(contents.at(-1)) > 300_000);
  const t0 = 1_760_000_000_000;
  const stored = contents.map((content, i) => ({
    id: `00000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
    role: i % 2 ? "assistant" : "user",
    content,
    timestamp: t0 + i * 1000,
  }));
  for (const m of stored) await ok("desktop_add_chat_message", { chatId, ...m });

  // The three reads; the range is the piece before the tail, of the chat the tail was read from.
  const reads = async (call) => {
    const whole = await call("desktop_get_chat_messages", { chatId });
    const tail = await call("desktop_get_chat_messages", { chatId, tail: 2 });
    const range = await call("desktop_get_chat_messages", { chatId, version: tail.version, start: 0, end: 2 });
    return { whole, tail, range };
  };
  const fields = (list) => list.map(({ id, role, content, timestamp }) => ({ id, role, content, timestamp }));
  const tapesBefore = logged("(tape) reply");
  const readsBefore = logged("desktop_get_chat_messages");
  const asTapes = await reads(ok);
  assert.equal(logged("(tape) reply") - tapesBefore, 3);
  assert.deepEqual(fields(asTapes.whole), stored);
  assert.deepEqual(fields(asTapes.tail.messages), stored.slice(-2));
  assert.equal(asTapes.tail.total, stored.length);
  assert.deepEqual(fields(asTapes.range.messages), stored.slice(0, 2));

  // The same reads by a program whose page gets no channel (its extension is told of another
  // build, so the page works through script messages): every reply is JSON text.
  const plain = path.join(home, "plain");
  fs.mkdirSync(plain);
  fs.copyFileSync(process.env.VELMORA_BIN, path.join(plain, "velmora"));
  fs.chmodSync(path.join(plain, "velmora"), 0o755);
  const other = await Driver.start({
    binary: path.join(plain, "velmora"),
    env: homeEnv(home, { VELMORA_TEST_COMMAND_LOG: commandLog, VELMORA_TEST_PAGE_BUILD: "0".repeat(64) }),
  });
  try {
    await other.waitForInterface();
    const asText = await reads((cmd, args) => other.ok(cmd, args));
    // Each program numbers its own reads of a chat: the tail's version is all that may differ.
    for (const read of [asTapes.tail, asTapes.range, asText.tail, asText.range]) read.version = "(the read's)";
    for (const way of ["whole", "tail", "range"]) {
      assert.deepEqual(asTapes[way], asText[way], way);
      assert.equal(JSON.stringify(asTapes[way]), JSON.stringify(asText[way]), way);
    }
  } finally {
    await other.quit();
  }
  // That program logs to the same file: it took the three reads and wrote no tapes.
  assert.equal(logged("desktop_get_chat_messages") - readsBefore, 6);
  assert.equal(logged("(tape) reply") - tapesBefore, 3);
  await ok("desktop_delete_chat", { chatId });
});

test("a title and a preview cut inside an emoji by the page are stored with U+FFFD for the lost half", async () => {
  const chatId = "5f0c9d3e-7a1b-4c2d-9e8f-0a1b2c3d4e6a";
  await ok("desktop_create_chat", { preferredChatId: chatId });
  const title = "Trip 🎉 plans".slice(0, 6); // "Trip " and the first half of the emoji
  await ok("desktop_touch_chat_meta", { chatId, title });
  await ok("desktop_add_chat_message", { chatId, id: null, role: "user", content: "\udc00 and more", timestamp: 3 });
  const listed = (await ok("desktop_list_chat_summaries")).find((c) => c.id === chatId);
  assert.equal(listed.title, "Trip \ufffd");
  assert.equal(listed.preview, "\ufffd and more");
  await ok("desktop_delete_chat", { chatId });
});

test("diagnostics lines are appended to the log file", async () => {
  await ok("desktop_append_diagnostics_line", { line: "e2e line one" });
  await ok("desktop_append_diagnostics_line", { line: "" });
  const log = fs.readFileSync(path.join(home, "config", "app.velmora.desktop", "velmora-diagnostics.log"), "utf8");
  assert.ok(log.endsWith("e2e line one\n\n"), JSON.stringify(log));
});

// The fake FileChooser portal process: {address, send(line) -> its answer line, stop()}.
async function startFileChooserPortal() {
  const bin = path.resolve(path.dirname(process.env.VELMORA_BIN), "../tests/file-chooser-fake-portal");
  const child = spawn(bin, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await lines.next();
    if (done) throw new Error("the fake portal ended");
    return value;
  };
  const address = (await next()).replace(/^address /, "");
  return {
    address,
    async send(line) {
      child.stdin.write(line + "\n");
      return next();
    },
    stop: () =>
      new Promise((resolve) => {
        child.once("exit", resolve);
        child.stdin.end();
      }),
  };
}

test("the data folder chosen in the desktop's folder chooser is returned; a closed chooser gives null", async () => {
  const other = freshHome("store-pick");
  const chosen = path.join(other, "Velmora data é");
  fs.mkdirSync(chosen);
  const portal = await startFileChooserPortal();
  try {
    const env = homeEnv(other, { DBUS_SESSION_BUS_ADDRESS: portal.address, NO_AT_BRIDGE: "1" });
    await withProgram(env, async (d) => {
      assert.equal(await portal.send(`choose ${pathToFileURL(chosen).href}`), "ok");
      assert.deepEqual(await d.invoke("desktop_pick_chat_root", {}), { ok: chosen });
      assert.equal(await portal.send("seen"), "seen 1\tChoose folder for Velmora data\t1\t0");
      assert.equal(await portal.send("cancel"), "ok");
      assert.deepEqual(await d.invoke("desktop_pick_chat_root", {}), { ok: null });
    });
  } finally {
    await portal.stop();
    fs.rmSync(other, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
});
