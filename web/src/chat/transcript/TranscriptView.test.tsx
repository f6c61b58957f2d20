import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { Profiler } from "react";
import { act, fireEvent, render, within } from "@testing-library/react";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import type { ChatMessage } from "../store/chatStore";
import { writeAssistantMeta, writeUserMeta } from "../store/messageMeta";
import { errorReplyText } from "../store/replyText";
import { isScheduledResult, parseScheduledResult } from "./messageKinds";
import { TranscriptView } from "./TranscriptView";
import { TeamDetail } from "./TeamDetail";
import { markLive, TextLog } from "../store/liveText";
import { ANNOUNCE_MAX } from "./StreamAnnouncer";
import type { TranscriptViewProps } from "./types";

const NOW = Date.UTC(2026, 5, 10, 12, 0, 0);
const CHAT = "9b2c6d1e-1111-4222-8333-444455556666";

const user = (id: string, content: string, timestamp = NOW - 120_000): ChatMessage => ({ id, role: "user", content, timestamp });
const reply = (id: string, content: string, timestamp = NOW - 60_000): ChatMessage => ({ id, role: "assistant", content, timestamp });

/** `onCommit` is told of every commit of the transcript's tree. */
function setup(overrides: Partial<TranscriptViewProps> = {}, onCommit?: () => void) {
  const clipboard: string[] = [];
  const props: TranscriptViewProps = {
    activeChatId: CHAT,
    messages: [],
    isSending: false,
    streamingChatId: null,
    streamingAssistantMessageId: null,
    sendStatus: null,
    queuedUserMessages: [],
    onSend: vi.fn(),
    onRegenerate: vi.fn(),
    onContinue: vi.fn(),
    onRemoveResponse: vi.fn(),
    onRemoveRound: vi.fn(),
    onUpdateQueued: vi.fn(),
    onRemoveQueued: vi.fn(),
    onMoveQueued: vi.fn(),
    onPrefillComposer: vi.fn(),
    onSaveAsSkill: vi.fn(),
    onOpenLink: vi.fn(),
    writeClipboard: vi.fn(async (text: string) => {
      clipboard.push(text);
    }),
    now: () => NOW,
    ...overrides,
  };
  const ui = (p: TranscriptViewProps) => (
    <LocaleProvider>
      <Profiler id="transcript" onRender={() => onCommit?.()}>
        <TranscriptView {...p} />
      </Profiler>
    </LocaleProvider>
  );
  const r = render(ui(props));
  return {
    ...r,
    props,
    clipboard,
    update: (more: Partial<TranscriptViewProps>) => {
      Object.assign(props, more);
      r.rerender(ui({ ...props }));
    },
    row: (id: string) => r.container.querySelector<HTMLElement>(`[data-message-id="${id}"]`)!,
  };
}

const buttons = (el: HTMLElement) =>
  within(el)
    .queryAllByRole("button")
    .map((b) => (b.getAttribute("aria-label") ?? b.textContent) + (b.hasAttribute("disabled") ? " (off)" : ""));

describe("welcome and notices", () => {
  test("no chat open: welcome card whose chips send their text", () => {
    const t = setup({ activeChatId: null });
    expect(t.getByText("Welcome to Velmora")).toBeTruthy();
    fireEvent.click(t.getByRole("button", { name: "Summarize today's AI news with sources" }));
    expect(t.props.onSend).toHaveBeenCalledWith("Summarize today's AI news with sources", undefined);
  });

  test("an open empty chat shows the chips alone, disabled while a reply runs", () => {
    const t = setup({ isSending: true, streamingChatId: "other-chat" });
    expect(t.queryByText("Welcome to Velmora")).toBeNull();
    expect(t.getByRole("button", { name: "/help what can Velmora do?" }).hasAttribute("disabled")).toBe(true);
    expect(t.getByText(/A reply is still generating in another conversation\./)).toBeTruthy();
  });
});

