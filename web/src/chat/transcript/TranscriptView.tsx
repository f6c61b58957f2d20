import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { openExternalUrl } from "../../bridge/externalLinks";
import type { ChatMessage } from "../store/chatStore";
import type { QueuedUserMessage } from "../pipeline/types";
import { parseAssistantMeta, userBodyText } from "../messageMeta";
import { replyAnswerCore } from "../replyText";
import { canContinue } from "../replyCompleteness";
import { MessageBody } from "./MessageBody";
import { useCopied } from "./useCopied";
import { MarkdownEnvContext, type MarkdownEnv } from "./markdown/env";
import { MarkdownText } from "./markdown/render";
import { markdownToPlainText } from "./plainText";
import { guardNotice, isErrorReply, isScheduledResult, relativeTime, scheduledResult } from "./messageKinds";
import { searchChip } from "./chips";
import type { TranscriptViewProps } from "./types";
import "./transcript.css";

const PIN_DISTANCE = 80;
const OTHER_CHAT_STREAMING =
  "A reply is still generating in another conversation. You can keep typing here; new messages queue until the pipeline is free.";

type Translate = (key: string, values?: Record<string, string | number>) => string;

async function defaultClipboard(text: string): Promise<void> {
  await navigator.clipboard.writeText(text);
}

/** Keeps the newest props callbacks behind stable functions, so memoised rows do not re-render. */
function useLatest<T>(value: T): { readonly current: T } {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}

function SearchIcon() {
  return (
    <svg className="search-icon" width="12" height="12" viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <circle cx="6.5" cy="6.5" r="4.5" fill="none" stroke="currentColor" strokeWidth="2" />
      <line x1="10" y1="10" x2="14.5" y2="14.5" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
    </svg>
  );
}

function CopyButton({ label, text, write }: { label: string; text: () => string; write: (s: string) => Promise<void> }) {
  const { t } = useLocale();
  const [copied, copy] = useCopied(write);
  const onClick = () => {
    let value: string;
    try {
      value = text();
    } catch {
      return;
    }
    copy(value);
  };
  return (
    <button type="button" className="msg-action" aria-label={label} title={label} onClick={onClick}>
      {copied ? t("chat.copied") : t("chat.copy")}
    </button>
  );
}

interface MenuItem {
  label: string;
  onSelect: () => void;
  destructive?: boolean;
}

