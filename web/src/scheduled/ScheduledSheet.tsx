// The run sheet of one chat's scheduled tasks: the gateway's policy, the chat's task list, when to
// run the selected task, and the runs with their status; the full-screen task editor.
import { useCallback, useEffect, useRef, useState } from "react";
import { useAuth } from "../account/session/AuthProvider";
import { requestSignIn } from "../account/signin/requestSignIn";
import type { ChatStore, ChatSummary } from "../chat/store/chatStore";
import { useLocale } from "../i18n/LocaleProvider";
import { Button, Dialog, IconButton, SelectField, Sheet, TextAreaField, TextField } from "../ui";
import { ScheduledTasksClient, type ScheduledTasksApi, type SchedulePolicy } from "./scheduledClient";
import {
  defaultScheduledState,
  definitionSchedule,
  fromLocalInputValue,
  newDefinition,
  nextRunAt,
  normalizeSchedule,
  parseScheduledState,
  removeDefinition,
  scheduleLabel,
  toLocalInputValue,
  upsertDefinition,
  type Frequency,
  type ScheduledTaskState,
  type SearchMode,
  type TaskDefinition,
} from "./scheduledState";
import { contextSnapshot, inScheduledQueue, runFromServerTask, syncScheduledTasks, taskPayload } from "./scheduledSync";
import { runStatusText, shownDeferReason, shownRunError } from "./scheduledTexts";

type T = ReturnType<typeof useLocale>["t"];

export interface ScheduledSheetProps {
  open: boolean;
  chatId: string | null;
  onOpenChange(open: boolean): void;
  onTranscriptUpdated(): void;
  chatModel: string | null;
  chatStorage: ChatStore;
  summaries: readonly ChatSummary[];
  api?: ScheduledTasksApi;
}

const defaultApi = new ScheduledTasksClient();
const errText = (e: unknown): string => (e instanceof Error ? e.message : String(e));

