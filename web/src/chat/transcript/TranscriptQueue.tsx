// The messages waiting while a reply streams: each can be edited, moved up or down, or deleted.
import { useState } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import type { QueuedUserMessage } from "../pipeline/types";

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

/** The queued messages under the status block. */
export function TranscriptQueue({
  queued,
  onUpdate,
  onRemove,
  onMove,
}: {
  queued: readonly QueuedUserMessage[];
  onUpdate(id: string, text: string): void;
  onRemove(id: string): void;
  onMove(id: string, direction: "up" | "down"): void;
}) {
  const { t } = useLocale();
  return (
    <div className="transcript-queue">
      <div>{t("chat.queuedMessages", { count: queued.length })}</div>
      <ol aria-label={t("chat.queuedListAria")}>
        {queued.map((q, i) => (
          <QueueItem key={q.id} item={q} index={i} count={queued.length} onUpdate={onUpdate} onRemove={onRemove} onMove={onMove} />
        ))}
      </ol>
    </div>
  );
}
