// One row of the transcript: the avatar, label and time, the message body (or the brewing line,
// or a scheduled task's result card), its actions and the reply's follow-up questions.
import { memo, useEffect, useState, type ReactNode } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import type { ChatMessage } from "../store/chatStore";
import { parseAssistantMeta } from "../store/messageMeta";
import { isErrorReply } from "../store/replyText";
import { Chip } from "../../ui";
import { MessageBody } from "./MessageBody";
import { MarkdownText } from "./markdown/render";
import { guardNotice, isScheduledLiveResult, isScheduledResult, parseScheduledResult } from "./messageKinds";
import { liveTextOf, liveThinkingOf } from "../store/liveText";
import { AssistantActions, GuardActions, UserActions, type RowHandlers } from "./rowActions";

function ScheduledCard({ title, result }: { title: string; result: string }) {
  const { t } = useLocale();
  return (
    <div className="msg-scheduled" role="article" aria-label={t("scheduled.resultAria", { title })}>
      <div className="msg-scheduled-head">
        <strong>{t("scheduled.resultLabel")}</strong>
        <span>{title}</span>
      </div>
      <div className="msg-scheduled-sub">{t("scheduled.resultSubtitle")}</div>
      {result !== "" ? <MarkdownText text={result} /> : <p>{t("scheduled.noOutput")}</p>}
    </div>
  );
}

interface RowProps {
  message: ChatMessage;
  previousUser: ChatMessage | null;
  isPlaceholder: boolean;
  actionsDisabled: boolean;
  showFollowUps: boolean;
  followUpsDisabled: boolean;
  timeText: string;
  tamberloEnabled: boolean;
  hasSuggest: boolean;
  handlers: RowHandlers;
  /** What goes under a reply an agent team wrote; the same function from render to render. */
  renderDetail: ((message: ChatMessage) => ReactNode) | null;
}

/**
 * Whether the kind of reply a row holds is read: not while the reply streams, nor in the render
 * that draws its end, but in a task of its own after that. The kind (a failure, a guard notice,
 * a cut-off reply to continue, follow-up questions) is read from the whole text, and drawing
 * the end of a long reply is work enough for one task.
 */
function useKindRead(streaming: boolean): boolean {
  const [read, setRead] = useState(!streaming);
  if (streaming && read) setRead(false);
  useEffect(() => {
    if (streaming || read) return;
    const id = setTimeout(() => setRead(true), 0);
    return () => clearTimeout(id);
  }, [streaming, read]);
  return read;
}

export const MessageRow = memo(function MessageRow(props: RowProps) {
  const { t } = useLocale();
  const { message, handlers } = props;
  const isUser = message.role === "user";
  const kindRead = useKindRead(props.isPlaceholder);
  // A streaming reply's text is read from its pieces: only its start, never the whole.
  const live = liveTextOf(message);
  // A reply of thinking alone has text (the marker block after its thinking); its start is its thinking's.
  const thinking = live ? undefined : liveThinkingOf(message);
  const hasText = live ? live.log.firstNonBlank(live.length) >= 0 : thinking !== undefined || message.content.trim() !== "";
  const followUps =
    props.showFollowUps && kindRead && hasText && !isErrorReply(message.content) ? (parseAssistantMeta(message.content).meta.followUpQuestions ?? []) : [];
  // A text that starts like a scheduled result but does not parse as one shows as a reply.
  const start = live ?? thinking;
  const scheduled = !isUser && (start ? isScheduledLiveResult(start) : isScheduledResult(message.content)) ? parseScheduledResult(message.content) : null;
  let body: ReactNode;
  let actions: ReactNode = null;
  if (isUser) {
    body = <MessageBody message={message} />;
    actions = <UserActions message={message} disabled={props.actionsDisabled} handlers={handlers} />;
  } else if (!hasText && props.isPlaceholder) {
    // The first-text line has no children of React's: the engine writes a reply's first words
    // into it, and the line hides the brewing one, until the row draws the reply.
    body = (
      <>
        <p className="msg-first-text" data-for={message.id} />
        <p className="msg-brewing">{t("chat.brewingReply")}</p>
      </>
    );
  } else if (scheduled) {
    body = <ScheduledCard title={scheduled.title} result={scheduled.body} />;
  } else {
    body = <MessageBody message={message} />;
    // A reply still streaming is read only to be drawn: what kind of reply it is shows once it ends.
    actions = kindRead && guardNotice(message.content, props.previousUser) ? (
      <GuardActions message={message} previousUser={props.previousUser} disabled={props.actionsDisabled} handlers={handlers} hasSuggest={props.hasSuggest} />
    ) : (
      <AssistantActions
        message={message}
        previousUser={props.previousUser}
        disabled={props.actionsDisabled}
        handlers={handlers}
        tamberloEnabled={props.tamberloEnabled}
        streaming={!kindRead}
      />
    );
  }
  return (
    <div
      className={`msg-row ${isUser ? "msg-row-user" : "msg-row-assistant"}${props.isPlaceholder ? " msg-row-live" : ""}`}
      data-message-id={message.id}
      data-role={message.role}
    >
      <div className="msg-avatar" aria-hidden="true">
        {(isUser ? t("chat.you") : t("chat.assistantName")).slice(0, 1)}
      </div>
      <div className="msg-main">
        <div className="msg-head">
          <span className="msg-label">{isUser ? t("chat.you") : t("chat.assistantName")}</span>
          <time className="msg-time" dateTime={new Date(message.timestamp).toISOString()}>
            {props.timeText}
          </time>
        </div>
        <div className="msg-bubble">{body}</div>
        {!isUser && props.renderDetail ? props.renderDetail(message) : null}
        {actions}
        {followUps.length > 0 && (
          <div className="msg-followups">
            {followUps.map((q) => (
              <Chip key={q} className="chip" disabled={props.followUpsDisabled} onClick={() => handlers.send(q, { agentTeams: false })}>
                {q}
              </Chip>
            ))}
          </div>
        )}
      </div>
    </div>
  );
});
