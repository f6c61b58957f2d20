import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { AuthProvider } from "../../account/session/AuthProvider";
import type { FakeShell } from "../../test/fakeShell";
import { fakeChatDesktopForEachTest } from "../../test/chatDesktop";
import { seedChat, type FakeChatData } from "../../test/fakeChatCommands";
import { OverlayHost } from "../../ui";
import { ChatProvider, useChat } from "../provider/ChatProvider";
import { FOLDER_OPEN_KEY } from "../store/folderTree";
import { ChatSidebar } from "./ChatSidebar";

let shell: FakeShell;
let data: FakeChatData;
let active: () => string | null = () => null;

fakeChatDesktopForEachTest((s, d) => {
  shell = s;
  data = d;
});

/** The test DOM has no pointer events: a mouse event that carries the pointer's kind stands in. */
class TestPointerEvent extends MouseEvent {
  readonly pointerType: string;
  constructor(type: string, init: PointerEventInit = {}) {
    super(type, init);
    this.pointerType = init.pointerType ?? "mouse";
  }
}
function withPointerEvents() {
  beforeEach(() => vi.stubGlobal("PointerEvent", TestPointerEvent));
  afterEach(() => vi.unstubAllGlobals());
}

function Probe() {
  const chat = useChat();
  active = () => chat.activeId;
  return null;
}

async function renderSidebar() {
  render(
    <LocaleProvider>
      <AuthProvider>
        <ChatProvider pollLocalServers={false} routeDeps={{ loadConfig: async () => ({ chatHistoryTtlDays: 7 }) }}>
          <ChatSidebar />
          <Probe />
        </ChatProvider>
        <OverlayHost />
      </AuthProvider>
    </LocaleProvider>,
  );
  return screen.findByRole("navigation", { name: "Conversations" });
}

const seed = (title: string, updatedAt: number, categoryPath?: string[]) => seedChat(data, { title, updatedAt, messages: [], ...(categoryPath ? { categoryPath } : {}) });
const drawnTitles = (nav: HTMLElement) => within(nav).queryAllByText(/./, { selector: ".chat-title" }).map((e) => e.textContent);

