// A plain transcript and top bar used until the rendered transcript view is in place: messages as
// text, the reply actions, the status block with the queue, and the model list.
import type { ReactNode } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { parseAssistantMeta, userBodyForDisplay } from "../messageMeta";
import { canContinue } from "../replyCompleteness";
import type { ChatMessage } from "../store/chatStore";
import type { QueuedUserMessage } from "../pipeline/types";

export interface InterimTranscriptProps {
  activeChatId: string | null;
  messages: readonly ChatMessage[];
  isSending: boolean;
  streamingChatId: string | null;
  streamingAssistantMessageId: string | null;
  sendStatus: string | null;
  queuedUserMessages: readonly QueuedUserMessage[];
  onSend(text: string): void;
  onRegenerate(assistantMessageId: string): void;
  onContinue(assistantMessageId: string): void;
  onRemoveResponse(chatId: string, assistantMessageId: string): void | Promise<void>;
  onRemoveRound(chatId: string, assistantMessageId: string): void | Promise<void>;
  onUpdateQueued(id: string, text: string): void;
  onRemoveQueued(id: string): void;
  onMoveQueued(id: string, direction: "up" | "down"): void;
}

export function InterimTranscript(p: InterimTranscriptProps) {
  const { t } = useLocale();
  const streamingHere = p.isSending && p.streamingChatId !== null && p.streamingChatId === p.activeChatId;
  const chips = [t("chat.welcomeChipHelp"), t("chat.welcomeChipNews"), t("chat.welcomeChipCompare")];
  const idle = !p.isSending && p.queuedUserMessages.length === 0;
  return (
    <div className="transcript" data-testid="transcript">
      {p.activeChatId === null && p.queuedUserMessages.length === 0 && (
        <section className="welcome-card">
          <h1>{t("chat.welcomeTitle")}</h1>
          <p>{t("chat.welcomeSubtitleDesktop")}</p>
        </section>
      )}
      {p.messages.length === 0 && (
        <div className="welcome-chips">
          {chips.map((c) => (
            <button key={c} type="button" disabled={!idle} onClick={() => p.onSend(c)}>
              {c}
            </button>
          ))}
        </div>
      )}
      <ol className="message-list">
        {p.messages.map((m) => {
          const user = m.role === "user";
          const body = user ? userBodyForDisplay(m.content) : parseAssistantMeta(m.content).body;
          const placeholder = !user && body === "" && m.id === p.streamingAssistantMessageId;
          return (
            <li key={m.id} className={`message message-${user ? "user" : "assistant"}`} data-role={m.role} data-message-id={m.id}>
              <div className="message-label">{user ? t("chat.you") : t("chat.assistantName")}</div>
              <div className="message-body">{placeholder ? t("chat.brewingReply") : body}</div>
              {!user && p.activeChatId && (
                <div className="message-actions">
                  {canContinue(m.content) && (
                    <button type="button" disabled={streamingHere} onClick={() => p.onContinue(m.id)}>
                      {t("chat.continue")}
                    </button>
                  )}
                  <button type="button" disabled={streamingHere} onClick={() => p.onRegenerate(m.id)}>
                    {t("chat.regenerate")}
                  </button>
                  <button type="button" disabled={streamingHere} onClick={() => void p.onRemoveResponse(p.activeChatId!, m.id)}>
                    {t("chat.removeResponse")}
                  </button>
                </div>
              )}
            </li>
          );
        })}
      </ol>
      {(p.queuedUserMessages.length > 0 || (streamingHere && (p.sendStatus || p.isSending))) && (
        <div className="status-block" role="status">
          {streamingHere && <div className="status-text" title={p.sendStatus ?? ""}>{p.sendStatus ?? t("chat.preparingReply")}</div>}
          {p.queuedUserMessages.length > 0 && (
            <>
              <div>{t("chat.queuedMessages", { count: p.queuedUserMessages.length })}</div>
              <ol aria-label={t("chat.queuedListAria")} className="queue-list">
                {p.queuedUserMessages.map((q, i) => (
                  <li key={q.id}>
                    <span>{q.text}</span>
                    <button type="button" disabled={i === 0} aria-label={t("chat.queuedMoveUp")} onClick={() => p.onMoveQueued(q.id, "up")}>
                      ↑
                    </button>
                    <button
                      type="button"
                      disabled={i === p.queuedUserMessages.length - 1}
                      aria-label={t("chat.queuedMoveDown")}
                      onClick={() => p.onMoveQueued(q.id, "down")}
                    >
                      ↓
                    </button>
                    <button type="button" aria-label={t("chat.queuedDelete")} onClick={() => p.onRemoveQueued(q.id)}>
                      ×
                    </button>
                  </li>
                ))}
              </ol>
            </>
          )}
        </div>
      )}
    </div>
  );
}

export interface InterimTopBarProps {
  chatModels: readonly string[];
  chatModel: string | null;
  chatApiError: string | null;
  chatApiBase: string;
  onSelectModel(model: string): void;
  onRefresh(): void;
  trustChip?: ReactNode;
}

export function InterimTopBar(p: InterimTopBarProps) {
  const { t } = useLocale();
  const empty = p.chatModels.length === 0;
  return (
    <header className="chat-top-bar">
      {p.trustChip}
      <select
        aria-label={t("topbar.modelLabel")}
        title={p.chatApiError ?? p.chatApiBase}
        disabled={empty}
        value={empty ? "" : (p.chatModel ?? "")}
        onChange={(e) => p.onSelectModel(e.target.value)}
      >
        {empty ? (
          <option value="">{p.chatApiError ? t("topbar.apiUnreachable") : t("topbar.noModels")}</option>
        ) : (
          p.chatModels.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))
        )}
      </select>
      <button type="button" aria-label={t("topbar.refreshModels")} title={t("topbar.refreshModels")} onClick={p.onRefresh}>
        ⟳
      </button>
    </header>
  );
}
