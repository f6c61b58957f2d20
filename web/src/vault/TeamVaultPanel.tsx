// Settings → Folders: the team reference vault of this device's data folder — upload files,
// see them with their extraction facts, and stage one for the next message.
import { useCallback, useEffect, useState } from "react";
import { useLocale } from "../i18n/LocaleProvider";
import { Button, Spinner } from "../ui";
import type { IngestRef } from "./ingestStore";
import { useVaultAccess } from "./vaultAccess";
import "./attachments.css";

export function TeamVaultPanel() {
  const { t } = useLocale();
  const access = useVaultAccess();
  const team = access?.teamVault;
  const [refs, setRefs] = useState<IngestRef[] | null>(null);
  const [uploading, setUploading] = useState(false);
  const enabled = !!team?.enabled;
  const list = team?.list;

  const reload = useCallback(async () => {
    if (!list) return;
    setRefs(await list().catch(() => []));
  }, [list]);

  useEffect(() => {
    if (enabled) void reload();
  }, [enabled, reload]);

  if (!team || !enabled) return null;
  const upload = async () => {
    setUploading(true);
    try {
      const saved = await team.upload();
      if (saved.length > 0) await reload();
    } finally {
      setUploading(false);
    }
  };
  return (
    <section className="settings-block" aria-labelledby="team-vault-heading" data-testid="team-vault-panel">
      <h3 id="team-vault-heading">{t("settings.teamVaultHeading")}</h3>
      <p className="settings-hint">{t("settings.teamVaultDesc")}</p>
      <Button icon={uploading ? undefined : "plus"} disabled={uploading} aria-busy={uploading} onClick={() => void upload()}>
        {uploading && <Spinner size={14} />}
        {t("settings.teamVaultUpload")}
      </Button>
      {refs === null ? (
        <p className="settings-hint" role="status">
          {t("settings.teamVaultLoading")}
        </p>
      ) : refs.length === 0 ? (
        <p className="settings-hint">{t("settings.teamVaultEmpty")}</p>
      ) : (
        <ul className="team-vault-list">
          {refs.map((r) => {
            const staged = team.stagedIds.includes(r.fileId);
            return (
              <li key={r.fileId} className="team-vault-item">
                <span>
                  <span className="attachment-name">{r.fileName}</span>
                  <br />
                  <span className="team-vault-facts">{`${r.manifest.modality} · ${r.manifest.textQuality} · ${r.manifest.defaultRetrieval}`}</span>
                </span>
                <Button size="sm" disabled={staged} title={t("settings.teamVaultAttachTitle")} aria-label={`${staged ? t("settings.teamVaultAttached") : t("settings.teamVaultAttach")}${t("common.colon")}${r.fileName}`} onClick={() => void team.attach(r)}>
                  {staged ? t("settings.teamVaultAttached") : t("settings.teamVaultAttach")}
                </Button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
