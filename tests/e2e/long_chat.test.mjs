// A long chat in the real program's web view: only the rows near the view are in the page, the
// chat opens at its last message, scrolling anywhere shows rows where the view is (no blank
// stretch), the reader's place holds while rows are measured, and "Follow latest" returns to the
// end; Tab from a row's actions reaches the next row's.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { Driver, freshHome, homeEnv } from "./lib/webdriver.mjs";
import { chatsFolder, writeChat } from "./lib/chatFiles.mjs";

const COUNT = 2000;
let driver;
let home;
let chat;

// Messages of one to a dozen lines, some with a list or code, so that row heights differ.
const text = (i) =>
  [
    `Message ${i}.`,
    ...Array.from(
      { length: i % 12 },
      (_, k) =>
        `Line ${k} of message ${i}, long enough to wrap in a narrow column now and then.`,
    ),
  ]
    .concat(i % 5 === 0 ? ["", "- one", "- two"] : [])
    .concat(i % 7 === 0 ? ["", "```", `code ${i}`, "```"] : [])
    .join("\n");

before(async () => {
  home = freshHome("long-chat");
  chat = writeChat(chatsFolder(home), {
    n: 1,
    title: "Long chat",
    count: COUNT,
    text,
  });
  driver = await Driver.start({
    binary: process.env.VELMORA_BIN,
    env: homeEnv(home, { no_proxy: "*" }),
  });
  await driver.waitFor(
    async () =>
      await driver.execute(
        `return !!document.querySelector('[data-chat-id="${chat.id}"] button');`,
      ),
    30000,
  );
  await driver.execute(
    `document.querySelector('[data-chat-id="${chat.id}"] button').click(); return true;`,
  );
});

after(async () => {
  if (driver) await driver.quit();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

// The drawn rows' message numbers, and whether the view's top, middle and bottom lie on a row
// (looked at a quarter from the left: the "Follow latest" button floats in the middle).
const view = () =>
  driver.execute(`
    const el = document.querySelector('[data-testid="transcript"]');
    const box = el.getBoundingClientRect();
    const rows = [...el.querySelectorAll('[data-message-id]')];
    const at = (y) => { const hit = document.elementFromPoint(box.left + box.width / 4, y); return hit && el.contains(hit) && !hit.closest('.transcript-spacer'); };
    return {
      drawn: rows.map((r) => Number(r.querySelector('.msg-bubble').textContent.match(/Message (\\d+)/)[1])),
      covered: [box.top + 30, box.top + box.height / 2, box.bottom - 30].map(at),
      top: el.scrollTop, height: el.scrollHeight, client: el.clientHeight,
    };`);
const settle = () => new Promise((r) => setTimeout(r, 400));
const scrollTo = (top) =>
  driver.execute(
    `document.querySelector('[data-testid="transcript"]').scrollTop = ${top}; return true;`,
  );

test("a 2,000-message chat opens at its end with a few rows in the page, and rows fill the view wherever it is scrolled", async () => {
  await driver.waitFor(
    async () => (await view()).drawn.includes(COUNT - 1),
    30000,
  );
  await settle();
  let v = await view();
  assert.ok(v.drawn.length < 60, `rows in the page: ${v.drawn.length}`);
  assert.ok(v.top + v.client >= v.height - 2, "the list is at its end");
  assert.deepEqual(v.covered, [true, true, true]);

  for (const where of [0, 0.5, 0.25, 0.8]) {
    v = await view();
    await scrollTo(Math.round(where * (v.height - v.client)));
    await settle();
    v = await view();
    assert.deepEqual(
      v.covered,
      [true, true, true],
      `scrolled to ${where}: ${JSON.stringify(v)}`,
    );
    if (where === 0) assert.equal(v.drawn[0], 0);
    else
      assert.ok(
        !v.drawn.includes(COUNT - 1) && !v.drawn.includes(0),
        `scrolled to ${where}: ${v.drawn}`,
      );
  }
});

test("scrolled up, the row at the top stays put while the rows above it are drawn and measured; Follow latest returns to the end", async () => {
  // Each step moves up within the drawn margin: the row then at the top is drawn already, the
  // rows above it are drawn and measured after the scroll.
  for (let step = 0; step < 4; step++) {
    const first = await driver.execute(`
      const el = document.querySelector('[data-testid="transcript"]');
      el.scrollTop -= 300;
      const top = el.getBoundingClientRect().top;
      const row = [...el.querySelectorAll('[data-message-id]')].find((r) => r.getBoundingClientRect().bottom > top + 5);
      return { id: row.dataset.messageId, offset: row.getBoundingClientRect().top - top };`);
    await settle();
    const again = await driver.execute(
      `const el = document.querySelector('[data-testid="transcript"]');
       return document.querySelector('[data-message-id="' + arguments[0] + '"]').getBoundingClientRect().top - el.getBoundingClientRect().top;`,
      [first.id],
    );
    // A few pixels of rounding are allowed; without the anchoring the row moves by whole rows.
    assert.ok(
      Math.abs(again - first.offset) < 10,
      `step ${step}: the reader's row moved from ${first.offset} to ${again}`,
    );
  }
  await driver.execute(
    `document.querySelector('button[aria-label="Resume scrolling with new messages"]').click(); return true;`,
  );
  await driver.waitFor(async () => {
    const v = await view();
    return v.drawn.includes(COUNT - 1) && v.top + v.client >= v.height - 2;
  }, 15000);
});

test("Tab from a row's last action reaches the next row's first, scrolling it into the page", async () => {
  await scrollTo(0);
  await settle();
  const walk = await driver.execute(
    `
    const el = document.querySelector('[data-testid="transcript"]');
    const buttons = (i) => [...el.querySelectorAll('[data-message-id="' + arguments[0][i] + '"] button')];
    buttons(0).at(-1).focus();
    return buttons(0).length;`,
    [chat.messageIds],
  );
  assert.ok(walk > 0);
  for (let i = 0; i < 40; i++)
    await driver.execute(`return true;`).then(() =>
      driver.request("POST", driver.s("/actions"), {
        actions: [
          {
            type: "key",
            id: "kb",
            actions: [
              { type: "keyDown", value: "\uE004" },
              { type: "keyUp", value: "\uE004" },
            ],
          },
        ],
      }),
    );
  const focused = await driver.execute(
    `const row = document.activeElement.closest('[data-message-id]'); return row ? row.dataset.messageId : null;`,
  );
  assert.ok(
    focused !== null && chat.messageIds.indexOf(focused) > 3,
    `focus after 40 Tabs: ${focused}`,
  );
});