describe("messages and their actions", () => {
  const rounds = [
    user("u1", "What is **2+2**?", NOW - 3 * 3_600_000),
    reply("a1", "It is 4.", NOW - 3 * 3_600_000 + 1),
    user("u2", "And a [link](https://x.test/)?", NOW - 10_000),
    reply("a2", errorReplyText("POST /api/chat: 500 boom"), NOW - 5_000),
  ];

  test("labels, times and the action rows of normal, failed and user messages", () => {
    const t = setup({ messages: rounds, tamberloEnabled: true });
    expect(within(t.row("u1")).getByText("You")).toBeTruthy();
    expect(within(t.row("a1")).getByText("Velmora")).toBeTruthy();
    expect(t.row("u1").querySelector("time")?.textContent).toBe("3h ago");
    expect(t.row("a1").querySelector("time")?.textContent).toBe("2h ago");
    expect(t.row("a2").querySelector("time")?.textContent).toBe("Just now");
    expect(buttons(t.row("u1"))).toEqual(["Copy prompt", "More actions"]);
    expect(buttons(t.row("a1"))).toEqual(["Copy response", "Regenerate", "Save this reply as a skill draft", "More actions"]);
    expect(buttons(t.row("a2"))).toEqual(["Regenerate", "More actions"]);
    fireEvent.click(within(t.row("a2")).getByRole("button", { name: "More actions" }));
    expect(t.getAllByRole("menuitem").map((b) => b.textContent)).toEqual(["Remove response", "Remove round"]);
  });

  test("every action is disabled while a reply streams in this chat; the placeholder brews", () => {
    const t = setup({
      messages: [...rounds.slice(0, 3), reply("a3", "", NOW)],
      isSending: true,
      streamingChatId: CHAT,
      streamingAssistantMessageId: "a3",
    });
    expect(within(t.row("a3")).getByText("Brewing a reply…")).toBeTruthy();
    expect(buttons(t.row("a3"))).toEqual([]);
    expect(buttons(t.row("a1")).every((b) => b.endsWith("(off)"))).toBe(true);
    expect(buttons(t.row("u1")).every((b) => b.endsWith("(off)"))).toBe(true);
    expect(t.getByTestId("transcript-status").textContent).toContain("Preparing a reply…");
  });

  test("a message that arrives is drawn in one commit, every time read from the clock as it comes", () => {
    let clock = NOW;
    let commits = 0;
    const t = setup({ messages: rounds.slice(0, 2), now: () => clock }, () => commits++);
    // (The chat's first draw is behind it.)
    act(() => t.update({ sendStatus: null }));
    clock = NOW + 3 * 3_600_000;
    commits = 0;
    act(() => t.update({ messages: [...rounds.slice(0, 2), user("u9", "Later?", clock)] }));
    expect(commits).toBe(1);
    expect(t.row("u1").querySelector("time")?.textContent).toBe("6h ago");
    expect(t.row("u9").querySelector("time")?.textContent).toBe("Just now");
  });

  test("a message that arrives draws its own row alone: a reply's detail is asked for as its row is drawn", () => {
    const asked: string[] = [];
    const t = setup({ messages: rounds.slice(0, 2), renderAgentTeamDetail: (m) => (asked.push(m.id), <p className="detail">{m.id}</p>) });
    expect(asked).toEqual(["a1"]);
    expect(t.row("a1").querySelector(".detail")?.textContent).toBe("a1");
    act(() => t.update({ messages: [...rounds.slice(0, 2), user("u9", "Later?", NOW)] }));
    expect(asked).toEqual(["a1"]);
    expect(t.row("u9").querySelector(".detail")).toBeNull();
  });

  test("regenerate, continue on a cut-off reply and save as skill pass the right ids and texts", () => {
    const cut = "Here is a long explanation that stops somewhere in the middle of the";
    const t = setup({ messages: [user("u1", "Explain tides"), reply("a1", cut)], tamberloEnabled: true });
    fireEvent.click(within(t.row("a1")).getByRole("button", { name: "Continue" }));
    expect(t.props.onContinue).toHaveBeenCalledWith("a1");
    fireEvent.click(within(t.row("a1")).getByRole("button", { name: "Regenerate" }));
    expect(t.props.onRegenerate).toHaveBeenCalledWith("a1");
    fireEvent.click(within(t.row("a1")).getByRole("button", { name: "Save this reply as a skill draft" }));
    expect(t.props.onSaveAsSkill).toHaveBeenCalledWith({ userText: "Explain tides", assistantText: cut });
  });

  test("save as skill: off for a reply of thinking only; an attachment-only message still seeds with no user text", () => {
    const t = setup({
      messages: [
        user("u1", "Plan"),
        reply("a1", "Pondering the plan.\n\n<!-- velmora:thinking-end -->\n\n"),
        user("u2", writeUserMeta("", { attachments: [{ fileId: "f1", fileName: "beans.pdf", textQuality: "good" }] }), NOW - 50_000),
        reply("a2", "- 1. Grind\n- 2. Brew", NOW - 40_000),
      ],
      tamberloEnabled: true,
    });
    expect(buttons(t.row("a1"))).toContain("Save this reply as a skill draft (off)");
    fireEvent.click(within(t.row("a2")).getByRole("button", { name: "Save this reply as a skill draft" }));
    expect(t.props.onSaveAsSkill).toHaveBeenCalledWith({ userText: "", assistantText: "- 1. Grind\n- 2. Brew" });
  });

  test("copy response gives plain text; copy markdown the stored answer; the button says Copied", async () => {
    const answer = "**Bold** and [docs](https://d.test/) with `code`\n\n| a | b |\n|---|---|\n| 1 | 2 |";
    const t = setup({ messages: [user("u1", "q"), reply("a1", `thinking…\n\n<!-- velmora:thinking-end -->\n\n${answer}`)] });
    await act(async () => {
      fireEvent.click(within(t.row("a1")).getByRole("button", { name: "Copy response" }));
    });
    expect(t.clipboard[0]).toBe("Bold and docs (https://d.test/) with code\n\na\tb\n1\t2");
    expect(within(t.row("a1")).getByRole("button", { name: "Copy response" }).textContent).toBe("Copied");
    fireEvent.click(within(t.row("a1")).getByRole("button", { name: "More actions" }));
    await act(async () => {
      fireEvent.click(t.getByRole("menuitem", { name: "Copy Markdown" }));
    });
    expect(t.clipboard[1]).toBe(answer);
  });

  test("a refused clipboard leaves the copy button unchanged", async () => {
    const t = setup({ messages: [user("u1", "q")], writeClipboard: vi.fn(async () => Promise.reject(new Error("denied"))) });
    await act(async () => {
      fireEvent.click(within(t.row("u1")).getByRole("button", { name: "Copy prompt" }));
    });
    expect(within(t.row("u1")).getByRole("button", { name: "Copy prompt" }).textContent).toBe("Copy");
  });

  test("follow-up questions of the newest good reply send with agent teams off", () => {
    const withFollowUps = writeAssistantMeta("Answer.", { followUpQuestions: ["Why?", "How?"] });
    const t = setup({ messages: [user("u1", "q"), reply("a1", withFollowUps)] });
    fireEvent.click(within(t.row("a1")).getByRole("button", { name: "How?" }));
    expect(t.props.onSend).toHaveBeenCalledWith("How?", { agentTeams: false });
    t.update({ messages: [user("u1", "q"), reply("a1", withFollowUps), user("u2", "again", NOW - 1000), reply("a2", errorReplyText("x"), NOW - 500)] });
    expect(t.queryByRole("button", { name: "How?" })).toBeNull();
  });
});

