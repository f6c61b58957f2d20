import { memo, useContext, useMemo } from "react";
import type { ChatMessage } from "../store/chatStore";
import { useLocale } from "../../i18n/LocaleProvider";
import { isExternalHttpUrl } from "../../bridge/externalLinks";
import type { UrlFetchMeta } from "../store/messageMeta";
import { MarkdownText } from "./markdown/render";
import { SourceItems } from "./markdown/SourceItems";
import { MarkdownEnvContext, type MarkdownEnv } from "./markdown/env";
import { RemoteImagesScope } from "./markdown/remoteImages";
import { assistantParts, liveParts, liveThinkingAlone, sourcesLine, userParts, type AssistantParts } from "./messageParts";
import { liveTextOf, liveThinkingOf, type LiveText } from "../store/liveText";
import { urlFetchChipText } from "./chips";
import { MessageAttachments } from "../../vault/AttachmentChips";
import { EditedImageCard } from "../../vault/EditedImageCard";

const THINKING_LABEL = "Thinking";

function SourcesList({ text, catalog }: { text: string; catalog: AssistantPartsCatalog }) {
  const { openLink } = useContext(MarkdownEnvContext);
  return (
    <details className="msg-sources">
      <summary>{text}</summary>
      <ol>
        <SourceItems sources={catalog} openLink={openLink} />
      </ol>
    </details>
  );
}

type AssistantPartsCatalog = AssistantParts["catalog"];

/** What a streaming reply read as pieces shows (an answer, and its thinking: no trailer or sources). */
const LIVE_PARTS: AssistantParts = { meta: {}, thinking: null, answer: "", catalog: [], providedCount: 0 };

/**
 * A streaming reply's text as pieces: the whole text, or (`thinking`) the thinking of a reply of
 * thinking alone, whose text is the thinking followed by the marker block.
 */
type LiveBody = { live: LiveText; thinking: boolean };

function AssistantBody({ content, live }: { content: string; live: LiveBody | undefined }) {
  const outer = useContext(MarkdownEnvContext);
  // A streaming reply's answer (and the thinking before it, or its thinking alone) is read from
  // its pieces while the rest of its text holds no mark.
  const liveRead = useMemo(() => (live ? (live.thinking ? liveThinkingAlone(live.live) : liveParts(live.live)) : null), [live]);
  const parts = useMemo(() => (liveRead ? LIVE_PARTS : assistantParts(content)), [content, liveRead]);
  const thinking = liveRead ? liveRead.thinking : parts.thinking;
  const liveAnswerText = liveRead?.answer ?? null;
  const answer = liveAnswerText ?? parts.answer;
  const hasAnswer = liveAnswerText ? liveAnswerText.log.firstNonBlank(liveAnswerText.length) >= 0 : parts.answer.trim() !== "";
  // The catalog keeps its identity while its contents stay the same, so finished blocks stay memoised.
  const catalogKey = JSON.stringify(parts.catalog);
  const catalog = useMemo(() => (parts.catalog.length > 0 ? parts.catalog : null), [catalogKey]); // eslint-disable-line react-hooks/exhaustive-deps
  const env = useMemo<MarkdownEnv>(() => ({ ...outer, catalog }), [outer, catalog]);
  return (
    <MarkdownEnvContext.Provider value={env}>
      {thinking !== null && (
        <details className="msg-thinking">
          <summary>{THINKING_LABEL}</summary>
          <MarkdownText text={thinking} withCitations={false} />
        </details>
      )}
      {hasAnswer && <MarkdownText text={answer} />}
      {parts.catalog.length > 0 && (
        <SourcesList text={sourcesLine(parts.answer, parts.catalog, parts.providedCount)} catalog={parts.catalog} />
      )}
      {parts.meta.imageEditResult && <EditedImageCard result={parts.meta.imageEditResult} />}
    </MarkdownEnvContext.Provider>
  );
}

function AddressChip({ entry }: { entry: UrlFetchMeta }) {
  const { t } = useLocale();
  const { openLink } = useContext(MarkdownEnvContext);
  const shown = entry.displayUrl?.trim() || entry.url;
  const { text, tone, icon } = urlFetchChipText(entry, t);
  const title = `${shown} — ${text}`;
  const inner = (
    <>
      <span className="chip-icon" aria-hidden="true">
        {icon}
      </span>
      <span className="chip-label">{shown}</span>
      <span className="chip-state">{text}</span>
    </>
  );
  if (!isExternalHttpUrl(entry.url)) {
    return (
      <span className={`url-chip url-chip-${tone}`} title={title}>
        {inner}
      </span>
    );
  }
  return (
    <a
      className={`url-chip url-chip-${tone}`}
      href={entry.url}
      target="_blank"
      rel="noopener noreferrer"
      title={title}
      onClick={(e) => {
        e.preventDefault();
        openLink(entry.url);
      }}
    >
      {inner}
    </a>
  );
}

function UserBody({ content }: { content: string }) {
  const parts = useMemo(() => userParts(content), [content]);
  return (
    <>
      {parts.meta.urlFetches && parts.meta.urlFetches.length > 0 && (
        <div className="msg-url-chips">
          {parts.meta.urlFetches.map((f, i) => (
            <AddressChip key={`${f.url}-${i}`} entry={f} />
          ))}
        </div>
      )}
      {parts.meta.attachments && parts.meta.attachments.length > 0 && <MessageAttachments items={parts.meta.attachments} />}
      {parts.text !== "" && <MarkdownText text={parts.text} />}
    </>
  );
}

/** The pieces a streaming reply's text is read from, undefined for a text known whole. */
function liveBodyOf(message: Pick<ChatMessage, "content">): LiveBody | undefined {
  const live = liveTextOf(message);
  if (live) return { live, thinking: false };
  const thinking = liveThinkingOf(message);
  return thinking ? { live: thinking, thinking: true } : undefined;
}

/** The rendered text of one stored message. */
export const MessageBody = memo(function MessageBody({ message }: { message: Pick<ChatMessage, "role" | "content"> }) {
  // One reading per record shown: the body reads the pieces again only for a new record.
  const live = useMemo(() => (message.role === "user" ? undefined : liveBodyOf(message)), [message]);
  return (
    <RemoteImagesScope>
      {message.role === "user" ? <UserBody content={message.content} /> : <AssistantBody content={message.content} live={live} />}
    </RemoteImagesScope>
  );
});
