// The edited picture a reply produced: shown from the chat's derived folder, with copy, save and
// a follow-up request.
import { useRef } from "react";
import { useLocale } from "../i18n/LocaleProvider";
import { Button } from "../ui";
import type { ImageEditResultMeta } from "../chat/store/messageMeta";
import { imageTypeFromName } from "./names";
import { useVaultAccess } from "./vaultAccess";
import { copyImage, saveImage, VaultImage } from "./VaultImage";

export function EditedImageCard({ result }: { result: ImageEditResultMeta }) {
  const { t } = useLocale();
  const access = useVaultAccess();
  const bytes = useRef<Uint8Array | null>(null);
  if (!access?.chatId) return null;
  const chatId = access.chatId;
  const mime = imageTypeFromName(result.derivedFileName);
  const read = async () => (bytes.current ??= await access.readChatDerived(chatId, result.derivedFileId));
  return (
    <div className="edited-image-card" data-testid="edited-image-card">
      <VaultImage load={read} mime={mime} fileName={result.derivedFileName} alt={t("imageEdit.preview.alt")} maxHeightRem={16} />
      <div className="edited-image-actions">
        <Button size="sm" icon="copy" onClick={() => void read().then((b) => b && copyImage(b, mime, result.derivedFileName))}>
          {t("imageEdit.action.copy")}
        </Button>
        <Button size="sm" onClick={() => void read().then((b) => b && saveImage(b, mime, result.derivedFileName))}>
          {t("imageEdit.action.saveAs")}
        </Button>
        <Button size="sm" icon="redo" onClick={() => access.sendText(t("imageEdit.action.adjustMore"))}>
          {t("imageEdit.action.adjustMore")}
        </Button>
      </div>
    </div>
  );
}
