// Data folders for the transcript benchmarks: chats written in the store's own transcript format
// (front matter, the header, one heading and tilde fence per message), with messages of mixed
// markdown about 2 KB long, as a heavy user's chats hold them.
import fs from "node:fs";
import path from "node:path";

const HEADER =
  "# Velmora conversation\n\nEach message uses `## role \u00b7 message-id \u00b7 ISO-8601`, then a tilde fence with the raw text.\n\n";
const WORDS =
  "the tide follows moon pull across every shore while water rises slowly and falls again along coasts harbours rivers".split(
    " ",
  );

const hex = (n, width) => n.toString(16).padStart(width, "0");
/** A chat id or message id of the usual form, numbered. */
export const idFor = (kind, n) =>
  `${hex(kind, 8)}-0000-4000-8000-${hex(n, 12)}`;

function words(seed, count) {
  const out = [];
  for (let i = 0; i < count; i++)
    out.push(WORDS[(seed * 7 + i * 13) % WORDS.length]);
  return out.join(" ");
}

/** Message n's text: prose of about 2 KB, with a list, and now and then code, a table or math. */
export function messageText(n) {
  const parts = [
    `Message ${n}: ${words(n, 60)}.`,
    `- ${words(n + 1, 12)}\n- ${words(n + 2, 12)}\n- **${words(n + 3, 6)}**`,
    words(n + 4, 90) + ".",
  ];
  if (n % 7 === 0)
    parts.push(
      "```js\n" +
        `const value${n} = [${n}, ${n + 1}, ${n + 2}].map((x) => x * 2);\nconsole.log(value${n});` +
        "\n```",
    );
  if (n % 13 === 0)
    parts.push(
      `| key | value |\n|---|---|\n| ${words(n, 2)} | ${n} |\n| ${words(n + 5, 2)} | ${n * 2} |`,
    );
  if (n % 17 === 0) parts.push(`The area is $\\pi r^2$ for r = ${n}.`);
  parts.push(words(n + 6, 70) + ".");
  return parts.join("\n\n");
}

const iso = (ms) => new Date(ms).toISOString();

/**
 * Writes one chat of `count` messages (alternating user and assistant) under `chats`; returns
 * its id, the last message's id and the transcript's size in bytes.
 */
export function writeChat(
  chats,
  { n, title, count, start = Date.UTC(2026, 0, 1) },
) {
  const id = idFor(n, 0);
  let text = `---\nchatId: ${id}\ntitle: ${title}\ncreatedAt: ${iso(start)}\nupdatedAt: ${iso(start + count * 1000)}\n---\n\n${HEADER}`;
  let last = "";
  for (let i = 0; i < count; i++) {
    last = idFor(n, i + 1);
    const role = i % 2 === 0 ? "user" : "assistant";
    text += `## ${role} \u00b7 ${last} \u00b7 ${iso(start + i * 1000)}\n\n~~~\n${messageText(i)}\n~~~\n\n`;
  }
  const dir = path.join(
    chats,
    `${title.toLowerCase().replace(/[^a-z0-9]+/g, "-")}--${id.replace(/-/g, "")}`,
  );
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "conversation.md"), text);
  return { id, lastMessageId: last, bytes: Buffer.byteLength(text) };
}

/** The chats folder of the data folder in `home`. */
export const chatsFolder = (home) => path.join(home, "Velmora", "chats");

/** `count` small chats of two messages each, a tenth of them in 50 category folders. */
export function seedManyChats(home, count) {
  const chats = chatsFolder(home);
  for (let n = 1; n <= count; n++) {
    const where = n % 10 === 0 ? path.join(chats, `Topic ${n % 50}`) : chats;
    writeChat(where, {
      n: 0x10000 + n,
      title: `Chat number ${n}`,
      count: 2,
      start: Date.UTC(2025, 0, 1) + n * 60_000,
    });
  }
}
