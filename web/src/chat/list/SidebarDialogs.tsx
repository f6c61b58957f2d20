// The sidebar's dialogs: rename a chat, a new sub-folder, rename a folder, delete a chat or a
// folder's conversations, and the auto-organise question. A part of its own, loaded the first time
// one of them opens (see ChatSidebar); the folder picker for moves is in movePicker.tsx.
import { useState, type ReactNode } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, ConfirmDialog, Dialog, Notice, TextField, showAlert, showToast } from "../../ui";
import { useChat, useChatSummaries } from "../provider/ChatProvider";
import { normalizeCategoryPath } from "../store/categoryPath";
import { chatsUnder, folderLabel, type CategoryFolderNode } from "../store/folderTree";
import { MovePicker, type SidebarDialog } from "./movePicker";

const MAX_CHAT_TITLE = 72;
const MAX_FOLDER_NAME = 48;

function NameDialog({
  title,
  hint,
  note,
  placeholder,
  initial,
  max,
  confirmLabel,
  cancelLabel,
  onSubmit,
  onClose,
}: {
  title: string;
  hint?: ReactNode;
  note?: ReactNode;
  placeholder: string;
  initial: string;
  max: number;
  confirmLabel: string;
  cancelLabel: string;
  onSubmit: (value: string) => void;
  onClose: () => void;
}) {
  const [value, setValue] = useState(initial);
  const blank = value.trim() === "";
  return (
    <Dialog
      open
      title={title}
      description={hint}
      onClose={onClose}
      actions={
        <>
          <Button variant="secondary" onClick={onClose}>
            {cancelLabel}
          </Button>
          <Button variant="primary" disabled={blank} onClick={() => onSubmit(value)}>
            {confirmLabel}
          </Button>
        </>
      }
    >
      <TextField
        label={placeholder}
        hideLabel
        autoFocus
        placeholder={placeholder}
        maxLength={max}
        value={value}
        hint={note}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing && !blank) {
            e.preventDefault();
            onSubmit(value);
          }
        }}
      />
    </Dialog>
  );
}

export interface SidebarDialogsProps {
  dialog: SidebarDialog | null;
  onClose: () => void;
  tree: CategoryFolderNode;
  onOpenFolder: (path: string[]) => void;
}

