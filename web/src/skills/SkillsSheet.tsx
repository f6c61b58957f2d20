// The skills sheet: the hub's catalogue (list and detail), and the editor of a local draft with
// auto-save, publish, fork and discard.
import { useCallback, useEffect, useRef, useState } from "react";
import { useInRouterContext, useNavigate } from "react-router-dom";
import { useAuth } from "../account/session/AuthProvider";
import { useLocale } from "../i18n/LocaleProvider";
import { Button, ConfirmDialog, Sheet, Spinner, TextAreaField, TextField } from "../ui";
import { desktopSkillDraftStore, type SkillDraftStore } from "./skillDraftStore";
import {
  attachDraft,
  attachPublished,
  canPublish,
  draftOfSkill,
  emptyDraft,
  isDirty,
  NEW_DRAFT_KEY,
  publishPayload,
  type AttachedSkill,
  type HubHistoryEntry,
  type HubSkill,
  type HubSkillSummary,
  type SeedRequest,
  type SkillDraft,
} from "./skillDrafts";
import { SkillsClient, skillErrorText } from "./skillsClient";

const PAGE = 20;
const SEARCH_SETTLE_MS = 300;
const SAVED_NOTICE_MS = 1_500;

export interface SkillsSheetProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  onAttach(skill: AttachedSkill): void;
  seed?: SeedRequest | null;
  onSeedConsumed?(): void;
  client?: SkillsClient;
  drafts?: SkillDraftStore;
}

type View = "list" | "detail" | "editor";
type Ask = { message: string; then: () => void } | null;

function RouterSignIn({ label, asLink }: { label: string; asLink?: boolean }) {
  const navigate = useNavigate();
  return asLink ? (
    <a
      href="/login"
      onClick={(e) => {
        e.preventDefault();
        navigate("/login");
      }}
    >
      {label}
    </a>
  ) : (
    <Button variant="primary" onClick={() => navigate("/login")}>
      {label}
    </Button>
  );
}

function SignIn(props: { label: string; asLink?: boolean }) {
  return useInRouterContext() ? <RouterSignIn {...props} /> : null;
}

const defaultClient = new SkillsClient();
const defaultDrafts = desktopSkillDraftStore();

