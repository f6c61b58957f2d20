// Chats written straight into a data folder in the store's transcript format (front matter, the
// header, one heading and tilde fence per message), for checks and benches that need many or
// long chats before the program starts.
import fs from "node:fs";
import path from "node:path";

const HEADER =
  "# Velmora conversation\n\nEach message uses `## role \u00b7 message-id \u00b7 ISO-8601`, then a tilde fence with the raw text.\n\n";

const hex = (n, width) => n.toString(16).padStart(width, "0");
/** A chat id or message id of the usual form, numbered. */
export const idFor = (kind, n) =>
  `${hex(kind, 8)}-0000-4000-8000-${hex(n, 12)}`;

/** The chats folder of the data folder in `home`. */
export const chatsFolder = (home) => path.join(home, "Velmora", "chats");

const iso = (ms) => new Date(ms).toISOString();

/**
 * Writes chat `n` of `count` messages (alternating user and assistant, message i holding
 * `text(i)`) under `chats`; returns its id, the message ids and the transcript's size in bytes.
 */
export function writeChat(
  chats,
  {
    n,
    title,
    count,
    text = (i) => `Message ${i}.`,
    start = Date.UTC(2026, 0, 1),
  },
) {
  const id = idFor(n, 0);
  let body = `---\nchatId: ${id}\ntitle: ${title}\ncreatedAt: ${iso(start)}\nupdatedAt: ${iso(start + count * 1000)}\n---\n\n${HEADER}`;
  const messageIds = [];
  for (let i = 0; i < count; i++) {
    const messageId = idFor(n, i + 1);
    messageIds.push(messageId);
    const role = i % 2 === 0 ? "user" : "assistant";
    body += `## ${role} \u00b7 ${messageId} \u00b7 ${iso(start + i * 1000)}\n\n~~~\n${text(i)}\n~~~\n\n`;
  }
  const dir = path.join(
    chats,
    `${title.toLowerCase().replace(/[^a-z0-9]+/g, "-")}--${id.replace(/-/g, "")}`,
  );
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "conversation.md"), body);
  return {
    id,
    messageIds,
    lastMessageId: messageIds.at(-1),
    bytes: Buffer.byteLength(body),
  };
}
