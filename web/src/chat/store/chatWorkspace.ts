// The interface's twin of the native chat folder lookup, over a file volume of the data folder:
// which folder (below the chats folder, category folders included) holds a chat. The attachment
// store keeps a chat's files beside its transcript and asks it for that folder.
import { invoke } from "../../bridge/desktopBridge";

/** Plain file access below one folder, paths "/"-separated and relative to it. */
export interface FileVolume {
  listNames(relDir: string): Promise<string[]>;
  exists(relPath: string): Promise<boolean>;
  isDirectory(relPath: string): Promise<boolean>;
  /** The file's text, or null when it is not a readable regular file. */
  readUtf8(relPath: string): Promise<string | null>;
}

/** The data folder through the desktop's confined file commands. */
export function dataFolderVolume(): FileVolume {
  return {
    listNames: (relDir) => invoke<string[]>("desktop_vault_list_names", { relDir }),
    exists: (relPath) => invoke<boolean>("desktop_vault_exists", { relPath }),
    isDirectory: (relPath) => invoke<boolean>("desktop_vault_is_directory", { relPath }),
    readUtf8: (relPath) => invoke<string | null>("desktop_vault_read_utf8", { relPath }),
  };
}

const CHAT_ID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$/;

/**
 * The `chatId` of a transcript read whole by the transcript reader (either key form, `chatId` or
 * `chat_id`); null when the text does not read or names no chat. The reader and its YAML parser
 * load on first use: only a folder lookup needs them, never the first screen.
 */
export async function transcriptChatId(text: string): Promise<string | null> {
  const { parseConversationMarkdown } = await import("./conversationMarkdown");
  try {
    return parseConversationMarkdown(text).front.chatId || null;
  } catch {
    return null;
  }
}

export const BOTH_CHATS_FOLDERS_INVALID = "invalid data root: both chats and conversations exist but neither is a directory";

const join = (a: string, b: string) => (a && b ? `${a}/${b}` : a || b);

export class MarkdownChatWorkspace {
  private chatsFolder: Promise<string | null> | null = null;

  constructor(private readonly volume: FileVolume) {}

  /**
   * The chats folder's name, as the native store chooses it: "chats" when that is a folder; else
   * the older "conversations" when that is a folder, or when "chats" is something else and
   * "conversations" does not exist; else "chats". Both there and neither a folder fails. Null
   * when the folder so named does not exist. Resolved once per workspace.
   */
  private resolveChatsFolder(): Promise<string | null> {
    this.chatsFolder ??= (async () => {
      if (await this.volume.isDirectory("chats")) return "chats";
      const chatsExists = await this.volume.exists("chats");
      if (await this.volume.isDirectory("conversations")) return "conversations";
      const conversationsExists = await this.volume.exists("conversations");
      if (chatsExists && conversationsExists) throw new Error(BOTH_CHATS_FOLDERS_INVALID);
      // The name chosen is not a folder: there is no chat to find.
      return null;
    })();
    return this.chatsFolder;
  }

  /** The chat's folder relative to the data folder ("chats/work/my-topic--a1b2c3"), or null. */
  async chatFolderRel(chatId: string): Promise<string | null> {
    const base = await this.findFolderBasename(chatId);
    const chats = await this.resolveChatsFolder();
    return base === null || chats === null ? null : join(chats, base);
  }

  /** The chat's folder relative to the chats folder ("work/my-topic--a1b2c3"), or null. */
  async findFolderBasename(chatId: string): Promise<string | null> {
    if (!CHAT_ID.test(chatId)) throw new Error("invalid chat id");
    const chats = await this.resolveChatsFolder();
    if (chats === null) return null;
    const wanted = chatId.toLowerCase();
    const walk = async (rel: string): Promise<string | null> => {
      for (const name of await this.volume.listNames(join(chats, rel))) {
        const child = join(rel, name);
        if (!(await this.volume.isDirectory(join(chats, child)))) continue;
        let transcript: string | null = null;
        try {
          transcript = await this.volume.readUtf8(`${join(chats, child)}/conversation.md`);
        } catch {
          transcript = null;
        }
        if (transcript !== null) {
          // A chat folder: nothing below it is searched.
          if ((await transcriptChatId(transcript))?.toLowerCase() === wanted) return child;
          continue;
        }
        const found = await walk(child);
        if (found !== null) return found;
      }
      return null;
    };
    return walk("");
  }
}
