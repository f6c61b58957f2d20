// The sidebar's moves: the folder picker (also used by the refine notice) and the move with the
// notice that says what happened; drag-and-drop moves go through the same path.
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, Dialog, showAlert, showToast } from "../../ui";
import { useChat } from "../provider/ChatProvider";
import type { ChatSummary } from "../store/chatStore";
import { pickerFolders, validateFolderMove, type CategoryFolderNode } from "../store/folderTree";

/** Errors listed one after another before the rest are only counted. */
const MOVE_ERRORS_SHOWN = 4;

export type SidebarDialog =
  | { kind: "renameChat"; chat: ChatSummary }
  | { kind: "deleteChat"; chat: ChatSummary }
  | { kind: "newSubfolder"; parent: CategoryFolderNode }
  | { kind: "renameFolder"; node: CategoryFolderNode }
  | { kind: "deleteFolder"; node: CategoryFolderNode }
  | { kind: "moveChat"; chat: ChatSummary }
  | { kind: "moveFolder"; node: CategoryFolderNode }
  | { kind: "organize" };

/** The first errors joined by "; ", then how many more there are. */
export function errorSummary(errors: readonly string[], shown: number, more: (count: number) => string): string {
  const head = errors.slice(0, shown).join("; ");
  return errors.length > shown ? head + more(errors.length - shown) : head;
}

/** Moves a chat (by hand) or a folder, with the notice that says what happened. */
export async function moveWithNotice(
  chat: ReturnType<typeof useChat>,
  t: ReturnType<typeof useLocale>["t"],
  subject: { chat: ChatSummary } | { folder: CategoryFolderNode },
  target: string[],
): Promise<void> {
  try {
    if ("chat" in subject) {
      await chat.moveChatToFolder(subject.chat.id, target);
      showToast(t("folder.moveChatDoneBody"), "success", t("folder.moveChatDoneTitle"));
      return;
    }
    const invalid = validateFolderMove(subject.folder.path, target);
    if (invalid) {
      void showAlert(t("folder.moveFailedTitle"), invalid);
      return;
    }
    const r = await chat.moveFolderToFolder(subject.folder.path, target);
    if (r.errors.length > 0) void showAlert(t("folder.moveFailedTitle"), errorSummary(r.errors, MOVE_ERRORS_SHOWN, (n) => t("alert.autoOrganizeMoreSuffix", { count: n })));
    else showToast(t("folder.moveFolderDoneBody", { count: r.count }), "success", t("folder.moveFolderDoneTitle"));
  } catch (err) {
    void showAlert(t("folder.moveFailedTitle"), err instanceof Error ? err.message : String(err));
  }
}

export function MovePicker({
  dialog,
  tree,
  onClose,
  onChoose,
}: {
  dialog: Extract<SidebarDialog, { kind: "moveChat" | "moveFolder" }>;
  tree: CategoryFolderNode;
  onClose: () => void;
  /** Takes the choice instead of the move with its notice. */
  onChoose?: (target: string[]) => void;
}) {
  const { t } = useLocale();
  const chat = useChat();
  const source = dialog.kind === "moveFolder" ? dialog.node.path : null;
  const folders = pickerFolders(tree, source ? (p) => validateFolderMove(source, p) !== null : undefined);
  const rootRefused = source !== null && validateFolderMove(source, []) !== null;
  const choose = (target: string[]) => {
    onClose();
    if (onChoose) return onChoose(target);
    void moveWithNotice(chat, t, dialog.kind === "moveChat" ? { chat: dialog.chat } : { folder: dialog.node }, target);
  };
  return (
    <Dialog
      open
      title={dialog.kind === "moveChat" ? t("folder.moveChatPickerTitle") : t("folder.moveFolderPickerTitle")}
      description={t("folder.movePickerHint")}
      onClose={onClose}
      testId="move-picker"
      actions={
        <Button variant="secondary" onClick={onClose}>
          {t("common.cancel")}
        </Button>
      }
    >
      <ul className="move-picker-list">
        <li>
          <button type="button" className="move-picker-option" disabled={rootRefused} onClick={() => choose([])}>
            <span>{t("folder.uncategorized")}</span>
            {rootRefused && <span className="move-picker-reason">{t("folder.moveKeepAsSubfolder")}</span>}
          </button>
        </li>
        {folders.map((f) => (
          <li key={f.label}>
            <button type="button" className="move-picker-option" style={{ paddingLeft: 12 + 14 * f.depth }} onClick={() => choose(f.path)}>
              {f.label}
            </button>
          </li>
        ))}
      </ul>
      {folders.length === 0 && <p className="settings-hint">{t("folder.movePickerEmpty")}</p>}
    </Dialog>
  );
}
