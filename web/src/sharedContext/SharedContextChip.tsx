// The composer's shared-context chip: shown when the open chat's folder (or its parent) holds
// shared context, named after those folders; it opens the folder's dialog.
import { useCallback, useEffect, useState } from "react";
import { useLocale } from "../i18n/LocaleProvider";
import { Chip } from "../ui";
import { chipLabelOf } from "./block";
import { fetchPageText } from "./pageFetch";
import { defaultSharedContextStore, type SharedContextStore } from "./packs";
import type { PageFetcher } from "./SharedContextDialog";
import { SharedContextDialog } from "./lazyDialog";

export function SharedContextChip({
  path,
  store = defaultSharedContextStore(),
  fetchPage = fetchPageText,
}: {
  path: readonly string[];
  store?: SharedContextStore;
  fetchPage?: PageFetcher;
}) {
  const { t } = useLocale();
  const [label, setLabel] = useState("");
  const [open, setOpen] = useState(false);
  const key = path.join("\u0001");
  const reload = useCallback(async () => {
    if (path.length === 0) return setLabel("");
    try {
      setLabel(chipLabelOf(await store.listPacksForChat(path)));
    } catch {
      setLabel("");
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store, key]);
  useEffect(() => {
    void reload();
  }, [reload]);
  if (!label) return null;
  return (
    <>
      <Chip icon="folder" className="shared-context-chip" aria-label={t("sharedContext.chipAria", { label })} title={t("sharedContext.chipAria", { label })} onClick={() => setOpen(true)}>
        {label}
      </Chip>
      <SharedContextDialog open={open} path={path} store={store} fetchPage={fetchPage} onClose={() => setOpen(false)} onChanged={() => void reload()} />
    </>
  );
}
