import { StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { renderHook } from "@testing-library/react";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { OverlayHost, resetOverlays } from "../../ui/overlays";
import { AuthProvider } from "../../account/session/AuthProvider";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import { installFakeChatCommands, seedChat, type FakeChatData } from "../../test/fakeChatCommands";
import type { LocalChatOptions, LocalChatResult } from "../../transport/local/chatStream";
import { ChatProvider, useChat, useChatTranscript } from "../provider/ChatProvider";
import { MainLayout } from "./MainLayout";
import { slashRequest } from "../composer/Composer";
import { parseAssistantMeta } from "../store/messageMeta";
import { forgetSearchSettingsCache, patchSearchSettings, readSearchSettings } from "../../search/settings";
import { writeConfidentialMode } from "../route/routeChoice";
import { skillChipText } from "./MainLayout";
import type { ServerConfig } from "../../account/identity/serverConfig";
import { renderFirstScreen } from "../../app/firstScreen/FirstScreen";
import { ThemeProvider } from "../../theme/ThemeProvider";
import type { ConfidentialEngine } from "../../confidential/engines";
import { SearchChoice } from "../pipeline/searchChoice";
import { requestSettings, type SettingsFocus } from "../provider/settingsRequest";

const BASE = "http://127.0.0.1:11434";

let shell: FakeShell;
let data: FakeChatData;
let streams: LocalChatOptions[];
/** Scripted replies: pieces, and whether the stream then hangs until stopped. */
let replies: Array<{ pieces: string[]; hang?: boolean }>;
let alerts: string[];
/** The remote configuration the page loads. */
let remoteConfig: ServerConfig;
/** How often the page looked for local servers. */
let discoveries = 0;
/** The gateway's engines. */
let engines: ConfidentialEngine[];

beforeEach(() => {
  localStorage.setItem("velmora.confidentialMode", "0");
  shell = installFakeShell();
  shell.on("auth_get_access_token", () => null);
  data = installFakeChatCommands(shell);
  streams = [];
  onRequest = null;
  replies = [];
  alerts = [];
  remoteConfig = { chatHistoryTtlDays: 7 };
  engines = [];
  vi.spyOn(window, "alert").mockImplementation((text?: unknown) => void alerts.push(String(text)));
});

afterEach(() => {
  shell.uninstall();
  localStorage.clear();
  vi.restoreAllMocks();
});

/** Called as each request goes out, before the reply. */
let onRequest: (() => void) | null = null;

async function streamLocalChat(opts: LocalChatOptions): Promise<LocalChatResult> {
  onRequest?.();
  streams.push(opts);
  const script = replies.shift() ?? { pieces: ["Hello."] };
  let text = "";
  for (const p of script.pieces) {
    await new Promise((r) => setTimeout(r, 1));
    text += p;
    await opts.onDelta?.(text);
  }
  if (script.hang) {
    await new Promise<void>((_r, reject) => {
      const fail = () => reject(new DOMException("Aborted", "AbortError"));
      if (opts.signal?.aborted) fail();
      opts.signal?.addEventListener("abort", fail);
    });
  }
  return { text, toolCalls: [] };
}

/** The page as the program mounts it: under StrictMode, which mounts effects twice in development. */
function renderPage() {
  return render(
    <StrictMode>
      <ThemeProvider>
        <LocaleProvider>
          <AuthProvider>
            <ChatProvider
              engineDeps={{
                streamLocalChat,
                completeTaskModel: async (o) => (o.conversationId?.startsWith("task-title:") ? "Greeting" : "[]"),
                showAlert: (text) => alerts.push(text),
              }}
              routeDeps={{
                loadConfig: async () => remoteConfig,
                probeCapabilities: async () => true,
                discover: async () => ({
                  ...(discoveries++, {}),
                  endpoints: [{ endpointId: "configured", label: "Ollama", baseUrl: BASE }],
                  availability: { available: true, baseUrl: BASE, source: "configured", endpointId: "configured" },
                }),
                listModels: async () => ({ models: ["llama3.2:3b", "qwen3:8b"], modelProvider: "ollama" }),
                loadEngines: async () => engines,
              }}
            >
              <MainLayout />
            </ChatProvider>
          </AuthProvider>
          <OverlayHost />
        </LocaleProvider>
      </ThemeProvider>
    </StrictMode>,
  );
}

async function ready() {
  const view = renderPage();
  await screen.findByTestId("main-layout");
  return view;
}

const modelsListed = () => waitFor(() => expect((screen.getByRole("combobox", { name: "Main chat model" }) as HTMLSelectElement).value).toBe("llama3.2:3b"));

const composer = () => screen.getByPlaceholderText("Send a message… (/ for commands)") as HTMLTextAreaElement;
const type = (text: string) => fireEvent.change(composer(), { target: { value: text } });
const enter = (init: Partial<KeyboardEventInit> & { keyCode?: number } = {}) => fireEvent.keyDown(composer(), { key: "Enter", ...init });
const onlyChat = () => [...data.chats.values()][0]!;

describe("provider accessors", () => {
  it.each([
    ["useChat", (): unknown => useChat(), "useChat must be used within ChatProvider"],
    ["useChatTranscript", (): unknown => useChatTranscript(), "useChatTranscript must be used within ChatProvider"],
  ])("%s outside the provider fails", (_n, hook, message) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(hook)).toThrow(message);
  });
});

