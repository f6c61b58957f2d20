// The shared-context dialog of one folder: the packs it inherits and its own, with pin, unpin and
// remove for its own items, and the forms that add a note or a fetched page.
import { useCallback, useEffect, useState } from "react";
import { useLocale } from "../i18n/LocaleProvider";
import { Button, ConfirmDialog, Dialog, EmptyState, TextAreaField, TextField } from "../ui";
import { normalizeCategoryPath } from "../chat/store/categoryPath";
import { packSlug, type SharedContextPack, type SharedContextStore } from "./packs";

/** A page fetched for the preview: its text, or the code of what went wrong. */
export interface FetchedPage {
  text: string;
  error?: string;
}

export type PageFetcher = (url: string, signal?: AbortSignal) => Promise<FetchedPage>;

export interface SharedContextDialogProps {
  open: boolean;
  path: readonly string[];
  store: SharedContextStore;
  fetchPage: PageFetcher;
  /** The folder has subfolders (asks before the first item of a top-level folder). */
  hasSubfolders?: boolean;
  onClose(): void;
  /** Called after every change (the composer's chip reloads). */
  onChanged?(): void;
}

interface Preview {
  url: string;
  title: string;
  text: string;
  fetchedAt: number;
}

function hostTitle(url: string): string {
  try {
    const u = new URL(url);
    if (u.hostname) return u.hostname;
    return u.pathname.split("/").filter(Boolean).at(-1) ?? url;
  } catch {
    return url;
  }
}

