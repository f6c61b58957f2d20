// The run sheet's branches: what it shows for a policy and for each kind of run, loading failures
// of each party, every outcome of scheduling (and a second click while one is on its way), the
// run-at buttons, and the task editor's fields.
import { afterEach, describe, expect, test, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import type { ChatStore, ChatSummary } from "../chat/store/chatStore";
import type { CreateTaskBody, ScheduledTasksApi, SchedulePolicy, ServerTask } from "./scheduledClient";
import { fromLocalInputValue, nextRunAt, toLocalInputValue, type ScheduledTaskState, type TaskRun } from "./scheduledState";
import { ScheduledSheet } from "./ScheduledSheet";

vi.mock("../account/session/AuthProvider", () => ({ useAuth: () => ({ signedIn: true, user: { id: "u1" } }) }));

afterEach(cleanup);
vi.setConfig({ testTimeout: 15_000 });

const def = (id: string, title: string, over: Record<string, unknown> = {}) => ({
  id,
  title,
  description: "",
  systemPrompt: "s",
  userPromptTemplate: "u",
  createdAt: 1,
  updatedAt: 1,
  ...over,
});
const run = (over: Partial<TaskRun>): TaskRun => ({ id: "r", taskDefinitionId: "d0", scheduledAt: 1, status: "pending", gatewayTaskId: "g0", createdAt: 1, updatedAt: 1, ...over });
const policyOk: SchedulePolicy = { canSchedule: true, canRunNow: true, schedulesLast24h: 1, freeMaxSchedulesPer24h: 5 };

interface Setup {
  state?: unknown;
  policy?: () => Promise<SchedulePolicy>;
  tasks?: () => Promise<ServerTask[]>;
  create?: (body: CreateTaskBody) => Promise<ServerTask>;
  read?: () => Promise<unknown>;
  chatId?: string | null;
  chatModel?: string | null;
  summaries?: ChatSummary[];
  messages?: Array<{ id: string; role: string; content: string; timestamp: number }>;
}

function setup(o: Setup = {}) {
  let saved: unknown = o.state ?? { version: 1, taskDefinitions: [def("d0", "Summary"), def("d1", "Digest")], runs: [] };
  const transcriptUpdates: number[] = [];
  const store = {
    getConversationScheduledState: vi.fn(o.read ?? (async () => JSON.parse(JSON.stringify(saved)))),
    setConversationScheduledState: vi.fn(async (_id: string, s: unknown) => {
      saved = JSON.parse(JSON.stringify(s));
    }),
    getMessages: vi.fn(async () => o.messages ?? [{ id: "u", role: "user", content: "hello", timestamp: 1 }]),
    addMessage: vi.fn(async (_id: string, m: { role: string; content: string; timestamp: number }) => ({ id: "added", ...m })),
  } as unknown as ChatStore;
  const created: CreateTaskBody[] = [];
  const api: ScheduledTasksApi = {
    getPolicy: vi.fn(o.policy ?? (async () => policyOk)),
    listServerTasks: vi.fn(o.tasks ?? (async () => [])),
    createServerTask: vi.fn(async (body: CreateTaskBody) => {
      created.push(body);
      return o.create ? o.create(body) : { id: "g9", chatId: body.chatId, status: "pending", scheduledAt: body.scheduledAt, updatedAt: 2 };
    }),
    updateTaskContext: vi.fn(async () => ({}) as ServerTask),
  };
  // The sheet as the chat page draws it (again for each change of the chat, such as a streamed piece).
  const tree = () => (
    <LocaleProvider>
      <ScheduledSheet
        open
        chatId={o.chatId === undefined ? "c1" : o.chatId}
        onOpenChange={() => {}}
        onTranscriptUpdated={() => transcriptUpdates.push(1)}
        chatModel={o.chatModel ?? null}
        chatStorage={store}
        summaries={o.summaries ?? []}
        api={api}
      />
    </LocaleProvider>
  );
  const view = render(tree());
  const redraw = () => view.rerender(tree());
  return { api, store, created, view, redraw, transcriptUpdates, saved: () => saved as ScheduledTaskState };
}

const scheduleButton = (title: string) => screen.getByRole("button", { name: `Schedule “${title}”` }) as HTMLButtonElement;
async function readyToSchedule(title = "Summary") {
  await waitFor(() => expect(scheduleButton(title).disabled).toBe(false), { timeout: 5000 });
}
const alertText = () => screen.queryByRole("alert")?.textContent ?? null;
const statusTexts = () => screen.queryAllByRole("status").map((e) => e.textContent);

describe("what the sheet shows", () => {
  test("the sheet's texts, the selected task's cadence, search and run-at, and the policy when runs can go ahead", async () => {
    setup({
      state: {
        version: 1,
        taskDefinitions: [def("d0", "Summary", { description: "A short note", searchMode: "research", schedule: { frequency: "daily", hour: 7, minute: 5, weekday: 0 } }), def("d1", "Digest")],
        runs: [],
      },
    });
    await readyToSchedule();
    const sheet = screen.getByTestId("scheduled-sheet");
    expect(within(sheet).getByText("Scheduled tasks")).toBeTruthy();
    expect(screen.getByText("Pick a task and when to run it. Use Edit / New task for the full prompt editor.")).toBeTruthy();
    expect(screen.getByRole("region", { name: "Tasks for this conversation" })).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Tasks for this conversation" })).toBeTruthy();
    expect(screen.getByText("Select a task to schedule. Edit opens a full editor for prompts, search, and cadence.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "New task" })).toBeTruthy();
    expect(screen.getByText("A short note")).toBeTruthy();
    expect(screen.getByText("Cadence: Daily at 07:05")).toBeTruthy();
    expect(screen.getByText("Web search: research (gateway retrieves sources when this run fires)")).toBeTruthy();
    expect(screen.getByText("Tasks run when the server is less busy and no live chat is in progress.")).toBeTruthy();
    expect(screen.getByText("Schedules today: 1 / 5 (24h)")).toBeTruthy();
    // The first task is selected and pressed; the other is not.
    const picks = screen.getAllByRole("button", { pressed: true });
    expect(picks.map((b) => b.textContent)).toEqual(["Summary Daily at 07:05"]);
    expect(screen.getByRole("button", { name: /^Digest/ }).getAttribute("aria-pressed")).toBe("false");
    expect(document.querySelector("li.active")?.getAttribute("data-task-id")).toBe("d0");
    const field = screen.getByLabelText("Run at (local time)") as HTMLInputElement;
    expect(fromLocalInputValue(field.value)).toBe(nextRunAt({ frequency: "daily", hour: 7, minute: 5, weekday: 0 }, Date.now()));
    expect(screen.queryByRole("region", { name: "Runs" })).toBeNull();
    expect(screen.queryByText("Loading…")).toBeNull();
    // Picking the other task: its own cadence, no description and no search line.
    fireEvent.click(screen.getByRole("button", { name: /^Digest/ }));
    expect(screen.getByText("Cadence: Once at 09:00 (pick date when scheduling)")).toBeTruthy();
    expect(screen.queryByText("A short note")).toBeNull();
    expect(screen.queryByText(/^Web search:/)).toBeNull();
    expect(document.querySelector("li.active")?.getAttribute("data-task-id")).toBe("d1");
    expect(scheduleButton("Digest")).toBeTruthy();
  });

  test.each([
    ["blocked with a live-chat reason", { canRunNow: false, runBlockReason: "live chat in progress" }, "Waiting until live chat finishes.. Runs retry automatically."],
    ["blocked with a reason it does not show", { canRunNow: false, runBlockReason: "would raise gateway load" }, "Deferred. Runs retry automatically."],
    ["not blocked though a reason is given", { canRunNow: true, runBlockReason: "live chat" }, "Tasks run when the server is less busy and no live chat is in progress."],
    ["blocked without a reason", { canRunNow: false, runBlockReason: "" }, "Tasks run when the server is less busy and no live chat is in progress."],
  ])("the policy %s", async (_n, over, line) => {
    setup({ policy: async () => ({ ...policyOk, ...over, scheduleBlockReason: "Limit: 5 a day" }) });
    await readyToSchedule();
    expect(screen.getByText(line)).toBeTruthy();
    expect(screen.getByText("Limit: 5 a day")).toBeTruthy();
  });

  test("each run: its task's title (or its id), its status, whether its result is in the transcript, and its result", async () => {
    setup({
      state: {
        version: 1,
        taskDefinitions: [def("d0", "Summary")],
        runs: [
          run({ id: "a", status: "completed", resultContent: "The digest", resultMessageId: "m1" }),
          run({ id: "b", status: "failed", lastError: "model crashed", taskDefinitionId: "gone" }),
          run({ id: "c", status: "deferred", deferReason: "Waiting until live chat finishes." }),
          run({ id: "d", status: "running" }),
        ],
      },
    });
    const runs = await screen.findByRole("region", { name: "Runs" }, { timeout: 5000 });
    expect(within(runs).getByRole("heading", { name: "Runs" })).toBeTruthy();
    const items = [...runs.querySelectorAll("li")].map((li) => [li.getAttribute("data-run-status"), li.textContent]);
    expect(items).toEqual([
      ["completed", "Summary Completed · in transcriptThe digest"],
      ["failed", "gone Failed · model crashed"],
      ["deferred", "Summary Waiting until live chat finishes."],
      ["running", "Summary Running"],
    ]);
    expect(runs.querySelectorAll("p.scheduled-result")).toHaveLength(1);
  });

  test("a chat without tasks says so; no chat at all says to open one", async () => {
    setup({ state: { version: 1, taskDefinitions: [], runs: [] } });
    expect(await screen.findByText("No tasks yet. Add one to schedule work on this chat.", undefined, { timeout: 5000 })).toBeTruthy();
    expect(screen.queryByLabelText("Run at (local time)")).toBeNull();
    cleanup();
    const { api } = setup({ chatId: null });
    expect(screen.getByText("Open a conversation to manage and schedule tasks.")).toBeTruthy();
    expect(api.getPolicy).not.toHaveBeenCalled();
  });
});

describe("loading", () => {
  test("a stored file that cannot be read: its text, nothing asked of the gateway", async () => {
    const { api } = setup({
      read: async () => {
        throw new Error("scheduled.json unreadable");
      },
    });
    await waitFor(() => expect(alertText()).toBe("scheduled.json unreadable"), { timeout: 5000 });
    expect(api.getPolicy).not.toHaveBeenCalled();
    expect(screen.queryByText("Loading…")).toBeNull();
  });

  test.each([
    ["the policy alone fails", "policy down", null, "Could not refresh from server: policy down"],
    ["the sync alone fails", null, "tasks down", "Could not refresh from server: tasks down"],
    ["both fail", "policy down", "tasks down", "policy down tasks down"],
  ])("%s", async (_n, policyError, syncError, shown) => {
    setup({
      policy: async () => {
        if (policyError) throw new Error(policyError);
        return policyOk;
      },
      tasks: async () => {
        if (syncError) throw new Error(syncError);
        return [];
      },
    });
    await waitFor(() => expect(alertText()).toBe(shown), { timeout: 5000 });
    // The stored tasks are shown all the same.
    expect(scheduleButton("Summary")).toBeTruthy();
    expect(screen.queryByText("Schedules today: 1 / 5 (24h)") !== null).toBe(policyError === null);
  });

  test("results that came in are shown and the transcript is told; loading shows until the gateway answered", async () => {
    let answer!: (t: ServerTask[]) => void;
    const { transcriptUpdates } = setup({
      state: { version: 1, taskDefinitions: [def("d0", "Summary")], runs: [run({ gatewayTaskId: "g0" })] },
      tasks: () => new Promise((r) => (answer = r)),
    });
    expect(await screen.findByText("Loading…", undefined, { timeout: 5000 })).toBeTruthy();
    await act(async () => answer([{ id: "g0", chatId: "c1", status: "completed", scheduledAt: 1, updatedAt: 2, resultContent: "Done text" }]));
    await waitFor(() => expect(screen.queryByText("Loading…")).toBeNull());
    expect(transcriptUpdates).toEqual([1]);
    expect(screen.getByText("Done text")).toBeTruthy();
  });
});

describe("scheduling", () => {
  test("sends the selected task with the chat's model, folder and snapshot at the chosen time, records the run and says when", async () => {
    const { created, saved, api } = setup({
      chatModel: "llama3",
      summaries: [{ id: "c1", categoryPath: ["Work", "News"] } as unknown as ChatSummary, { id: "c2", categoryPath: ["Other"] } as unknown as ChatSummary],
    });
    await readyToSchedule();
    fireEvent.change(screen.getByLabelText("Run at (local time)"), { target: { value: "2031-05-06T07:08" } });
    fireEvent.click(scheduleButton("Summary"));
    expect(await screen.findByText(/^Scheduled for .* — runs when the server is ready\.$/, undefined, { timeout: 5000 })).toBeTruthy();
    expect(screen.getByText(`Scheduled for ${new Date(2031, 4, 6, 7, 8).toLocaleString()} — runs when the server is ready.`)).toBeTruthy();
    expect(created).toEqual([
      {
        chatId: "c1",
        task: { id: "d0", title: "Summary", description: "", systemPrompt: "s", userPromptTemplate: "u", searchMode: "off" },
        model: "llama3",
        contextMessages: [{ role: "user", content: "hello" }],
        categoryPath: ["Work", "News"],
        scheduledAt: new Date(2031, 4, 6, 7, 8).getTime(),
      },
    ]);
    expect(saved().runs).toMatchObject([{ taskDefinitionId: "d0", gatewayTaskId: "g9", status: "pending" }]);
    expect(within(screen.getByRole("region", { name: "Runs" })).getByText("Scheduled")).toBeTruthy();
    // The policy is read again afterwards.
    await waitFor(() => expect(api.getPolicy).toHaveBeenCalledTimes(2));
  });

  test("without a chat model or folder neither is sent", async () => {
    const { created } = setup({ summaries: [{ id: "c1", categoryPath: [] } as unknown as ChatSummary] });
    await readyToSchedule();
    fireEvent.click(scheduleButton("Summary"));
    await waitFor(() => expect(created).toHaveLength(1), { timeout: 5000 });
    expect(created[0]).not.toHaveProperty("model");
    expect(created[0]).not.toHaveProperty("categoryPath");
  });

  test.each([
    ["failed, with a text it shows", { status: "failed", lastError: "model crashed" }, { alert: "model crashed" }],
    ["failed for load", { status: "failed", lastError: "would raise gateway load" }, { alert: "Scheduled run failed. Try again later." }],
    ["deferred", { status: "deferred" }, { status: "Deferred" }],
    ["completed at once", { status: "completed", resultContent: "Instant" }, { status: "Completed · added to transcript", transcript: true }],
  ] as const)("the sync after scheduling finds the run %s", async (_n, task, want) => {
    const { transcriptUpdates } = setup({
      tasks: async () => [{ id: "g9", chatId: "c1", scheduledAt: 5, updatedAt: 6, ...task }],
    });
    await readyToSchedule();
    const before = transcriptUpdates.length;
    fireEvent.click(scheduleButton("Summary"));
    if ("alert" in want) await waitFor(() => expect(alertText()).toBe(want.alert), { timeout: 5000 });
    else await waitFor(() => expect(statusTexts()).toContain(want.status), { timeout: 5000 });
    expect(transcriptUpdates.length - before).toBe("transcript" in want ? 1 : 0);
  });

  test.each([
    ["pending", "Scheduled on the server."],
    ["deferred", "Deferred"],
  ])("a sync that fails after the gateway took a %s task: the task's own state", async (status, notice) => {
    let calls = 0;
    setup({
      tasks: async () => {
        if (calls++ > 0) throw new Error("list down");
        return [];
      },
      create: async (body) => ({ id: "g9", chatId: body.chatId, status, scheduledAt: body.scheduledAt, updatedAt: 2 }),
    });
    await readyToSchedule();
    fireEvent.click(scheduleButton("Summary"));
    await waitFor(() => expect(statusTexts()).toContain(notice), { timeout: 5000 });
    expect(alertText()).toBeNull();
  });

  test("the gateway refusing the task: its text, no run recorded, the button back", async () => {
    const { saved } = setup({
      create: async () => {
        throw new Error("quota reached");
      },
    });
    await readyToSchedule();
    fireEvent.click(scheduleButton("Summary"));
    await waitFor(() => expect(alertText()).toBe("quota reached"), { timeout: 5000 });
    expect(saved().runs).toEqual([]);
    expect(scheduleButton("Summary").disabled).toBe(false);
  });

  test("blocked with a reason: the reason, nothing sent", async () => {
    const { api } = setup({ policy: async () => ({ ...policyOk, canSchedule: false, scheduleBlockReason: "Daily limit reached" }) });
    await readyToSchedule();
    fireEvent.click(scheduleButton("Summary"));
    await waitFor(() => expect(alertText()).toBe("Daily limit reached"));
    expect(api.createServerTask).not.toHaveBeenCalled();
  });

  test("a second click while the first is on its way sends one task; the button says so meanwhile", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { created } = setup({
      create: async (body) => {
        await gate;
        return { id: "g9", chatId: body.chatId, status: "pending", scheduledAt: body.scheduledAt, updatedAt: 2 };
      },
    });
    await readyToSchedule();
    fireEvent.click(scheduleButton("Summary"));
    await waitFor(() => expect(screen.getByRole("button", { name: "Scheduling…" })).toBeTruthy());
    expect((screen.getByRole("button", { name: "Scheduling…" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Now" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Next from cadence" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Scheduling…" }));
    await act(async () => release());
    await waitFor(() => expect(scheduleButton("Summary").disabled).toBe(false));
    expect(created).toHaveLength(1);
  });

  test("a run a background sync wrote while the sheet was open is kept beside the new one", async () => {
    const { store, saved } = setup();
    await readyToSchedule();
    // Another writer adds a run to the stored file after the sheet read it.
    const stored = JSON.parse(JSON.stringify(await store.getConversationScheduledState("c1")));
    stored.runs.push(run({ id: "bg", gatewayTaskId: "gbg" }));
    await store.setConversationScheduledState("c1", stored);
    fireEvent.click(scheduleButton("Summary"));
    await waitFor(() => expect(saved().runs.map((r) => r.id)).toContain("bg"), { timeout: 5000 });
    await waitFor(() => expect(saved().runs).toHaveLength(2));
  });

  test("the run-at buttons: Now is this minute, Next from cadence the schedule's next time", async () => {
    setup();
    await readyToSchedule();
    const field = screen.getByLabelText("Run at (local time)") as HTMLInputElement;
    const cadence = field.value;
    fireEvent.change(field, { target: { value: "2030-01-01T00:00" } });
    fireEvent.click(screen.getByRole("button", { name: "Now" }));
    expect([toLocalInputValue(Date.now() - 60_000), toLocalInputValue(Date.now())]).toContain(field.value);
    fireEvent.click(screen.getByRole("button", { name: "Next from cadence" }));
    expect(field.value).toBe(cadence);
    fireEvent.change(field, { target: { value: "2031-02-30T10:00" } });
    expect(scheduleButton("Summary").disabled).toBe(true);
  });
});

describe("the task editor", () => {
  test("a new task: its heading, each field, a weekly schedule's weekday; saved trimmed and selected", async () => {
    const { saved } = setup();
    await readyToSchedule();
    fireEvent.click(screen.getByRole("button", { name: "New task" }));
    const editor = await screen.findByTestId("task-editor");
    // A new task is named "New task" from the start.
    expect(within(editor).getByText("Edit “New task”")).toBeTruthy();
    expect(within(editor).getByText("Prompts, web search, and cadence — saved with this conversation.")).toBeTruthy();
    const title = within(editor).getByLabelText("Title") as HTMLInputElement;
    expect(document.activeElement).toBe(title);
    fireEvent.change(title, { target: { value: "  Weekly review  " } });
    fireEvent.change(within(editor).getByLabelText("Description"), { target: { value: " Notes " } });
    expect((within(editor).getByLabelText("Description") as HTMLInputElement).placeholder).toBe("Short note for you (optional)");
    fireEvent.change(within(editor).getByLabelText("System prompt"), { target: { value: " sys " } });
    fireEvent.change(within(editor).getByLabelText("User instruction"), { target: { value: " do it " } });
    expect(within(editor).getByText("Conversation transcript is appended automatically at run time.")).toBeTruthy();
    const search = within(editor).getByLabelText("Web search (gateway run)") as HTMLSelectElement;
    expect([...search.options].map((o) => o.textContent)).toEqual(["Off", "Standard (3 queries + snippets)", "Research (6 queries + snippets)"]);
    fireEvent.change(search, { target: { value: "expert" } });
    expect(within(editor).getByRole("group", { name: "Schedule" })).toBeTruthy();
    const frequency = within(editor).getByLabelText("Frequency") as HTMLSelectElement;
    expect([...frequency.options].map((o) => o.textContent)).toEqual(["Once", "Daily", "Weekly"]);
    expect(within(editor).queryByLabelText("Weekday")).toBeNull();
    fireEvent.change(frequency, { target: { value: "weekly" } });
    const weekday = within(editor).getByLabelText("Weekday") as HTMLSelectElement;
    expect([...weekday.options].map((o) => o.textContent)).toEqual(["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"]);
    fireEvent.change(weekday, { target: { value: "5" } });
    fireEvent.change(within(editor).getByLabelText("Hour (0–23)"), { target: { value: "18" } });
    fireEvent.change(within(editor).getByLabelText("Minute (0–59)"), { target: { value: "45" } });
    expect(within(editor).getByTestId("task-editor-cadence").textContent).toBe("Weekly on Fri at 18:45");
    // A cleared minute falls back to its default.
    fireEvent.change(within(editor).getByLabelText("Minute (0–59)"), { target: { value: " " } });
    expect(within(editor).getByTestId("task-editor-cadence").textContent).toBe("Weekly on Fri at 18:00");
    fireEvent.click(within(editor).getByRole("button", { name: "Save task" }));
    await waitFor(() => expect(screen.queryByTestId("task-editor")).toBeNull());
    await waitFor(() => expect(saved().taskDefinitions).toHaveLength(3));
    expect(saved().taskDefinitions[2]).toMatchObject({
      title: "Weekly review",
      description: "Notes",
      systemPrompt: "sys",
      userPromptTemplate: "do it",
      searchMode: "expert",
      schedule: { frequency: "weekly", hour: 18, minute: 0, weekday: 5 },
    });
    await waitFor(() => expect(scheduleButton("Weekly review")).toBeTruthy());
    expect(screen.getByText("Web search: expert (gateway retrieves sources when this run fires)")).toBeTruthy();
  });

  test.each([
    ["Web search (gateway run)", "Research (6 queries + snippets)", { searchMode: "research" }],
    ["Frequency", "Daily", { schedule: { frequency: "daily" } }],
    ["Weekday", "Friday", { schedule: { frequency: "weekly", weekday: 5 } }],
    ["Web search (gateway run)", "Off", { searchMode: "off" }],
  ])("an option of %s picked as the sheet is drawn again is the one saved", async (name, option, want) => {
    const { saved, redraw } = setup();
    await readyToSchedule();
    fireEvent.click(screen.getByRole("button", { name: "New task" }));
    const editor = await screen.findByTestId("task-editor");
    fireEvent.change(within(editor).getByLabelText("Title"), { target: { value: "Review" } });
    if (name === "Weekday") fireEvent.change(within(editor).getByLabelText("Frequency"), { target: { value: "weekly" } });
    const select = within(editor).getByLabelText(name) as HTMLSelectElement;
    // The option is chosen on the element; the sheet is drawn again before the change is read.
    (within(select).getByRole("option", { name: option }) as HTMLOptionElement).selected = true;
    redraw();
    fireEvent.change(select);
    expect(select.selectedOptions[0]?.textContent).toBe(option);
    fireEvent.click(within(editor).getByRole("button", { name: "Save task" }));
    await waitFor(() => expect(saved().taskDefinitions).toHaveLength(3));
    expect(saved().taskDefinitions[2]).toMatchObject(want);
  });

  test("a blank title cannot be saved; Cancel and Close leave the task as it was", async () => {
    const { saved, store } = setup({ state: { version: 1, taskDefinitions: [def("d0", "Summary"), def("d1", "  ")], runs: [] } });
    await readyToSchedule();
    fireEvent.click(screen.getByRole("button", { name: "Edit Summary" }));
    let editor = await screen.findByTestId("task-editor");
    expect(within(editor).getByText("Edit “Summary”")).toBeTruthy();
    const title = within(editor).getByLabelText("Title") as HTMLInputElement;
    fireEvent.change(title, { target: { value: "   " } });
    expect((within(editor).getByRole("button", { name: "Save task" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(editor).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByTestId("task-editor")).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "Edit Summary" }));
    editor = await screen.findByTestId("task-editor");
    expect((within(editor).getByLabelText("Title") as HTMLInputElement).value).toBe("Summary");
    fireEvent.click(within(editor).getByRole("button", { name: "Close" }));
    await waitFor(() => expect(screen.queryByTestId("task-editor")).toBeNull());
    expect(store.setConversationScheduledState).not.toHaveBeenCalled();
    // A stored task without a title is edited under the new-task heading.
    fireEvent.click(document.querySelector('li[data-task-id="d1"] button[aria-label^="Edit"]')!);
    editor = await screen.findByTestId("task-editor");
    expect(within(editor).getByText("New scheduled task")).toBeTruthy();
    expect(saved().taskDefinitions[0]!.title).toBe("Summary");
  });

  test("deleting the task being edited closes the editor; deleting another keeps the selection", async () => {
    const { saved } = setup({ state: { version: 1, taskDefinitions: [def("d0", "Summary"), def("d1", "Digest"), def("d2", "Third")], runs: [] } });
    await readyToSchedule();
    fireEvent.click(screen.getByRole("button", { name: "Delete Third" }));
    await waitFor(() => expect(saved().taskDefinitions.map((d) => d.id)).toEqual(["d0", "d1"]));
    expect(scheduleButton("Summary")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Edit Digest" }));
    await screen.findByTestId("task-editor");
    expect(scheduleButton("Digest")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Delete Digest" }));
    await waitFor(() => expect(screen.queryByTestId("task-editor")).toBeNull());
    expect(scheduleButton("Summary")).toBeTruthy();
  });

  test("a task list change that cannot be stored says why", async () => {
    const { store } = setup();
    await readyToSchedule();
    (store.setConversationScheduledState as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("disk full"));
    fireEvent.click(screen.getByRole("button", { name: "Delete Digest" }));
    await waitFor(() => expect(alertText()).toBe("disk full"));
  });
});

describe("the sheet's sync", () => {
  test("asks fresh snapshots for waiting runs and enqueues a recurring task's next run in the chat's folder", async () => {
    const { api, created } = setup({
      summaries: [{ id: "c1", categoryPath: ["Work", "News"] } as unknown as ChatSummary],
      chatModel: "m1",
      state: {
        version: 1,
        taskDefinitions: [def("d0", "Daily digest", { schedule: { frequency: "daily", hour: 9, minute: 0, weekday: 0 } })],
        runs: [run({ id: "w", gatewayTaskId: "gw", status: "pending", taskDefinitionId: "other" }), run({ id: "done", gatewayTaskId: "gd", status: "pending" })],
      },
      tasks: async () => [{ id: "gd", chatId: "c1", status: "completed", scheduledAt: 1, updatedAt: 2, completedAt: 3, resultContent: "Digest" }],
    });
    await waitFor(() => expect(created).toHaveLength(1), { timeout: 5000 });
    expect(created[0]).toMatchObject({ chatId: "c1", model: "m1", categoryPath: ["Work", "News"], task: { id: "d0" } });
    expect(api.updateTaskContext).toHaveBeenCalledWith("gw", [{ role: "user", content: "hello" }]);
  });

  test("a chat outside any folder enqueues without one", async () => {
    const { created } = setup({
      summaries: [{ id: "c1" } as unknown as ChatSummary],
      state: {
        version: 1,
        taskDefinitions: [def("d0", "Daily digest", { schedule: { frequency: "daily", hour: 9, minute: 0, weekday: 0 } })],
        runs: [run({ id: "done", gatewayTaskId: "gd", status: "pending" })],
      },
      tasks: async () => [{ id: "gd", chatId: "c1", status: "completed", scheduledAt: 1, updatedAt: 2, completedAt: 3, resultContent: "Digest" }],
    });
    await waitFor(() => expect(created).toHaveLength(1), { timeout: 5000 });
    expect(created[0]).not.toHaveProperty("categoryPath");
    expect(created[0]).not.toHaveProperty("model");
  });
});
