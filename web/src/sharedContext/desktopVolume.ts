// The data folder as the shared-context store sees it: the desktop's confined file commands.
import { invoke } from "../bridge/desktopBridge";

/** The data-folder file commands the store uses. */
export interface SharedContextVolume {
  listNames(relDir: string): Promise<string[]>;
  readUtf8(relPath: string): Promise<string | null>;
  writeUtf8(relPath: string, content: string): Promise<void>;
  mkdir(relDir: string): Promise<void>;
  exists(relPath: string): Promise<boolean>;
  isDirectory(relPath: string): Promise<boolean>;
  /** Removes a file; answers whether one was there. */
  removeFile(relPath: string): Promise<boolean>;
  /** Moves a folder; fails when the target exists. */
  renameDir(from: string, to: string): Promise<void>;
}

export function desktopSharedContextVolume(): SharedContextVolume {
  return {
    listNames: (relDir) => invoke<string[]>("desktop_vault_list_names", { relDir }),
    readUtf8: (relPath) => invoke<string | null>("desktop_vault_read_utf8", { relPath }),
    writeUtf8: async (relPath, content) => {
      await invoke("desktop_vault_write_utf8", { relPath, content });
    },
    mkdir: async (relDir) => {
      await invoke("desktop_vault_mkdir", { relDir });
    },
    exists: (relPath) => invoke<boolean>("desktop_vault_exists", { relPath }),
    isDirectory: (relPath) => invoke<boolean>("desktop_vault_is_directory", { relPath }),
    removeFile: (relPath) => invoke<boolean>("desktop_vault_remove", { relPath }),
    renameDir: async (from, to) => {
      await invoke("desktop_vault_rename", { fromRelPath: from, toRelPath: to });
    },
  };
}