describe("the sidebar list", () => {
  it("draws only the rows in view of 10,000 chats, and the arrow keys walk past the drawn ones", async () => {
    for (let i = 0; i < 10_000; i++) seed(`Chat ${i}`, 20_000 - i);
    const nav = await renderSidebar();
    await waitFor(() => expect(drawnTitles(nav)[0]).toBe("Chat 0"));
    const drawn = drawnTitles(nav);
    expect(drawn.length).toBeGreaterThan(10);
    expect(drawn.length).toBeLessThan(40);
    const last = within(nav).getByText(drawn[drawn.length - 1]!).closest("button")!;
    last.focus();
    fireEvent.keyDown(last, { key: "ArrowDown" });
    await waitFor(() => expect((document.activeElement as HTMLElement).textContent).toContain(`Chat ${drawn.length}`));
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    await waitFor(() => expect((document.activeElement as HTMLElement).textContent).toContain("Chat 9999"));
    expect(drawnTitles(nav)).not.toContain("Chat 0");
  });

  it("folders: closed at the top level, opened by the chevron (remembered), with the chat menu in its order at the pointer", async () => {
    seed("Oil", 3, ["Finance", "Commodities"]);
    seed("Loose", 2);
    const nav = await renderSidebar();
    await waitFor(() => expect(drawnTitles(nav)).toEqual(["Loose"]));
    fireEvent.click(within(nav).getByRole("button", { name: "Expand folder" }));
    await waitFor(() => expect(drawnTitles(nav)).toEqual(["Oil", "Loose"]));
    expect(JSON.parse(localStorage.getItem(FOLDER_OPEN_KEY)!)).toEqual({ Finance: true });
    fireEvent.contextMenu(within(nav).getByText("Oil"), { clientX: 5000, clientY: 10 });
    const menu = screen.getByRole("menu", { name: "More actions: Oil" });
    expect(within(menu).getAllByRole("menuitem").map((b) => [b.textContent, (b as HTMLButtonElement).disabled])).toEqual([
      ["Share", false],
      ["Move to folder…", false],
      ["Rename", false],
      ["Archive", true],
      ["Export", false],
      ["Delete", false],
    ]);
    expect(parseFloat(menu.style.left)).toBeLessThanOrEqual(window.innerWidth - 8 - 220);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("search waits for the typing to pause, ranks titles first, and Escape returns to the tree", async () => {
    seed("Homework", 1);
    seed("Budget", 5, ["Work"]);
    const nav = await renderSidebar();
    await waitFor(() => expect(drawnTitles(nav)).toEqual(["Homework"]));
    const box = within(nav).getByRole("searchbox", { name: "Search chats…" });
    fireEvent.change(box, { target: { value: "work" } });
    expect(drawnTitles(nav)).toEqual(["Homework"]);
    await act(async () => {
      await new Promise((r) => setTimeout(r, 150 + 30));
    });
    expect(drawnTitles(nav)).toEqual(["Homework", "Budget"]);
    expect(within(nav).getByRole("button", { name: "Expand all folders" })).toHaveProperty("disabled", true);
    fireEvent.keyDown(box, { key: "Escape" });
    expect(drawnTitles(nav)).toEqual(["Homework"]);
  });
});

describe("before the first listing", () => {
  it("says nothing about the folder's chats until they have been listed, then that there are none", async () => {
    const list = shell.handlers.get("desktop_list_chat_summaries")!;
    const held: (() => void)[] = [];
    shell.on("desktop_list_chat_summaries", (args) => new Promise((resolve) => held.push(() => resolve(list(args)))));
    const nav = await renderSidebar();
    await waitFor(() => expect(shell.calls.some((c) => c.cmd === "desktop_list_chat_summaries")).toBe(true));
    await act(async () => {
      await new Promise((r) => setTimeout(r, 50));
    });
    expect(nav.querySelector(".chat-list-empty")).toBeNull();
    await act(async () => {
      shell.on("desktop_list_chat_summaries", list);
      for (const release of held) release();
    });
    await waitFor(() => expect(nav.querySelector(".chat-list-empty")?.textContent).toMatch(/^No chats yet\./));
  });
});

describe("moving by drag", () => {
  withPointerEvents();

  /** Presses on an element, moves by `dx` pixels, releases over `over` (layout is fixed in the test). */
  function dragBy(from: HTMLElement, dx: number, over: HTMLElement) {
    document.elementFromPoint = () => over;
    fireEvent.pointerDown(from, { button: 0, pointerType: "mouse", clientX: 10, clientY: 10 });
    fireEvent.pointerMove(window, { clientX: 10 + dx, clientY: 10 });
    fireEvent.pointerUp(window, { clientX: 10 + dx, clientY: 10 });
    fireEvent.click(from.closest(".chat-list-item")?.querySelector(".chat-open") ?? from);
  }

  it("a 7-pixel move selects the chat; an 8-pixel drag onto another folder moves it there by hand", async () => {
    const trip = seed("Trip", 3);
    seed("Gym", 2, ["Health"]);
    const nav = await renderSidebar();
    await waitFor(() => expect(drawnTitles(nav)).toEqual(["Trip"]));
    const folder = within(nav).getByText("Health").closest<HTMLElement>("[data-folder-drop]")!;
    dragBy(within(nav).getByText("Trip"), 7, folder);
    await waitFor(() => expect(active()).toBe(trip.id));
    expect(data.chats.get(trip.id)!.categoryPath).toBeUndefined();

    dragBy(within(nav).getByText("Trip"), 8, folder);
    // A success is told in the success style and blocks nothing.
    const told = (await screen.findByText("Conversation moved")).closest(".ui-toast")!;
    expect(told.classList.contains("ui-toast-success")).toBe(true);
    expect(told.textContent).toContain("This chat will not be changed by auto-organize.");
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(data.chats.get(trip.id)!.categoryPath).toEqual(["Health"]);
    expect(data.chats.get(trip.id)!.categoryPathManual).toBe(true);
    expect(document.body.classList.contains("sidebar-folder-dragging")).toBe(false);
  });

  it("dropping a chat on its own folder does nothing", async () => {
    const gym = seed("Gym", 2, ["Health"]);
    seed("Other", 1, ["Work"]);
    const nav = await renderSidebar();
    fireEvent.click(await within(nav).findByRole("button", { name: "Expand all folders" }));
    const own = (await within(nav).findByText("Health")).closest<HTMLElement>("[data-folder-drop]")!;
    dragBy(await within(nav).findByText("Gym"), 20, own);
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(shell.calls.some((c) => c.cmd === "desktop_set_chat_category_path")).toBe(false);
    expect(data.chats.get(gym.id)!.categoryPath).toEqual(["Health"]);
  });
});

describe("long press", () => {
  withPointerEvents();

  it.each([
    ["held still", true, 0],
    ["drifting 12 px", true, 12],
    ["drifting 13 px", false, 13],
  ])("a touch %s for 520 ms opens the chat's actions: %s", async (_n, opens, drift) => {
    seed("Trip", 1);
    const nav = await renderSidebar();
    const row = await within(nav).findByText("Trip");
    fireEvent.pointerDown(row, { pointerType: "touch", clientX: 50, clientY: 50 });
    fireEvent.pointerMove(window, { pointerType: "touch", clientX: 50 + drift, clientY: 50 });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 560));
    });
    expect(!!screen.queryByRole("menu", { name: "More actions: Trip" })).toBe(opens);
  });

  it("a long press released without a click does not eat the next tap on a chat", async () => {
    seed("Trip", 2);
    const bali = seed("Bali", 1);
    const nav = await renderSidebar();
    const row = await within(nav).findByText("Trip");
    fireEvent.pointerDown(row, { pointerType: "touch", clientX: 50, clientY: 50 });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 560));
    });
    expect(screen.getByRole("menu", { name: "More actions: Trip" })).toBeTruthy();
    fireEvent.pointerUp(window, { pointerType: "touch", clientX: 50, clientY: 50 });
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 10));
    });
    fireEvent.click(within(nav).getByText("Bali"));
    await waitFor(() => expect(active()).toBe(bali.id));
  });
});

