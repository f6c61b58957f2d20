// The chat sidebar in jsdom, against baselines in the same run:
// - 2,000 chats in 50 folders (all open): time from mounting the page's provider to the list
//   shown, beside the same chats rendered as plain rows; and one search key stroke to the
//   filtered list (the key stroke's own handling, then the filtered list once the search applies),
//   beside the plain rows filtered on every key stroke.
// - 10,000 chats: the sidebar's first frame beside an empty data folder's, and beside one screen
//   of chats (30: every row the first frame draws is there, so what is left is what grows with
//   the number of chats).
// - A window focus with nothing changed: the list's token handed over, the store's "unchanged"
//   answer (the fake checks every chat as the store checks every transcript's status), and
//   nothing rendered.
// Each case checks that the rows it times are the right ones before it reports a figure.
import { afterAll, expect, test } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Profiler, type ReactNode } from "react";
import { LocaleProvider } from "../../web/src/i18n/LocaleProvider";
import { AuthProvider } from "../../web/src/account/session/AuthProvider";
import { installFakeShell } from "../../web/src/test/fakeShell";
import { installFakeChatCommands, seedChat } from "../../web/src/test/fakeChatCommands";
import { ChatProvider, useChat } from "../../web/src/chat/provider/ChatProvider";
import { ChatSidebar } from "../../web/src/chat/list/ChatSidebar";
import { searchChats } from "../../web/src/chat/list/sidebarText";
import { FOLDER_OPEN_KEY } from "../../web/src/chat/store/folderTree";
import type { ChatEngine } from "../../web/src/chat/pipeline/chatEngine";
import { DesktopChatStore } from "../../web/src/chat/store/chatStore";

const RUNS = Number(process.env.RUNS ?? 7);
const FRAME_MS = 1000 / 60;
const lines: string[] = [];
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const ms = (x: number) => `${x.toFixed(1)} ms`;

function seed(count: number, folders: number) {
  const shell = installFakeShell();
  shell.on("auth_get_access_token", () => null);
  const data = installFakeChatCommands(shell);
  const open: Record<string, boolean> = {};
  for (let i = 0; i < count; i++) {
    const f = folders > 0 ? i % folders : -1;
    const path = f < 0 ? undefined : [`Area ${Math.floor(f / 5)}`, `Topic ${f}`];
    if (path) open[path[0]!] = true;
    seedChat(data, {
      id: `00000000-0000-4000-8000-${i.toString(16).padStart(12, "0")}`,
      title: `Chat ${i} ${i % 7 === 0 ? "budget" : "notes"}`,
      updatedAt: 1_000_000 + i,
      messages: [{ id: `m${i}`, role: "user", content: `Question number ${i}`, timestamp: i }],
      ...(path ? { categoryPath: path } : {}),
    });
  }
  localStorage.setItem(FOLDER_OPEN_KEY, JSON.stringify(open));
  return shell;
}

let engine: ChatEngine | null = null;
function EngineProbe() {
  engine = useChat().engine;
  return null;
}

/** The plain list: every chat as a row, filtered on every key stroke. */
function PlainRows() {
  const chat = useChat();
  return (
    <nav aria-label="plain">
      <input aria-label="plain search" onChange={(e) => ((e.currentTarget.dataset.q = e.target.value), void 0)} />
      <PlainList />
      <div hidden>{chat.summaries.length}</div>
    </nav>
  );
}
function PlainList({ query = "" }: { query?: string }) {
  const chat = useChat();
  const list = query ? searchChats(chat.summaries, query) : chat.summaries;
  return (
    <ul>
      {list.map((s) => (
        <li key={s.id}>
          <button type="button" className="chat-title">
            {s.title}
          </button>
          <span>{s.preview}</span>
        </li>
      ))}
    </ul>
  );
}

function page(body: ReactNode, onRender?: () => void) {
  return (
    <LocaleProvider>
      <AuthProvider>
        <ChatProvider pollLocalServers={false} routeDeps={{ loadConfig: async () => ({ chatHistoryTtlDays: 7 }) }}>
          <Profiler id="list" onRender={() => onRender?.()}>
            {body}
          </Profiler>
          <EngineProbe />
        </ChatProvider>
      </AuthProvider>
    </LocaleProvider>
  );
}

/** Mounts the page and waits until `shown` holds; answers the time taken. */
async function timeToShown(body: ReactNode, shown: () => boolean): Promise<number> {
  const t0 = performance.now();
  render(page(body));
  await waitFor(() => expect(shown()).toBe(true), { timeout: 60_000, interval: 1 });
  return performance.now() - t0;
}

const titles = () => [...document.querySelectorAll(".chat-title")].map((e) => e.textContent);

afterAll(() => {
  console.log(["", "Sidebar bench (medians of " + RUNS + " runs):", ...lines].join("\n"));
});

