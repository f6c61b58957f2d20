import { describe, expect, it } from "vitest";
import { MarkdownChatWorkspace, transcriptChatId, type FileVolume } from "./chatWorkspace";

const ID = "a1b2c3d4-0000-4000-8000-000000000001";
const OTHER = "a1b2c3d4-0000-4000-8000-000000000002";
const md = (id: string) => `---\nchatId: "${id}"\ntitle: T\n---\n\n`;

/** A volume over a table of files; folders are the paths' prefixes, listed in table order. */
function volume(files: Record<string, string | null>): FileVolume {
  const paths = Object.keys(files);
  const isDir = (rel: string) => paths.some((p) => p.startsWith(`${rel}/`));
  return {
    async listNames(relDir) {
      const names = paths.filter((p) => p.startsWith(`${relDir}/`)).map((p) => p.slice(relDir.length + 1).split("/")[0]!);
      return [...new Set(names)];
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

  it("uses the older conversations folder, answers null without one, and refuses a bad id", async () => {
    expect(await new MarkdownChatWorkspace(volume({ "conversations/t/conversation.md": md(ID) })).findFolderBasename(ID)).toBe("t");
    expect(await new MarkdownChatWorkspace(volume({})).findFolderBasename(ID)).toBeNull();
    await expect(new MarkdownChatWorkspace(volume({})).findFolderBasename(" " + ID)).rejects.toThrow("invalid chat id");
    await expect(new MarkdownChatWorkspace(volume({})).findFolderBasename("a1b2c3d4-0000-6000-8000-000000000001")).rejects.toThrow("invalid chat id");
  });

  it.each([
    [md(ID), ID],
    [`---\r\ntitle: x\r\nchatId: ${ID}\r\n---\r\n`, ID],
    [`---\ntitle: x\n---\nchatId: ${ID}\n`, null],
    ["chatId: x", null],
  ])("reads the front matter's chatId %#", (text, id) => {
    expect(transcriptChatId(text)).toBe(id);
  });
});
