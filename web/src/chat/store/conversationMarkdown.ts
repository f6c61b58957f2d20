// The interface's reader of `conversation.md`, the twin of the native transcript reader: the same
// front matter (one YAML document, every key also in its snake_case form) and the same headings
// and tilde fences, with the twin's own leniencies (a missing text key reads as empty, one
// leading byte-order mark, either line end closing the front matter). A text that does not read
// throws with the reader's message.
import { isMap, isScalar, isSeq, parseAllDocuments, type Node as YamlNode } from "yaml";
import { normalizeCategoryPath } from "./categoryPath";

export interface ConversationFrontmatter {
  chatId: string;
  title: string;
  createdAt: string;
  updatedAt: string;
  searchExperience?: "expert" | "research";
  searchEnabled?: false;
  categoryPath?: string[];
  categoryPathManual?: true;
  categoryAutoAtUserTurns?: number;
  scheduleHub?: true;
}

export interface ConversationMessage {
  id: string;
  role: "user" | "assistant" | "system";
  content: string;
  timestamp: number;
}

export interface Conversation {
  front: ConversationFrontmatter;
  messages: ConversationMessage[];
}

const KEYS: ReadonlyArray<readonly [keyof ConversationFrontmatter, string | null]> = [
  ["chatId", "chat_id"],
  ["title", null],
  ["createdAt", "created_at"],
  ["updatedAt", "updated_at"],
  ["searchExperience", "search_experience"],
  ["searchEnabled", "search_enabled"],
  ["categoryPath", "category_path"],
  ["categoryPathManual", "category_path_manual"],
  ["categoryAutoAtUserTurns", "category_auto_at_user_turns"],
  ["scheduleHub", "schedule_hub"],
];

