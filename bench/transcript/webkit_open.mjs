// Opening a long chat in the real program (WebKit web view under Xvfb): a chat of 10,000
// messages (about 20 MB on disk) against one of 12, each opened from the sidebar in a fresh
// program start, alternating. Watched from inside the page: the first animation frame after
// the chat's last message is on screen (its last screen painted), the longest gap between two
// runs of a 0 ms timer while the chat opens (the longest main-thread task), and the program's
// private memory (all its processes) before the chat opens and once it has settled.
// Also timed apart: the `desktop_get_chat_messages` round trip of each chat from the page.
// Usage: bench/transcript/run_open.sh <path-to-velmora> [repetitions, default 3]
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Driver, homeEnv } from "../../tests/e2e/lib/webdriver.mjs";
import { chatsFolder, writeChat } from "../../tests/e2e/lib/chatFiles.mjs";
import { messageText } from "./seed.mjs";
import { tree, privateKiBOf } from "../../tests/e2e/lib/procs.mjs";

const REPS = Number(process.argv[2] ?? 3);
const SETTLE_MS = 3000;
const home = fs.realpathSync(
  fs.mkdtempSync(path.join(os.tmpdir(), "velmora-bench-open-")),
);

const chats = {
  short: writeChat(chatsFolder(home), {
    n: 1,
    title: "Short chat",
    count: 12,
    text: messageText,
  }),
  long: writeChat(chatsFolder(home), {
    n: 2,
    title: "Long chat",
    count: 10_000,
    text: messageText,
  }),
};

/** Private memory (clean + dirty, KiB) of the program and its web processes. */
function privateKiB(driverPid) {
  let sum = 0;
  for (const pid of tree(driverPid).slice(1)) {
    try {
      sum += privateKiBOf(pid);
    } catch {
      /* gone */
    }
  }
  return sum;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function openOnce(chat) {
  const driver = await Driver.start({
    binary: process.env.VELMORA_BIN,
    env: homeEnv(home, { no_proxy: "*" }),
  });
  try {
    await driver.waitFor(
      async () =>
        await driver.execute(
          `return !!document.querySelector('[data-chat-id="${chat.id}"] button');`,
        ),
      60000,
    );
    await sleep(2000);
    const before = privateKiB(driver.proc.pid);
    const page = await driver.executeAsync(
      `const [id, lastId, settle, done] = arguments;
       let last = performance.now(), longest = 0, running = true;
       const tick = () => {
         const now = performance.now();
         longest = Math.max(longest, now - last);
         last = now;
         if (running) setTimeout(tick, 0);
       };
       setTimeout(tick, 0);
       const t0 = performance.now();
       document.querySelector('[data-chat-id="' + id + '"] button').click();
       const shown = () => !!document.querySelector('[data-message-id="' + lastId + '"]');
       const wait = () => new Promise((r) => requestAnimationFrame(r));
       (async () => {
         while (!shown()) await wait();
         await wait();
         const painted = performance.now() - t0;
         await new Promise((r) => setTimeout(r, settle));
         running = false;
         const rows = document.querySelectorAll('[data-message-id]').length;
         done({ painted, longest, rows });
       })();`,
      [chat.id, chat.lastMessageId, SETTLE_MS],
    );
    const after = privateKiB(driver.proc.pid);
    // The store's own answer for the same chat, timed from the page.
    const command = await driver.executeAsync(
      `const [id, done] = arguments;
       const t0 = performance.now();
       window.__VELMORA_INTERNALS__.invoke("desktop_get_chat_messages", { chatId: id }).then((list) => done({ ms: performance.now() - t0, count: list.length }));`,
      [chat.id],
    );
    return {
      ...page,
      beforeKiB: before,
      addedKiB: after - before,
      commandMs: command.ms,
      count: command.count,
    };
  } finally {
    await driver.quit().catch(() => undefined);
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

try {
  const runs = { short: [], long: [] };
  for (let r = 0; r < REPS; r++) {
    for (const name of ["short", "long"]) {
      const result = await openOnce(chats[name]);
      const want = name === "short" ? 12 : 10_000;
      if (result.count !== want)
        throw new Error(
          `${name}: the store gave ${result.count} messages, not ${want}: no figures`,
        );
      runs[name].push(result);
    }
  }
  const m = (name, key) => median(runs[name].map((x) => x[key]));
  const mib = (kib) => (kib / 1024).toFixed(1);
  const addedBeyond = m("long", "addedKiB") - m("short", "addedKiB");
  const sizeBeyond = (chats.long.bytes - chats.short.bytes) / 1024;
  const lines = [
    `environment: the real program's WebKit web view under Xvfb; ${REPS} fresh starts per chat, alternating; medians`,
    `chats: 12 messages (${(chats.short.bytes / 1024).toFixed(1)} KiB on disk) and 10,000 messages (${mib(chats.long.bytes / 1024)} MiB on disk)`,
    `first painted frame with the last message, from the click: 12 messages ${m("short", "painted").toFixed(0)} ms, 10,000 messages ${m("long", "painted").toFixed(0)} ms = ${(m("long", "painted") / m("short", "painted")).toFixed(2)}x (target 2x)`,
    `longest main-thread task while opening (gap between 0 ms timers, ${SETTLE_MS} ms after the paint included): 12 messages ${m("short", "longest").toFixed(0)} ms, 10,000 messages ${m("long", "longest").toFixed(0)} ms (target: none over 100 ms)`,
    `rows drawn once settled: 12 messages ${m("short", "rows")}, 10,000 messages ${m("long", "rows")}`,
    `private memory before the click: 12 messages' starts ${mib(m("short", "beforeKiB"))} MiB, 10,000 messages' starts ${mib(m("long", "beforeKiB"))} MiB`,
    `private memory added by the open chat: 12 messages ${mib(m("short", "addedKiB"))} MiB, 10,000 messages ${mib(m("long", "addedKiB"))} MiB; beyond the short chat ${mib(addedBeyond)} MiB = ${(addedBeyond / sizeBeyond).toFixed(2)}x the extra transcript size on disk (target 3x)`,
    `desktop_get_chat_messages round trip from the page: 12 messages ${m("short", "commandMs").toFixed(1)} ms, 10,000 messages ${m("long", "commandMs").toFixed(0)} ms`,
  ];
  console.log(lines.join("\n"));
} finally {
  fs.rmSync(home, { recursive: true, force: true });
}