export function SidebarDialogs({ dialog, onClose, tree, onOpenFolder }: SidebarDialogsProps) {
  const { t } = useLocale();
  const chat = useChat();
  if (!dialog) return null;

  switch (dialog.kind) {
    case "renameChat":
      return (
        <NameDialog
          title={t("chat.renameTitle")}
          placeholder={t("sidebar.chatTitlePlaceholder")}
          note={t("sidebar.renameChatNote", { max: MAX_CHAT_TITLE })}
          initial={dialog.chat.title || t("chat.menuDefaultTitle")}
          max={MAX_CHAT_TITLE}
          confirmLabel={t("common.save")}
          cancelLabel={t("chat.cancel")}
          onClose={onClose}
          onSubmit={(v) => {
            void chat.renameChat(dialog.chat.id, v).then((ok) => ok && onClose());
          }}
        />
      );
    case "newSubfolder":
      return (
        <NameDialog
          title={t("folder.newSubfolderTitle")}
          hint={t("folder.newSubfolderHint", { parent: folderLabel(dialog.parent.path) })}
          placeholder={t("folder.newSubfolderPlaceholder")}
          initial=""
          max={MAX_FOLDER_NAME}
          confirmLabel={t("folder.newSubfolderCreate")}
          cancelLabel={t("common.cancel")}
          onClose={onClose}
          onSubmit={(v) => {
            // The parent and the typed name normalised together ("Q3/planning" is "Q3 planning").
            const path = normalizeCategoryPath([...dialog.parent.path, v]);
            if (path.length !== 2) {
              void showAlert(t("folder.newSubfolderTitle"), t("folder.newSubfolderInvalid"));
              return;
            }
            chat.addEmptyFolder(path);
            onOpenFolder(dialog.parent.path);
            onOpenFolder(path);
            onClose();
          }}
        />
      );
    case "renameFolder":
      return (
        <NameDialog
          title={t("folder.renameTitle")}
          hint={t("folder.renameHint")}
          placeholder={t("folder.renamePlaceholder")}
          initial={dialog.node.segment}
          max={MAX_FOLDER_NAME}
          confirmLabel={t("folder.renameSave")}
          cancelLabel={t("common.cancel")}
          onClose={onClose}
          onSubmit={(v) => {
            if (normalizeCategoryPath([v]).length === 0) {
              void showAlert(t("folder.renameTitle"), t("folder.renameInvalid"));
              return;
            }
            onClose();
            void chat.renameFolder(dialog.node.path, v).then((r) => {
              if (r.count === 0) return;
              if (r.errors.length > 0) void showAlert(t("folder.renameFailedTitle"), r.errors.join("\n"));
              else showToast(t("folder.renameDoneBody", { count: r.count }), "success", t("folder.renameDoneTitle"));
            });
          }}
        />
      );
    case "deleteChat":
      return (
        <ConfirmDialog
          open
          title={t("chat.deleteTitle")}
          message={t("sidebar.deleteChatBody", { title: dialog.chat.title || t("chat.menuDefaultTitle") })}
          confirmLabel={t("chat.deleteConfirm")}
          cancelLabel={t("chat.cancel")}
          destructive
          focus="cancel"
          onCancel={onClose}
          onConfirm={() => {
            void chat.removeChat(dialog.chat.id).then((ok) => ok && onClose());
          }}
        />
      );
    case "deleteFolder": {
      const chats = chatsUnder(dialog.node);
      const path = dialog.node.path.length ? folderLabel(dialog.node.path) : t("folder.uncategorized");
      return (
        <ConfirmDialog
          open
          title={t("folder.deleteFolderTitle")}
          message={t("folder.deleteFolderBody", { count: chats.length, path })}
          confirmLabel={t("folder.deleteFolderConfirm", { count: chats.length })}
          cancelLabel={t("common.cancel")}
          destructive
          testId="delete-folder-dialog"
          onCancel={onClose}
          onConfirm={() => {
            void chat.removeChats(chats.map((c) => c.id)).then((r) => {
              if (r.deleted > 0 && r.failed === 0) {
                chat.forgetFolder(dialog.node.path);
                onClose();
              }
            });
          }}
        />
      );
    }
    case "moveChat":
    case "moveFolder":
      return <MovePicker dialog={dialog} tree={tree} onClose={onClose} />;
    case "organize":
      return <OrganizeDialog onClose={onClose} />;
  }
}

function OrganizeDialog({ onClose }: { onClose: () => void }) {
  const { t } = useLocale();
  const chat = useChat();
  const hasModel = !!chat.effectiveTaskModel;
  const running = chat.autoOrganizeProgress !== null;
  const total = useChatSummaries().length;
  const start = () => {
    onClose();
    void chat.runAutoOrganizeChats().then((r) => {
      if (r.errors.length === 0) return;
      const issues = r.errors.slice(0, 6).join("; ");
      const rest = r.errors.length > 6 ? t("alert.autoOrganizeMoreSuffix", { count: r.errors.length - 6 }) : "";
      void showAlert(t("sidebar.autoOrganizeDone"), t("alert.autoOrganizeDoneBody", { applied: r.applied, total, issues, more: rest }));
    });
  };
  return (
    <Dialog
      open
      title={t("folder.organizeTitle")}
      onClose={onClose}
      testId="organize-dialog"
      actions={
        <>
          <Button variant="secondary" onClick={onClose}>
            {t("common.cancel")}
          </Button>
          <Button variant="primary" disabled={!hasModel || running} onClick={start}>
            {t("common.start")}
          </Button>
        </>
      }
    >
      <p>{t("folder.organizeIntro", { count: total })}</p>
      <ul className="organize-bullets">
        <li>{t("folder.organizeBulletConcurrencyDesktop")}</li>
        <li>{t("folder.organizeBulletSequential")}</li>
        <li>{t("folder.organizeBulletIndependent")}</li>
        <li>{t("folder.organizeBulletRerun")}</li>
      </ul>
      {!hasModel && <Notice tone="warning">{t("folder.organizeNeedTaskModel")}</Notice>}
    </Dialog>
  );
}