describe("a reply that has just ended", () => {
  const cut = "Here is a long explanation that stops somewhere in the middle of the";
  const followed = writeAssistantMeta("Answer.", { followUpQuestions: ["Why?", "How?"] });
  const blocked = "**Blocked** — The model output did not pass the safety policy (high). The reply was stopped.";
  test.each([
    ["cut off: Continue", cut, "Continue"],
    ["with follow-up questions: the questions", followed, "How?"],
    ["a guard notice: its recovery action alone", blocked, "Regenerate"],
  ])("%s, read in the task after the one that draws its end", async (_name, content, button) => {
    const t = setup({ messages: [user("u1", "q"), reply("a1", "")], isSending: true, streamingChatId: CHAT, streamingAssistantMessageId: "a1" });
    t.update({ messages: [user("u1", "q"), reply("a1", content)] });
    t.update({ isSending: false, streamingChatId: null, streamingAssistantMessageId: null });
    // The render that draws the end shows the actions of any reply.
    expect(t.row("a1").textContent).toContain(content.startsWith("**Blocked**") ? "Blocked" : content.slice(0, 7));
    expect(buttons(t.row("a1"))).toEqual(["Copy response", "Regenerate", "More actions"]);
    await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
    expect(buttons(t.row("a1"))).toContain(button);
    if (content === blocked) expect(buttons(t.row("a1"))).toEqual(["Regenerate"]);
    // Shown from the start in a row drawn after the reply had ended.
    const later = setup({ messages: [user("u1", "q"), reply("a1", content)] });
    expect(buttons(later.row("a1"))).toContain(button);
  });
});