export function ScheduledSheet({ open, chatId, onOpenChange, onTranscriptUpdated, chatModel, chatStorage, summaries, api = defaultApi }: ScheduledSheetProps) {
  const { t } = useLocale();
  const { signedIn } = useAuth();
  const [policy, setPolicy] = useState<SchedulePolicy | null>(null);
  const [state, setState] = useState<ScheduledTaskState | null>(null);
  const [selectedId, setSelectedId] = useState("");
  const [runAt, setRunAt] = useState("");
  const [busy, setBusy] = useState(false);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [editing, setEditing] = useState<TaskDefinition | null>(null);
  const updated = useRef(onTranscriptUpdated);
  updated.current = onTranscriptUpdated;
  const selectedRef = useRef(selectedId);
  selectedRef.current = selectedId;

  const categoryPath = summaries.find((s) => s.id === chatId)?.categoryPath;
  const pathKey = (categoryPath ?? []).join("/");
  const syncOptions = useCallback(
    () => ({
      appendCompletedToTranscript: true,
      refreshPendingContext: true,
      rescheduleRecurring: true,
      chatModel,
      categoryPath: pathKey === "" ? null : pathKey.split("/"),
    }),
    [chatModel, pathKey],
  );

  const adopt = useCallback((next: ScheduledTaskState) => {
    setState(next);
    if (selectedRef.current === "") setSelectedId(next.taskDefinitions[0]?.id ?? "");
  }, []);

  // Another chat is another set of tasks: its first task is selected and the last chat's
  // state and notice go.
  const [shownChat, setShownChat] = useState(chatId);
  if (shownChat !== chatId) {
    setShownChat(chatId);
    setSelectedId("");
    setState(null);
    setNotice("");
    setError("");
  }

  useEffect(() => {
    if (!open || !signedIn || !chatId) return;
    let live = true;
    void (async () => {
      setLoading(true);
      setError("");
      try {
        adopt(parseScheduledState(await chatStorage.getConversationScheduledState(chatId)));
      } catch (e) {
        if (live) {
          setError(errText(e));
          setLoading(false);
        }
        return;
      }
      const [p, s] = await Promise.allSettled([api.getPolicy(), syncScheduledTasks(chatStorage, api, chatId, syncOptions())]);
      if (!live) return;
      const failures: string[] = [];
      if (p.status === "fulfilled") setPolicy(p.value);
      else failures.push(errText(p.reason));
      if (s.status === "fulfilled") {
        adopt(s.value.state);
        if (s.value.messagesAppended > 0) updated.current();
      } else failures.push(errText(s.reason));
      if (failures.length === 2) setError(failures.join(" "));
      else if (failures.length === 1) setError(t("schedule.refreshFailed", { error: failures.join(" ") }));
      setLoading(false);
    })();
    return () => {
      live = false;
    };
  }, [open, signedIn, chatId, chatStorage, api, syncOptions, adopt, t]);

  const selected = state?.taskDefinitions.find((d) => d.id === selectedId) ?? null;
  const scheduleKey = selected ? JSON.stringify(definitionSchedule(selected)) : "";
  useEffect(() => {
    setRunAt(selected ? toLocalInputValue(nextRunAt(definitionSchedule(selected), Date.now())) : "");
    // The run-at time follows the selected task and its schedule only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectedId, scheduleKey]);

  const publish = async (next: ScheduledTaskState) => {
    if (!chatId) return;
    setState(next);
    try {
      await chatStorage.setConversationScheduledState(chatId, next);
    } catch (e) {
      setError(errText(e));
    }
  };

  const schedule = async () => {
    if (!chatId) {
      setError(t("schedule.needConversation"));
      return;
    }
    setBusy(true);
    setError("");
    setNotice("");
    try {
      if (policy && !policy.canSchedule) {
        setError(policy.scheduleBlockReason || t("schedule.quotaExceeded"));
        return;
      }
      const definitionId = selectedId;
      const outcome = await inScheduledQueue(chatId, async () => {
        let current = state;
        if (!current) {
          current = parseScheduledState(await chatStorage.getConversationScheduledState(chatId));
          if (current.taskDefinitions.length === 0) {
            current = defaultScheduledState();
            await chatStorage.setConversationScheduledState(chatId, current);
          }
        } else {
          // Take the runs a background sync may have written since the sheet loaded.
          const stored = parseScheduledState(await chatStorage.getConversationScheduledState(chatId));
          current = { ...current, runs: stored.runs };
        }
        const definition = current.taskDefinitions.find((d) => d.id === definitionId);
        if (!definition) return { error: t("schedule.selectTask") };
        const scheduledAt = fromLocalInputValue(runAt);
        if (scheduledAt === null) return { error: t("schedule.invalidRunAt") };
        const task = await api.createServerTask({
          chatId,
          task: taskPayload(definition),
          ...(chatModel ? { model: chatModel } : {}),
          contextMessages: await contextSnapshot(chatStorage, chatId),
          ...(pathKey !== "" ? { categoryPath: pathKey.split("/") } : {}),
          scheduledAt,
        });
        const next = { ...current, runs: [...current.runs, runFromServerTask(definition.id, task, Date.now())] };
        await chatStorage.setConversationScheduledState(chatId, next);
        setState(next);
        return { task };
      });
      if ("error" in outcome) {
        setError(outcome.error ?? "");
        return;
      }
      const { task } = outcome;
      try {
        const r = await syncScheduledTasks(chatStorage, api, chatId, syncOptions());
        adopt(r.state);
        if (r.messagesAppended > 0) updated.current();
        const run = r.state.runs.find((x) => x.gatewayTaskId === task.id);
        if (run?.status === "failed") setError(shownRunError(run.lastError) ?? t("schedule.runFailed"));
        else if (run?.status === "deferred") setNotice(t("schedule.status.deferred"));
        else if (run?.status === "completed") setNotice(t("schedule.completedTranscript"));
        else setNotice(t("schedule.scheduledFor", { when: new Date(run?.scheduledAt ?? task.scheduledAt).toLocaleString() }));
      } catch {
        setNotice(task.status === "deferred" ? t("schedule.status.deferred") : t("schedule.scheduledServer"));
      }
      void api
        .getPolicy()
        .then(setPolicy)
        .catch(() => {});
    } catch (e) {
      setError(errText(e));
    } finally {
      setBusy(false);
    }
  };

  const close = () => onOpenChange(false);
  if (!signedIn) {
    return (
      <Sheet open={open} title={t("schedule.title")} onClose={close} closeLabel={t("common.close")} testId="scheduled-sheet">
        <p>{t("schedule.bodySignedOut")}</p>
        <Button
          variant="primary"
          onClick={() => {
            close();
            requestSignIn();
          }}
        >
          {t("auth.signIn")}
        </Button>
      </Sheet>
    );
  }
  const mode = selected?.searchMode ?? "off";
  return (
    <Sheet
      open={open}
      title={t("schedule.title")}
      description={t("schedule.bodySignedIn")}
      onClose={close}
      closeLabel={t("common.close")}
      testId="scheduled-sheet"
    >
      {loading && <p role="status">{t("schedule.loading")}</p>}
      {policy && <PolicyLines policy={policy} t={t} />}
      {!chatId ? (
        <p>{t("schedule.noConversation")}</p>
      ) : (
        state && (
          <>
            <TaskList
              state={state}
              selectedId={selectedId}
              onSelect={setSelectedId}
              onEdit={(d) => {
                setSelectedId(d.id);
                setEditing(d);
              }}
              onNew={() => setEditing(newDefinition())}
              onChange={(next, removedId) => {
                void publish(next);
                if (removedId === selectedId) setSelectedId(next.taskDefinitions[0]?.id ?? "");
                if (removedId !== undefined && editing?.id === removedId) setEditing(null);
              }}
              t={t}
            />
            {selected && (
              <div className="scheduled-selected">
                {selected.description !== "" && <p>{selected.description}</p>}
                <p>
                  {t("schedule.cadence")} {scheduleLabel(definitionSchedule(selected))}
                </p>
                {(mode === "expert" || mode === "research") && <p>{t("schedule.webSearch", { mode })}</p>}
                <TextField type="datetime-local" label={t("schedule.runAt")} value={runAt} onChange={(e) => setRunAt(e.target.value)} />
                <div className="scheduled-actions">
                  <Button disabled={busy} onClick={() => setRunAt(toLocalInputValue(nextRunAt(definitionSchedule(selected), Date.now())))}>
                    {t("schedule.nextFromCadence")}
                  </Button>
                  <Button disabled={busy} onClick={() => setRunAt(toLocalInputValue(Date.now()))}>
                    {t("schedule.now")}
                  </Button>
                  <Button variant="primary" disabled={busy || fromLocalInputValue(runAt) === null} onClick={() => void schedule()}>
                    {busy ? t("schedule.scheduling") : t("schedule.scheduleNamed", { title: selected.title })}
                  </Button>
                </div>
              </div>
            )}
          </>
        )
      )}
      {error !== "" ? (
        <p role="alert" className="scheduled-error">
          {error}
        </p>
      ) : (
        notice !== "" && <p role="status">{notice}</p>
      )}
      {state && state.runs.length > 0 && (
        <section aria-label={t("schedule.runsHeading")}>
          <h3>{t("schedule.runsHeading")}</h3>
          <ul className="scheduled-runs">
            {state.runs.map((run) => (
              <li key={run.id} data-run-status={run.status}>
                <strong>{state.taskDefinitions.find((d) => d.id === run.taskDefinitionId)?.title ?? run.taskDefinitionId}</strong>{" "}
                <span>
                  {runStatusText(run)}
                  {run.resultMessageId ? t("schedule.inTranscript") : ""}
                </span>
                {run.resultContent && <p className="scheduled-result">{run.resultContent}</p>}
              </li>
            ))}
          </ul>
        </section>
      )}
      <TaskEditor
        open={editing !== null}
        definition={editing}
        onOpenChange={(o) => !o && setEditing(null)}
        onSave={(d) => {
          if (!state) return;
          void publish(upsertDefinition(state, d));
          setSelectedId(d.id);
        }}
        t={t}
      />
    </Sheet>
  );
}

function PolicyLines({ policy, t }: { policy: SchedulePolicy; t: T }) {
  const blocked = !policy.canRunNow && policy.runBlockReason;
  return (
    <div className="scheduled-policy">
      <p>
        {blocked
          ? `${shownDeferReason(policy.runBlockReason) ?? t("schedule.status.deferred")}. ${t("schedule.policyDeferRetry")}`
          : t("schedule.policyWhenReady")}
      </p>
      <p>{t("schedule.schedulesToday", { used: policy.schedulesLast24h, max: policy.freeMaxSchedulesPer24h })}</p>
      {policy.scheduleBlockReason && <p>{policy.scheduleBlockReason}</p>}
    </div>
  );
}

interface TaskListProps {
  state: ScheduledTaskState;
  selectedId: string;
  onSelect(id: string): void;
  onEdit(d: TaskDefinition): void;
  onNew(): void;
  onChange(next: ScheduledTaskState, removedId?: string): void;
  t: T;
}

export function TaskList({ state, selectedId, onSelect, onEdit, onNew, onChange, t }: TaskListProps) {
  return (
    <section className="scheduled-tasks" aria-label={t("tasks.heading")}>
      <div className="scheduled-tasks-head">
        <h3>{t("tasks.heading")}</h3>
        <Button size="sm" icon="plus" onClick={onNew}>
          {t("tasks.newTask")}
        </Button>
      </div>
      <p className="ui-field-hint">{t("tasks.hint")}</p>
      {state.taskDefinitions.length === 0 ? (
        <p>{t("tasks.noTasksYet")}</p>
      ) : (
        <ul>
          {state.taskDefinitions.map((d) => (
            <li key={d.id} className={d.id === selectedId ? "active" : undefined} data-task-id={d.id}>
              <button type="button" className="scheduled-task-pick" aria-pressed={d.id === selectedId} onClick={() => onSelect(d.id)}>
                <span>{d.title}</span> <span className="ui-field-hint">{scheduleLabel(definitionSchedule(d))}</span>
              </button>
              <IconButton size="sm" icon="edit" label={t("tasks.editAria", { title: d.title })} onClick={() => onEdit(d)} />
              <IconButton
                size="sm"
                icon="trash"
                label={t("tasks.deleteAria", { title: d.title })}
                onClick={() => onChange(removeDefinition(state, d.id), d.id)}
              />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

const WEEKDAY_KEYS = ["sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"] as const;

export function TaskEditor({
  open,
  definition,
  onOpenChange,
  onSave,
  t,
}: {
  open: boolean;
  definition: TaskDefinition | null;
  onOpenChange(o: boolean): void;
  onSave(d: TaskDefinition): void;
  t: T;
}) {
  const [work, setWork] = useState<TaskDefinition | null>(null);
  const titleRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    setWork(definition ? { ...definition, schedule: normalizeSchedule(definitionSchedule(definition)) } : null);
  }, [definition]);
  if (!open || !work) return null;
  const schedule = definitionSchedule(work);
  const set = (patch: Partial<TaskDefinition>) => setWork({ ...work, ...patch });
  const setSchedule = (patch: Record<string, unknown>) => set({ schedule: normalizeSchedule({ ...schedule, ...patch }) });
  const num = (v: string) => (v.trim() === "" ? Number.NaN : Number(v));
  const heading = (definition?.title ?? "").trim() !== "" ? t("tasks.editHeading", { title: (definition?.title ?? "").trim() }) : t("tasks.newTaskForm");
  const close = () => onOpenChange(false);
  return (
    <Dialog
      open={open}
      title={heading}
      description={t("tasks.intro")}
      onClose={close}
      closeLabel={t("common.close")}
      initialFocus={titleRef}
      width={900}
      testId="task-editor"
      actions={
        <>
          <Button onClick={close}>{t("tasks.cancel")}</Button>
          <Button
            variant="primary"
            disabled={work.title.trim() === ""}
            onClick={() => {
              onSave({
                ...work,
                title: work.title.trim(),
                description: work.description.trim(),
                systemPrompt: work.systemPrompt.trim(),
                userPromptTemplate: work.userPromptTemplate.trim(),
                schedule: normalizeSchedule(schedule),
              });
              close();
            }}
          >
            {t("tasks.saveTask")}
          </Button>
        </>
      }
    >
      <div className="task-editor-columns">
        <div>
          <TextField ref={titleRef} label={t("tasks.title")} value={work.title} onChange={(e) => set({ title: e.target.value })} />
          <TextField
            label={t("tasks.description")}
            placeholder={t("tasks.descriptionPlaceholder")}
            value={work.description}
            onChange={(e) => set({ description: e.target.value })}
          />
          <SelectField
            label={t("tasks.webSearch")}
            value={work.searchMode ?? "off"}
            options={[
              { value: "off", label: t("tasks.searchOff") },
              { value: "expert", label: t("tasks.searchStandard") },
              { value: "research", label: t("tasks.searchResearch") },
            ]}
            onChoose={(v) => set({ searchMode: v as SearchMode })}
          />
          <fieldset className="task-editor-schedule">
            <legend>{t("tasks.schedule")}</legend>
            <SelectField
              label={t("tasks.frequency")}
              value={schedule.frequency}
              options={[
                { value: "once", label: t("tasks.once") },
                { value: "daily", label: t("tasks.daily") },
                { value: "weekly", label: t("tasks.weekly") },
              ]}
              onChoose={(v) => setSchedule({ frequency: v as Frequency })}
            />
            <TextField
              type="number"
              label={t("tasks.hour")}
              min={0}
              max={23}
              value={schedule.hour}
              onChange={(e) => setSchedule({ hour: num(e.target.value) })}
            />
            <TextField
              type="number"
              label={t("tasks.minute")}
              min={0}
              max={59}
              value={schedule.minute}
              onChange={(e) => setSchedule({ minute: num(e.target.value) })}
            />
            {schedule.frequency === "weekly" && (
              <SelectField
                label={t("tasks.weekday")}
                value={String(schedule.weekday)}
                options={WEEKDAY_KEYS.map((k, i) => ({ value: String(i), label: t(`tasks.${k}`) }))}
                onChoose={(v) => setSchedule({ weekday: Number(v) })}
              />
            )}
            <p className="ui-field-hint" data-testid="task-editor-cadence">
              {scheduleLabel(schedule)}
            </p>
          </fieldset>
        </div>
        <div>
          <TextAreaField label={t("tasks.systemPrompt")} rows={8} value={work.systemPrompt} onChange={(e) => set({ systemPrompt: e.target.value })} />
          <TextAreaField
            label={t("tasks.userPrompt")}
            hint={t("tasks.userPromptHint")}
            rows={8}
            value={work.userPromptTemplate}
            onChange={(e) => set({ userPromptTemplate: e.target.value })}
          />
        </div>
      </div>
    </Dialog>
  );
}
