// The open chat's transcript: the message rows, the status block with the search progress and
// the queue, the follow-latest button, and the removal prompt. Keeps the list pinned to the
// bottom while the reader is there. Only the rows on screen (and a screen above and below) are
// drawn; the rest stand in as spacers of their measured or estimated height (rowWindow.ts).
import { useCallback, useDeferredValue, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { openExternalUrl } from "../../bridge/externalLinks";
import type { ChatMessage } from "../store/chatStore";
import { Button, Chip, Icon, Notice } from "../../ui";
import { MarkdownEnvContext, nearScreen, type MarkdownEnv } from "./markdown/env";
import { relativeTime } from "./messageKinds";
import { searchChip } from "./chips";
import { MessageRow } from "./MessageRow";
import { StreamAnnouncer } from "./StreamAnnouncer";
import { liveTextOf, liveThinkingOf } from "../store/liveText";
import { RemoveDialog } from "./RemoveDialog";
import type { RowHandlers } from "./rowActions";
import { TranscriptQueue } from "./TranscriptQueue";
import { useRowWindow } from "./useRowWindow";
import type { TranscriptViewProps } from "./types";
import { MarkdownWarmUp } from "./markdown/WarmUp";
import "./transcript.css";

/** Unit tests render the transcript many times over; the warm-up is for the real page. */
const WARM_UP = import.meta.env.MODE !== "test";

const PIN_DISTANCE = 80;
const NO_MESSAGES: readonly ChatMessage[] = [];
const OTHER_CHAT_STREAMING = "A reply is still generating in another conversation. You can keep typing here; new messages queue until the pipeline is free.";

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

function WelcomeCard({ withCard, chipsEnabled, onSend, t }: { withCard: boolean; chipsEnabled: boolean; onSend(text: string): void; t: Translate }) {
  const chips = [t("chat.welcomeChipHelp"), t("chat.welcomeChipNews"), t("chat.welcomeChipCompare")];
  return (
    <section className="transcript-welcome">
      {withCard && (
        <>
          <img className="transcript-welcome-logo" src="/velmora-logo.svg" alt="" width={56} height={56} />
          <h1>{t("chat.welcomeTitle")}</h1>
          <p>{t("chat.welcomeSubtitleDesktop")}</p>
        </>
      )}
      <div className="transcript-welcome-chips">
        {chips.map((c) => (
          <Chip key={c} className="chip" disabled={!chipsEnabled} onClick={() => onSend(c)}>
            {c}
          </Chip>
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

  const { activeChatId, isSending, streamingChatId, streamingAssistantMessageId } = props;
  const streamingHere = isSending && streamingChatId !== null && streamingChatId === activeChatId;

  // A chat's first rows are drawn in a deferred render, which yields to input between rows, so
  // opening a chat never holds the page for the whole of its first screen's markdown; until
  // they are in, the list shows nothing (not the empty chat's suggestions). Later changes and a
  // reply streaming here are drawn at once.
  // Only a first draw is deferred: a deferred value that changed with every message list would
  // draw the whole transcript again, in a task of its own, after each new message.
  const opened = useMemo(() => ({ chatId: activeChatId, messages: props.messages }), [activeChatId, props.messages]);
  const drawnChat = useRef<string | null>(null);
  const firstDraw = !streamingHere && props.messages.length > 0 && drawnChat.current !== activeChatId;
  const deferred = useDeferredValue(firstDraw ? opened : null);
  const messages = !firstDraw ? props.messages : deferred?.chatId === activeChatId ? deferred.messages : NO_MESSAGES;
  const waitingForRows = firstDraw && messages.length === 0;
  useLayoutEffect(() => {
    if (messages.length > 0) drawnChat.current = activeChatId;
  });

  // Message times move on once a minute. The clock is also read whenever the number of messages
  // changes, in the render that draws them: an effect reading it after the commit would draw the
  // transcript a second time, in a task of its own that can fall into the frame that paints a
  // reply's first words.
  // eslint-disable-next-line react-hooks/exhaustive-deps -- read again for each new message count
  const clockAtCount = useMemo(() => (props.now ?? Date.now)(), [messages.length]);
  const timeNow = Math.max(now, clockAtCount);
  useEffect(() => {
    const clock = latest.current.now ?? Date.now;
    const id = setInterval(() => setNow(clock()), 30_000);
    return () => clearInterval(id);
  }, [latest]);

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

  // A reply's first words go straight into its row's first-text line (the row draws none itself)
  // until the row draws the reply.
  useEffect(() => {
    const register = latest.current.registerFirstTextWriter;
    if (!register) return;
    const write = (messageId: string, text: string): boolean => {
      for (const el of scroller.current?.querySelectorAll<HTMLElement>(".msg-first-text") ?? []) {
        if (el.dataset.for !== messageId) continue;
        el.textContent = text;
        return true;
      }
      return false;
    };
    const unregister = register(write);
    return () => {
      if (typeof unregister === "function") unregister();
      else register(null);
    };
  }, [latest]);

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

  const rowWindow = useRowWindow({ openKey: activeChatId, rows: messages, scroller, pinned: pinnedRef, following: followingRef, lastTop });

  useLayoutEffect(() => {
    if (pinnedRef.current) scrollToBottom(false);
  }, [messages, activeChatId, pinned, props.queuedUserMessages, props.sendStatus, scrollToBottom, rowWindow.layout]);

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
    rowWindow.sync();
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
      // Spaces of a long reply looked at while rows are drawn are judged where the view will be:
      // a list kept at its end is scrolled there after the rows' own layout effects have run.
      nearView: (el) => {
        const r = el.getBoundingClientRect();
        const box = scroller.current;
        const shift = box && pinnedRef.current ? Math.max(0, box.scrollHeight - box.clientHeight - box.scrollTop) : 0;
        return nearScreen(r.top, r.bottom, window.innerHeight, shift);
      },
      openLink: (url) => {
        const open = latest.current.onOpenLink;
        if (open) open(url);
        else void openExternalUrl(url).catch(() => undefined);
      },
      writeClipboard: (text) => (latest.current.writeClipboard ?? defaultClipboard)(text),
    }),
    [latest],
  );

  // Behind a stable function: an element made here for every row on every render would draw
  // every memoised row again whenever the transcript renders.
  const renderDetail = useCallback((m: ChatMessage) => latest.current.renderAgentTeamDetail?.(m) ?? null, [latest]);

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

  // The newest assistant reply offers its follow-up questions (when it has text and is no
  // failure: its row reads that).
  let followUpsFor: string | null = null;
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i]!;
    if (m.role !== "assistant") continue;
    // A reply still streaming has none yet (they are written when it ends).
    if (m.id === streamingAssistantMessageId && isSending) break;
    followUpsFor = m.id;
    break;
  }

  // The user message each reply answers (the nearest one before it).
  const previousUserIndex = useMemo(() => {
    const out = new Int32Array(messages.length);
    let last = -1;
    messages.forEach((m, i) => {
      out[i] = m.role === "user" ? -1 : last;
      if (m.role === "user") last = i;
    });
    return out;
  }, [messages]);

  const rows: ReactNode[] = rowWindow.pieces.map((piece) => {
    if (piece.kind === "gap") {
      return <div key={`gap-${piece.from}`} className="transcript-spacer" aria-hidden="true" style={{ height: piece.height }} />;
    }
    const m = messages[piece.index]!;
    const before = previousUserIndex[piece.index]!;
    return (
      <MessageRow
        key={m.id}
        message={m}
        previousUser={before >= 0 ? messages[before]! : null}
        isPlaceholder={m.id === streamingAssistantMessageId && isSending}
        actionsDisabled={streamingHere}
        showFollowUps={m.id === followUpsFor}
        followUpsDisabled={streamingHere}
        timeText={relativeTime(m.timestamp, timeNow, locale)}
        tamberloEnabled={props.tamberloEnabled === true}
        hasSuggest={props.onSuggestSaferWording !== undefined}
        handlers={handlers}
        renderDetail={props.renderAgentTeamDetail ? renderDetail : null}
      />
    );
  });

  // The reply being written (or just finished) in this chat is read out as it grows.
  const announcedMessage = streamingAssistantMessageId ? messages.find((m) => m.id === streamingAssistantMessageId) : undefined;
  const lastAnnounced = useRef<{ id: string; text: string } | null>(null);
  if (announcedMessage) lastAnnounced.current = { id: announcedMessage.id, text: announcedMessage.content };
  else if (lastAnnounced.current && !messages.some((m) => m.id === lastAnnounced.current!.id)) lastAnnounced.current = null;
  const finished = lastAnnounced.current ? messages.find((m) => m.id === lastAnnounced.current!.id) : undefined;
  const announcedId = lastAnnounced.current?.id ?? null;
  const announcedText = announcedMessage?.content ?? finished?.content ?? "";
  const announcedLive = liveTextOf(announcedMessage);
  const announcedThinking = liveThinkingOf(announcedMessage);

  const searchProgress = props.searchQueryProgress ?? [];
  const showStatus = !nothingQueued || ((streamingChatId === null || streamingChatId === activeChatId) && (props.sendStatus !== null || isSending));

  return (
    <MarkdownEnvContext.Provider value={env}>
      {WARM_UP && <MarkdownWarmUp />}
      <div className="transcript">
        <div className="transcript-scroll" ref={scroller} onScroll={onScroll} onWheel={stopFollowing} onTouchMove={stopFollowing} data-testid="transcript">
          <div className="transcript-list" ref={list}>
            {isSending && streamingChatId !== null && streamingChatId !== activeChatId && (
              <Notice tone="info" className="transcript-notice">
                <p>{OTHER_CHAT_STREAMING}</p>
              </Notice>
            )}
            {activeChatId === null && nothingQueued ? (
              <WelcomeCard withCard chipsEnabled={chipsEnabled} onSend={(text) => handlers.send(text)} t={t} />
            ) : messages.length === 0 && !waitingForRows ? (
              <WelcomeCard withCard={false} chipsEnabled={chipsEnabled} onSend={(text) => handlers.send(text)} t={t} />
            ) : null}
            {messages.length > 0 && (
              <div className="transcript-rows" ref={rowWindow.rows} onFocus={rowWindow.onFocus} onBlur={rowWindow.onBlur}>
                {rows}
              </div>
            )}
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
                        <span key={`${entry.query}-${i}`} className={`ui-chip search-chip search-chip-${entry.status}`} title={chip.title}>
                          <Icon name="search" size={12} /> {chip.label} <em>{chip.state}</em>
                        </span>
                      );
                    })}
                  </div>
                )}
                {props.agentWorkerProgress}
                {!nothingQueued && (
                  <TranscriptQueue
                    queued={queued}
                    onUpdate={(id, text) => latest.current.onUpdateQueued(id, text)}
                    onRemove={(id) => latest.current.onRemoveQueued(id)}
                    onMove={(id, direction) => latest.current.onMoveQueued(id, direction)}
                  />
                )}
              </div>
            )}
          </div>
        </div>
        <StreamAnnouncer messageId={announcedId} text={announcedText} live={announcedLive} thinking={announcedThinking} streaming={streamingHere} />
        {!pinned && (
          <Button variant="secondary" size="sm" icon="down" className="transcript-follow" aria-label={t("chat.resumeScroll")} onClick={followLatest}>
            {t("chat.followLatest")}
          </Button>
        )}
        {confirm && <RemoveDialog kind={confirm.kind} onCancel={cancelRemove} onConfirm={confirmRemove} />}
      </div>
    </MarkdownEnvContext.Provider>
  );
}