describe("new subfolder", () => {
  it.each([
    ["a name with a slash is normalised with its parent", "Q3/planning", "Q3 planning"],
    ["a name with backslashes is normalised with its parent", "Q3\\\\planning", "Q3 planning"],
    ["a plain name is made under the parent", " planning ", "planning"],
    ["a name of slashes alone gives no second name", " / ", null],
    ["a backslash alone gives no second name", "\\", null],
  ])("%s", async (_n, typed, made) => {
    seed("Plan", 1, ["Work"]);
    const nav = await renderSidebar();
    fireEvent.contextMenu(await within(nav).findByText("Work"), { clientX: 10, clientY: 10 });
    fireEvent.click(within(screen.getByRole("menu", { name: "Folder actions: Work" })).getByRole("menuitem", { name: "New subfolder…" }));
    fireEvent.change(await screen.findByPlaceholderText("Subfolder name"), { target: { value: typed } });
    fireEvent.click(screen.getByRole("button", { name: "Create" }));
    if (made === null) {
      expect(await screen.findByText("Enter a valid subfolder name (no slashes).")).toBeTruthy();
      expect(JSON.parse(localStorage.getItem("velmora.sidebar.emptyCategoryFolders.v1") ?? "[]")).toEqual([]);
    } else {
      expect(await within(nav).findByText(made)).toBeTruthy();
      expect(screen.queryByText("Enter a valid subfolder name (no slashes).")).toBeNull();
      expect(JSON.parse(localStorage.getItem("velmora.sidebar.emptyCategoryFolders.v1") ?? "[]")).toContainEqual(["Work", made]);
    }
  });
});

describe("deleting a folder's conversations", () => {
  it("reports 1 of 3 when one fails, and keeps the folder", async () => {
    const chats = [seed("A", 3, ["Old"]), seed("B", 2, ["Old"]), seed("C", 1, ["Old"])];
    data.failures.set("desktop_delete_chat", (a) => (a.chatId === chats[1]!.id ? "permission denied" : null));
    const nav = await renderSidebar();
    const folder = await within(nav).findByText("Old");
    fireEvent.contextMenu(folder, { clientX: 10, clientY: 10 });
    const menu = screen.getByRole("menu", { name: "Folder actions: Old" });
    expect(within(menu).getByText("3 conversation(s) in this folder")).toBeTruthy();
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Delete folder conversations" }));
    const dialog = screen.getByTestId("delete-folder-dialog");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete 3 conversations" }));
    await screen.findByText("1 of 3 conversations could not be deleted.");
    expect(data.chats.size).toBe(1);
    expect(within(nav).getByText("Old")).toBeTruthy();
  });
});

describe("filing the open chat", () => {
  it("auto-organise keeps the open chat in view (its folders open) and the folders open that were open", async () => {
    const x = seed("Open one", 3);
    seed("At home", 2, ["Home"]);
    seed("Old things", 1, ["Old"]);
    localStorage.setItem(FOLDER_OPEN_KEY, JSON.stringify({ Home: true }));
    let probe: ReturnType<typeof useChat> | null = null;
    function Grab() {
      probe = useChat();
      return null;
    }
    render(
      <LocaleProvider>
        <AuthProvider>
          <ChatProvider pollLocalServers={false} routeDeps={{ loadConfig: async () => ({ chatHistoryTtlDays: 7 }) }}>
            <ChatSidebar />
            <Grab />
          </ChatProvider>
        </AuthProvider>
      </LocaleProvider>,
    );
    const nav = await screen.findByRole("navigation", { name: "Conversations" });
    await waitFor(() => expect(drawnTitles(nav)).toContain("Open one"));
    act(() => probe!.selectChat(x.id));
    // The run files the open chat two folders deep, as auto-organise does.
    await act(async () => {
      await probe!.setChatCategoryPath(x.id, ["Work", "Q3"]);
    });
    await waitFor(() => expect(drawnTitles(nav)).toEqual(expect.arrayContaining(["Open one", "At home"])));
    expect(drawnTitles(nav)).not.toContain("Old things");
    expect(JSON.parse(localStorage.getItem(FOLDER_OPEN_KEY)!)).toMatchObject({ Home: true, Work: true });
  });
});