const HEADING = /^## (user|assistant|system) · ([0-9a-fA-F-]{36}) · (.+)$/gm;
const RFC3339 = /^(\d{4}-\d{2}-\d{2})[Tt ](\d{2}:\d{2}:\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/;

/** Epoch milliseconds of an RFC 3339 time with an offset (finer fractions cut), or NaN. */
function isoMs(text: string): number {
  const m = RFC3339.exec(text.trim());
  if (!m) return NaN;
  const fraction = m[3] ? m[3].slice(0, 4).padEnd(4, "0") : "";
  return Date.parse(`${m[1]}T${m[2]}${fraction}${m[4]!.toUpperCase()}`);
}

/** A scalar's text; null for YAML null (an empty plain value, "~", "null"). */
function scalarText(node: YamlNode | null, key: string): string | null {
  if (node === null) return null;
  if (!isScalar(node)) throw new Error(`${key}: invalid type: ${isSeq(node) ? "sequence" : "map"}, expected a string`);
  const text = String(node.value);
  if (node.type === "PLAIN" && /^(|~|null|Null|NULL)$/.test(text)) return null;
  return text;
}

function readFrontmatter(yamlText: string): ConversationFrontmatter {
  const docs = parseAllDocuments(yamlText, { schema: "failsafe" });
  if (!Array.isArray(docs)) throw new Error("front matter is not a YAML document");
  if (docs.length > 1) throw new Error("deserializing from YAML containing more than one document is not supported");
  const doc = docs[0];
  const failure = doc?.errors[0];
  if (failure) throw new Error(failure.message.split("\n")[0]);
  const root = doc?.contents ?? null;
  const front: ConversationFrontmatter = { chatId: "", title: "", createdAt: "", updatedAt: "" };
  if (root === null || (isScalar(root) && root.type === "PLAIN" && String(root.value) === "")) return front;
  if (!isMap(root)) throw new Error("invalid type: expected struct ChatFrontmatter");
  const seen = new Set<string>();
  for (const pair of root.items) {
    const keyText = isScalar(pair.key) ? String(pair.key.value) : null;
    const entry = KEYS.find(([name, alias]) => keyText === name || (alias !== null && keyText === alias));
    if (!entry) continue;
    const [name] = entry;
    if (seen.has(name)) throw new Error(`duplicate field \`${name}\``);
    seen.add(name);
    const value = (pair.value ?? null) as YamlNode | null;
    if (name === "categoryPath") {
      if (value === null || (isScalar(value) && scalarText(value, name) === null)) continue;
      if (!isSeq(value)) throw new Error(`${name}: invalid type: expected a sequence`);
      const items = value.items.flatMap((item) => (isScalar(item) ? [String(item.value)] : []));
      const path = normalizeCategoryPath(items);
      if (path.length) front.categoryPath = path;
      continue;
    }
    const text = scalarText(value, name);
    switch (name) {
      case "chatId":
      case "title":
      case "createdAt":
      case "updatedAt":
        front[name] = text ?? "";
        break;
      case "searchExperience": {
        const v = text?.trim().toLowerCase();
        if (v === "research") front.searchExperience = "research";
        else if (v === "expert" || v === "fast" || v === "auto") front.searchExperience = "expert";
        break;
      }
      case "searchEnabled":
        if (text !== null && /^(false|False|FALSE)$/.test(text)) front.searchEnabled = false;
        break;
      case "categoryPathManual":
        if (text !== null && /^(true|True|TRUE)$/.test(text)) front.categoryPathManual = true;
        break;
      case "scheduleHub":
        if (text !== null && /^(true|True|TRUE)$/.test(text)) front.scheduleHub = true;
        break;
      case "categoryAutoAtUserTurns": {
        const n = text === null ? NaN : Number(text);
        if (Number.isFinite(n) && n > 0) front.categoryAutoAtUserTurns = Math.floor(n);
        break;
      }
    }
  }
  return front;
}

/** Reads a whole `conversation.md` text; throws with the reader's message when it does not read. */
export function parseConversationMarkdown(input: string): Conversation {
  let text = input.startsWith("\uFEFF") ? input.slice(1) : input;
  // As the native reader does: a file whose first line ends in CRLF is read as if every line
  // ended in LF (an editor's line ends lose no chat).
  if (text.startsWith("---\r\n")) text = text.replace(/\r\n/g, "\n");
  if (!text.startsWith("---\n")) throw new Error("missing YAML frontmatter");
  const open = 4;
  // The front matter closes at whichever closing line comes first.
  const lf = text.indexOf("\n---\n", open);
  const crlf = text.indexOf("\n---\r\n", open);
  const close = lf < 0 ? crlf : crlf < 0 ? lf : Math.min(lf, crlf);
  if (close < 0) throw new Error("missing closing frontmatter ---");
  const front = readFrontmatter(text.slice(open, close));
  const body = text.slice(close + (close === crlf ? 6 : 5)).replace(/^\s+/, "");
  const messages: ConversationMessage[] = [];
  HEADING.lastIndex = 0;
  for (let m = HEADING.exec(body); m !== null; m = HEADING.exec(body)) {
    const afterHeading = m.index + m[0].length;
    const rest = body.slice(afterHeading).replace(/^[\r\n]+/, "");
    const start = body.length - rest.length;
    if (rest === "") throw new Error("expected fence after heading");
    const lineEnd = rest.includes("\n") ? rest.indexOf("\n") : rest.length;
    const fence = rest.slice(0, lineEnd).replace(/\r$/, "");
    if (!/^~{3,}$/.test(fence)) throw new Error("invalid message fence");
    const from = start + lineEnd;
    let closing = body.indexOf(`\n${fence}\n`, from);
    // As the native reader does: a closing fence on the text's last line, without its line feed, closes.
    if (closing < 0 && from < body.length && body.endsWith(`\n${fence}`)) closing = body.length - fence.length - 1;
    if (closing < 0) throw new Error("unclosed message fence");
    const timeText = m[3]!.trim();
    const timestamp = isoMs(timeText);
    if (Number.isNaN(timestamp)) throw new Error(`invalid ISO timestamp: ${timeText}`);
    messages.push({ id: m[2]!, role: m[1] as ConversationMessage["role"], content: body.slice(from, closing).trim(), timestamp });
    // The next heading is looked for after this message's closing fence.
    HEADING.lastIndex = closing + fence.length + 1;
  }
  messages.sort((a, b) => a.timestamp - b.timestamp);
  return { front, messages };
}
