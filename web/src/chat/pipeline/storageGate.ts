// The desktop data folder gate: the chat page waits for a folder (the configured one, else the
// default one), and the user may pick another, with the stored chats moved there on request.
import { FolderChoiceError } from "../store/folderChoice";
import { errorMessage, type EngineCore } from "./engineCore";

export class StorageGateOps {
  constructor(private readonly core: EngineCore) {}

  /** Waits for a data folder: the configured one, else the default one. */
  async start(): Promise<void> {
    const c = this.core;
    if (!c.deps.isDesktop) return;
    c.set({ desktopStorageGate: "loading" });
    try {
      let path = await c.deps.dataFolder.get();
      if (path === null) path = await c.deps.dataFolder.ensure();
      if (c.disposed) return;
      c.set({ desktopChatDataPath: path, desktopStorageGate: "ready" });
      await this.refreshSessions().catch(() => {});
    } catch (err) {
      c.log("warn", "chat storage gate", errorMessage(err));
      c.set({ desktopStorageGate: "needs_folder" });
    }
  }

  /** Lets the user pick a data folder and activates it; failures reach the caller. */
  async choose(): Promise<boolean> {
    const c = this.core;
    if (!c.deps.isDesktop) return false;
    const current = c.state.desktopChatDataPath;
    const wasReady = current !== null && c.state.desktopStorageGate === "ready";
    const chosen = await c.deps.dataFolder.pick();
    if (chosen === null) return false;
    let migrateFrom: string | null = null;
    if (wasReady && chosen !== current) {
      if (await c.deps.confirm(c.t("common.appName"), c.t("settings.foldersMigrateConfirm"))) migrateFrom = current;
    }
    try {
      await this.activate(chosen, { migrateFrom, closeOpenChat: wasReady });
    } catch (err) {
      c.log("warn", "choose data folder failed", `${chosen}: ${errorMessage(err)}`);
      throw new FolderChoiceError(chosen, errorMessage(err));
    }
    return true;
  }

  /** Activates a folder path (the folder dialog's answer, or a path given by the folder settings). */
  async activate(path: string, options: { migrateFrom?: string | null; closeOpenChat?: boolean } = {}): Promise<void> {
    const c = this.core;
    await c.deps.dataFolder.set(path, { migrateFrom: options.migrateFrom ?? null });
    c.set({ desktopChatDataPath: path, desktopStorageGate: "ready" });
    if (options.closeOpenChat) {
      c.set({ activeId: null });
      c.showMessages([]);
    }
    c.set({ summaries: await c.deps.store.listSummaries(), summariesListed: true });
    c.guardActive();
  }

  async refreshSessions(): Promise<void> {
    await this.core.deps.store.pruneExpired();
    await this.core.reloadSummaries();
  }
}
