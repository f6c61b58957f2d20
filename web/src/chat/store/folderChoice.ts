// A data folder the user chose that could not be activated, and how the user is told.

/** A chosen data folder that could not be activated: its path and the store's reason. */
export class FolderChoiceError extends Error {
  constructor(
    readonly path: string,
    readonly reason: string,
  ) {
    super(`${path}: ${reason}`);
    this.name = "FolderChoiceError";
  }
}

/** The notice for a failed folder choice: the folder and the reason where known. */
export function folderChoiceFailureText(err: unknown, t: (key: string, values?: Record<string, string>) => string): string {
  if (err instanceof FolderChoiceError) return t("sidebar.folderChoiceFailed", { path: err.path, reason: err.reason });
  return t("settings.foldersChangeFailed");
}