export function SkillsSheet({ open, onOpenChange, onAttach, seed, onSeedConsumed, client = defaultClient, drafts = defaultDrafts }: SkillsSheetProps) {
  const { t, locale } = useLocale();
  const { signedIn, user } = useAuth();
  const userId = user?.id ?? null;
  const [view, setView] = useState<View>("list");
  const [items, setItems] = useState<HubSkillSummary[]>([]);
  const [total, setTotal] = useState(0);
  const [search, setSearch] = useState("");
  const [settled, setSettled] = useState("");
  const [mineOnly, setMineOnly] = useState(false);
  const [opened, setOpened] = useState<HubSkillSummary | null>(null);
  const [skill, setSkill] = useState<HubSkill | null>(null);
  const [history, setHistory] = useState<HubHistoryEntry[]>([]);
  const [mode, setMode] = useState<"create" | "edit">("create");
  const [draftKey, setDraftKey] = useState(NEW_DRAFT_KEY);
  const [base, setBase] = useState<SkillDraft | null>(null);
  const [baseSemver, setBaseSemver] = useState<string | null>(null);
  const [fields, setFields] = useState<SkillDraft>(emptyDraft);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(false);
  const [savedNotice, setSavedNotice] = useState(false);
  const [ask, setAsk] = useState<Ask>(null);
  // The semver of the skill whose detail view opened the editor; none from the list or a seed.
  const [openedFromSemver, setOpenedFromSemver] = useState<string | null>(null);

  const dirty = isDirty(fields, base);
  const publishable = canPublish(fields);

  useEffect(() => {
    const timer = setTimeout(() => setSettled(search.trim()), SEARCH_SETTLE_MS);
    return () => clearTimeout(timer);
  }, [search]);

  // The failure text in the language shown when the page fails (a new language alone loads nothing again).
  const tNow = useRef(t);
  tNow.current = t;
  const loadPage = useCallback(
    async (offset: number) => {
      setLoading(true);
      setError("");
      try {
        const r = await client.list({ offset, limit: PAGE, q: settled });
        const shown = mineOnly && signedIn && userId ? r.skills.filter((s) => s.creator_id === userId) : r.skills;
        setItems((old) => (offset === 0 ? shown : [...old, ...shown]));
        setTotal(r.total);
      } catch (e) {
        setError(skillErrorText(e, tNow.current));
      } finally {
        setLoading(false);
      }
    },
    [client, settled, mineOnly, signedIn, userId],
  );
  const [nextOffset, setNextOffset] = useState(0);

  // Opening (and every change of search, "My skills" or user) loads the list afresh and shows it,
  // unless the sheet opened on a seed: its editor stays in front after the seed is taken.
  const seedNow = useRef(seed);
  seedNow.current = seed;
  useEffect(() => {
    if (!open) return;
    if (seedNow.current == null) {
      setView("list");
      setOpened(null);
      setSkill(null);
    }
    setNextOffset(PAGE);
    void loadPage(0);
  }, [open, loadPage]);

  // A seed from a chat reply: a fresh "new" draft, saved at once.
  useEffect(() => {
    if (!open || !seed) return;
    setMode("create");
    setDraftKey(NEW_DRAFT_KEY);
    setBase(null);
    setBaseSemver(null);
    setOpenedFromSemver(null);
    setError("");
    setFields(seed.draft);
    setView("editor");
    void drafts.save({ ...seed.draft, publishedSkillId: null, publishedSemver: null, updatedAt: Date.now() }).catch(() => {});
    onSeedConsumed?.();
  }, [open, seed, drafts, onSeedConsumed]);

  const record = useCallback(
    (f: SkillDraft) => ({ ...f, publishedSkillId: mode === "edit" ? draftKey : null, publishedSemver: openedFromSemver, updatedAt: Date.now() }),
    [mode, draftKey, openedFromSemver],
  );

  // Every change in the editor is saved at once while the draft is dirty.
  useEffect(() => {
    if (view !== "editor" || !dirty) return;
    void drafts.save(record(fields)).catch(() => {});
  }, [view, fields, dirty, drafts, record]);

  const openSkill = async (item: HubSkillSummary) => {
    setOpened(item);
    setError("");
    if (!signedIn) {
      setSkill(null);
      setView("detail");
      return;
    }
    setLoading(true);
    try {
      const full = await client.get(item.id);
      setSkill(full);
      void drafts.savePublishedCopy(full).catch(() => {});
      setHistory(await client.history(item.id));
      setView("detail");
    } catch (e) {
      setError(skillErrorText(e, t));
    } finally {
      setLoading(false);
    }
  };

  const openEditor = async (how: "edit" | "create" | "fork") => {
    setError("");
    setView("editor");
    setOpenedFromSemver(how !== "create" && skill ? skill.semver : null);
    if (how === "fork" && skill) {
      setMode("create");
      setDraftKey(NEW_DRAFT_KEY);
      setBase(null);
      setBaseSemver(null);
      setFields(draftOfSkill(skill));
      return;
    }
    const key = how === "edit" && skill ? skill.id : NEW_DRAFT_KEY;
    const b = how === "edit" && skill ? draftOfSkill(skill) : null;
    setMode(how === "edit" ? "edit" : "create");
    setDraftKey(key);
    setBase(b);
    setBaseSemver(how === "edit" && skill ? skill.semver : null);
    setFields(b ?? emptyDraft());
    try {
      const stored = await drafts.load(key);
      if (stored && isDirty(stored, b)) setFields({ title: stored.title, description: stored.description, stepsText: stored.stepsText });
    } catch {
      // A draft that cannot be read leaves the fields as they are.
    }
  };

  const showPublished = async (published: HubSkill) => {
    void drafts.savePublishedCopy(published).catch(() => {});
    setSkill(published);
    setOpened(published);
    setHistory(await client.history(published.id));
    setView("detail");
  };

  const publish = async () => {
    if (!publishable) return setError(t("skills.titleRequired"));
    if (!dirty) return setError(t("skills.noChanges"));
    setLoading(true);
    setError("");
    try {
      if (mode === "create") {
        const created = await client.create(publishPayload(fields));
        await drafts.clear(NEW_DRAFT_KEY);
        await showPublished(created);
      } else {
        const updated = await client.update(draftKey, publishPayload(fields));
        await drafts.clear(draftKey);
        const b = draftOfSkill(updated);
        setBase(b);
        setFields(b);
        setBaseSemver(updated.semver);
        await showPublished(updated);
      }
      setNextOffset(PAGE);
      await loadPage(0);
    } catch (e) {
      setError(skillErrorText(e, t));
    } finally {
      setLoading(false);
    }
  };

  const leave = (to: View) => {
    const go = () => setView(to);
    if (dirty) setAsk({ message: t("skills.discardConfirm"), then: go });
    else go();
  };

  const mine = signedIn && userId !== null && skill?.creator_id === userId;
  const close = () => onOpenChange(false);
  const date = (iso: string, withTime = false) => {
    const d = new Date(iso);
    return Number.isNaN(d.getTime()) ? iso : withTime ? d.toLocaleString(locale) : d.toLocaleDateString(locale);
  };

  return (
    <Sheet open={open} title={t("skills.title")} onClose={close} closeLabel={t("common.close")} testId="skills-sheet">
      {view === "list" && (
        <div className="skills-list">
          <TextField
            label={t("skills.searchPlaceholder")}
            hideLabel
            placeholder={t("skills.searchPlaceholder")}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          {signedIn ? (
            <div className="skills-list-tools">
              <label>
                <input type="checkbox" checked={mineOnly} onChange={(e) => setMineOnly(e.target.checked)} /> {t("skills.mySkills")}
              </label>
              <Button size="sm" icon="plus" onClick={() => void openEditor("create")}>
                {t("skills.newSkill")}
              </Button>
            </div>
          ) : (
            <p>
              {t("skills.browsingSignIn")} <SignIn label={t("skills.browsingSignInLink")} asLink /> {t("skills.browsingSignInSuffix")}
            </p>
          )}
          <ul>
            {items.map((s) => (
              <li key={s.id} data-skill-id={s.id}>
                <button type="button" className="skills-item" onClick={() => void openSkill(s)}>
                  <strong>{s.title}</strong>
                  <span className="skills-item-desc">{s.description}</span>
                  <span className="ui-field-hint">
                    v{s.semver} · {date(s.updated_at)}
                  </span>
                </button>
              </li>
            ))}
          </ul>
          {loading && <Spinner label={t("skills.loading")} />}
          {!loading && items.length === 0 && <p>{t("skills.empty")}</p>}
          {!loading && items.length < total && (
            <Button
              onClick={() => {
                void loadPage(nextOffset);
                setNextOffset(nextOffset + PAGE);
              }}
            >
              {t("skills.loadMore")}
            </Button>
          )}
        </div>
      )}
      {view === "detail" && opened && (
        <div className="skills-detail">
          <Button size="sm" variant="ghost" onClick={() => setView("list")}>
            {t("skills.back")}
          </Button>
          <h3>{skill?.title ?? opened.title}</h3>
          <p>{skill?.description ?? opened.description}</p>
          {!skill ? (
            <>
              <p>{t("skills.signInViewSteps")}</p>
              <SignIn label={t("skills.browsingSignInLink")} />
            </>
          ) : (
            <>
              <p className="ui-field-hint">{t("skills.publishedOnHub", { semver: skill.semver })}</p>
              <ol>
                {skill.steps.map((s, i) => (
                  <li key={i}>{s}</li>
                ))}
              </ol>
              {history.length > 1 && (
                <details>
                  <summary>{t("skills.versionHistory", { count: history.length })}</summary>
                  <ul>
                    {history.map((h) => (
                      <li key={h.version_id}>
                        v{h.semver} · {date(h.created_at, true)}
                      </li>
                    ))}
                  </ul>
                </details>
              )}
              <div className="skills-actions">
                <Button
                  variant="primary"
                  onClick={() => {
                    onAttach(attachPublished(skill));
                    close();
                  }}
                >
                  {t("skills.useInChat")}
                </Button>
                {mine && <Button onClick={() => void openEditor("edit")}>{t("skills.edit")}</Button>}
                <Button onClick={() => void openEditor("fork")}>{t("skills.forkToDraft")}</Button>
                {mine && (
                  <Button
                    variant="danger"
                    onClick={() =>
                      setAsk({
                        message: t("skills.deleteConfirm"),
                        then: () =>
                          void (async () => {
                            try {
                              await client.remove(skill.id);
                              await drafts.clear(skill.id).catch(() => {});
                              setView("list");
                              setNextOffset(PAGE);
                              await loadPage(0);
                            } catch (e) {
                              setError(skillErrorText(e, t));
                            }
                          })(),
                      })
                    }
                  >
                    {t("skills.deleteShort")}
                  </Button>
                )}
              </div>
            </>
          )}
        </div>
      )}
      {view === "editor" && (
        <div className="skills-editor">
          <Button size="sm" variant="ghost" onClick={() => leave("list")}>
            {t("skills.back")}
          </Button>
          <h3>{mode === "edit" ? t("skills.editDraft") : t("skills.newDraft")}</h3>
          <p className="ui-field-hint">{t("skills.draftHintDataFolder")}</p>
          {mode === "edit" && baseSemver !== null && (
            <p data-testid="skills-published-line">
              {t("skills.publishedLine", { semver: baseSemver })} {dirty ? t("skills.draftUnpublished") : t("skills.draftMatches")}
            </p>
          )}
          <TextField
            label={t("skills.titleLabel")}
            placeholder={t("skills.titlePlaceholder")}
            value={fields.title}
            onChange={(e) => setFields({ ...fields, title: e.target.value })}
          />
          <TextAreaField
            label={t("skills.descriptionLabel")}
            placeholder={t("skills.descriptionPlaceholder")}
            rows={3}
            value={fields.description}
            onChange={(e) => setFields({ ...fields, description: e.target.value })}
          />
          <TextAreaField
            label={t("skills.stepsLabel")}
            placeholder={t("skills.stepsPlaceholder")}
            rows={8}
            value={fields.stepsText}
            onChange={(e) => setFields({ ...fields, stepsText: e.target.value })}
          />
          {savedNotice && <p role="status">{t("skills.draftSavedDataFolder")}</p>}
          <div className="skills-actions">
            <Button variant="primary" disabled={loading || !publishable || !dirty} onClick={() => void publish()}>
              {t("skills.publish")}
            </Button>
            <Button
              disabled={loading || !publishable}
              onClick={() => {
                if (!canPublish(fields)) return setError(t("skills.draftUseRequired"));
                onAttach(attachDraft(fields, draftKey, mode === "edit", t("skills.untitledDraft")));
                close();
              }}
            >
              {t("skills.useDraftInChat")}
            </Button>
            <Button
              disabled={!dirty}
              onClick={() =>
                void drafts
                  .save(record(fields))
                  .then(() => {
                    setSavedNotice(true);
                    setTimeout(() => setSavedNotice(false), SAVED_NOTICE_MS);
                  })
                  .catch(() => {})
              }
            >
              {t("skills.saveDraftBtn")}
            </Button>
            <Button
              variant="danger"
              disabled={!dirty}
              onClick={() =>
                setAsk({
                  message: t("skills.discardDraftConfirm"),
                  then: () => {
                    void drafts.clear(draftKey).catch(() => {});
                    setFields(base ?? emptyDraft());
                  },
                })
              }
            >
              {t("skills.discardDraftBtn")}
            </Button>
            <Button onClick={() => leave(mode === "edit" && opened ? "detail" : "list")}>{t("common.cancel")}</Button>
          </div>
        </div>
      )}
      {error !== "" && (
        <p role="alert" className="skills-error">
          {error}
        </p>
      )}
      <ConfirmDialog
        open={ask !== null}
        title={t("common.appName")}
        message={ask?.message}
        confirmLabel={t("common.confirm")}
        cancelLabel={t("common.cancel")}
        destructive
        focus="cancel"
        onCancel={() => setAsk(null)}
        onConfirm={() => {
          const a = ask;
          setAsk(null);
          a?.then();
        }}
      />
    </Sheet>
  );
}
