// Staged files on the composer and the files of a stored user message: pictures as previews,
// other files as chips with their text quality.
import { useLocale } from "../i18n/LocaleProvider";
import { IconButton } from "../ui";
import type { PendingAttachment } from "../chat/pipeline/types";
import { imageTypeFromName, isImageAttachment } from "./names";
import { useVaultAccess } from "./vaultAccess";
import { VaultImage } from "./VaultImage";

function mimeOf(fileName: string, manifestMime: unknown): string {
  return typeof manifestMime === "string" && manifestMime.startsWith("image/") ? manifestMime : imageTypeFromName(fileName);
}

const quality = (q: unknown) => (typeof q === "string" && q ? q : null);

export function ComposerAttachments({ items, onRemove }: { items: readonly PendingAttachment[]; onRemove: (fileId: string) => void }) {
  const { t } = useLocale();
  const access = useVaultAccess();
  if (items.length === 0) return null;
  return (
    <ul className="composer-attachments" aria-label={t("attach.stagedListAria")}>
      {items.map((a) => {
        const q = quality(a.manifest?.textQuality);
        const image = isImageAttachment(a.fileName, a.manifest?.modality);
        const remove = <IconButton icon="close" size="sm" label={`${t("attach.removeDocument")}${t("common.colon")}${a.fileName}`} tooltip={t("attach.removeDocument")} onClick={() => onRemove(a.fileId)} />;
        return (
          <li key={a.fileId} className={image ? "attachment-preview" : "attachment-chip"} data-testid="staged-attachment">
            {image && access && (
              <VaultImage
                load={() => (a.scope === "team" ? access.readTeamFile(a.fileId, a.fileName) : access.readChatAttachment(a.chatId ?? access.chatId ?? "", a.fileId))}
                mime={mimeOf(a.fileName, a.manifest?.mime)}
                fileName={a.fileName}
                alt={t("attach.preview.alt", { fileName: a.fileName })}
                maxHeightRem={12}
              />
            )}
            <span className="attachment-name">{a.fileName}</span>
            {q && <span className="attachment-quality">{q}</span>}
            {remove}
          </li>
        );
      })}
    </ul>
  );
}

export interface StoredAttachment {
  fileId: string;
  fileName: string;
  textQuality?: unknown;
  modality?: unknown;
}

export function MessageAttachments({ items }: { items: readonly StoredAttachment[] }) {
  const { t } = useLocale();
  const access = useVaultAccess();
  if (items.length === 0) return null;
  return (
    <ul className="msg-attachments">
      {items.map((a) => {
        const q = quality(a.textQuality);
        if (isImageAttachment(a.fileName, a.modality) && access?.chatId) {
          const chatId = access.chatId;
          return (
            <li key={a.fileId} className="attachment-preview">
              <figure>
                <VaultImage load={() => access.readChatAttachment(chatId, a.fileId)} mime={imageTypeFromName(a.fileName)} fileName={a.fileName} alt={t("attach.preview.alt", { fileName: a.fileName })} maxHeightRem={14} />
                <figcaption>{a.fileName}</figcaption>
              </figure>
            </li>
          );
        }
        return (
          <li key={a.fileId} className="attachment-chip">
            <span className="attachment-name">{a.fileName}</span>
            {q && <span className="attachment-quality">{q}</span>}
          </li>
        );
      })}
    </ul>
  );
}
