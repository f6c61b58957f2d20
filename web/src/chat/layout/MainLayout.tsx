// The chat page: the chat list on the left; on the right the top bar, the open chat's transcript
// and the composer.
import { useLocale } from "../../i18n/LocaleProvider";
import { useChat, useChatTranscript } from "../ChatProvider";
import { Composer } from "../composer/Composer";
import { ChatList } from "../list/ChatList";
import { InterimTopBar, InterimTranscript } from "./interimTranscript";

/** Local or confidential: the switch the route decision follows. */
export function RouteSwitch() {
  const { t } = useLocale();
  const chat = useChat();
  return (
    <label className="route-switch">
      <span>{t("topbar.inferenceModeLabel")}</span>{" "}
      <select
        aria-label={t("topbar.inferenceModeLabel")}
        value={chat.confidentialModeEnabled ? "confidential" : "local"}
        onChange={(e) => chat.setConfidentialModeEnabled(e.target.value === "confidential")}
      >
        <option value="local">{t("topbar.inferenceLocal")}</option>
        <option value="confidential">{t("topbar.inferenceConfidential")}</option>
      </select>
    </label>
  );
}

function TopBarArea() {
  const chat = useChat();
  const route = chat.resolveInferenceTransportForOperation();
  return (
    <InterimTopBar
      chatModels={chat.chatModels}
      chatModel={chat.chatModel}
      chatApiError={chat.chatApiError}
      chatApiBase={route.ok ? route.baseUrl : chat.chatApiBaseUrl}
      onSelectModel={chat.setChatModel}
      onRefresh={() => void chat.refreshChatModels()}
      trustChip={<RouteSwitch />}
    />
  );
}

function TranscriptArea() {
  const chat = useChat();
  const { activeMessages } = useChatTranscript();
  return (
    <InterimTranscript
      activeChatId={chat.activeId}
      messages={activeMessages}
      isSending={chat.isSending}
      streamingChatId={chat.streamingChatId}
      streamingAssistantMessageId={chat.streamingAssistantMessageId}
      sendStatus={chat.sendStatus}
      queuedUserMessages={chat.queuedUserMessages}
      onSend={(text) => void chat.sendUserMessage(text)}
      onRegenerate={(id) => void chat.regenerateAssistantMessage(id)}
      onContinue={(id) => void chat.continueAssistantMessage(id)}
      onRemoveResponse={(chatId, id) => chat.removeAssistantMessage(chatId, id)}
      onRemoveRound={(chatId, id) => chat.removeConversationRound(chatId, id)}
      onUpdateQueued={chat.updateQueuedUserMessage}
      onRemoveQueued={chat.removeQueuedUserMessage}
      onMoveQueued={chat.moveQueuedUserMessage}
    />
  );
}

export function MainLayout() {
  return (
    <div className="main-layout" data-testid="main-layout">
      <aside className="sidebar">
        <ChatList />
      </aside>
      <section className="chat-column">
        <TopBarArea />
        <div className="transcript-scroll">
          <TranscriptArea />
        </div>
        <Composer />
      </section>
    </div>
  );
}