function MoreMenu({ items, disabled }: { items: MenuItem[]; disabled: boolean }) {
  const { t } = useLocale();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);
  useEffect(() => {
    if (disabled) setOpen(false);
  }, [disabled]);
  return (
    <div className="msg-menu" ref={box}>
      <button
        type="button"
        className="msg-action"
        aria-label={t("chat.moreActions")}
        title={t("chat.moreActions")}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen((v) => !v)}
      >
        ⋯
      </button>
      {open && (
        <div className="msg-menu-list" role="menu">
          {items.map((item) => (
            <button
              key={item.label}
              type="button"
              role="menuitem"
              className={item.destructive ? "destructive" : undefined}
              onClick={() => {
                setOpen(false);
                item.onSelect();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

interface RowHandlers {
  regenerate(id: string): void;
  continueReply(id: string): void;
  askRemove(kind: "response" | "round", id: string): void;
  prefill(text: string): void;
  suggest(id: string): Promise<boolean>;
  saveAsSkill(userText: string, assistantText: string): void;
  send(text: string, options?: { agentTeams?: boolean }): void;
  write(text: string): Promise<void>;
}

function GuardActions({
  message,
  previousUser,
  disabled,
  handlers,
  hasSuggest,
}: {
  message: ChatMessage;
  previousUser: ChatMessage | null;
  disabled: boolean;
  handlers: RowHandlers;
  hasSuggest: boolean;
}) {
  const { t } = useLocale();
  const notice = guardNotice(message.content, previousUser)!;
  const [suggesting, setSuggesting] = useState(false);
  const [suggested, setSuggested] = useState(false);
  const runSuggest = () => {
    setSuggesting(true);
    handlers.suggest(message.id).then(
      (ok) => {
        setSuggesting(false);
        if (ok) setSuggested(true);
      },
      () => setSuggesting(false),
    );
  };
  return (
    <div className="msg-actions msg-guard-actions" role="group" aria-label={t("guard.recoveryAria")}>
      {notice.actions.includes("edit") && (
        <button type="button" className="msg-action" disabled={disabled || notice.blockedText.trim() === ""} onClick={() => handlers.prefill(notice.blockedText)}>
          {t("guard.editPrompt")}
        </button>
      )}
      {notice.actions.includes("suggest") && hasSuggest && (
        <button
          type="button"
          className="msg-action"
          disabled={disabled || suggesting || suggested || notice.suggestUsed}
          onClick={runSuggest}
        >
          {suggesting ? t("guard.suggesting") : t("guard.suggestRewrite")}
        </button>
      )}
      {notice.actions.includes("regenerate") && (
        <button type="button" className="msg-action" disabled={disabled} onClick={() => handlers.regenerate(message.id)}>
          {t("guard.regenerate")}
        </button>
      )}
    </div>
  );
}

function AssistantActions({
  message,
  previousUser,
  disabled,
  handlers,
  tamberloEnabled,
}: {
  message: ChatMessage;
  previousUser: ChatMessage | null;
  disabled: boolean;
  handlers: RowHandlers;
  tamberloEnabled: boolean;
}) {
  const { t } = useLocale();
  const removeItems: MenuItem[] = [
    { label: t("chat.removeResponse"), onSelect: () => handlers.askRemove("response", message.id), destructive: true },
    { label: t("chat.removeRound"), onSelect: () => handlers.askRemove("round", message.id), destructive: true },
  ];
  if (isErrorReply(message.content)) {
    return (
      <div className="msg-actions">
        <button type="button" className="msg-action" disabled={disabled} onClick={() => handlers.regenerate(message.id)}>
          {t("chat.regenerate")}
        </button>
        <MoreMenu disabled={disabled} items={removeItems} />
      </div>
    );
  }
  const answer = () => replyAnswerCore(message.content);
  const userText = previousUser ? userBodyText(previousUser.content) : "";
  return (
    <div className="msg-actions">
      {disabled ? (
        <button type="button" className="msg-action" disabled>
          {t("chat.copy")}
        </button>
      ) : (
        <CopyButton label={t("chat.copyResponse")} text={() => markdownToPlainText(answer())} write={handlers.write} />
      )}
      {canContinue(message.content) && (
        <button type="button" className="msg-action" disabled={disabled} onClick={() => handlers.continueReply(message.id)}>
          {t("chat.continue")}
        </button>
      )}
      <button type="button" className="msg-action" disabled={disabled} onClick={() => handlers.regenerate(message.id)}>
        {t("chat.regenerate")}
      </button>
      {tamberloEnabled && (
        <button
          type="button"
          className="msg-action"
          aria-label={t("chat.saveAsSkillAria")}
          disabled={disabled || message.content.trim() === ""}
          onClick={() => {
            if (userText !== "") handlers.saveAsSkill(userText, message.content);
          }}
        >
          {t("chat.saveAsSkill")}
        </button>
      )}
      <MoreMenu
        disabled={disabled}
        items={[{ label: t("chat.copyMarkdown"), onSelect: () => void handlers.write(answer()).catch(() => undefined) }, ...removeItems]}
      />
    </div>
  );
}

function UserActions({ message, disabled, handlers }: { message: ChatMessage; disabled: boolean; handlers: RowHandlers }) {
  const { t } = useLocale();
  const markdown = () => userBodyText(message.content);
  return (
    <div className="msg-actions msg-actions-user">
      {disabled ? (
        <button type="button" className="msg-action" disabled>
          {t("chat.copy")}
        </button>
      ) : (
        <CopyButton label={t("chat.copyPrompt")} text={() => markdownToPlainText(markdown())} write={handlers.write} />
      )}
      <MoreMenu disabled={disabled} items={[{ label: t("chat.copyMarkdown"), onSelect: () => void handlers.write(markdown()).catch(() => undefined) }]} />
    </div>
  );
}

function ScheduledCard({ content }: { content: string }) {
  const { t } = useLocale();
  const { title, result } = scheduledResult(content);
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
  agentTeamDetail: ReactNode;
}

const MessageRow = memo(function MessageRow(props: RowProps) {
  const { t } = useLocale();
  const { message, handlers } = props;
  const isUser = message.role === "user";
  const hasText = message.content.trim() !== "";
  const followUps = props.showFollowUps ? (parseAssistantMeta(message.content).meta.followUpQuestions ?? []) : [];
  let body: ReactNode;
  let actions: ReactNode = null;
  if (isUser) {
    body = <MessageBody message={message} />;
    actions = <UserActions message={message} disabled={props.actionsDisabled} handlers={handlers} />;
  } else if (!hasText && props.isPlaceholder) {
    body = <p className="msg-brewing">{t("chat.brewingReply")}</p>;
  } else if (isScheduledResult(message.content)) {
    body = <ScheduledCard content={message.content} />;
  } else {
    body = <MessageBody message={message} />;
    actions = guardNotice(message.content, props.previousUser) ? (
      <GuardActions message={message} previousUser={props.previousUser} disabled={props.actionsDisabled} handlers={handlers} hasSuggest={props.hasSuggest} />
    ) : (
      <AssistantActions
        message={message}
        previousUser={props.previousUser}
        disabled={props.actionsDisabled}
        handlers={handlers}
        tamberloEnabled={props.tamberloEnabled}
      />
    );
  }
  return (
    <div className={`msg-row ${isUser ? "msg-row-user" : "msg-row-assistant"}`} data-message-id={message.id} data-role={message.role}>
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
        {props.agentTeamDetail}
        {actions}
        {followUps.length > 0 && (
          <div className="msg-followups">
            {followUps.map((q) => (
              <button key={q} type="button" className="chip" disabled={props.followUpsDisabled} onClick={() => handlers.send(q, { agentTeams: false })}>
                {q}
              </button>
            ))}
          </div>
        )}
      </div>
    </div>
  );
});

function QueueItem({
  item,
  index,
  count,
  onUpdate,
  onRemove,
  onMove,
}: {
  item: QueuedUserMessage;
  index: number;
  count: number;
  onUpdate(id: string, text: string): void;
  onRemove(id: string): void;
  onMove(id: string, direction: "up" | "down"): void;
}) {
  const { t } = useLocale();
  const [draft, setDraft] = useState<string | null>(null);
  if (draft !== null) {
    return (
      <li className="queue-item queue-item-editing">
        <textarea aria-label={t("chat.queuedPromptEditor")} value={draft} onChange={(e) => setDraft(e.target.value)} />
        <button type="button" onClick={() => setDraft(null)}>
          {t("common.cancel")}
        </button>
        <button
          type="button"
          onClick={() => {
            if (draft.trim() === "") onRemove(item.id);
            else onUpdate(item.id, draft);
            setDraft(null);
          }}
        >
          {t("common.save")}
        </button>
      </li>
    );
  }
  return (
    <li className="queue-item">
      <span className="queue-text">{item.text}</span>
      <button type="button" aria-label={t("chat.queuedMoveUp")} title={t("chat.queuedMoveUp")} disabled={index === 0} onClick={() => onMove(item.id, "up")}>
        ↑
      </button>
      <button
        type="button"
        aria-label={t("chat.queuedMoveDown")}
        title={t("chat.queuedMoveDown")}
        disabled={index === count - 1}
        onClick={() => onMove(item.id, "down")}
      >
        ↓
      </button>
      <button type="button" aria-label={t("chat.queuedEdit")} title={t("chat.queuedEdit")} onClick={() => setDraft(item.text)}>
        ✎
      </button>
      <button type="button" aria-label={t("chat.queuedDelete")} title={t("chat.queuedDelete")} onClick={() => onRemove(item.id)}>
        ✕
      </button>
    </li>
  );
}

function RemoveDialog({
  kind,
  onCancel,
  onConfirm,
}: {
  kind: "response" | "round";
  onCancel(): void;
  onConfirm(): void;
}) {
  const { t } = useLocale();
  const confirmRef = useRef<HTMLButtonElement | null>(null);
  useEffect(() => {
    confirmRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onCancel();
      } else if (e.key === "Enter") {
        e.preventDefault();
        onConfirm();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onCancel, onConfirm]);
  const title = kind === "response" ? t("chat.removeResponseTitle") : t("chat.removeRoundTitle");
  return (
    <div className="transcript-dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="transcript-dialog" role="alertdialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        <p>{kind === "response" ? t("chat.removeResponseBody") : t("chat.removeRoundBody")}</p>
        <div className="transcript-dialog-actions">
          <button type="button" onClick={onCancel}>
            {t("chat.cancel")}
          </button>
          <button type="button" ref={confirmRef} className="destructive" onClick={onConfirm}>
            {t("chat.delete")}
          </button>
        </div>
      </div>
    </div>
  );
}

function WelcomeCard({ withCard, chipsEnabled, onSend, t }: { withCard: boolean; chipsEnabled: boolean; onSend(text: string): void; t: Translate }) {
  const chips = [t("chat.welcomeChipHelp"), t("chat.welcomeChipNews"), t("chat.welcomeChipCompare")];
  return (
    <section className="transcript-welcome">
      {withCard && (
        <>
          <h1>{t("chat.welcomeTitle")}</h1>
          <p>{t("chat.welcomeSubtitleDesktop")}</p>
        </>
      )}
      <div className="transcript-welcome-chips">
        {chips.map((c) => (
          <button key={c} type="button" className="chip" disabled={!chipsEnabled} onClick={() => onSend(c)}>
            {c}
          </button>
        ))}
      </div>
    </section>
  );
}

/** The open chat's messages with their actions, the status block and the queue. */
export function TranscriptView(props: TranscriptViewProps) {
  const { t, locale } = useLocale();
  const latest = useLatest(props);
  const scroller = useRef<HTMLDivElement | null>(null);
  const pinnedRef = useRef(true);
  const followingRef = useRef(false);
  /** Where the list was scrolled to last, to tell the reader moving up from content growing. */
  const lastTop = useRef(0);
  const [pinned, setPinned] = useState(true);
  const [confirm, setConfirm] = useState<{ kind: "response" | "round"; id: string } | null>(null);
  const [now, setNow] = useState(() => (props.now ?? Date.now)());

  const { activeChatId, messages, isSending, streamingChatId, streamingAssistantMessageId } = props;
  const streamingHere = isSending && streamingChatId !== null && streamingChatId === activeChatId;

  // Message times move on once a minute.
  useEffect(() => {
    const clock = latest.current.now ?? Date.now;
    setNow(clock());
    const id = setInterval(() => setNow(clock()), 30_000);
    return () => clearInterval(id);
  }, [messages.length, latest]);

  const setPin = useCallback((value: boolean) => {
    pinnedRef.current = value;
    setPinned(value);
  }, []);

  const scrollToBottom = useCallback((smooth: boolean) => {
    const el = scroller.current;
    if (!el) return;
    if (smooth && typeof el.scrollTo === "function") {
      followingRef.current = true;
      el.scrollTo({ top: el.scrollHeight, left: 0, behavior: "smooth" });
    } else {
      el.scrollTop = el.scrollHeight;
      el.scrollLeft = 0;
      lastTop.current = el.scrollTop;
    }
  }, []);

  const followLatest = useCallback(() => {
    setPin(true);
    scrollToBottom(true);
  }, [setPin, scrollToBottom]);

  useEffect(() => {
    const register = latest.current.registerPinHandler;
    if (!register) return;
    const unregister = register(followLatest);
    return () => {
      if (typeof unregister === "function") unregister();
      else register(null);
    };
  }, [followLatest, latest]);

  // Another chat opens pinned; its removal prompt closes.
  useLayoutEffect(() => {
    setPin(true);
    setConfirm(null);
  }, [activeChatId, setPin]);

  // A new message of the user's own re-pins.
  const lastUserId = useMemo(() => {
    for (let i = messages.length - 1; i >= 0; i--) if (messages[i]!.role === "user") return messages[i]!.id;
    return null;
  }, [messages]);
  const seenUserId = useRef<string | null>(lastUserId);
  useLayoutEffect(() => {
    if (lastUserId !== seenUserId.current) {
      seenUserId.current = lastUserId;
      if (lastUserId !== null) setPin(true);
    }
  }, [lastUserId, setPin]);

  useLayoutEffect(() => {
    if (pinnedRef.current) scrollToBottom(false);
  }, [messages, activeChatId, pinned, props.queuedUserMessages, props.sendStatus, scrollToBottom]);

  // Content that grows or settles (fonts, formulas, images) keeps a pinned list at the bottom.
  const list = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const el = list.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (pinnedRef.current && !followingRef.current) scrollToBottom(false);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [scrollToBottom]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    const movedUp = el.scrollTop < lastTop.current - 1;
    lastTop.current = el.scrollTop;
    if (followingRef.current) {
      if (distance <= PIN_DISTANCE) followingRef.current = false;
      return;
    }
    // Only the reader moving up leaves the bottom; content growing below does not.
    if (distance <= PIN_DISTANCE) {
      if (!pinnedRef.current) setPin(true);
    } else if (movedUp && pinnedRef.current) {
      setPin(false);
    }
  };
  const stopFollowing = () => {
    followingRef.current = false;
  };

  const handlers = useMemo<RowHandlers>(
    () => ({
      regenerate: (id) => latest.current.onRegenerate(id),
      continueReply: (id) => latest.current.onContinue(id),
      askRemove: (kind, id) => setConfirm({ kind, id }),
      prefill: (text) => latest.current.onPrefillComposer?.(text),
      suggest: (id) => latest.current.onSuggestSaferWording?.(id) ?? Promise.resolve(false),
      saveAsSkill: (userText, assistantText) => latest.current.onSaveAsSkill?.({ userText, assistantText }),
      send: (text, options) => latest.current.onSend(text, options),
      write: (text) => (latest.current.writeClipboard ?? defaultClipboard)(text),
    }),
    [latest],
  );

  const env = useMemo<MarkdownEnv>(
    () => ({
      catalog: null,
      openLink: (url) => {
        const open = latest.current.onOpenLink;
        if (open) open(url);
        else void openExternalUrl(url).catch(() => undefined);
      },
      writeClipboard: (text) => (latest.current.writeClipboard ?? defaultClipboard)(text),
    }),
    [latest],
  );

  const confirmRemove = useCallback(() => {
    const pending = confirm;
    setConfirm(null);
    const chatId = latest.current.activeChatId;
    if (!pending || !chatId) return;
    const run = pending.kind === "response" ? latest.current.onRemoveResponse : latest.current.onRemoveRound;
    void Promise.resolve(run(chatId, pending.id)).catch(() => undefined);
  }, [confirm, latest]);
  const cancelRemove = useCallback(() => setConfirm(null), []);

  const queued = props.queuedUserMessages;
  const nothingQueued = queued.length === 0;
  const chipsEnabled = messages.length === 0 && nothingQueued && !isSending;

  // The newest assistant reply offers its follow-up questions when it has text and is no failure.
  let followUpsFor: string | null = null;
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!;
    if (m.role !== "assistant") continue;
    if (m.content.trim() !== "" && !isErrorReply(m.content)) followUpsFor = m.id;
    break;
  }

  const rows: ReactNode[] = [];
  let previousUser: ChatMessage | null = null;
  for (const m of messages) {
    rows.push(
      <MessageRow
        key={m.id}
        message={m}
        previousUser={m.role === "user" ? null : previousUser}
        isPlaceholder={m.id === streamingAssistantMessageId && isSending}
        actionsDisabled={streamingHere}
        showFollowUps={m.id === followUpsFor}
        followUpsDisabled={streamingHere}
        timeText={relativeTime(m.timestamp, now, locale)}
        tamberloEnabled={props.tamberloEnabled === true}
        hasSuggest={props.onSuggestSaferWording !== undefined}
        handlers={handlers}
        agentTeamDetail={m.role === "assistant" && props.renderAgentTeamDetail ? props.renderAgentTeamDetail(m) : null}
      />,
    );
    if (m.role === "user") previousUser = m;
  }

  const searchProgress = props.searchQueryProgress ?? [];
  const showStatus =
    !nothingQueued || ((streamingChatId === null || streamingChatId === activeChatId) && (props.sendStatus !== null || isSending));

  return (
    <MarkdownEnvContext.Provider value={env}>
      <div className="transcript">
        <div className="transcript-scroll" ref={scroller} onScroll={onScroll} onWheel={stopFollowing} onTouchMove={stopFollowing} data-testid="transcript">
          <div className="transcript-list" ref={list}>
            {isSending && streamingChatId !== null && streamingChatId !== activeChatId && (
              <p className="transcript-notice" role="status">
                {OTHER_CHAT_STREAMING}
              </p>
            )}
            {activeChatId === null && nothingQueued ? (
              <WelcomeCard withCard chipsEnabled={chipsEnabled} onSend={(text) => handlers.send(text)} t={t} />
            ) : messages.length === 0 ? (
              <WelcomeCard withCard={false} chipsEnabled={chipsEnabled} onSend={(text) => handlers.send(text)} t={t} />
            ) : null}
            {rows}
            {showStatus && (
              <div className="transcript-status" data-testid="transcript-status">
                {props.sendStatus !== null && (
                  <div className="transcript-status-line" title={props.sendStatus}>
                    {props.sendStatus}
                  </div>
                )}
                {props.sendStatus === null && streamingHere && <div className="transcript-status-line">{t("chat.preparingReply")}</div>}
                {searchProgress.length > 0 && (
                  <div className="search-chips" aria-live="polite">
                    {searchProgress.map((entry, i) => {
                      const chip = searchChip(entry);
                      return (
                        <span key={`${entry.query}-${i}`} className={`search-chip search-chip-${entry.status}`} title={chip.title}>
                          <SearchIcon /> {chip.label} <em>{chip.state}</em>
                        </span>
                      );
                    })}
                  </div>
                )}
                {props.agentWorkerProgress}
                {!nothingQueued && (
                  <div className="transcript-queue">
                    <div>{t("chat.queuedMessages", { count: queued.length })}</div>
                    <ol aria-label={t("chat.queuedListAria")}>
                      {queued.map((q, i) => (
                        <QueueItem
                          key={q.id}
                          item={q}
                          index={i}
                          count={queued.length}
                          onUpdate={(id, text) => latest.current.onUpdateQueued(id, text)}
                          onRemove={(id) => latest.current.onRemoveQueued(id)}
                          onMove={(id, direction) => latest.current.onMoveQueued(id, direction)}
                        />
                      ))}
                    </ol>
                  </div>
                )}
              </div>
            )}
          </div>
        </div>
        {!pinned && (
          <button type="button" className="transcript-follow" aria-label={t("chat.resumeScroll")} onClick={followLatest}>
            {t("chat.followLatest")}
          </button>
        )}
        {confirm && <RemoveDialog kind={confirm.kind} onCancel={cancelRemove} onConfirm={confirmRemove} />}
      </div>
    </MarkdownEnvContext.Provider>
  );
}
