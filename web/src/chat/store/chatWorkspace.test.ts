import { describe, expect, it } from "vitest";
import { MarkdownChatWorkspace, transcriptChatId, type FileVolume } from "./chatWorkspace";

const ID = "a1b2c3d4-0000-4000-8000-000000000001";
const OTHER = "a1b2c3d4-0000-4000-8000-000000000002";
const times = "createdAt: 2025-01-01T00:00:00.000Z\nupdatedAt: 2025-01-01T00:00:00.000Z\n";
const md = (id: string) => `---\nchatId: "${id}"\ntitle: T\n${times}---\n\n`;
const heading = "## user · 0b7c6a6e-1f7e-4c3e-9a55-3d1e2f4a5b6c · 2025-03-14T09:26:53.589Z\n\n";

/** A volume over a table of files; folders are the paths' prefixes, listed in table order. */
function volume(files: Record<string, string | null>): FileVolume {
  const paths = Object.keys(files);
  const isDir = (rel: string) => paths.some((p) => p.startsWith(`${rel}/`));
  return {
    async listNames(relDir) {
      const names = paths.filter((p) => p.startsWith(`${relDir}/`)).map((p) => p.slice(relDir.length + 1).split("/")[0]!);
      return [...new Set(names)];
    },
    async exists(rel) {
      return rel in files || isDir(rel);
    },
    async isDirectory(rel) {
      return isDir(rel);
    },
    async readUtf8(rel) {
      return rel in files ? files[rel]! : null;
    },
  };
}

describe("finding a chat's folder", () => {
  it("walks category folders depth-first, stops at chat folders and matches the id ignoring case", async () => {
    const ws = new MarkdownChatWorkspace(
      volume({
        "chats/README.txt": "x",
        "chats/other--a1b2c3/conversation.md": md(OTHER),
        "chats/broken--ffff/conversation.md": "no front matter",
        "chats/work/q3/my-topic--a1b2c3/conversation.md": md(ID.toUpperCase()),
        // Below a chat folder nothing is searched.
        "chats/other--a1b2c3/nested/conversation.md": md(ID),
      }),
    );
    expect(await ws.findFolderBasename(ID)).toBe("work/q3/my-topic--a1b2c3");
    expect(await ws.findFolderBasename("a1b2c3d4-0000-4000-8000-000000000009")).toBeNull();
  });

  it("takes the chat's id as the transcript reader reads it, and a transcript that does not read matches nothing", async () => {
    const found = async (transcript: string) =>
      new MarkdownChatWorkspace(volume({ "chats/t/conversation.md": transcript })).findFolderBasename(ID);
    // Read: the snake_case key, quoting, comments, CRLF line ends, a byte-order mark, other keys.
    expect(await found(`---\nchat_id: ${ID}\ntitle: T\n${times}---\n\n`)).toBe("t");
    expect(await found(`---\n# moved by hand\ntitle: 'a: b'\nchatId: '${ID}'\nextra: [1, 2]\n${times}---\n`)).toBe("t");
    expect(await found(`\uFEFF---\r\nchatId: ${ID}\r\ntitle: T\r\n---\r\n\r\n${heading.replace(/\n/g, "\r\n")}~~~\r\nhi\r\n~~~\r\n`)).toBe("t");
    expect(await found(`---\nchatId: ${ID}\n---\n\n${heading}~~~\nhi\n~~~\n\n`)).toBe("t");
    // Not read, so no match: a message whose fence never closes, a bad time, both key forms,
    // two documents, the id only in the body or in a comment, no front matter at all.
    expect(await found(`${md(ID)}${heading}~~~\nno closing fence\n`)).toBeNull();
    expect(await found(`${md(ID)}## user · 0b7c6a6e-1f7e-4c3e-9a55-3d1e2f4a5b6c · yesterday\n\n~~~\nx\n~~~\n`)).toBeNull();
    expect(await found(`---\nchatId: ${ID}\nchat_id: ${ID}\n---\n`)).toBeNull();
    expect(await found(`---\nchatId: ${ID}\n...\nmore: doc\n---\n`)).toBeNull();
    expect(await found(`---\ntitle: x\n# chatId: ${ID}\n---\nchatId: ${ID}\n`)).toBeNull();
    expect(await found(`chatId: ${ID}\n`)).toBeNull();
  });

  it.each([
    ["chats a folder", { "chats/t/conversation.md": md(ID), "conversations/u/conversation.md": md(ID) }, "chats/t"],
    ["chats a file, conversations a folder", { chats: "x", "conversations/u/conversation.md": md(ID) }, "conversations/u"],
    ["chats a file, no conversations", { chats: "x" }, null],
    ["conversations a file, no chats", { conversations: "x" }, null],
    ["neither", {}, null],
  ])("chooses the chats folder: %s", async (_what, files, folder) => {
    expect(await new MarkdownChatWorkspace(volume(files)).chatFolderRel(ID)).toBe(folder);
  });

  it("refuses a data folder where both chats folders are files, and a bad id", async () => {
    await expect(new MarkdownChatWorkspace(volume({ chats: "x", conversations: "y" })).findFolderBasename(ID)).rejects.toThrow(
      "invalid data root: both chats and conversations exist but neither is a directory",
    );
    await expect(new MarkdownChatWorkspace(volume({})).findFolderBasename(" " + ID)).rejects.toThrow("invalid chat id");
    await expect(new MarkdownChatWorkspace(volume({})).findFolderBasename("a1b2c3d4-0000-6000-8000-000000000001")).rejects.toThrow("invalid chat id");
  });

  it.each([
    [md(ID), ID],
    [`---\r\ntitle: x\r\nchat_id: ${ID}\r\n---\r\n`, ID],
    [`---\ntitle: x\n---\nchatId: ${ID}\n`, null],
    ["chatId: x", null],
  ])("reads the front matter's chatId %#", async (text, id) => {
    expect(await transcriptChatId(text)).toBe(id);
  });
});