describe("storage gate", () => {
  it("shows the folder screen when no folder can be used, and opens once one is chosen", async () => {
    data.root = null;
    data.failures.set("desktop_ensure_chat_root", "HOME is not set");
    shell.on("desktop_pick_chat_root", () => "/mnt/chats");
    renderPage();
    const gate = await screen.findByTestId("storage-gate");
    expect(within(gate).getByRole("heading").textContent).toBe("Set up your Velmora folder");
    data.failures.clear();
    fireEvent.click(within(gate).getByRole("button", { name: "Choose folder…" }));
    await screen.findByTestId("main-layout");
    expect(data.root).toBe("/mnt/chats");
  });

  it("a folder that cannot be used is named with the reason, and the screen stays until one works", async () => {
    data.root = null;
    data.failures.set("desktop_ensure_chat_root", "HOME is not set");
    shell.on("desktop_pick_chat_root", () => "/mnt/file.txt");
    data.failures.set("desktop_set_chat_root", "path is not a directory");
    renderPage();
    const gate = await screen.findByTestId("storage-gate");
    fireEvent.click(within(gate).getByRole("button", { name: "Choose folder…" }));
    const notice = await within(gate).findByRole("alert");
    expect(notice.textContent).toBe("Could not use the folder /mnt/file.txt: path is not a directory");
    data.failures.clear();
    fireEvent.click(within(gate).getByRole("button", { name: "Choose folder…" }));
    await screen.findByTestId("main-layout");
  });
});

describe("the start page's first screen", () => {
  /** The build's first screen before the element the page renders into, as index.html holds it. */
  async function withFirstScreen(): Promise<HTMLTextAreaElement> {
    document.body.insertAdjacentHTML("afterbegin", await renderFirstScreen());
    const box = document.querySelector<HTMLTextAreaElement>('#first-screen [data-locale="en"] textarea')!;
    expect(document.querySelectorAll("#first-screen textarea")).toHaveLength(2);
    return box;
  }

  it("what was typed there, its selection and focus become the composer's; the screen goes", async () => {
    const box = await withFirstScreen();
    box.focus();
    box.value = "Plan a trip to Kyoto";
    box.setSelectionRange(5, 9, "backward");
    await ready();
    expect(document.getElementById("first-screen")).toBeNull();
    const live = composer();
    expect(live.value).toBe("Plan a trip to Kyoto");
    expect([live.selectionStart, live.selectionEnd, live.selectionDirection]).toEqual([5, 9, "backward"]);
    expect(document.activeElement).toBe(live);
    // The page's copy is drawn as the composer is: the same classes, text and names.
    expect([box.className, box.placeholder, box.getAttribute("aria-label")]).toEqual([live.className, live.placeholder, live.getAttribute("aria-label")]);
    expect(screen.getByRole("button", { name: "Send message" }).hasAttribute("disabled")).toBe(false);
  });

  it.each([
    ["untouched: the composer stays empty and unfocused", false, ""],
    ["focused, nothing typed: the composer takes the focus", true, ""],
  ])("%s", async (_name, focused, text) => {
    const box = await withFirstScreen();
    if (focused) box.focus();
    await ready();
    expect(document.getElementById("first-screen")).toBeNull();
    expect(composer().value).toBe(text);
    expect(document.activeElement === composer()).toBe(focused);
  });

  it("the folder screen, which has no composer, also takes the first screen away", async () => {
    await withFirstScreen();
    data.root = null;
    data.failures.set("desktop_ensure_chat_root", "HOME is not set");
    renderPage();
    await screen.findByTestId("storage-gate");
    expect(document.getElementById("first-screen")).toBeNull();
  });
});

