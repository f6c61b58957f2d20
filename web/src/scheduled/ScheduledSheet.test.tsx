import { afterEach, describe, expect, test, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { LocaleProvider } from "../i18n/LocaleProvider";
import type { ChatStore } from "../chat/store/chatStore";
import type { ScheduledTasksApi, SchedulePolicy } from "./scheduledClient";
import { ScheduledSheet } from "./ScheduledSheet";
import { registerSignInDialog } from "../account/signin/requestSignIn";

const session = { signedIn: true };
vi.mock("../account/session/AuthProvider", () => ({ useAuth: () => ({ signedIn: session.signedIn, user: session.signedIn ? { id: "u1" } : null }) }));

afterEach(cleanup);
vi.setConfig({ testTimeout: 15_000 });

// The native default scheduled.json: three definitions without schedules.
const nativeDefault = {
  version: 1,
  taskDefinitions: ["Summary", "Action items", "Follow-ups"].map((title, i) => ({ id: `d${i}`, title, description: "", systemPrompt: "s", userPromptTemplate: "u", createdAt: 1, updatedAt: 1 })),
  runs: [],
};

function setup(policy: Partial<SchedulePolicy> = {}) {
  let saved: unknown = nativeDefault;
  const store = {
    getConversationScheduledState: vi.fn(async () => JSON.parse(JSON.stringify(saved))),
    setConversationScheduledState: vi.fn(async (_id: string, s: unknown) => {
      saved = s;
    }),
    getMessages: vi.fn(async () => []),
    addMessage: vi.fn(),
  } as unknown as ChatStore;
  const api: ScheduledTasksApi = {
    getPolicy: vi.fn(async () => ({ canSchedule: true, canRunNow: true, schedulesLast24h: 2, freeMaxSchedulesPer24h: 5, ...policy })),
    listServerTasks: vi.fn(async () => []),
    createServerTask: vi.fn(),
    updateTaskContext: vi.fn(),
  };
  render(
    <LocaleProvider>
      <ScheduledSheet open chatId="c1" onOpenChange={() => {}} onTranscriptUpdated={() => {}} chatModel={null} chatStorage={store} summaries={[]} api={api} />
    </LocaleProvider>,
  );
  return { api, store, saved: () => saved as typeof nativeDefault };
}

describe("scheduled task screens", () => {
  test("signed out, the sheet says why and offers the sign-in button, which closes it and asks for sign-in", () => {
    session.signedIn = false;
    const asked: unknown[] = [];
    const stop = registerSignInDialog((o) => asked.push(o));
    const opened: boolean[] = [];
    try {
      render(
        <LocaleProvider>
          <ScheduledSheet open chatId="c1" onOpenChange={(o) => opened.push(o)} onTranscriptUpdated={() => {}} chatModel={null} chatStorage={{} as ChatStore} summaries={[]} />
        </LocaleProvider>,
      );
      expect(screen.getByText(/^Sign in to define and schedule tasks/)).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
      expect(opened).toEqual([false]);
      expect(asked).toHaveLength(1);
    } finally {
      stop();
      session.signedIn = true;
    }
  });

  test("the native default shows its three tasks once at 09:00, and the quota text", async () => {
    setup();
    expect(await screen.findByText("Schedules today: 2 / 5 (24h)", undefined, { timeout: 5000 })).toBeTruthy();
    const labels = screen.getAllByText("Once at 09:00 (pick date when scheduling)");
    expect(labels.length).toBeGreaterThanOrEqual(3);
  });

  test("with scheduling blocked and no reason, scheduling says so and sends nothing", async () => {
    const { api } = setup({ canSchedule: false });
    await screen.findByText("Schedules today: 2 / 5 (24h)", undefined, { timeout: 5000 });
    // The button is enabled once the run-at time of the selected task is filled in (an effect
    // after the task list arrives); a click before then does nothing.
    const scheduleButton = () => screen.getByRole("button", { name: "Schedule “Summary”" }) as HTMLButtonElement;
    await waitFor(() => expect(scheduleButton().disabled).toBe(false));
    fireEvent.click(scheduleButton());
    expect(await screen.findByText("You have reached the scheduled task limit for the last 24 hours.", undefined, { timeout: 5000 })).toBeTruthy();
    expect(api.createServerTask).not.toHaveBeenCalled();
  });

  test("clearing the run-at field disables scheduling", async () => {
    setup();
    const field = (await screen.findByLabelText("Run at (local time)")) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "" } });
    expect((screen.getByRole("button", { name: "Schedule “Summary”" }) as HTMLButtonElement).disabled).toBe(true);
  });

  test("the editor clamps a typed hour of 30 to 23; deleting the selected task selects the next", async () => {
    const { saved } = setup();
    fireEvent.click(await screen.findByRole("button", { name: "Edit Summary" }));
    const hour = (await screen.findByLabelText("Hour (0–23)")) as HTMLInputElement;
    fireEvent.change(hour, { target: { value: "30" } });
    expect(hour.value).toBe("23");
    expect(screen.getByTestId("task-editor-cadence").textContent).toBe("Once at 23:00 (pick date when scheduling)");
    fireEvent.click(screen.getByRole("button", { name: "Save task" }));
    await waitFor(() => expect(saved().taskDefinitions[0]).toMatchObject({ id: "d0", schedule: { frequency: "once", hour: 23, minute: 0, weekday: 0 } }));
    fireEvent.click(screen.getByRole("button", { name: "Delete Summary" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Schedule “Action items”" })).toBeTruthy());
  });

  test("opened for another chat, the sheet selects that chat's first task and drops the last chat's notice", async () => {
    const store = {
      // c1 holds the native default; c2 has no scheduled.json yet and reads as the built-ins.
      getConversationScheduledState: vi.fn(async (id: string) => (id === "c1" ? JSON.parse(JSON.stringify(nativeDefault)) : null)),
      setConversationScheduledState: vi.fn(async () => {}),
      getMessages: vi.fn(async () => []),
      addMessage: vi.fn(),
    } as unknown as ChatStore;
    const api: ScheduledTasksApi = {
      getPolicy: vi.fn(async () => ({ canSchedule: true, canRunNow: true, schedulesLast24h: 0, freeMaxSchedulesPer24h: 5 })),
      listServerTasks: vi.fn(async () => []),
      createServerTask: vi.fn(async (body) => ({ id: "g1", chatId: body.chatId, status: "pending", scheduledAt: body.scheduledAt, updatedAt: 2 })),
      updateTaskContext: vi.fn(),
    };
    const sheet = (chatId: string) => (
      <LocaleProvider>
        <ScheduledSheet open chatId={chatId} onOpenChange={() => {}} onTranscriptUpdated={() => {}} chatModel={null} chatStorage={store} summaries={[]} api={api} />
      </LocaleProvider>
    );
    const { rerender } = render(sheet("c1"));
    const first = () => screen.getByRole("button", { name: "Schedule “Summary”" }) as HTMLButtonElement;
    await waitFor(() => expect(first().disabled).toBe(false), { timeout: 5000 });
    fireEvent.click(first());
    expect(await screen.findByText(/^Scheduled for .* — runs when the server is ready\.$/, undefined, { timeout: 5000 })).toBeTruthy();

    rerender(sheet("c2"));
    const next = (await screen.findByRole("button", { name: "Schedule “Research digest”" }, { timeout: 5000 })) as HTMLButtonElement;
    await waitFor(() => expect(next.disabled).toBe(false));
    expect((screen.getByLabelText("Run at (local time)") as HTMLInputElement).value).not.toBe("");
    expect(screen.queryByText(/runs when the server is ready/)).toBeNull();
  });
});
