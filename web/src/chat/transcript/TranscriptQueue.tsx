// The messages waiting while a reply streams: each can be edited, moved up or down, or deleted.
import { useState } from "react";
import { useLocale } from "../../i18n/LocaleProvider";
import { Button, IconButton } from "../../ui";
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
        <textarea className="ui-input ui-textarea" aria-label={t("chat.queuedPromptEditor")} value={draft} onChange={(e) => setDraft(e.target.value)} />
        <Button size="sm" onClick={() => setDraft(null)}>
          {t("common.cancel")}
        </Button>
        <Button
          size="sm"
          variant="primary"
          onClick={() => {
            if (draft.trim() === "") onRemove(item.id);
            else onUpdate(item.id, draft);
            setDraft(null);
          }}
        >
          {t("common.save")}
        </Button>
      </li>
    );
  }
  return (
    <li className="queue-item">
      <span className="queue-text">{item.text}</span>
      <IconButton label={t("chat.queuedMoveUp")} icon="up" size="sm" disabled={index === 0} onClick={() => onMove(item.id, "up")} />
      <IconButton label={t("chat.queuedMoveDown")} icon="down" size="sm" disabled={index === count - 1} onClick={() => onMove(item.id, "down")} />
      <IconButton label={t("chat.queuedEdit")} icon="edit" size="sm" onClick={() => setDraft(item.text)} />
      <IconButton label={t("chat.queuedDelete")} icon="trash" size="sm" onClick={() => onRemove(item.id)} />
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
