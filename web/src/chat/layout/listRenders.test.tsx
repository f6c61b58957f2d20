// What a new chat list renders again on the chat page: the list and what shows it, not the
// transcript, the top bar or the composer.
import { createElement, Profiler, type ComponentProps, type ComponentType } from "react";
import { describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { OverlayHost } from "../../ui/overlays";
import { AuthProvider } from "../../account/session/AuthProvider";
import type { FakeShell } from "../../test/fakeShell";
import { fakeChatDesktopForEachTest } from "../../test/chatDesktop";
import { seedChat, type FakeChatData } from "../../test/fakeChatCommands";
import { ChatProvider, useChat } from "../provider/ChatProvider";
import type { ChatEngine } from "../pipeline/chatEngine";
import { MainLayout } from "./MainLayout";

const renders = { transcript: 0, topBar: 0, composer: 0, sidebar: 0 };
let shownTitle: string | null | undefined;

/** The part as it is, with every render of anything inside it counted. */
function counted<P extends object>(part: keyof typeof renders, Real: ComponentType<P>, props: P) {
  return createElement(Profiler, { id: part, onRender: () => void renders[part]++ }, createElement(Real, props));
}

vi.mock("../transcript", async (importOriginal) => {
  const real = await importOriginal<typeof import("../transcript")>();
  return {
    ...real,
    TranscriptView: (props: Parameters<typeof real.TranscriptView>[0]) => {
      shownTitle = props.chatTitle;
      return counted("transcript", real.TranscriptView, props);
    },
    ChatTopBar: (props: Parameters<typeof real.ChatTopBar>[0]) => {
      return counted("topBar", real.ChatTopBar, props);
    },
  };
});
vi.mock("../composer/Composer", async (importOriginal) => {
  const real = await importOriginal<typeof import("../composer/Composer")>();
  return {
    ...real,
    Composer: (props: NonNullable<ComponentProps<typeof real.Composer>>) => {
      return counted("composer", real.Composer, props);
    },
  };
});
vi.mock("../list/ChatSidebar", async (importOriginal) => {
  const real = await importOriginal<typeof import("../list/ChatSidebar")>();
  return {
    ...real,
    ChatSidebar: (props: Parameters<typeof real.ChatSidebar>[0]) => {
      return counted("sidebar", real.ChatSidebar, props);
    },
  };
});

let shell: FakeShell;
let data: FakeChatData;
let engine: ChatEngine | null = null;

fakeChatDesktopForEachTest((s, d) => {
  shell = s;
  data = d;
});

function Probe() {
  engine = useChat().engine;
  return null;
}

/** Waits until `count` has not moved for a few quiet spells in a row (five seconds at most). */
async function untilStill(count: () => number) {
  const QUIET_SPELLS = 4;
  let seen = count();
  let quiet = 0;
  for (let spent = 0; quiet < QUIET_SPELLS && spent < 5000; spent += 50) {
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    const now = count();
    quiet = now === seen ? quiet + 1 : 0;
    seen = now;
  }
}

const ANSWER = { id: "00000000-0000-4000-8000-00000000aaa2", role: "assistant", content: "An answer", timestamp: 2 };

describe("a new chat list", () => {
  it.each([
    {
      name: "another chat renamed: the list shows it; the transcript, the top bar and the composer are not drawn again",
      renamed: "Beta",
      title: "Alpha",
      redrawn: false,
      still: ["topBar", "composer"] as const,
    },
    { name: "the open chat renamed: the transcript is drawn with its new title", renamed: "Alpha", title: "Gamma", redrawn: true, still: ["topBar"] as const },
  ])("$name", async ({ renamed, title, redrawn, still }) => {
    const alpha = seedChat(data, {
      title: "Alpha",
      updatedAt: 2,
      messages: [{ id: "00000000-0000-4000-8000-00000000aaa1", role: "user", content: "A question", timestamp: 1 }, ANSWER],
    });
    const beta = seedChat(data, { title: "Beta", updatedAt: 1, messages: [] });
    render(
      <LocaleProvider>
        <AuthProvider>
          <ChatProvider pollLocalServers={false} routeDeps={{ loadConfig: async () => ({ chatHistoryTtlDays: 7 }) }}>
            <MainLayout />
            <Probe />
          </ChatProvider>
          <OverlayHost />
        </AuthProvider>
      </LocaleProvider>,
    );
    const list = await screen.findByRole("navigation", { name: "Conversations" });
    await waitFor(() => expect(within(list).getByText("Beta")).toBeTruthy());
    act(() => engine!.selectChat(alpha.id));
    await waitFor(() => expect(screen.getByTestId("transcript").textContent).toContain("An answer"));
    await waitFor(() => expect(shownTitle).toBe("Alpha"));
    // Whatever the opening still had to draw is over: the rows beside the screen are drawn over
    // several frames, which a loaded machine can stretch well past any fixed wait.
    await untilStill(() => renders.transcript);
    const before = { ...renders };

    (renamed === "Beta" ? beta : alpha).title = "Gamma";
    await act(async () => engine!.reloadSummaries());

    await waitFor(() => expect(within(list).getByText("Gamma")).toBeTruthy());
    expect(renders.sidebar).toBeGreaterThan(before.sidebar);
    expect(shownTitle).toBe(title);
    expect(renders.transcript > before.transcript).toBe(redrawn);
    expect(still.map((part) => [part, renders[part] - before[part]])).toEqual(still.map((part) => [part, 0]));
  });
});