export function SharedContextDialog({ open, path, store, fetchPage, hasSubfolders = false, onClose, onChanged }: SharedContextDialogProps) {
  const { t, locale } = useLocale();
  const segs = normalizeCategoryPath(path);
  const key = segs.join("\u0001");
  const [packs, setPacks] = useState<SharedContextPack[] | null>(null);
  const [error, setError] = useState("");
  const [form, setForm] = useState<"note" | "url" | null>(null);
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [url, setUrl] = useState("");
  const [fetching, setFetching] = useState(false);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [pendingAdd, setPendingAdd] = useState<(() => Promise<void>) | null>(null);

  const reload = useCallback(async () => {
    setPacks(null);
    try {
      setPacks(await store.listPacksForChat(segs));
      setError("");
    } catch (e) {
      setPacks([]);
      setError(e instanceof Error ? e.message : String(e));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store, key]);

  useEffect(() => {
    if (!open) return;
    setForm(null);
    setPreview(null);
    void reload();
  }, [open, reload]);

  const ownSlug = packSlug(segs);
  const own = packs?.find((p) => packSlug(p.categoryPath) === ownSlug) ?? null;
  const inherited = packs?.filter((p) => p !== own) ?? [];

  const change = async (run: () => Promise<unknown>) => {
    try {
      await run();
      setError("");
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
    await reload();
    onChanged?.();
  };

  // The first item of a top-level folder with subfolders reaches every chat below it: asked first.
  const guarded = (add: () => Promise<void>) => {
    if (segs.length === 1 && hasSubfolders && (own?.items.length ?? 0) === 0) setPendingAdd(() => add);
    else void add();
  };

  const addNote = () => {
    if (!body.trim()) {
      setError(t("sharedContext.noteEmpty"));
      return;
    }
    guarded(() =>
      change(async () => {
        await store.addItem(segs, { kind: "note", title: title.trim() || t("sharedContext.untitledNote"), pinned: false, note: { body } });
        setTitle("");
        setBody("");
        setForm(null);
      }),
    );
  };

  const fetchPreview = async () => {
    const target = url.trim();
    if (!target) return;
    setFetching(true);
    setPreview(null);
    try {
      const page = await fetchPage(target);
      if (page.error || !page.text.trim()) setError(page.error || t("sharedContext.fetchFailed"));
      else {
        setError("");
        setPreview({ url: target, title: hostTitle(target), text: page.text, fetchedAt: Date.now() });
      }
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : t("sharedContext.fetchFailed"));
    } finally {
      setFetching(false);
    }
  };

  const addPage = () => {
    const p = preview;
    if (!p) return;
    guarded(() =>
      change(async () => {
        await store.addItem(segs, { kind: "url", title: p.title, pinned: false, url: { url: p.url, fetchedText: p.text, fetchedAt: p.fetchedAt } });
        setPreview(null);
        setUrl("");
        setForm(null);
      }),
    );
  };

  const folderName = (p: SharedContextPack) => p.categoryPath.join(" → ") || p.title;
  const renderPack = (p: SharedContextPack, editable: boolean) => (
    <section key={p.id} className="shared-context-pack" aria-label={editable ? t("sharedContext.thisFolder", { folder: folderName(p) }) : t("sharedContext.inheritedFrom", { folder: folderName(p) })}>
      <h3>{editable ? t("sharedContext.thisFolder", { folder: folderName(p) }) : t("sharedContext.inheritedFrom", { folder: folderName(p) })}</h3>
      <ul>
        {p.items.map((item) => (
          <li key={item.id} className="shared-context-item">
            <span className="shared-context-item-title">{item.title}</span>{" "}
            <span className="shared-context-item-mode">
              {item.pinned ? t("sharedContext.alwaysIncluded") : t("sharedContext.whenRelevant")}
              {item.kind === "url" && item.url ? ` · ${new Date(item.url.fetchedAt).toLocaleString(locale)}` : ""}
            </span>
            {editable && (
              <span className="shared-context-item-actions">
                <Button size="sm" variant="ghost" onClick={() => void change(() => store.updateItem(segs, item.id, { pinned: !item.pinned }))}>
                  {item.pinned ? t("sharedContext.unpin") : t("sharedContext.pin")}
                </Button>
                <Button size="sm" variant="ghost" onClick={() => void change(() => store.removeItem(segs, item.id))}>
                  {t("sharedContext.remove")}
                </Button>
              </span>
            )}
          </li>
        ))}
      </ul>
    </section>
  );

  return (
    <>
      <Dialog open={open} title={t("sharedContext.title")} onClose={onClose} closeLabel={t("common.close")} width={560} testId="shared-context-dialog">
        <p className="shared-context-path">{segs.length > 0 ? segs.join(" → ") : t("folder.uncategorized")}</p>
        <p className="shared-context-hint">{t("sharedContext.scopeHint")}</p>
        {error && (
          <p className="shared-context-error" role="alert">
            {error}
          </p>
        )}
        {packs === null ? (
          <p>{t("sharedContext.loading")}</p>
        ) : packs.length === 0 ? (
          <EmptyState title={t("sharedContext.emptyTitle")}>{t("sharedContext.emptyBody")}</EmptyState>
        ) : (
          <>
            {inherited.map((p) => renderPack(p, false))}
            {own && renderPack(own, true)}
          </>
        )}
        <div className="shared-context-add">
          <Button size="sm" onClick={() => setForm(form === "note" ? null : "note")} aria-expanded={form === "note"}>
            {t("sharedContext.addNote")}
          </Button>
          <Button size="sm" onClick={() => setForm(form === "url" ? null : "url")} aria-expanded={form === "url"}>
            {t("sharedContext.addUrl")}
          </Button>
        </div>
        {form === "note" && (
          <div className="shared-context-form">
            <TextField label={t("sharedContext.fieldTitle")} value={title} onChange={(e) => setTitle(e.target.value)} />
            <TextAreaField label={t("sharedContext.fieldNote")} value={body} rows={4} onChange={(e) => setBody(e.target.value)} />
            <Button size="sm" variant="primary" onClick={addNote}>
              {t("sharedContext.add")}
            </Button>
          </div>
        )}
        {form === "url" && (
          <div className="shared-context-form">
            <TextField label={t("sharedContext.addUrl")} type="url" placeholder="https://" value={url} onChange={(e) => setUrl(e.target.value)} />
            <Button size="sm" disabled={fetching || !url.trim()} onClick={() => void fetchPreview()}>
              {fetching ? t("sharedContext.loading") : t("sharedContext.fetchPreview")}
            </Button>
            {preview && (
              <div className="shared-context-preview" data-testid="shared-context-preview">
                <p>
                  <strong>{preview.title}</strong> · {preview.url}
                </p>
                <p className="shared-context-preview-text">{preview.text.slice(0, 600)}</p>
                <Button size="sm" variant="primary" onClick={addPage}>
                  {t("sharedContext.add")}
                </Button>
              </div>
            )}
          </div>
        )}
      </Dialog>
      <ConfirmDialog
        open={pendingAdd !== null}
        title={t("sharedContext.title")}
        message={t("sharedContext.l1BlastWarning")}
        confirmLabel={t("sharedContext.l1Confirm")}
        cancelLabel={t("common.cancel")}
        onConfirm={() => {
          const add = pendingAdd;
          setPendingAdd(null);
          if (add) void add();
        }}
        onCancel={() => setPendingAdd(null)}
      />
    </>
  );
}
