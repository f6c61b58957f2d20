// The list of stored chats beside the transcript: new chat, open, and each row's menu with rename
// and delete (shown while the row is hovered or has the focus).
import { useState } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, ConfirmDialog, Menu } from "../../ui";
import { useChat } from "../provider/ChatProvider";

export function ChatList() {
  const { t } = useLocale();
  const chat = useChat();
  const [renaming, setRenaming] = useState<{ id: string; title: string } | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const draftOpen = chat.activeId !== null && chat.draftIds.includes(chat.activeId);

  const saveRename = async () => {
    if (!renaming) return;
    if (await chat.renameChat(renaming.id, renaming.title)) setRenaming(null);
  };

  return (
    <nav className="chat-list" aria-label={t("folder.conversations")}>
      <Button variant="primary" icon="plus" className="new-chat" title={t("chat.newChatFresh")} onClick={() => chat.createChat()}>
        {t("chat.newChat")}
      </Button>
      {chat.summaries.length === 0 && !draftOpen && <p className="chat-list-empty">{t("sidebar.noMessagesYet")}</p>}
      <ul>
        {draftOpen && (
          <li className="chat-list-item active" aria-current="true">
            <span className="chat-open">
              <span className="chat-title">{t("chat.newChat")}</span>
            </span>
          </li>
        )}
        {chat.summaries.map((s) => {
          const active = s.id === chat.activeId;
          const generating = chat.isSending && chat.streamingChatId === s.id;
          if (renaming?.id === s.id) {
            return (
              <li key={s.id} className="chat-list-item chat-list-item-editing active">
                <input
                  autoFocus
                  className="ui-input"
                  aria-label={t("chat.renameTitle")}
                  placeholder={t("sidebar.chatTitlePlaceholder")}
                  value={renaming.title}
                  onChange={(e) => setRenaming({ id: s.id, title: e.target.value })}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") void saveRename();
                    if (e.key === "Escape") setRenaming(null);
                  }}
                />
                <span className="chat-rename-actions">
                  <Button size="sm" onClick={() => setRenaming(null)}>
                    {t("chat.cancel")}
                  </Button>
                  <Button size="sm" variant="primary" onClick={() => void saveRename()}>
                    {t("common.save")}
                  </Button>
                </span>
              </li>
            );
          }
          return (
            <li key={s.id} className={`chat-list-item${active ? " active" : ""}`} aria-current={active ? "true" : undefined} data-chat-id={s.id}>
              <button type="button" className="chat-open" onClick={() => chat.selectChat(s.id)}>
                <span className="chat-title">{s.title}</span>
                <span className="chat-preview">{generating ? t("sidebar.generating") : s.preview || t("sidebar.noMessagesYet")}</span>
              </button>
              <Menu
                label={`${t("chat.moreActions")}: ${s.title}`}
                triggerClassName="chat-row-menu"
                items={[
                  { label: t("chat.rename"), icon: "edit", onSelect: () => setRenaming({ id: s.id, title: s.title }) },
                  { label: t("chat.delete"), icon: "trash", destructive: true, onSelect: () => setConfirmDelete(s.id) },
                ]}
              />
            </li>
          );
        })}
      </ul>
      <ConfirmDialog
        open={confirmDelete !== null}
        title={t("chat.deleteTitle")}
        confirmLabel={t("chat.deleteConfirm")}
        cancelLabel={t("chat.cancel")}
        destructive
        focus="cancel"
        onCancel={() => setConfirmDelete(null)}
        onConfirm={() => {
          const id = confirmDelete;
          setConfirmDelete(null);
          if (id !== null) void chat.removeChat(id);
        }}
      />
    </nav>
  );
}