test("2,000 chats in 50 folders: list shown and a search key stroke, against plain rows", async () => {
  const side: number[] = [];
  const plain: number[] = [];
  const keyHandling: number[] = [];
  const filtered: number[] = [];
  const plainFiltered: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    let shell = seed(2000, 50);
    side.push(await timeToShown(<ChatSidebar />, () => titles()[0] === "Chat 1950 notes"));
    const box = screen.getByRole("searchbox");
    let t0 = performance.now();
    fireEvent.change(box, { target: { value: "Chat 1999" } });
    keyHandling.push(performance.now() - t0);
    t0 = performance.now();
    await waitFor(() => expect(titles()).toEqual(["Chat 1999 notes"]), { timeout: 5000, interval: 1 });
    filtered.push(performance.now() - t0 - 150);
    document.body.innerHTML = "";
    shell.uninstall();

    shell = seed(2000, 50);
    plain.push(await timeToShown(<PlainRows />, () => titles().length === 2000));
    // The plain list filters on every key stroke: the same query, rendered whole.
    const r = render(page(<PlainList query="" />));
    await waitFor(() => expect(within(r.container).getAllByRole("button").length).toBe(2000), { timeout: 60_000, interval: 1 });
    t0 = performance.now();
    act(() => r.rerender(page(<PlainList query="Chat 1999" />)));
    plainFiltered.push(performance.now() - t0);
    expect(within(r.container).getAllByRole("button").map((b) => b.textContent)).toEqual(["Chat 1999 notes"]);
    document.body.innerHTML = "";
    shell.uninstall();
  }
  const [s, p] = [median(side), median(plain)];
  lines.push(`2,000 chats in 50 folders, list shown: sidebar ${ms(s)}, plain rows ${ms(p)} (${(s / p).toFixed(2)}x; target 1.5x)`);
  lines.push(
    `  search key stroke handled in ${ms(median(keyHandling))} (one frame: ${ms(FRAME_MS)}); filtered list ${ms(median(filtered))} after the 150 ms pause, plain rows filtered in ${ms(median(plainFiltered))}`,
  );
});

test("10,000 chats: first frame against an empty folder; a focus with nothing changed", async () => {
  const many: number[] = [];
  const empty: number[] = [];
  const oneScreen: number[] = [];
  const focus: number[] = [];
  const reads: number[] = [];
  let rendersOnFocus = 0;
  for (let run = 0; run < RUNS; run++) {
    let shell = seed(0, 0);
    empty.push(await timeToShown(<ChatSidebar />, () => !!document.querySelector(".chat-list-empty")));
    document.body.innerHTML = "";
    shell.uninstall();

    shell = seed(30, 0);
    oneScreen.push(await timeToShown(<ChatSidebar />, () => titles()[0] === "Chat 29 notes"));
    expect(document.querySelectorAll(".sidebar-row").length).toBe(22);
    document.body.innerHTML = "";
    shell.uninstall();

    shell = seed(10_000, 0);
    // The list read alone (the command's answer, normalised): the part no view can save.
    const r0 = performance.now();
    expect((await new DesktopChatStore().listSummaries()).length).toBe(10_000);
    reads.push(performance.now() - r0);
    many.push(await timeToShown(<ChatSidebar />, () => titles()[0] === "Chat 9999 notes"));
    expect(document.querySelectorAll(".sidebar-row").length).toBe(22);
    let renders = 0;
    document.body.innerHTML = "";
    render(page(<ChatSidebar />, () => renders++));
    await waitFor(() => expect(titles()[0]).toBe("Chat 9999 notes"), { timeout: 60_000, interval: 1 });
    // What the start set going (sign-in check, settings read) settles first.
    await act(async () => {
      await new Promise((r) => setTimeout(r, 500));
    });
    const before = renders;
    const list = shell.handlers.get("desktop_list_chat_summaries")!;
    let reply: unknown = null;
    shell.on("desktop_list_chat_summaries", (a) => (reply = list(a)));
    const t0 = performance.now();
    await act(async () => {
      await engine!.refreshSessions();
    });
    focus.push(performance.now() - t0);
    expect(reply).toMatchObject({ unchanged: true });
    rendersOnFocus += renders - before;
    expect(titles()[0]).toBe("Chat 9999 notes");
    document.body.innerHTML = "";
    shell.uninstall();
  }
  const [m, e] = [median(many), median(empty)];
  const read = median(reads);
  lines.push(`10,000 chats, first frame: ${ms(m)}, empty data folder ${ms(e)} (${(m / e).toFixed(2)}x; target 1.5x)`);
  const one = median(oneScreen);
  lines.push(`  one screen of chats (30, the same rows drawn): ${ms(one)}; 10,000 chats ${(m / one).toFixed(2)}x that, the empty folder ${(e / one).toFixed(2)}x`);
  lines.push(`  of which the list read ${ms(read)}; without it ${ms(m - read)} (${((m - read) / e).toFixed(2)}x the empty folder)`);
  lines.push(`  focus with nothing changed: ${ms(median(focus))} (the list's token checked and answered unchanged, ${rendersOnFocus} renders; one frame ${ms(FRAME_MS)})`);
  expect(rendersOnFocus).toBe(0);
});
