// The list of stored chats beside the transcript: new chat, open, rename and delete.
import { useState } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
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
      <button type="button" className="new-chat" title={t("chat.newChatFresh")} onClick={() => chat.createChat()}>
        {t("chat.newChat")}
      </button>
      {chat.summaries.length === 0 && !draftOpen && <p className="chat-list-empty">{t("sidebar.noMessagesYet")}</p>}
      <ul>
        {draftOpen && (
          <li className="chat-list-item active" aria-current="true">
            <span className="chat-title">{t("chat.newChat")}</span>
          </li>
        )}
        {chat.summaries.map((s) => {
          const active = s.id === chat.activeId;
          const generating = chat.isSending && chat.streamingChatId === s.id;
          if (renaming?.id === s.id) {
            return (
              <li key={s.id} className="chat-list-item active">
                <input
                  autoFocus
                  aria-label={t("chat.renameTitle")}
                  placeholder={t("sidebar.chatTitlePlaceholder")}
                  value={renaming.title}
                  onChange={(e) => setRenaming({ id: s.id, title: e.target.value })}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") void saveRename();
                    if (e.key === "Escape") setRenaming(null);
                  }}
                />
                <button type="button" onClick={() => void saveRename()}>
                  {t("common.save")}
                </button>
                <button type="button" onClick={() => setRenaming(null)}>
                  {t("chat.cancel")}
                </button>
              </li>
            );
          }
          return (
            <li key={s.id} className={`chat-list-item${active ? " active" : ""}`} aria-current={active ? "true" : undefined} data-chat-id={s.id}>
              <button type="button" className="chat-open" onClick={() => chat.selectChat(s.id)}>
                <span className="chat-title">{s.title}</span>
                <span className="chat-preview">{generating ? t("sidebar.generating") : s.preview || t("sidebar.noMessagesYet")}</span>
              </button>
              <span className="chat-item-actions">
                <button type="button" aria-label={`${t("chat.rename")}: ${s.title}`} onClick={() => setRenaming({ id: s.id, title: s.title })}>
                  {t("chat.rename")}
                </button>
                <button type="button" className="destructive" aria-label={`${t("chat.delete")}: ${s.title}`} onClick={() => setConfirmDelete(s.id)}>
                  {t("chat.delete")}
                </button>
              </span>
            </li>
          );
        })}
      </ul>
      {confirmDelete !== null && (
        <div className="dialog-backdrop" onClick={() => setConfirmDelete(null)}>
          <div
            role="alertdialog"
            aria-modal="true"
            aria-label={t("chat.deleteTitle")}
            className="dialog"
            onClick={(e) => e.stopPropagation()}
            onKeyDown={(e) => {
              if (e.key === "Escape") setConfirmDelete(null);
            }}
          >
            <p>{t("chat.deleteTitle")}</p>
            <div className="dialog-actions">
              <button type="button" autoFocus onClick={() => setConfirmDelete(null)}>
                {t("chat.cancel")}
              </button>
              <button
                type="button"
                className="destructive"
                onClick={() => {
                  const id = confirmDelete;
                  setConfirmDelete(null);
                  void chat.removeChat(id);
                }}
              >
                {t("chat.deleteConfirm")}
              </button>
            </div>
          </div>
        </div>
      )}
    </nav>
  );
}