describe("metrics", () => {
  it.each([
    ["metrics off", { metricsIngestEnabled: false, metricsIngestUrl: "https://m.example/v1/query" }, []],
    ["an http address", { metricsIngestEnabled: true, metricsIngestUrl: "http://m.example/v1/query" }, []],
    ["metrics on", { metricsIngestEnabled: true, metricsIngestUrl: "https://m.example/v1/query" }, [["https://m.example/v1/query", "{}"]]],
  ])("a sent message with %s", async (_l, config, posts) => {
    remoteConfig = { chatHistoryTtlDays: 7, ...config };
    const realFetch = globalThis.fetch;
    const seen: Array<[string, string]> = [];
    vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
      const url = String(input);
      if (url.includes("m.example")) {
        seen.push([url, String(init?.body)]);
        return new Response(null, { status: 204 });
      }
      return realFetch(input, init);
    });
    await ready();
    await modelsListed();
    type("hello there, metrics");
    enter();
    await waitFor(() => expect(screen.getByText("Hello.")).toBeTruthy());
    await new Promise((r) => setTimeout(r, 20));
    expect(seen).toEqual(posts);
  });
});

describe("sending from the composer", () => {
  it("with searches turned off in Settings the composer offers no search switch and says nothing is searched", async () => {
    // A fresh local route searches nothing (its default): the chat's switch is not offered.
    await ready();
    await modelsListed();
    expect(screen.queryByRole("checkbox", { name: "Use web search for this chat" })).toBeNull();
    act(() => void patchSearchSettings("local", { mode: "client", clientSearchUrl: "http://127.0.0.1:8888/search" }));
    expect(screen.getByRole("checkbox", { name: "Use web search for this chat" })).toHaveProperty("checked", true);
    act(() => void patchSearchSettings("local", { mode: "off" }));
    // The stored mode "off": no search row at all, its hint included.
    expect(screen.queryByRole("checkbox", { name: "Use web search for this chat" })).toBeNull();
    expect(document.querySelector(".composer-search")).toBeNull();
    expect(screen.queryByText("Prompts stay private — nothing is sent to a search engine.")).toBeNull();
  });

  it("with search on, the composer offers the review of search terms, stored in the search settings", async () => {
    await ready();
    await modelsListed();
    act(() => void patchSearchSettings("local", { mode: "client", clientSearchUrl: "http://127.0.0.1:8888/search" }));
    const review = () => screen.queryByRole("checkbox", { name: "Review search terms before the search runs" }) as HTMLInputElement | null;
    expect(review()?.checked).toBe(false);
    expect(review()?.parentElement?.textContent).toBe("Review search terms before running");
    fireEvent.click(review()!);
    expect(readSearchSettings("local").previewSearchQueriesBeforeRun).toBe(true);
    expect(review()?.checked).toBe(true);
    // The chat's search switched off: no review offered, the hint says nothing is searched.
    fireEvent.click(screen.getByRole("checkbox", { name: "Use web search for this chat" }));
    await waitFor(() => expect(review()).toBeNull());
    expect(screen.getByText("Prompts stay private — nothing is sent to a search engine.")).toBeTruthy();
    act(() => void patchSearchSettings("local", { mode: "off", previewSearchQueriesBeforeRun: false }));
  });

  it.each([
    ["a published skill: its title and v + version", { title: "Brew tea", semver: "1.2.0", steps: [], description: "" }, "Brew tea · v1.2.0"],
    ["a draft: its title and the word draft", { title: "Brew tea", draft: true, steps: [], description: "" }, "Brew tea · draft"],
  ])("the skill chip of %s", (_n, skill, text) => {
    expect(skillChipText(skill, "draft")).toBe(text);
  });

  it("on a wide window the send button is named and titled, without its word", async () => {
    await ready();
    const send = screen.getByRole("button", { name: "Send message" });
    expect(send.getAttribute("title")).toBe("Send message");
    expect(send.textContent).toBe("");
  });

  it("the notices above the composer in order: a send's alert before the hosted-setup guidance", async () => {
    writeConfidentialMode(true);
    await ready();
    type("first question here");
    enter();
    await screen.findByText("Sign in for confidential chat");
    const titles = [...document.querySelectorAll(".composer-notices .ui-notice-title")].map((e) => e.textContent);
    const alertAt = titles.indexOf("Sign in for confidential chat");
    expect(alertAt).toBeGreaterThanOrEqual(0);
    expect(titles.length).toBeGreaterThan(alertAt + 1);
  });

  it("Enter sends into a new chat, the reply streams in and the list shows the named chat", async () => {
    await ready();
    await modelsListed();
    replies.push({ pieces: ["Hi", " there", "."] });
    type("  hello, how is it going today?  ");
    enter();
    await waitFor(() => expect(screen.getByText("Hi there.")).toBeTruthy());
    // (Cleared once the frame that painted the send's first drawing is over.)
    await waitFor(() => expect(composer().value).toBe(""));
    const chat = onlyChat();
    expect(chat.messages.map((m) => [m.role, parseAssistantMeta(m.content).body])).toEqual([
      ["user", "hello, how is it going today?"],
      ["assistant", "Hi there."],
    ]);
    expect(streams[0]!.model).toBe("llama3.2:3b");
    await waitFor(() => expect(screen.getByRole("navigation").textContent).toContain("Greeting"));
  });

  it.each([
    ["Shift+Enter", { shiftKey: true }],
    ["Enter while an input method composes", { keyCode: 229 }],
    ["Enter flagged as composing", { isComposing: true }],
  ])("%s does not send", async (_n, init) => {
    await ready();
    type("你好");
    enter(init);
    await act(async () => {});
    expect(data.chats.size).toBe(0);
    expect(composer().value).toBe("你好");
  });

  it("nothing on the page changes between Enter and the request: the stored messages and the cleared composer are drawn after it", async () => {
    await ready();
    await modelsListed();
    await waitFor(() => expect(data.chats.size).toBe(0));
    const changes: string[] = [];
    const watch = new MutationObserver((records) => {
      for (const r of records) changes.push(r.type === "attributes" ? `${r.attributeName} on ${(r.target as Element).tagName}` : r.type);
    });
    let changedBeforeRequest: string[] | null = null;
    let valueAtRequest: string | null = null;
    onRequest = () => {
      changedBeforeRequest = [...changes, ...watch.takeRecords().map((r) => r.type)];
      valueAtRequest = composer().value;
    };
    type("What is the tide table for tomorrow?");
    watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    enter();
    await waitFor(() => expect(screen.getByText("Hello.")).toBeTruthy());
    watch.disconnect();
    expect(streams).toHaveLength(1);
    expect(changedBeforeRequest).toEqual([]);
    expect(valueAtRequest).toBe("What is the tide table for tomorrow?");
    // The user's message was stored before the request, and the composer is cleared after it.
    expect(onlyChat().messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    await waitFor(() => expect(composer().value).toBe(""));
  });

  it("the frame that paints a send's stored messages changes neither the composer's text nor the chat list: both follow after it", async () => {
    await ready();
    await modelsListed();
    replies.push({ pieces: ["First answer."], hang: true }, { pieces: ["Second"], hang: true });
    const preview = () => screen.getByRole("navigation", { name: "Conversations" }).querySelector(".chat-preview")?.textContent;
    // A first reply that the list marks as being written, then stopped.
    type("first question");
    enter();
    await waitFor(() => expect(screen.getByText("First answer.")).toBeTruthy());
    await waitFor(() => expect(preview()).toBe("Generating…"));
    fireEvent.click(screen.getByRole("button", { name: "Stop generation" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Stop generation" })).toBeNull());
    await waitFor(() => expect(composer().value).toBe(""));
    await waitFor(() => expect(preview()).not.toBe("Generating…"));
    const previewBefore = preview();
    let atPaint: { composer: string; preview: string | undefined; drawn: boolean } | null = null;
    // The stored messages are drawn in the task after the request; the next frame paints them.
    onRequest = () =>
      void setTimeout(() =>
        requestAnimationFrame(() => {
          atPaint = { composer: composer().value, preview: preview(), drawn: screen.getByTestId("transcript").textContent!.includes("second question") };
        }),
      );
    type("second question");
    enter();
    await waitFor(() => expect(atPaint).not.toBeNull());
    expect(atPaint).toEqual({ composer: "second question", preview: previewBefore, drawn: true });
    await waitFor(() => expect(composer().value).toBe(""));
    await waitFor(() => expect(preview()).not.toBe(previewBefore));
    fireEvent.click(screen.getByRole("button", { name: "Stop generation" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Stop generation" })).toBeNull());
  });

  it("while the composer still shows the text being sent, a second Enter sends nothing more", async () => {
    await ready();
    await modelsListed();
    let secondEnter = false;
    onRequest = () => {
      if (secondEnter) return;
      secondEnter = true;
      enter();
    };
    type("Send me once.");
    enter();
    await waitFor(() => expect(screen.getByText("Hello.")).toBeTruthy());
    await waitFor(() => expect(composer().value).toBe(""));
    expect(streams).toHaveLength(1);
    expect(onlyChat().messages.map((m) => m.role)).toEqual(["user", "assistant"]);
  });

  it("a message the data folder cannot take stays in the composer after the send's drawing", async () => {
    await ready();
    await modelsListed();
    data.failures.set("desktop_add_chat_message", "Permission denied (os error 13)");
    type("this message must not be lost");
    enter();
    await waitFor(() => expect(alerts.length + document.querySelectorAll(".ui-notice-error").length).toBeGreaterThan(0));
    await new Promise((r) => setTimeout(r, 50));
    expect(composer().value).toBe("this message must not be lost");
    expect(streams).toHaveLength(0);
  });

  it("while a reply runs, the button queues, the queued text is sent afterwards, and stop ends the reply", async () => {
    await ready();
    await modelsListed();
    replies.push({ pieces: ["Partial"], hang: true }, { pieces: ["Second answer."] });
    type("first question");
    enter();
    await screen.findByRole("button", { name: "Stop generation" });
    const queue = screen.getByRole("button", { name: "Queue message" });
    expect(queue.getAttribute("title")).toBe("Queue for after the current reply");
    type("second question");
    enter();
    await waitFor(() => expect(screen.getByText("1 message(s) queued")).toBeTruthy());
    await waitFor(() => expect(screen.queryByText("Partial")).toBeTruthy());
    // Stop drops the queue; a message typed after the stop still goes out.
    fireEvent.click(screen.getByRole("button", { name: "Stop generation" }));
    type("typed after stop");
    enter();
    await waitFor(() => expect(screen.getByText("Second answer.")).toBeTruthy());
    expect(onlyChat().messages.map((m) => parseAssistantMeta(m.content).body)).toEqual(["first question", "Partial", "typed after stop", "Second answer."]);
  });

  it("Escape stops a running reply; the message box and the chat list have their own names", async () => {
    await ready();
    await modelsListed();
    expect(screen.getByRole("textbox", { name: "Send a message… (/ for commands)" })).toBe(composer());
    expect(screen.getByRole("navigation", { name: "Conversations" })).toBeTruthy();
    replies.push({ pieces: ["Partial"], hang: true });
    type("a long question");
    enter();
    await waitFor(() => expect(screen.queryByText("Partial")).toBeTruthy());
    // A key press inside a dialog is the dialog's; the reply goes on.
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    document.body.appendChild(dialog);
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.getByRole("button", { name: "Stop generation" })).toBeTruthy();
    dialog.remove();
    fireEvent.keyDown(composer(), { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("button", { name: "Stop generation" })).toBeNull());
    expect(onlyChat().messages.map((m) => parseAssistantMeta(m.content).body)).toEqual(["a long question", "Partial"]);
  });

  it("an unknown slash command shows the app's alert and stores nothing; a refused send keeps the draft", async () => {
    await ready();
    type("/frobnicate now");
    enter();
    const alert = await screen.findByRole("alertdialog");
    expect(within(alert).getByRole("heading").textContent).toBe("Unknown command. Try /help for available commands.");
    expect(composer().value).toBe("");
    fireEvent.click(within(alert).getByRole("button", { name: "OK" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    resetOverlays();
    // Confidential mode without a sign-in: nothing stored, the text stays.
    fireEvent.change(screen.getByRole("combobox", { name: "Inference" }), { target: { value: "confidential" } });
    // The setup banner says so before any send; the refused send adds its own notice.
    await waitFor(() => expect(within(screen.getByTestId("hosted-setup-banner")).getByText("Sign in for confidential chat")).toBeTruthy());
    type("keep me");
    enter();
    await waitFor(() => expect(screen.getAllByText("Sign in for confidential chat")).toHaveLength(2));
    expect(composer().value).toBe("keep me");
    expect(data.chats.size).toBe(0);
  });
});

/** A picker of the page: how it is brought on screen, and where its choice is kept. */
interface PickerRow {
  name: string;
  /** Its accessible name, when the picker's name is not enough to find it. */
  query?: RegExp;
  option: string;
  confidential: "0" | "1";
  /** Set up before the page starts. */
  before?: () => void;
  open?: () => Promise<void>;
  stored: (select: HTMLSelectElement) => unknown;
  want: unknown;
}

/** Research depth offered on the local route too. */
const allowResearch = () => void vi.spyOn(SearchChoice.prototype, "researchAllowed").mockReturnValue(true);

/** The composer's search row on the local route. */
async function searchRow() {
  act(() => void patchSearchSettings("local", { mode: "client", clientSearchUrl: "http://127.0.0.1:8888/search" }));
  await screen.findByRole("combobox", { name: /^Depth/ });
}

const openSettings = (focus: SettingsFocus, field: string) => async () => {
  act(() => requestSettings(focus));
  await screen.findByRole("combobox", { name: field });
};

const PICKERS: PickerRow[] = [
  { name: "Inference", option: "Local (this device)", confidential: "1", stored: () => localStorage.getItem("velmora.confidentialMode"), want: "0" },
  {
    name: "Main chat model",
    option: "qwen3:8b (Ollama)",
    confidential: "0",
    stored: () => JSON.parse(localStorage.getItem("velmora.chat.model.v2") ?? "{}").local,
    want: "qwen3:8b",
  },
  {
    name: "Search depth",
    query: /^Depth/,
    option: "Research",
    confidential: "0",
    before: allowResearch,
    open: searchRow,
    stored: (s) => s.value,
    want: "research",
  },
  {
    name: "Choose the research persona for this chat",
    option: "Academic",
    confidential: "0",
    before: () => {
      allowResearch();
      remoteConfig.researchSystemPrompts = [
        { id: "general", title: "General", description: "", body: "general" },
        { id: "academic", title: "Academic", description: "", body: "academic" },
      ];
    },
    open: async () => {
      await searchRow();
      fireEvent.change(screen.getByRole("combobox", { name: /^Depth/ }), { target: { value: "research" } });
      await screen.findByRole("combobox", { name: "Choose the research persona for this chat" });
    },
    stored: (s) => s.value,
    want: "academic",
  },
  {
    name: "Language",
    option: "English",
    confidential: "0",
    open: openSettings({ category: "general", sub: "preferences" }, "Language"),
    stored: () => localStorage.getItem("velmora.locale"),
    want: "en",
  },
  {
    name: "Appearance",
    option: "Dark",
    confidential: "0",
    open: openSettings({ category: "general", sub: "preferences" }, "Appearance"),
    stored: () => localStorage.getItem("velmora.theme"),
    want: "dark",
  },
  {
    name: "Engine",
    option: "eng-b (m2)",
    confidential: "1",
    before: () => {
      engines = [
        { engine_id: "eng-a", models: ["m1"], healthy: true },
        { engine_id: "eng-b", models: ["m2"], healthy: true },
      ];
    },
    open: openSettings({ category: "inference", sub: "hosted" }, "Engine"),
    stored: () => localStorage.getItem("velmora.confidentialEngineId"),
    want: "eng-b",
  },
  {
    name: "Search runs",
    option: "On this device (your search endpoint)",
    confidential: "0",
    open: openSettings({ category: "search" }, "Search runs"),
    stored: () => readSearchSettings("local").mode,
    want: "client",
  },
  {
    name: "When query preparation fails",
    option: "Skip the search",
    confidential: "0",
    open: openSettings({ category: "search" }, "When query preparation fails"),
    stored: () => readSearchSettings("local").searchRawPromptConsent,
    want: "deny",
  },
  {
    name: "Template",
    option: "Brave Search API (direct)",
    confidential: "0",
    open: openSettings({ category: "search", sub: "providers" }, "Template"),
    stored: (s) => s.value,
    want: "brave",
  },
  {
    name: "HTTP method",
    option: "GET",
    confidential: "0",
    open: openSettings({ category: "search", sub: "providers" }, "HTTP method"),
    stored: (s) => s.value,
    want: "GET",
  },
];

describe("the page's pickers", () => {
  // The search settings read before are not kept for the next row.
  afterEach(() => forgetSearchSettingsCache());
  it.each(PICKERS.map((row) => [row.name, row] as const))(
    "an option of %s picked as the page is drawn again (a look for servers ending) is the one taken",
    async (_name, row) => {
      localStorage.setItem("velmora.confidentialMode", row.confidential);
      row.before?.();
      await ready();
      await waitFor(() => expect(discoveries).toBeGreaterThan(0));
      if (row.confidential === "0") await modelsListed();
      await row.open?.();
      const select = screen.getByRole("combobox", { name: row.query ?? row.name }) as HTMLSelectElement;
      expect(row.stored(select)).not.toBe(row.want);
      // The option is chosen on the element; the page draws itself again before the change is read.
      (within(select).getByRole("option", { name: row.option }) as HTMLOptionElement).selected = true;
      const before = discoveries;
      await act(async () => {
        window.dispatchEvent(new Event("focus"));
        await new Promise((r) => setTimeout(r, 0));
      });
      expect(discoveries).toBe(before + 1);
      fireEvent.change(select);
      await waitFor(() => expect(row.stored(select)).toBe(row.want));
      expect(select.selectedOptions[0]?.textContent).toBe(row.option);
    },
  );
});

describe("chat list", () => {
  it("renames and deletes through the list; the open chat closes when deleted", async () => {
    const a = seedChat(data, {
      title: "Alpha",
      updatedAt: 2,
      messages: [{ id: "00000000-0000-4000-8000-00000000aaa1", role: "user", content: "A question", timestamp: 1 }],
    });
    seedChat(data, { title: "Beta", updatedAt: 1, messages: [] });
    await ready();
    const list = screen.getByRole("navigation");
    await waitFor(() => expect(within(list).getByText("Alpha")).toBeTruthy());
    fireEvent.click(within(list).getByText("Alpha"));
    await waitFor(() => expect(screen.getByTestId("transcript").textContent).toContain("A question"));

    const rowMenu = (title: string) => {
      fireEvent.click(within(list).getByRole("button", { name: `More actions: ${title}` }));
      return screen.getByRole("menu", { name: `More actions: ${title}` });
    };
    fireEvent.click(within(rowMenu("Alpha")).getByRole("menuitem", { name: "Rename" }));
    // The list's dialogs are a part of their own, loaded at the first opening.
    const input = within(await screen.findByRole("dialog", { name: "Rename conversation" })).getByRole("textbox", { name: "Chat title" });
    fireEvent.change(input, { target: { value: "x".repeat(73) } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(alerts).toEqual(["Title too long\n\nUse at most 72 characters."]));
    fireEvent.change(input, { target: { value: "  Gamma  " } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(within(list).getByText("Gamma")).toBeTruthy());
    expect(a.title).toBe("Gamma");

    fireEvent.click(within(rowMenu("Gamma")).getByRole("menuitem", { name: "Delete" }));
    const dialog = screen.getByRole("alertdialog", { name: "Delete this chat?" });
    expect(document.activeElement?.textContent).toBe("Cancel");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(within(list).queryByText("Gamma")).toBeNull());
    expect(data.chats.has(a.id)).toBe(false);
    expect(screen.getByText("Welcome to Velmora")).toBeTruthy();
  });

  it("a focus followed by a visibility change within 250 ms reloads the list once", async () => {
    await ready();
    await act(async () => {
      await new Promise((r) => setTimeout(r, 250 + 50));
    });
    const count = () => shell.calls.filter((c) => c.cmd === "desktop_list_chat_summaries").length;
    const before = count();
    act(() => {
      window.dispatchEvent(new Event("focus"));
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 250 + 100));
    });
    expect(count() - before).toBe(1);
  });

  it("the window coming back asks the local servers at once (not at the next poll)", async () => {
    await ready();
    await waitFor(() => expect(discoveries).toBeGreaterThan(0));
    const before = discoveries;
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(discoveries).toBe(before + 1);
  });

  it("the main page left for an account page and opened again shows the chat that was open", async () => {
    seedChat(data, { title: "Alpha", updatedAt: 2, messages: [{ id: "00000000-0000-4000-8000-00000000aaa1", role: "user", content: "A question", timestamp: 1 }] });
    seedChat(data, { title: "Beta", updatedAt: 3, messages: [{ id: "00000000-0000-4000-8000-00000000bbb1", role: "user", content: "B question", timestamp: 1 }] });
    const first = await ready();
    const list = screen.getByRole("navigation");
    fireEvent.click(await within(list).findByText("Alpha"));
    await waitFor(() => expect(screen.getByTestId("transcript").textContent).toContain("A question"));
    first.unmount();
    await ready();
    await waitFor(() => expect(screen.getByTestId("transcript").textContent).toContain("A question"));
    expect(screen.queryByText("Welcome to Velmora")).toBeNull();
  });
});

describe("slash palette and help sheet", () => {
  const options = () => within(screen.getByRole("listbox", { name: "Slash commands" })).getAllByRole("option");
  const key = (k: string, init: Partial<KeyboardEventInit> = {}) => fireEvent.keyDown(composer(), { key: k, ...init });

  it("arrows move the highlight round, Tab or Enter inserts it, Escape clears; a sent /help opens the quick reference and reaches no model", async () => {
    await ready();
    type("/h");
    expect(options().map((o) => o.textContent)).toEqual(["/help Quick reference for Velmora commands", "/help  Ask a question — type after /help"]);
    expect(options()[0]!.getAttribute("aria-selected")).toBe("true");
    key("ArrowUp");
    expect(options()[1]!.getAttribute("aria-selected")).toBe("true");
    key("ArrowDown");
    key("ArrowDown");
    expect(options()[1]!.getAttribute("aria-selected")).toBe("true");
    expect(composer().getAttribute("aria-activedescendant")).toBe(options()[1]!.id);
    key("Tab");
    expect(composer().value).toBe("/help ");
    // "/help " is a complete command: the palette is gone and Enter sends it.
    expect(screen.queryByRole("listbox")).toBeNull();
    type("/v");
    expect(options().map((o) => o.textContent)).toEqual(["/velmora help Same as /help"]);
    key("Escape");
    expect(composer().value).toBe("");
    type("/h");
    enter();
    expect(composer().value).toBe("/help");
    enter();
    const sheet = await screen.findByTestId("help-sheet");
    expect(within(sheet).getByRole("heading", { name: "Velmora help" })).toBeTruthy();
    expect(within(sheet).getByText("User manual v1 (offline)")).toBeTruthy();
    expect(within(sheet).getByText("/velmora help")).toBeTruthy();
    expect(composer().value).toBe("");
    expect(streams).toHaveLength(0);
    expect(data.chats.size).toBe(0);
    fireEvent.click(within(sheet).getByRole("button", { name: "Close" }));
    expect(screen.queryByTestId("help-sheet")).toBeNull();
    // "Pick one below": a command picked from the sheet goes into the composer, which takes the focus.
    type("/help");
    enter();
    fireEvent.click(within(await screen.findByTestId("help-sheet")).getByRole("button", { name: /^\/help\s+Ask a question/ }));
    expect(screen.queryByTestId("help-sheet")).toBeNull();
    await waitFor(() => expect(composer().value).toBe("/help "));
    expect(document.activeElement).toBe(composer());
    type("");
    // A multi-line text never shows the palette.
    type("/h\nsecond line");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("a question asked with /help opens the answer sheet with the question", async () => {
    await ready();
    type("/help   how do I pick a folder");
    enter();
    const sheet = await screen.findByTestId("help-sheet");
    expect(within(sheet).getByRole("heading", { name: "Help answer" })).toBeTruthy();
    expect(within(sheet).getByText("how do I pick a folder")).toBeTruthy();
    // The background model answers from the manual's excerpts; nothing reaches a chat.
    expect((await within(sheet).findByTestId("help-answer")).textContent).toBe("Hello.");
    expect(streams).toHaveLength(1);
    expect(streams[0]!.model).toBe("llama3.2:3b");
    expect(streams[0]!.messages[0]!.content).toContain("Manual excerpts:\n\n### Excerpt 1: Storage by platform (chats-and-folders)\n");
    expect(streams[0]!.messages[1]).toEqual({ role: "user", content: "how do I pick a folder" });
    expect(data.chats.size).toBe(0);
    expect(screen.queryByRole("article")).toBeNull();
  });
});

describe("slash requests", () => {
  it.each([
    ["/", { mode: "quick" }],
    ["/help", { mode: "quick" }],
    ["/HELP how do folders work?", { mode: "ask", question: "how do folders work?" }],
    ["/velmora help", { mode: "quick" }],
    ["/velmora", { mode: "quick" }],
    ["/?", { mode: "quick" }],
    ["/? what is vault", { mode: "ask", question: "what is vault" }],
    ["/velmora export my chats", { mode: "ask", question: "my chats" }],
    ["/Help   what is vault", { mode: "ask", question: "what is vault" }],
    ["/he", { unknown: true }],
    ["hello /help", null],
  ])("%s", (text, expected) => {
    expect(slashRequest(text)).toEqual(expected);
  });
});