describe("removing asks first", () => {
  const messages = [user("u1", "q"), reply("a1", "Done.")];

  test.each([
    ["Remove response", "Remove this response?", "onRemoveResponse"],
    ["Remove round", "Remove this round?", "onRemoveRound"],
  ] as const)("%s: Delete confirms with the chat and reply ids", (item, title, callback) => {
    const t = setup({ messages });
    fireEvent.click(within(t.row("a1")).getByRole("button", { name: "More actions" }));
    fireEvent.click(t.getByRole("menuitem", { name: item }));
    const dialog = t.getByRole("alertdialog");
    expect(within(dialog).getByText(title)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    expect(t.props[callback]).toHaveBeenCalledWith(CHAT, "a1");
    expect(t.queryByRole("alertdialog")).toBeNull();
  });

  test.each([
    ["Escape cancels", (t: ReturnType<typeof setup>) => fireEvent.keyDown(document, { key: "Escape" }), false],
    ["a click outside cancels", (t: ReturnType<typeof setup>) => fireEvent.mouseDown(document.querySelector(".ui-backdrop")!), false],
    ["Enter confirms", (t: ReturnType<typeof setup>) => fireEvent.keyDown(document, { key: "Enter" }), true],
    ["opening another chat closes it", (t: ReturnType<typeof setup>) => t.update({ activeChatId: "0e0e0e0e-1111-4222-8333-444455556666" }), false],
  ])("%s", (_name, act, removed) => {
    const t = setup({ messages });
    fireEvent.click(within(t.row("a1")).getByRole("button", { name: "More actions" }));
    fireEvent.click(t.getByRole("menuitem", { name: "Remove response" }));
    act(t);
    expect(t.queryByRole("alertdialog")).toBeNull();
    expect(t.props.onRemoveResponse).toHaveBeenCalledTimes(removed ? 1 : 0);
  });
});

describe("content-guard notices", () => {
  test.each([
    [
      "blocked prompt without meta",
      "**Blocked** — Your message did not pass the safety policy (high). Please revise and try again.",
      ["Edit message", "Suggest safer wording"],
    ],
    ["blocked stream without meta", "**Blocked** — The model output did not pass the safety policy (high). The reply was stopped.", ["Regenerate"]],
  ])("%s", async (_name, content, want) => {
    const suggest = vi.fn(async () => true);
    const t = setup({ messages: [user("u1", "my risky prompt"), reply("a1", content)], onSuggestSaferWording: suggest });
    expect(buttons(t.row("a1"))).toEqual(want);
    if (want.includes("Edit message")) {
      fireEvent.click(within(t.row("a1")).getByRole("button", { name: "Edit message" }));
      expect(t.props.onPrefillComposer).toHaveBeenCalledWith("my risky prompt");
      await act(async () => {
        fireEvent.click(within(t.row("a1")).getByRole("button", { name: "Suggest safer wording" }));
      });
      expect(suggest).toHaveBeenCalledWith("a1");
      expect(within(t.row("a1")).getByRole("button", { name: "Suggest safer wording" }).hasAttribute("disabled")).toBe(true);
    }
  });

  test("the stored backdown list decides, and a used suggestion stays disabled", () => {
    const content = writeAssistantMeta("**Blocked** — Your message did not pass.", {
      guardBlock: {
        phase: "prompt",
        riskLevel: "high",
        categories: [],
        backdown: [{ type: "suggest_rewrite", maxAttempts: 1 }],
        suggestRewriteUsed: true,
        blockedUserText: "orig",
      },
    });
    const t = setup({ messages: [user("u1", "x"), reply("a1", content)], onSuggestSaferWording: vi.fn(async () => true) });
    expect(buttons(t.row("a1"))).toEqual(["Suggest safer wording (off)"]);
  });
});

describe("status block and queue", () => {
  test("status line, search chips and the editable queue", () => {
    const t = setup({
      messages: [user("u1", "q"), reply("a1", "partial", NOW)],
      isSending: true,
      streamingChatId: CHAT,
      streamingAssistantMessageId: "a1",
      sendStatus: "Searching the web…",
      searchQueryProgress: [
        { query: "  latest   open-weight model releases 2026 ", status: "searching" },
        { query: "", status: "done" },
      ],
      queuedUserMessages: [
        { id: "q1", text: "first queued" },
        { id: "q2", text: "second queued" },
      ],
    });
    const status = t.getByTestId("transcript-status");
    expect(status.querySelector(".transcript-status-line")?.getAttribute("title")).toBe("Searching the web…");
    expect([...status.querySelectorAll(".search-chip")].map((c) => [c.textContent, c.getAttribute("title")])).toEqual([
      [" latest open-weight mod… searching…", "latest   open-weight model releases 2026 — searching…"],
      [" search query done", "search query — done"],
    ]);
    expect(within(status).getByText("2 message(s) queued")).toBeTruthy();
    const items = within(status).getAllByRole("listitem");
    expect(buttons(items[0]!)).toEqual(["Move up (off)", "Move down", "Edit", "Remove from queue"]);
    expect(buttons(items[1]!)).toEqual(["Move up", "Move down (off)", "Edit", "Remove from queue"]);
    fireEvent.click(within(items[1]!).getByRole("button", { name: "Move up" }));
    expect(t.props.onMoveQueued).toHaveBeenCalledWith("q2", "up");
    fireEvent.click(within(items[0]!).getByRole("button", { name: "Edit" }));
    fireEvent.change(within(status).getByRole("textbox", { name: "Edit queued message" }), { target: { value: "changed" } });
    fireEvent.click(within(status).getByRole("button", { name: "Save" }));
    expect(t.props.onUpdateQueued).toHaveBeenCalledWith("q1", "changed");
    fireEvent.click(within(within(status).getAllByRole("listitem")[1]!).getByRole("button", { name: "Edit" }));
    fireEvent.change(within(status).getByRole("textbox"), { target: { value: "   " } });
    fireEvent.click(within(status).getByRole("button", { name: "Save" }));
    expect(t.props.onRemoveQueued).toHaveBeenCalledWith("q2");
  });

  test("no status block when another chat streams and nothing is queued", () => {
    const t = setup({ messages: [user("u1", "q")], isSending: true, streamingChatId: "other", sendStatus: "Thinking…" });
    expect(t.queryByTestId("transcript-status")).toBeNull();
  });
});

describe("scrolling", () => {
  function scrollable(el: HTMLElement, height: { scroll: number; client: number }) {
    Object.defineProperty(el, "scrollHeight", { configurable: true, get: () => height.scroll });
    Object.defineProperty(el, "clientHeight", { configurable: true, get: () => height.client });
  }

  test("scrolling up stops following; a new user message scrolls back down; the pin handler follows", () => {
    let pin: (() => void) | null = null;
    const t = setup({
      messages: [user("u1", "q"), reply("a1", "a")],
      registerPinHandler: (fn) => {
        pin = fn;
        return () => {
          pin = null;
        };
      },
    });
    const el = t.getByTestId("transcript");
    const size = { scroll: 2000, client: 500 };
    scrollable(el, size);
    el.scrollTo = vi.fn() as unknown as typeof el.scrollTo;
    t.update({ messages: [user("u1", "q"), reply("a1", "a longer")] });
    expect(el.scrollTop).toBe(2000);
    // Content growing below the reader (a formula or font settling) is no reason to stop following.
    size.scroll = 2300;
    fireEvent.scroll(el);
    expect(t.queryByRole("button", { name: "Resume scrolling with new messages" })).toBeNull();
    size.scroll = 2000;
    el.scrollTop = 1400; // 100 px above the bottom
    fireEvent.scroll(el);
    expect(t.getByRole("button", { name: "Resume scrolling with new messages" }).textContent).toBe("Follow latest");
    size.scroll = 2600;
    t.update({ messages: [user("u1", "q"), reply("a1", "a much longer reply")] });
    expect(el.scrollTop).toBe(1400);
    t.update({ messages: [user("u1", "q"), reply("a1", "a much longer reply"), user("u2", "next", NOW)] });
    expect(el.scrollTop).toBe(2600);
    expect(t.queryByRole("button", { name: "Resume scrolling with new messages" })).toBeNull();
    el.scrollTop = 1000;
    fireEvent.scroll(el);
    act(() => pin!());
    expect(el.scrollTo).toHaveBeenCalledWith({ top: 2600, left: 0, behavior: "smooth" });
    expect(t.queryByRole("button", { name: "Resume scrolling with new messages" })).toBeNull();
    t.unmount();
    expect(pin).toBeNull();
  });
});

describe("scheduled-task results", () => {
  test.each([
    ["[Scheduled: Morning brief]\n\n**Rain** at noon.", "Morning brief", "Rain at noon."],
    ["[Scheduled: ]\n\n", "Scheduled task", "The scheduled run finished without output."],
    ["\n  [Scheduled:Digest]  \nOne line break.", "Digest", "One line break."],
    ["[Scheduled: Digest]", "Digest", "The scheduled run finished without output."],
  ])("%j shows as a card", (content, title, body) => {
    const t = setup({ messages: [reply("a1", content)] });
    const card = t.row("a1").querySelector(".msg-scheduled")!;
    expect(card.getAttribute("aria-label")).toBe(`Scheduled task result: ${title}`);
    expect(card.querySelector(".msg-scheduled-head")?.textContent).toBe(`Scheduled task result${title}`);
    expect(card.textContent).toContain(body);
  });

  test.each([
    ["[Scheduled: Digest] and more on the same line"],
    ["[Scheduled: no closing bracket\n\nBody"],
  ])("%j does not parse as a result and shows as a reply", (content) => {
    expect(parseScheduledResult(content)).toBeNull();
    const t = setup({ messages: [reply("a1", content)] });
    expect(t.row("a1").querySelector(".msg-scheduled")).toBeNull();
    expect(t.row("a1").textContent).toContain(content.split("\n")[0]!);
  });

  test("the parser: title trimmed, body trimmed, a scheduled result after leading white space", () => {
    expect(isScheduledResult(" \n[Scheduled: X]\n\nY")).toBe(true);
    expect(isScheduledResult("Note: [Scheduled: X]")).toBe(false);
    expect(parseScheduledResult(" \n[Scheduled:   X  ]\n\n  Y \n")).toEqual({ title: "X", body: "Y" });
  });
});

describe("screen readers", () => {
  test("a streaming reply is read out in whole sentences through a polite live region, without its thinking", () => {
    const view = setup({ messages: [user("u1", "Why tides?"), reply("a1", "")], isSending: true, streamingChatId: CHAT, streamingAssistantMessageId: "a1" });
    const region = view.getByTestId("reply-announcer");
    expect(region.getAttribute("aria-live")).toBe("polite");
    const said = () => [...region.querySelectorAll("p")].map((p) => p.textContent);
    const stream = (content: string) => view.update({ messages: [user("u1", "Why tides?"), reply("a1", content)] });
    stream("The user asks about tides.\n\n<!-- velmora:thinking-end -->\n\n");
    expect(said()).toEqual([]);
    stream("The user asks about tides.\n\n<!-- velmora:thinking-end -->\n\nThe moon pulls. The sea");
    expect(said()).toEqual(["The moon pulls."]);
    stream("The user asks about tides.\n\n<!-- velmora:thinking-end -->\n\nThe moon pulls. The sea follows it");
    expect(said()).toEqual(["The moon pulls."]);
    // The reply ends: the rest is read once.
    view.update({ isSending: false, streamingChatId: null, streamingAssistantMessageId: null });
    expect(said()).toEqual(["The moon pulls.", "The sea follows it"]);
    view.update({ sendStatus: null });
    expect(said()).toEqual(["The moon pulls.", "The sea follows it"]);
  });

  test("of a long run of text that comes at once, the last sentences are read, up to a bound", () => {
    const view = setup({ messages: [user("u1", "Why tides?"), reply("a1", "")], isSending: true, streamingChatId: CHAT, streamingAssistantMessageId: "a1" });
    const region = view.getByTestId("reply-announcer");
    const said = () => [...region.querySelectorAll("p")].map((p) => p.textContent ?? "");
    const sentences = (from: number, n: number) => Array.from({ length: n }, (_, i) => `Sentence ${from + i} is about the moon and the sea and why they move.`).join(" ");
    const stream = (content: string) => view.update({ messages: [user("u1", "Why tides?"), reply("a1", content)] });
    stream("Short first. ");
    expect(said()).toEqual(["Short first."]);
    const burst = `Short first. ${sentences(1, 200)} Half a`;
    stream(burst);
    const [, piece] = said();
    expect(piece!.length).toBeLessThanOrEqual(ANNOUNCE_MAX);
    expect(piece!.length).toBeGreaterThan(ANNOUNCE_MAX - 100);
    expect(piece).toMatch(/^Sentence \d+ is about/);
    expect(piece!.endsWith("Sentence 200 is about the moon and the sea and why they move.")).toBe(true);
    // The reply ends with a long run too: its end is read, bounded the same way.
    stream(`${burst} sentence. ${sentences(201, 100)}`);
    view.update({ isSending: false, streamingChatId: null, streamingAssistantMessageId: null });
    const last = said().at(-1)!;
    expect(last.length).toBeLessThanOrEqual(ANNOUNCE_MAX);
    expect(last.endsWith("Sentence 300 is about the moon and the sea and why they move.")).toBe(true);
  });
});

describe("long chats draw only the rows near the view", () => {
  const GAP = 18;
  /** Heights the stubbed layout gives rows, by message id (100 px unless set). */
  const heights = new Map<string, number>();
  const rowHeight = (id: string) => heights.get(id) ?? 100;
  let restore: () => void = () => undefined;

  beforeEach(() => {
    heights.clear();
    const original = Element.prototype.getBoundingClientRect;
    Element.prototype.getBoundingClientRect = function (this: Element) {
      const id = (this as HTMLElement).dataset?.messageId;
      return id ? new DOMRect(0, 0, 600, rowHeight(id)) : original.call(this);
    };
    restore = () => {
      Element.prototype.getBoundingClientRect = original;
    };
  });
  afterEach(() => restore());

  const chat = (n: number) =>
    Array.from({ length: n }, (_, i) =>
      i % 2 === 0 ? user(`m${i}`, `message ${String(i).padStart(4, "0")}`, NOW - n + i) : reply(`m${i}`, `message ${String(i).padStart(4, "0")}`, NOW - n + i),
    );

  /** The list's pieces in order: drawn rows at their stubbed height, spacers at theirs. */
  function pieces(t: ReturnType<typeof setup>) {
    const list = t.container.querySelector(".transcript-rows")!;
    return [...list.children].map((el) => {
      const id = (el as HTMLElement).dataset.messageId;
      return { id: id ?? null, height: id ? rowHeight(id) : parseFloat((el as HTMLElement).style.height) };
    });
  }
  const contentHeight = (t: ReturnType<typeof setup>) => pieces(t).reduce((sum, p, i) => sum + p.height + (i > 0 ? GAP : 0), 0);
  /** Where a drawn row starts in the scrolled content. */
  function topOf(t: ReturnType<typeof setup>, id: string): number {
    let y = 0;
    for (const p of pieces(t)) {
      if (p.id === id) return y;
      y += p.height + GAP;
    }
    throw new Error(`${id} is not drawn`);
  }
  const drawn = (t: ReturnType<typeof setup>) => pieces(t).flatMap((p) => (p.id ? [p.id] : []));

  function longChat(n: number) {
    const t = setup({ messages: chat(n) });
    const el = t.getByTestId("transcript");
    Object.defineProperty(el, "clientHeight", { configurable: true, get: () => 600 });
    Object.defineProperty(el, "scrollHeight", { configurable: true, get: () => contentHeight(t) });
    el.scrollTo = vi.fn() as unknown as typeof el.scrollTo;
    const scrollTo = (top: number) => {
      el.scrollTop = top;
      fireEvent.scroll(el);
    };
    // The browser has put the opened chat at its end.
    scrollTo(contentHeight(t) - 600);
    return { ...t, el, scrollTo };
  }

  test("opening shows the last screen; scrolling draws the rows at the view, spacers keep every row's place", () => {
    const t = longChat(2000);
    const first = drawn(t);
    expect(first.at(-1)).toBe("m1999");
    expect(first.length).toBeLessThan(40);
    expect(first).not.toContain("m0");
    expect(contentHeight(t)).toBeCloseTo(2000 * 100 + 1999 * GAP);
    t.scrollTo(0);
    expect(drawn(t)[0]).toBe("m0");
    expect(drawn(t)).not.toContain("m1999");
    expect(t.getByRole("button", { name: "Resume scrolling with new messages" })).toBeTruthy();
    t.scrollTo(1000 * (100 + GAP));
    expect(topOf(t, "m1000")).toBeCloseTo(1000 * (100 + GAP));
    expect(topOf(t, "m1010")).toBeCloseTo(1010 * (100 + GAP));
    expect(contentHeight(t)).toBeCloseTo(2000 * 100 + 1999 * GAP);
  });

  test("a chat opens with the rows on screen alone; the rows above follow once that screen is painted", async () => {
    const t = setup({ messages: chat(2000) });
    // 768 px of view (the window's height until the list has one) hold the last 7 rows.
    expect(drawn(t)).toEqual(["m1993", "m1994", "m1995", "m1996", "m1997", "m1998", "m1999"]);
    // A quarter of a screen more in each task after a painted frame (on a busy machine the frames
    // come later: waited for up to two seconds).
    for (let step = 0; step < 50 && drawn(t).length <= 12; step++) {
      await act(async () => {
        await new Promise((r) => setTimeout(r, 40));
      });
    }
    expect(drawn(t).length).toBeGreaterThan(12);
    expect(drawn(t).at(-1)).toBe("m1999");
  });

  test("a chat whose messages arrive after it was opened still draws the rows on screen alone first", async () => {
    const t = setup({ messages: [] });
    // The messages are read while a few frames go by.
    for (let step = 0; step < 5; step++) {
      await act(async () => {
        await new Promise((r) => setTimeout(r, 40));
      });
    }
    act(() => t.update({ messages: chat(2000) }));
    expect(drawn(t)).toEqual(["m1993", "m1994", "m1995", "m1996", "m1997", "m1998", "m1999"]);
  });

  test("a taller view (a larger window, a smaller composer) draws the rows that now show", () => {
    const observed = new Map<Element, () => void>();
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(private readonly callback: () => void) {}
        observe(el: Element) {
          observed.set(el, this.callback);
        }
        unobserve() {}
        disconnect() {}
      },
    );
    try {
      const t = longChat(2000);
      t.scrollTo(1000 * (100 + GAP));
      const before = drawn(t).at(-1)!;
      Object.defineProperty(t.el, "clientHeight", { configurable: true, get: () => 3000 });
      act(() => observed.get(t.el)!());
      const after = drawn(t).at(-1)!;
      // 3,000 px below row 1000 reach row 1025; a screen more is drawn below that.
      expect(Number(after.slice(1))).toBeGreaterThan(1025);
      expect(Number(before.slice(1))).toBeLessThan(1025);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  test("rows measured taller above the reader do not move the row the reader is at", () => {
    const t = longChat(2000);
    for (let i = 0; i < 1000; i++) heights.set(`m${i}`, 300);
    t.scrollTo(1000 * (100 + GAP));
    // The rows drawn above m1000 turned out 200 px taller than estimated; m1000 stays at the top.
    expect(topOf(t, "m999")).toBeGreaterThan(999 * (100 + GAP));
    expect(topOf(t, "m1000")).toBeCloseTo(t.el.scrollTop);
  });

  test("follow latest: scrolled up, new text does not move the view; the button and a new message of the user's go back to the end", () => {
    const t = longChat(400);
    t.scrollTo(0);
    const grown = chat(400);
    grown[399] = reply("m399", "message 399, and much more text");
    t.update({ messages: grown });
    expect(t.el.scrollTop).toBe(0);
    expect(drawn(t)).not.toContain("m399");
    fireEvent.click(t.getByRole("button", { name: "Resume scrolling with new messages" }));
    expect(t.el.scrollTo).toHaveBeenCalledWith({ top: contentHeight(t), left: 0, behavior: "smooth" });
    expect(drawn(t)).toContain("m399");
    t.scrollTo(0);
    t.update({ messages: [...grown, user("m400", "next", NOW)] });
    expect(drawn(t).at(-1)).toBe("m400");
    expect(t.el.scrollTop).toBeCloseTo(contentHeight(t));
  });

  test("keyboard and copy: the rows below the view are drawn for Tab, and the focused row stays drawn when scrolled away", async () => {
    const t = longChat(2000);
    t.scrollTo(0);
    // 600 px show m0 to m5; the next screen is drawn too, so Tab from the last visible row goes on.
    expect(drawn(t)).toContain("m10");
    const copy = within(t.row("m0")).getByRole("button", { name: "Copy prompt" });
    act(() => copy.focus());
    t.scrollTo(1500 * (100 + GAP));
    expect(drawn(t)).toContain("m1500");
    expect(drawn(t)[0]).toBe("m0");
    expect(document.activeElement).toBe(copy);
    await act(async () => {
      fireEvent.click(copy);
    });
    expect(t.clipboard).toEqual(["message 0000"]);
    expect(topOf(t, "m1500")).toBeCloseTo(1500 * (100 + GAP));
  });
});

describe("a reply's first words written into its row", () => {
  test("they go into the live row drawn empty, stay through its renders until it draws the reply, and nowhere else", () => {
    let writer: ((id: string, text: string) => boolean) | null = null;
    const live = reply("a-live", "", NOW);
    const t = setup({
      messages: [user("u-1", "question"), reply("a-old", "old answer"), live],
      isSending: true,
      streamingChatId: CHAT,
      streamingAssistantMessageId: live.id,
      registerFirstTextWriter: (w) => {
        writer = w;
      },
    });
    const line = () => t.row(live.id).querySelector(".msg-first-text");
    expect(line()?.textContent).toBe("");
    expect(t.row(live.id).querySelector(".msg-brewing")?.textContent).toBe("Brewing a reply…");
    // Rows that are not the live reply have no such line to write to.
    expect(writer!("a-old", "x")).toBe(false);
    expect(writer!("u-1", "x")).toBe(false);
    expect(t.container.querySelectorAll(".msg-first-text")).toHaveLength(1);
    expect(writer!(live.id, "Hello")).toBe(true);
    expect(line()?.textContent).toBe("Hello");
    // A render of the row with nothing new (another prop changed) keeps the words written.
    t.update({ sendStatus: "Sending" });
    expect(line()?.textContent).toBe("Hello");
    t.update({ messages: [user("u-1", "question"), reply("a-old", "old answer"), { ...live, content: "Hello there" }] });
    expect(line()).toBeNull();
    expect(t.row(live.id).querySelector(".msg-bubble")?.textContent).toBe("Hello there");
    expect(writer!(live.id, "late")).toBe(false);
  });
});

describe("a streaming reply read from its pieces", () => {
  /** The streaming row: its record holds `content`, its pieces `text` (of the same length). */
  const streamingRow = (text: string, content: string) => {
    const log = new TextLog();
    for (let i = 0; i < text.length; i += 7) log.append(text.slice(i, i + 7));
    const row = reply("live", content, NOW);
    markLive(row, { log, length: text.length });
    return row;
  };
  const streaming = { isSending: true, streamingChatId: CHAT, streamingAssistantMessageId: "live", renderAgentTeamDetail: (m: ChatMessage) => <TeamDetail message={m} /> };

  test.each<[string, string, string, string]>([
    ["text whose record reads blank: the reply is drawn from the pieces", "Tides follow the moon.", " ".repeat(22), "Tides follow the moon."],
    ["white space whose record reads as text: still brewing", "   \n  ", "\u2588".repeat(6), "Brewing a reply…"],
  ])("%s", (_name, text, content, shown) => {
    const t = setup({ ...streaming, messages: [user("u", "Why tides?"), streamingRow(text, content)] });
    expect(t.row("live").querySelector(".msg-bubble")?.textContent).toBe(shown);
  });

  test("a scheduled result streaming in shows as its card", () => {
    const text = "[Scheduled: Digest]\n\nOne line.";
    const t = setup({ ...streaming, messages: [user("u", "Run it."), streamingRow(text, text)] });
    expect(t.row("live").querySelector(".msg-scheduled")).not.toBeNull();
  });
});
