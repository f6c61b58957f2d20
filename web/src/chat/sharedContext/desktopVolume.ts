// The data folder as the shared-context store sees it: the desktop's confined file commands.
import { invoke } from "../../bridge/desktopBridge";
import type { SharedContextVolume } from "./packs";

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
