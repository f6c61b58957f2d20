// Data folders for the transcript benchmarks: chats with messages of mixed markdown about 2 KB
// long, as a heavy user's chats hold them, written in the store's own format.
import path from "node:path";
import { chatsFolder, writeChat } from "../../tests/e2e/lib/chatFiles.mjs";

const WORDS =
  "the tide follows moon pull across every shore while water rises slowly and falls again along coasts harbours rivers".split(
    " ",
  );

function words(seed, count) {
  const out = [];
  for (let i = 0; i < count; i++)
    out.push(WORDS[(seed * 7 + i * 13) % WORDS.length]);
  return out.join(" ");
}

/**
 * Message n's text: prose of about 2 KB, with a list, and now and then code, a table or math.
 * Like a model's prose it has a dash and curly quotes (most replies hold some non-ASCII text).
 */
export function messageText(n) {
  const parts = [
    `Message ${n} \u2014 \u201c${words(n, 60)}\u201d.`,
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

/** `count` small chats of two messages each, a tenth of them in 50 category folders. */
export function seedManyChats(home, count) {
  const chats = chatsFolder(home);
  for (let n = 1; n <= count; n++) {
    const where = n % 10 === 0 ? path.join(chats, `Topic ${n % 50}`) : chats;
    writeChat(where, {
      n: 0x10000 + n,
      title: `Chat number ${n}`,
      count: 2,
      text: messageText,
      start: Date.UTC(2025, 0, 1) + n * 60_000,
    });
  }
}
