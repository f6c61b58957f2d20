import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, makeHostedHarness as hosted, openSeededChat, until, writeCommands, type Harness } from "../../test/chatEngineHarness";
import { seedChat } from "../../test/fakeChatCommands";
import { DesktopChatStore } from "../store/chatStore";
import { parseAssistantMeta } from "../store/messageMeta";
import { liveSlice, liveTextOf, liveThinkingOf, type TextLog } from "../store/liveText";
import { THINKING_MARKER_BLOCK } from "../../models/thinking";
import { canContinue } from "./replyCompleteness";
import { searchPermissionExtensions } from "../../search";
import type { ServerConfig } from "../../account/identity/serverConfig";
import { loadLocale } from "../../i18n/translate";
import { streamLocalChat } from "../../transport/local/chatStream";

let h: Harness;
afterEach(() => h?.uninstall());

const onlyChat = (hh: Harness) => [...hh.data.chats.values()][0]!;
const transcript = (hh: Harness) => onlyChat(hh).messages.map((m) => `${m.role}:${parseAssistantMeta(m.content).body}`);

describe("sending into a new chat", () => {
  it("stores the draft, the user message and the placeholder in order, streams, then names the chat", async () => {
    h = makeHarness();
    await h.engine.startStorageGate();
    h.taskAnswer = (o) => (o.conversationId?.startsWith("task-title:") ? '"Greeting the assistant."\nremark' : "[]");
    h.replies.push({ pieces: ["Hello", " there", "."] });
    h.engine.createChat();
    expect(h.data.chats.size).toBe(0);
    const sent = await h.engine.sendUserMessage("  hi, how are things going today?  ");
    expect(sent).toBe(true);
    const cmds = writeCommands(h.shell);
    expect(cmds.slice(0, 3)).toEqual(["desktop_create_chat", "desktop_add_chat_message", "desktop_add_chat_message"]);
    expect(cmds).toContain("desktop_touch_chat_meta");
    const chat = onlyChat(h);
    expect(chat.title).toBe("Greeting the assistant");
    expect(transcript(h)).toEqual(["user:hi, how are things going today?", "assistant:Hello there."]);
    // No tools are offered, so today's date goes in front of the user's message.
    expect(h.streams[0]!.messages).toHaveLength(1);
    expect(h.streams[0]!.messages[0]!.role).toBe("user");
    expect(h.streams[0]!.messages[0]!.content).toMatch(/^Today's date \(client local\): \d{4}-\d{2}-\d{2} \([^)]*\)\. Copy this calendar day exactly[\s\S]*\n\n---\n\nhi, how are things going today\?$/);
    expect(h.engine.getState()).toMatchObject({ isSending: false, streamingChatId: null, sendStatus: null });
    expect(h.engine.getTranscript().activeMessages.map((m) => m.role)).toEqual(["user", "assistant"]);
  });

  it.each([
    ["spaces only", "   "],
    ["empty", ""],
  ])("text of %s returns false and stores nothing", async (_n, text) => {
    h = makeHarness();
    expect(await h.engine.sendUserMessage(text)).toBe(false);
    expect(writeCommands(h.shell)).toEqual([]);
  });

  it("without a usable local server nothing is stored and the alert opens", async () => {
    h = makeHarness();
    h.route.decision = { ok: false, intent: "local", transport: null, preferLocalOllama: true, reason: "local_inference_unavailable" };
    expect(await h.engine.sendUserMessage("hello there")).toBe(false);
    // The servers were asked once more before the message was refused.
    expect(h.route.rechecks).toBe(1);
    expect(h.engine.getState().localInferenceUnavailableAlert).toBe(true);
    expect(writeCommands(h.shell)).toEqual([]);
  });

  it("a server started since the last look is found by the send itself: the message goes out", async () => {
    h = makeHarness();
    await h.engine.startStorageGate();
    const usable = h.route.decision;
    h.route.decision = { ok: false, intent: "local", transport: null, preferLocalOllama: true, reason: "local_inference_unavailable" };
    h.route.recheck = () => (h.route.decision = usable);
    h.engine.createChat();
    expect(await h.engine.sendUserMessage("hello there friend")).toBe(true);
    expect(h.engine.getState().localInferenceUnavailableAlert).toBe(false);
    expect(transcript(h)).toEqual(["user:hello there friend", "assistant:Hello."]);
  });

  it("a failure notice about a local server that did not answer goes once that server answers; others stay", async () => {
    loadLocale("en");
    h = makeHarness();
    await h.engine.startStorageGate();
    h.engine.createChat();
    h.replies.push({ pieces: [], fail: new Error("POST http://127.0.0.1:11434/api/chat: Could not connect to server") });
    await h.engine.sendUserMessage("is anybody there?");
    expect(h.engine.getState().sendAlert).toMatchObject({ title: "Chat request failed", server: "http://127.0.0.1:11434" });
    h.engine.localServersAnswer(["http://127.0.0.1:8000"]);
    expect(h.engine.getState().sendAlert).not.toBeNull();
    h.engine.localServersAnswer(["http://127.0.0.1:8000", "http://127.0.0.1:11434/"]);
    expect(h.engine.getState().sendAlert).toBeNull();
    // A server that answered with an error is no matter of reaching it: its notice stays.
    h.replies.push({ pieces: [], fail: new Error("POST /api/chat: 500 model crashed") });
    await h.engine.sendUserMessage("and now?");
    expect(h.engine.getState().sendAlert?.server).toBeUndefined();
    h.engine.localServersAnswer(["http://127.0.0.1:11434"]);
    expect(h.engine.getState().sendAlert).not.toBeNull();
  });

  it("a reply that never produces text ends as the empty-reply error", async () => {
    h = makeHarness();
    h.replies.push({ pieces: [] });
    h.engine.createChat();
    await h.engine.sendUserMessage("say nothing please");
    const reply = onlyChat(h).messages[1]!.content;
    expect(reply.startsWith("**Error** — ")).toBe(true);
  });

  it("no model listed writes the no-models text and goes on, without the after-reply work", async () => {
    const filed: string[] = [];
    h = makeHarness({ extensions: { autoCategorizeAfterSend: async (id) => void filed.push(id) } });
    h.route.model = null;
    h.engine.createChat();
    await h.engine.sendUserMessage("hello there friend");
    expect(onlyChat(h).messages[1]!.content).toBe(
      "**Error** — No models at http://127.0.0.1:11434. Ensure the chat API is running and GET /api/tags returns models.",
    );
    // The title, the follow-up questions and the filing are skipped for this message.
    expect(filed).toEqual([]);
    expect(h.tasks).toEqual([]);
  });
});

describe("drawing a send", () => {
  it("draws the stored messages once, after both are stored, keeping the rows already shown, then streams into view", async () => {
    h = makeHarness();
    const chat = await openSeededChat(h, {
      title: "Old",
      messages: [
        { id: "11111111-1111-4111-8111-111111111111", role: "user", content: "earlier question", timestamp: 1_000 },
        { id: "22222222-2222-4222-8222-222222222222", role: "assistant", content: "earlier answer", timestamp: 2_000 },
      ],
    });
    const shownBefore = h.engine.getTranscript().activeMessages;
    // Each time the transcript or the state is published before the request: how many messages
    // had been stored by then.
    const beforeRequest: string[] = [];
    const note = (kind: string) => () => {
      if (h.streams.length === 0) beforeRequest.push(`${kind}@${writeCommands(h.shell).filter((c) => c === "desktop_add_chat_message").length}`);
    };
    const offTranscript = h.engine.subscribeTranscript(note("transcript"));
    const offState = h.engine.subscribe(note("state"));
    h.replies.push({ pieces: ["Hello", " there."], gapMs: 10 });
    await h.engine.sendUserMessage("a new question");
    offTranscript();
    offState();
    expect(beforeRequest.filter((n) => n.startsWith("transcript"))).toEqual([]);
    expect(beforeRequest.every((n) => n.endsWith("@2"))).toBe(true);
    const shown = h.engine.getTranscript().activeMessages;
    expect(shown.map((m) => parseAssistantMeta(m.content).body)).toEqual(["earlier question", "earlier answer", "a new question", "Hello there."]);
    // The rows that did not change keep their records, so they are not drawn again.
    expect(shown[0]).toBe(shownBefore[0]);
    expect(shown[1]).toBe(shownBefore[1]);
  });

  it("a message that cannot be stored still sends nothing, and the page shows it back on the composer", async () => {
    h = makeHarness();
    const chat = seedChat(h.data, { title: "Old", messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(chat.id);
    h.shell.on("desktop_add_chat_message", () => {
      throw "Permission denied (os error 13)";
    });
    let published = 0;
    const off = h.engine.subscribe(() => published++);
    expect(await h.engine.sendUserMessage("not stored")).toBe(false);
    off();
    expect(h.streams).toHaveLength(0);
    expect(published).toBeGreaterThan(0);
    expect(h.engine.getState()).toMatchObject({ isSending: false });
    expect(h.engine.getState().sendAlert).not.toBeNull();
  });
});

describe("a reply's first words", () => {
  it.each([
    ["plain words go into its empty row at once, and the transcript draws them a frame later", "Hello", "row", [["Hello"]], 2],
    ["words markdown would format wait for the transcript's next frame", "**Hello**", "row", [], 1],
    ["a row the view has not drawn: the transcript's next frame", "Hello", "no row", [["Hello"]], 1],
  ] as const)("%s", async (_name, first, view, wantWritten, framesToShow) => {
    const frames: (() => void)[] = [];
    h = makeHarness({ requestFrame: (cb) => frames.push(cb), cancelFrame: () => {} });
    const written: string[][] = [];
    let writtenFor: string | null = null;
    h.engine.registerFirstTextWriter((id, text) => {
      written.push([text]);
      writtenFor = id;
      return view === "row";
    });
    h.engine.createChat();
    // The model's words are handed on by the test, each once the one before it has been looked at.
    h.replies.push({ pieces: [], hang: true });
    const running = h.engine.sendUserMessage("a question");
    await until(() => h.streams.length === 1);
    const deliver = h.streams[0]!.onDelta!;
    // A turn of the page's tasks: the send's own timers, set before it, have run.
    const turn = () => new Promise((r) => setTimeout(r, 0));
    // A frame runs every callback asked for before it.
    const frame = () => {
      for (const cb of frames.splice(0)) cb();
    };
    await turn();
    await deliver(first);
    await turn();
    const placeholder = h.engine.getState().streamingAssistantMessageId;
    const shown = () => h.engine.getTranscript().activeMessages.find((m) => m.id === placeholder)?.content;
    expect(written).toEqual(wantWritten);
    if (written.length > 0) expect(writtenFor).toBe(placeholder);
    for (let i = 0; i < framesToShow; i++) {
      expect(shown()).toBe("");
      frame();
    }
    expect(shown()).toBe(first);
    // The next words find the row drawing the reply: the transcript's next frame, nothing written.
    await deliver(`${first} more`);
    await turn();
    expect(shown()).toBe(first);
    frame();
    expect(shown()).toBe(`${first} more`);
    expect(written).toEqual(wantWritten);
    h.engine.stopGeneration();
    await running;
  });
});

describe("a streaming reply shown with its pieces", () => {
  it.each([
    ["pieces handed on with what they add: one log that grows", true, 1],
    ["texts handed on whole: each a log of its own", false, 6],
  ] as const)("%s; every shown text is its pieces, and the final text is shown as a text", async (_name, withAdded, logs) => {
    h = makeHarness();
    const seen = new Set<unknown>();
    let checked = 0;
    h.engine.subscribeTranscript(() => {
      const placeholder = h.engine.getState().streamingAssistantMessageId;
      const row = h.engine.getTranscript().activeMessages.find((m) => m.id === placeholder);
      const live = liveTextOf(row);
      if (!row || !live) return;
      expect(liveSlice(live, 0)).toBe(row.content);
      seen.add(live.log);
      checked++;
    });
    h.engine.createChat();
    const pieces = ["Tides ", "follow ", "the moon", ".\n\n", "The sun ", "too."];
    h.replies.push({ pieces, gapMs: 5, withAdded });
    await h.engine.sendUserMessage("a question");
    expect(checked).toBeGreaterThanOrEqual(pieces.length - 1);
    expect(seen.size).toBeLessThanOrEqual(logs);
    if (withAdded) expect(seen.size).toBe(1);
    const reply = h.engine.getTranscript().activeMessages.at(-1)!;
    expect(reply.content.startsWith(pieces.join(""))).toBe(true);
    expect(liveTextOf(reply)).toBeUndefined();
    // The last log the view read holds the streamed text as the final text's start, not as its pieces.
    const last = [...seen].at(-1) as TextLog;
    expect(last.parts(0, last.length)).toEqual([reply.content.slice(0, last.length)]);
  });
});

describe("a reply's stored texts drawn", () => {
  it("each final text (the reply, then its follow-up questions) is drawn in a task after the one that took the store's answer", async () => {
    h = makeHarness();
    // The program answers each write in a task of its own; that task queues one more.
    const store = h.shell.handlers.get("desktop_update_chat_message")!;
    let answerTaskRunning = false;
    h.shell.on(
      "desktop_update_chat_message",
      (args) =>
        new Promise((resolve, reject) =>
          setTimeout(() => {
            try {
              resolve(store(args));
            } catch (err) {
              reject(err);
            }
            answerTaskRunning = true;
            setTimeout(() => (answerTaskRunning = false), 0);
          }, 0),
        ),
    );
    const drawn: Array<{ content: string; inAnswerTask: boolean }> = [];
    h.engine.subscribeTranscript(() => {
      const id = h.engine.getState().streamingAssistantMessageId;
      const row = h.engine.getTranscript().activeMessages.find((m) => m.id === id);
      const stored = [...h.data.chats.values()][0]?.messages.find((m) => m.id === id)?.content;
      if (row && row.content !== "" && row.content === stored && drawn.at(-1)?.content !== row.content) drawn.push({ content: row.content, inAnswerTask: answerTaskRunning });
    });
    h.replies.push({ pieces: ["Tides ", "follow ", "the moon."], gapMs: 5, withAdded: true });
    h.engine.createChat();
    await h.engine.sendUserMessage("why do tides happen twice a day?");
    expect(drawn.map((d) => parseAssistantMeta(d.content).meta.followUpQuestions ?? null)).toEqual([null, ["What about the next step here?"]]);
    expect(drawn.map((d) => d.inAnswerTask)).toEqual([false, false]);
    // The view shows what is stored once the send is done.
    expect(h.engine.getTranscript().activeMessages.at(-1)!.content).toBe(onlyChat(h).messages.at(-1)!.content);
  });
});

describe("a streaming reply of thinking alone shown with its thinking's pieces", () => {
  it.each([
    ["thinking handed on with what it grew by: the first text's log, then one for the thinking and the answer", true, 2],
    ["texts handed on whole: each a log of its own, none of thinking alone", false, 7],
  ] as const)("%s", async (_name, withAdded, logs) => {
    h = makeHarness();
    const seen = new Set<unknown>();
    let alone = 0;
    h.engine.subscribeTranscript(() => {
      const placeholder = h.engine.getState().streamingAssistantMessageId;
      const row = h.engine.getTranscript().activeMessages.find((m) => m.id === placeholder);
      if (!row) return;
      const thinking = liveThinkingOf(row);
      const live = liveTextOf(row);
      if (thinking) {
        // The record's text is the thinking's pieces followed by the marker block.
        expect(liveSlice(thinking, 0) + THINKING_MARKER_BLOCK).toBe(row.content);
        alone++;
      }
      if (live) expect(liveSlice(live, 0)).toBe(row.content);
      const log = (thinking ?? live)?.log;
      if (log) seen.add(log);
    });
    h.engine.createChat();
    const thinking = ["Weigh ", "the moon ", "and the sun."];
    const pieces = ["Tides ", "follow ", "the moon", "."];
    h.replies.push({ thinking, pieces, gapMs: 5, withAdded });
    await h.engine.sendUserMessage("a question");
    expect(alone > 0).toBe(withAdded);
    expect(seen.size).toBeLessThanOrEqual(logs);
    if (withAdded) expect(seen.size).toBe(2);
    const reply = h.engine.getTranscript().activeMessages.at(-1)!;
    expect(reply.content.startsWith(thinking.join("") + THINKING_MARKER_BLOCK + pieces.join(""))).toBe(true);
    expect([liveTextOf(reply), liveThinkingOf(reply)]).toEqual([undefined, undefined]);
  });
});

describe("the user's message drawn ahead", () => {
  it("is rendered ahead from its stored content while its store command runs, before the placeholder and the request", async () => {
    const ahead: Array<{ content: string; stored: number; requests: number }> = [];
    h = makeHarness({
      extensions: {
        drawAhead: (content) => ahead.push({ content, stored: [...h.data.chats.values()][0]?.messages.length ?? 0, requests: h.streams.length }),
      },
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("  a **bold** question  ");
    const stored = [...h.data.chats.values()][0]!.messages[0]!;
    // Once, before the reply's placeholder is stored and before the request (the fake program
    // has stored the user's message as soon as it was asked).
    expect(ahead).toEqual([{ content: stored.content, stored: 1, requests: 0 }]);
  });

  it("a failure there is logged and the send goes on", async () => {
    h = makeHarness({
      extensions: {
        drawAhead: () => {
          throw new Error("no pipeline");
        },
      },
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("a question");
    expect(h.streams).toHaveLength(1);
    expect(h.logs.some((l) => l.message === "drawing the message ahead")).toBe(true);
  });
});

describe("queueing", () => {
  it("a message typed during a reply is queued and sent afterwards into the chat active when typed", async () => {
    h = makeHarness();
    const first = seedChat(h.data, { title: "First", messages: [] });
    const second = seedChat(h.data, { title: "Second", messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(first.id);
    h.replies.push({ pieces: ["one ", "two ", "three."], gapMs: 20 }, { pieces: ["Second reply."] });
    const running = h.engine.sendUserMessage("first message here");
    await until(() => h.engine.getState().streamingAssistantMessageId !== null);
    h.engine.selectChat(second.id);
    expect(await h.engine.sendUserMessage("typed meanwhile")).toBe(true);
    expect(h.engine.getState().queuedUserMessages.map((q) => q.text)).toEqual(["typed meanwhile"]);
    await running;
    expect(first.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(second.messages.map((m) => parseAssistantMeta(m.content).body)).toEqual(["typed meanwhile", "Second reply."]);
    expect(h.engine.getState().queuedUserMessageCount).toBe(0);
  });

  it("editing, moving and removing queued messages", async () => {
    h = makeHarness();
    h.replies.push({ pieces: ["x"], hang: true });
    h.engine.createChat();
    const running = h.engine.sendUserMessage("running one");
    await until(() => h.engine.getState().streamingAssistantMessageId !== null);
    for (const t of ["a", "b", "c"]) await h.engine.sendUserMessage(t);
    const ids = () => h.engine.getState().queuedUserMessages.map((q) => q.text);
    const idOf = (t: string) => h.engine.getState().queuedUserMessages.find((q) => q.text === t)!.id;
    h.engine.moveQueuedUserMessage(idOf("a"), "up");
    expect(ids()).toEqual(["a", "b", "c"]);
    h.engine.moveQueuedUserMessage(idOf("a"), "down");
    expect(ids()).toEqual(["b", "a", "c"]);
    h.engine.updateQueuedUserMessage(idOf("c"), "  ");
    expect(ids()).toEqual(["b", "a"]);
    h.engine.updateQueuedUserMessage(idOf("b"), " B ");
    expect(ids()).toEqual(["B", "a"]);
    h.engine.stopGeneration();
    await running;
    expect(ids()).toEqual([]);
  });
});

describe("stopping and failures", () => {
  it("stop before the first token leaves the cancelled error and drops the queue", async () => {
    h = makeHarness();
    h.replies.push({ pieces: [], hang: true });
    h.engine.createChat();
    const running = h.engine.sendUserMessage("long question here");
    await until(() => h.streams.length === 1);
    await h.engine.sendUserMessage("queued one");
    h.engine.stopGeneration();
    expect(await running).toBe(true);
    const chat = onlyChat(h);
    expect(chat.messages.map((m) => m.content)).toEqual([
      "long question here",
      "**Error** — The reply was not sent. Your attachment is still on the composer — try again.",
    ]);
    expect(h.engine.getState().queuedUserMessages).toEqual([]);
    expect(h.streams.length).toBe(1);
  });

  it("stop after some text keeps the text", async () => {
    h = makeHarness();
    h.replies.push({ pieces: ["Partial answer"], hang: true });
    h.engine.createChat();
    const running = h.engine.sendUserMessage("long question here");
    await until(() => h.engine.getTranscript().activeMessages.some((m) => m.content === "Partial answer"));
    h.engine.stopGeneration();
    await running;
    expect(onlyChat(h).messages[1]!.content).toBe("Partial answer");
    // The chat list shows the kept text, not the empty reply it had while streaming.
    expect(h.engine.getState().summaries.map((s) => s.preview)).toEqual(["Partial answer"]);
  });

  it("an idle timeout keeps the partial text with the timeout notice and truncation meta", async () => {
    h = makeHarness({ idleTimeoutMs: () => 60 });
    h.replies.push({ pieces: ["Half of the"], hang: true });
    h.engine.createChat();
    await h.engine.sendUserMessage("explain something long");
    const content = onlyChat(h).messages[1]!.content;
    expect(content.startsWith("Half of the\n\n*Generation stopped: the reply stream timed out")).toBe(true);
    expect(parseAssistantMeta(content).meta).toMatchObject({ outputTruncated: true, truncationReason: "timeout" });
    expect(h.engine.getState().sendAlert).toMatchObject({ title: "Chat timed out", body: expect.stringMatching(/^Reply timed out after 0s; partial content was saved\. Increase the idle limit/) });
  });

  it.each([
    ["an idle timeout", { pieces: ["Half of the"], hang: true }],
    ["a failed request", { pieces: [], fail: new Error("connection reset") }],
    ["a reply that never produces text", { pieces: [], fail: new Error("Empty assistant stream") }],
    ["a complete reply", { pieces: ["All of it."] }],
  ])("after %s the after-reply work runs once", async (_n, script) => {
    const filed: string[] = [];
    h = makeHarness({ idleTimeoutMs: () => 60, extensions: { autoCategorizeAfterSend: async (id) => void filed.push(id) } });
    h.replies.push(script);
    h.engine.createChat();
    await h.engine.sendUserMessage("explain something long");
    expect(filed).toHaveLength(1);
  });

  it("an idle timeout without text writes the timeout error", async () => {
    h = makeHarness({ idleTimeoutMs: () => 40 });
    h.replies.push({ pieces: [], hang: true });
    h.engine.createChat();
    await h.engine.sendUserMessage("explain something long");
    expect(onlyChat(h).messages[1]!.content).toBe("**Error** — No new tokens for 0s (network or model stalled).");
  });

  it("a failed request after some text keeps it marked truncated; without text writes the failure", async () => {
    h = makeHarness();
    const err = Object.assign(new Error("POST http://127.0.0.1:11434/api/chat: 401 unauthorized"), { localModelServer: true });
    h.replies.push({ pieces: ["Some meaningful partial answer that goes on and"], fail: err }, { pieces: [], fail: err });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    await h.engine.sendUserMessage("second question here");
    const replies = onlyChat(h).messages.filter((m) => m.role === "assistant").map((m) => m.content);
    expect(parseAssistantMeta(replies[0]!).meta.outputTruncated).toBe(true);
    // The reader gets the failure without the request's particulars; those go to the log.
    expect(replies[1]).toMatch(/^\*\*Error\*\* — Chat request failed: POST .*401 unauthorized$/);
    expect(h.logs.find((l) => l.message === "Chat request failed")?.detail).toMatch(/401 unauthorized gateway=127\.0\.0\.1:11434 confidential=no bearerToken=no$/);
  });

  // The native bridge refuses with a bare code (the command's error text); the chat says it in
  // the interface language, the log keeps the code.
  it.each([
    ["en", "redirect_blocked", "The server sent the request on to an address on this computer or its local network, so Velmora stopped it. Check the server's address in Settings."],
    ["zh-CN", "redirect_blocked", "服务器把请求转到了本机或局域网内的地址，Velmora 已将其拦下。请在设置中检查服务器地址。"],
    ["en", "vrim_stream_invalid_utf8", "The server's reply was not readable text, so it was stopped. Try again, or check the model server."],
    ["zh-CN", "vrim_stream_invalid_utf8", "服务器的回复不是可读的文本，已停止接收。请重试，或检查模型服务器。"],
  ] as const)("a POST the bridge refuses (%s, %s) is told in words, its code kept in the log", async (locale, code, said) => {
    await loadLocale("zh-CN");
    h = makeHarness({ locale: () => locale, streamLocalChat: (opts) => streamLocalChat(opts) });
    h.shell.on("vrim_client_http_post_stream", () => {
      throw code;
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(onlyChat(h).messages[1]!.content).toBe(`**Error** — ${said}`);
    expect(h.engine.getState().sendAlert?.body).toBe(said);
    expect(h.logs.find((l) => l.message === "Chat request failed")?.detail).toMatch(new RegExp(`^Chat request failed: ${code} gateway=`));
  });

  // A model server that answers with an error: the chat says so in the interface language; the
  // Chinese words leave the server's own text behind the alert's "Details", the log keeps it.
  it.each([
    ["en", "Chat request failed: POST http://127.0.0.1:11434/api/chat: 500 model crashed", undefined],
    ["zh-CN", "聊天请求失败：服务器返回了错误。请稍后重试。", "POST http://127.0.0.1:11434/api/chat: 500 model crashed"],
  ] as const)("a model server's 500 in %s", async (locale, said, detail) => {
    await loadLocale("zh-CN");
    h = makeHarness({ locale: () => locale });
    h.replies.push({ pieces: [], fail: Object.assign(new Error("POST http://127.0.0.1:11434/api/chat: 500 model crashed"), { status: 500 }) });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(onlyChat(h).messages.map((m) => m.content)).toEqual(["first question here", `**Error** — ${said}`]);
    expect(h.engine.getState().sendAlert).toEqual({ title: locale === "en" ? "Chat request failed" : expect.not.stringMatching(/Chat/), body: said, ...(detail ? { detail } : {}) });
    expect(h.logs.find((l) => l.message === "Chat request failed")?.detail).toMatch(/^Chat request failed: POST http:\/\/127\.0\.0\.1:11434\/api\/chat: 500 model crashed gateway=/);
  });

  it("a failure whose text has several lines is stored with its line breaks; the alert and the log keep their one-line forms", async () => {
    h = makeHarness();
    h.replies.push({ pieces: [], fail: new Error("VRIM chat failed: HTTP 500 upstream said:\n  line one\n\n\n\nline   two") });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(onlyChat(h).messages[1]!.content).toBe("**Error** — Chat request failed: VRIM chat failed: HTTP 500 upstream said:\nline one\n\nline two");
    expect(h.engine.getState().sendAlert?.body).toBe("Chat request failed: VRIM chat failed: HTTP 500 upstream said: line one line two");
    expect(h.logs.find((l) => l.message === "Chat request failed")?.detail).toMatch(/^Chat request failed: VRIM chat failed: HTTP 500/);
  });

  it("a local model server's 401 leaves a signed-in user signed in: no sign-in stash, the queue goes on", async () => {
    const stashed: unknown[] = [];
    h = makeHarness({ isSignedIn: () => true, extensions: { stashForSignIn: (s) => stashed.push(s) } });
    const err = Object.assign(new Error("POST http://127.0.0.1:11434/api/chat: 401 Unauthorized"), { localModelServer: true, status: 401 });
    h.replies.push({ pieces: [], fail: err }, { pieces: ["The second answer arrives."] });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(h.engine.getState().sendAlert?.title).toBe("Chat request failed");
    await h.engine.sendUserMessage("second question here");
    expect(stashed).toEqual([]);
    const replies = onlyChat(h).messages.filter((m) => m.role === "assistant").map((m) => m.content);
    expect(replies[0]).toMatch(/^\*\*Error\*\* — Chat request failed: POST .*401 Unauthorized$/);
    expect(replies[1]).toMatch(/^The second answer arrives\./);
  });

  it("the error text still reaches the file after a streamed write failed", async () => {
    h = makeHarness();
    let updates = 0;
    h.data.failures.set("desktop_update_chat_message", () => (++updates === 1 ? "disk full" : null));
    h.replies.push({ pieces: [" "], fail: new Error("connection reset") });
    h.engine.createChat();
    await h.engine.sendUserMessage("question one here");
    expect(onlyChat(h).messages[1]!.content).toBe("**Error** — Can't reach the model server at 127.0.0.1:11434 — is it running?");
  });
});

type Ext = NonNullable<Parameters<typeof makeHarness>[0]>["extensions"];

describe("background jobs on the confidential route", () => {
  it("the follow-up questions and the title ask the background model through the gateway", async () => {
    h = hosted({ confidential: { isActive: () => true, trustGate: async () => ({ ok: true }), stream: async () => ({ text: "Tides follow the moon." }) } });
    h.taskAnswer = (o) => (o.conversationId?.startsWith("task-title:") ? "Tides and the moon" : '{"questions": ["How strong is the pull of the sun?"]}');
    h.engine.createChat();
    await h.engine.sendUserMessage("Why do tides happen twice a day?");
    const chat = onlyChat(h);
    expect(h.tasks.map((t) => [t.conversationId, t.baseUrl, t.preferLocalOllama, t.model])).toEqual([
      [`task-followups:${chat.id}`, "https://gateway.test", false, "m1"],
      [`task-title:${chat.id}`, "https://gateway.test", false, "m1"],
    ]);
    expect(parseAssistantMeta(chat.messages[1]!.content).meta.followUpQuestions).toEqual(["How strong is the pull of the sun?"]);
    expect(chat.title).toBe("Tides and the moon");
  });
});

describe("the confidential route's own failures", () => {
  /** A stream that answers the scripted steps in turn; the first message queues a second one. */
  function engine(steps: Array<() => Promise<{ text: string }>>, more: Ext = {}, extra = {}) {
    const seen: string[] = [];
    const hh = hosted(
      {
        confidential: {
          isActive: () => true,
          trustGate: async () => ({ ok: true }),
          stream: async (_ctx, req) => {
            seen.push(String(req.history.at(-1)!.content).split("\n\n---\n\n").at(-1)!);
            if (seen.length === 1) await hh.engine.sendUserMessage("second question here");
            return (steps.shift() ?? (async () => ({ text: "Fine." })))();
          },
        },
        ...more,
      },
      extra,
    );
    return { hh, seen };
  }
  const unauthorized = () => Object.assign(new Error("Your session has expired or is invalid. Sign in again to continue chatting."), { name: "ChatUnauthorizedError" });
  const replies = (hh: Harness) => onlyChat(hh).messages.filter((m) => m.role === "assistant").map((m) => m.content);

  it("a refused session that refreshes: the reply asks to send again, the alert is the request's, the queue goes on", async () => {
    let signedOut = 0;
    const { hh, seen } = engine([async () => Promise.reject(unauthorized())], { session: { refresh: async () => true, signOut: () => void signedOut++ } });
    h = hh;
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(replies(h)[0]).toBe("**Error** — Request was rejected once; your session is still active. Try sending again.");
    expect(h.engine.getState().sendAlert?.title).toBe("Chat request failed");
    expect(seen).toEqual(["first question here", "second question here"]);
    expect(signedOut).toBe(0);
  });

  it.each([
    ["the gateway's 401", () => Object.assign(new Error("HTTP 401"), { status: 401 })],
    ["a refused session", unauthorized],
    ["the bare code", () => new Error("unauthorized")],
  ])("%s that does not refresh: signed out, stashed to regenerate this reply, the queue cleared, the run ends", async (_n, make) => {
    let signedOut = 0;
    const stashed: unknown[] = [];
    const { hh, seen } = engine([async () => Promise.reject(make())], {
      session: { refresh: async () => false, signOut: () => void signedOut++ },
      stashForSignIn: (st) => stashed.push(st),
    });
    h = hh;
    h.engine.createChat();
    expect(await h.engine.sendUserMessage("first question here")).toBe(false);
    const chat = onlyChat(h);
    const placeholder = chat.messages.find((m) => m.role === "assistant")!;
    expect(signedOut).toBe(1);
    expect(stashed).toEqual([{ text: "first question here", skill: null, attachments: [], chatId: chat.id, skipAddUser: true, regenerateMessageId: placeholder.id }]);
    expect(seen).toEqual(["first question here"]);
    expect(h.engine.getState().queuedUserMessages).toEqual([]);
  });

  it.each([
    ["one model call", false],
    ["an agent team", true],
  ])("without the crypto port for %s: the crypto text and alert, the run ends and the queue stays", async (_n, team) => {
    let streamed = 0;
    h = hosted({
      confidential: { isActive: () => true, trustGate: async () => ({ ok: true }), cryptoReady: async () => false, stream: async () => (streamed++, { text: "never" }) },
      ...(team ? { agentTeam: { wanted: () => true, run: async () => (streamed++, { kind: "done" as const, text: "never" }) } } : {}),
    });
    h.engine.createChat();
    const queued = h.engine.sendUserMessage("first question here");
    await h.engine.sendUserMessage("second question here");
    await queued;
    expect(streamed).toBe(0);
    expect(replies(h)).toEqual(["**Error** — Confidential crypto bridge unavailable."]);
    expect(h.engine.getState().sendAlert?.title).toBe("Confidential mode unavailable");
    expect(h.engine.getState().queuedUserMessages.map((q) => q.text)).toEqual(["second question here"]);
  });

  it("an agent team's quota refusal: its alert, the quota text cut to 480, the run ends and the queue stays", async () => {
    const body = `Team quota used up. ${"x".repeat(600)}`;
    h = hosted({
      confidential: { isActive: () => true, trustGate: async () => ({ ok: true }), stream: async () => ({ text: "never" }) },
      agentTeam: {
        wanted: () => true,
        run: async () => {
          await h.engine.sendUserMessage("second question here");
          return { kind: "refused", alert: { title: "Agent teams quota reached", body } };
        },
      },
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(replies(h)).toEqual([`**Error** — ${body.slice(0, 479)}…`]);
    expect(h.engine.getState().agentTeamsFailureAlert?.title).toBe("Agent teams quota reached");
    expect(h.engine.getState().queuedUserMessages.map((q) => q.text)).toEqual(["second question here"]);
  });

  it.each([
    ["signed in, a token held", true, true, "bearerToken=yes", false],
    ["not signed in, a token held: the send goes out", false, true, "bearerToken=yes", false],
    ["signed in without a token: the sentence to sign in on the desktop", true, false, "bearerToken=no", true],
  ])("the request-failure text, %s", async (_n, signedIn, token, bearer, sentence) => {
    const { hh } = engine([async () => Promise.reject(new Error("HTTP 502 bad gateway"))], {
      attachmentsBlock: async () => ({ block: "# Attached documents", images: [{ data: "AAAA", mime: "image/png" }, { data: "BBBB", mime: "image/png" }] }),
    }, { isSignedIn: () => signedIn, hasAccessToken: () => token });
    h = hh;
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here", { attachments: [{ fileId: "f1", fileName: "a.png", scope: "chat" }] });
    const detail = h.logs.find((l) => l.message === "Chat request failed")!.detail!;
    expect(detail).toContain(`gateway=gateway.test confidential=yes ${bearer} visionImages=2`);
    expect(detail.includes("cannot use web session cookies")).toBe(sentence);
    expect(h.engine.getState().sendAlert!.body.includes("cannot use web session cookies")).toBe(sentence);
  });

  it.each([
    ["neither signed in nor a token: stashed, nothing stored", false, 0],
    ["a token held without the account read yet: sent", true, 1],
  ])("confidential mode, %s", async (_n, token, chats) => {
    const stashed: unknown[] = [];
    h = hosted({ confidential: { isActive: () => true, trustGate: async () => ({ ok: true }), stream: async () => ({ text: "Fine." }) }, stashForSignIn: (st) => stashed.push(st) }, {
      isSignedIn: () => false,
      hasAccessToken: () => token,
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(stashed).toHaveLength(1 - chats);
    expect(h.data.chats.size).toBe(chats);
  });
});

describe("replies cut short and a full disk", () => {
  it("a reply whose run ends before its last write (a crash, a reload, the window closed) is stored with the interrupted notice, cut off, and can be continued", async () => {
    h = makeHarness();
    h.replies.push({ pieces: ["Partial answer that goes on"], hang: true });
    h.engine.createChat();
    const running = h.engine.sendUserMessage("long question here");
    await until(() => ([...h.data.chats.values()][0]?.messages[1]?.content ?? "") !== "");
    // What the file holds while the reply streams is what a new start of the program finds.
    const stored = onlyChat(h).messages[1]!.content;
    expect(stored.startsWith("Partial answer that goes on\n\n*Reply was interrupted (app closed or send failed before completion).*\n\n<!-- velmora-meta: ")).toBe(true);
    expect(parseAssistantMeta(stored)).toMatchObject({ body: "Partial answer that goes on\n\n*Reply was interrupted (app closed or send failed before completion).*", meta: { outputTruncated: true, truncationReason: "length" } });
    expect(canContinue(stored)).toBe(true);
    // A run that ends keeps its text as it is: the final write stores it without the notice.
    h.engine.stopGeneration();
    await running;
    expect(onlyChat(h).messages[1]!.content).toBe("Partial answer that goes on");
  });

  it.each([
    ["No space left on device (os error 28)", "No space left on the disk that holds your data folder /data, so your message was not saved or sent; it is still in the message box. Free some space, then send it again."],
    ["Disk quota exceeded (os error 122)", "No space left on the disk that holds your data folder /data, so your message was not saved or sent; it is still in the message box. Free some space, then send it again."],
    ["Permission denied (os error 13)", "Velmora cannot write to its data folder /data, so your message was not sent; it is still in the message box. Check the folder's permissions or choose another folder in Settings → Folders."],
  ])("a message the store refuses with %s is named in the user's words", async (failure, body) => {
    h = makeHarness();
    await h.engine.startStorageGate();
    const chat = seedChat(h.data, { messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(chat.id);
    h.data.failures.set("desktop_add_chat_message", failure);
    expect(await h.engine.sendUserMessage("keep this text")).toBe(false);
    expect(h.engine.getState().sendAlert).toEqual({ title: "Data folder not available", body });
  });

  it("a disk that fills while a reply streams is named as a full disk, not as a failed request", async () => {
    h = makeHarness();
    h.data.failures.set("desktop_update_chat_message", "No space left on device (os error 28)");
    h.replies.push({ pieces: ["Some of the reply"] });
    h.engine.createChat();
    await h.engine.sendUserMessage("question one here");
    expect(h.engine.getState().sendAlert).toMatchObject({
      body: "No space left on the disk that holds your data folder, so the reply could not be saved in full. What was saved is kept; free some space, then use Continue or Regenerate.",
      detail: "No space left on device (os error 28)",
    });
  });
});

describe("rebuilding replies", () => {
  it("regenerate puts the new reply directly after its user message, before a later round, and keeps the turn's files", async () => {
    h = makeHarness();
    const userContent = 'Q1\n\n<!-- velmora-user-meta: {"attachments":[{"fileId":"f1","fileName":"a.pdf"}]} -->\n';
    const chat = await openSeededChat(h, {
      title: "T",
      messages: [
        { id: "00000000-0000-4000-8000-0000000000a1", role: "user", content: userContent, timestamp: 100 },
        { id: "00000000-0000-4000-8000-0000000000a2", role: "assistant", content: "Old answer.", timestamp: 101 },
        { id: "00000000-0000-4000-8000-0000000000a3", role: "user", content: "Q2", timestamp: 102 },
        { id: "00000000-0000-4000-8000-0000000000a4", role: "assistant", content: "A2.", timestamp: 103 },
      ],
    });
    let seenAttachments: unknown = null;
    (h.engine as unknown as { core: { ext: { attachmentsBlock: unknown } } }).core.ext.attachmentsBlock = async (ctx: { job: { pendingAttachments: unknown } }) => {
      seenAttachments = ctx.job.pendingAttachments;
      return null;
    };
    h.engine.getState().pendingAttachments.push({ fileId: "staged", fileName: "other.png", scope: "chat" });
    h.replies.push({ pieces: ["New answer."] });
    await h.engine.regenerateAssistantMessage("00000000-0000-4000-8000-0000000000a2");
    expect(chat.messages.map((m) => parseAssistantMeta(m.content).body.split("\n")[0])).toEqual(["Q1", "New answer.", "Q2", "A2."]);
    expect(h.streams[0]!.messages.map((m) => String(m.content).split("\n\n---\n\n").at(-1))).toEqual(["Q1"]);
    expect(seenAttachments).toMatchObject([{ fileId: "f1", fileName: "a.pdf" }]);
    // The file staged on the composer is neither sent with it nor lost.
    expect(h.engine.getState().pendingAttachments.map((a) => a.fileId)).toEqual(["staged"]);
  });

  it("continue adds the continue prompt after the cut-off reply and the new reply after it, without search", async () => {
    h = makeHarness();
    const cut = "This reply was cut off in the middle of a long sentence about the";
    const chat = await openSeededChat(h, {
      messages: [
        { id: "00000000-0000-4000-8000-0000000000b1", role: "user", content: 'Q1\n\n<!-- velmora-user-meta: {"attachments":[{"fileId":"f9","fileName":"plan.docx"}]} -->\n', timestamp: 100 },
        { id: "00000000-0000-4000-8000-0000000000b2", role: "assistant", content: cut, timestamp: 101 },
        { id: "00000000-0000-4000-8000-0000000000b3", role: "user", content: "Q2", timestamp: 102 },
      ],
    });
    let searched = false;
    (h.engine as unknown as { core: { ext: { searchAugmentation: unknown } } }).core.ext.searchAugmentation = async () => {
      searched = true;
      return null;
    };
    let seenAttachments: unknown = null;
    (h.engine as unknown as { core: { ext: { attachmentsBlock: unknown } } }).core.ext.attachmentsBlock = async (ctx: { job: { pendingAttachments: unknown } }) => {
      seenAttachments = ctx.job.pendingAttachments;
      return null;
    };
    h.engine.getState().pendingAttachments.push({ fileId: "staged", fileName: "other.png", scope: "chat" });
    h.replies.push({ pieces: ["rest of it."] });
    await h.engine.continueAssistantMessage("00000000-0000-4000-8000-0000000000b2");
    expect(seenAttachments).toMatchObject([{ fileId: "f9", fileName: "plan.docx" }]);
    // The file staged on the composer is neither sent with it nor lost.
    expect(h.engine.getState().pendingAttachments.map((a) => a.fileId)).toEqual(["staged"]);
    const bodies = chat.messages.map((m) => parseAssistantMeta(m.content).body);
    expect(bodies[0]!.split("\n")[0]).toBe("Q1");
    expect(bodies[1]).toBe(cut);
    expect(bodies[2]).toMatch(/^Continue your previous reply/);
    expect(bodies[3]).toBe("rest of it.");
    expect(bodies[4]).toBe("Q2");
    expect(searched).toBe(false);
  });

  it("removing a round in the streaming chat fails with the generating-reply text; a failed delete restores the view", async () => {
    h = makeHarness();
    const chat = await openSeededChat(h, {
      messages: [
        { id: "00000000-0000-4000-8000-0000000000c1", role: "user", content: "Q1", timestamp: 100 },
        { id: "00000000-0000-4000-8000-0000000000c2", role: "assistant", content: "A1.", timestamp: 101 },
      ],
    });
    h.data.failures.set("desktop_delete_message_range", "message not found");
    await h.engine.removeConversationRound(chat.id, "00000000-0000-4000-8000-0000000000c2");
    expect(h.alerts).toEqual(["Could not remove round\n\nmessage not found"]);
    expect(h.engine.getTranscript().activeMessages.length).toBe(2);
    h.data.failures.clear();
    h.replies.push({ pieces: ["x"], hang: true });
    const running = h.engine.sendUserMessage("another");
    await until(() => h.streams.length === 1);
    await h.engine.removeConversationRound(chat.id, "00000000-0000-4000-8000-0000000000c2");
    expect(h.alerts[1]).toBe("Could not remove round\n\nA reply is still generating in this conversation. Stop it, then try again.");
    h.engine.stopGeneration();
    await running;
  });
});

describe("chat list and drafts", () => {
  it("opening a new chat twice without typing keeps one draft; selecting another chat forgets it", async () => {
    h = makeHarness();
    const stored = seedChat(h.data, { messages: [] });
    await h.engine.reloadSummaries();
    const a = h.engine.createChat();
    const b = h.engine.createChat();
    expect(b).toBe(a);
    expect(h.engine.getState().draftIds).toEqual([a]);
    h.engine.selectChat(stored.id);
    expect(h.engine.getState().draftIds).toEqual([]);
    expect(h.data.chats.size).toBe(1);
  });

  it("a first send in a draft opened in a folder files it there by hand", async () => {
    h = makeHarness();
    h.engine.startNewChatInFolder([" Work ", "Notes"]);
    await h.engine.sendUserMessage("hello folder");
    expect(onlyChat(h)).toMatchObject({ categoryPath: ["Work", "Notes"], categoryPathManual: true });
  });

  it.each([
    ["the draft cannot be stored", "desktop_create_chat", false],
    ["the message cannot be stored in an existing chat", "desktop_add_chat_message", true],
  ])("when %s, the message goes back on the composer and the notice names the folder", async (_n, command, existing) => {
    h = makeHarness();
    await h.engine.startStorageGate();
    // What the composer is told, in order: a clear after the text was put back would lose it.
    const told: string[] = [];
    h.engine.registerComposerPrefillHandler((t) => told.push(`prefill:${t}`));
    h.engine.registerComposerClearHandler((t) => told.push(`clear:${t}`));
    let id: string;
    if (existing) {
      const chat = seedChat(h.data, { messages: [] });
      await h.engine.reloadSummaries();
      h.engine.selectChat(chat.id);
      id = chat.id;
    } else {
      id = h.engine.createChat();
    }
    h.data.failures.set(command, "Permission denied (os error 13)");
    const staged = { fileId: "f1", fileName: "notes.pdf", scope: "chat" as const };
    h.engine.getState().pendingAttachments.push(staged);
    expect(await h.engine.sendUserMessage("  keep this text  ")).toBe(false);
    expect(told.at(-1)).toBe("prefill:keep this text");
    expect(told.filter((x) => x.startsWith("prefill:"))).toEqual(["prefill:keep this text"]);
    expect(h.engine.getState().pendingAttachments).toEqual([staged]);
    expect(h.engine.getState().sendAlert).toEqual({
      title: "Data folder not available",
      body: "Velmora cannot write to its data folder /data, so your message was not sent; it is still in the message box. Check the folder's permissions or choose another folder in Settings → Folders.",
    });
    // One notice, no blocking alert box; the store's words are in the log.
    expect(h.alerts).toEqual([]);
    expect(h.logs.some((l) => l.detail === "Permission denied (os error 13)")).toBe(true);
    if (!existing) expect(h.engine.getState().draftIds).toEqual([id]);
    expect(h.streams).toEqual([]);
    // The folder is writable again: switching chats leaves the notice, the next write that
    // succeeds clears it.
    h.data.failures.delete(command);
    const other = seedChat(h.data, { messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(other.id);
    expect(h.engine.getState().sendAlert?.title).toBe("Data folder not available");
    expect(await h.engine.renameChat(other.id, "Tide tables")).toBe(true);
    expect(h.engine.getState().sendAlert).toBeNull();
  });

  it.each([
    ["", "Invalid title\n\nEnter a non-empty name.", false],
    ["x".repeat(73), "Title too long\n\nUse at most 72 characters.", false],
    ["x".repeat(72), null, true],
  ])("renaming to %#", async (title, alert, ok) => {
    h = makeHarness();
    const chat = seedChat(h.data, { messages: [] });
    expect(await h.engine.renameChat(chat.id, title)).toBe(ok);
    expect(h.alerts).toEqual(alert ? [alert] : []);
  });

  it("deleting three chats of which one fails reports 1 of 3", async () => {
    h = makeHarness();
    const ids = [1, 2, 3].map(() => seedChat(h.data, { messages: [] }).id);
    h.data.failures.set("desktop_delete_chat", (a) => (a.chatId === ids[1] ? "busy" : null));
    expect(await h.engine.removeChats(ids)).toEqual({ deleted: 2, failed: 1 });
    expect(h.alerts).toEqual(["Could not delete chat\n\n1 of 3 conversations could not be deleted."]);
  });

  it("the gate is ready with the default folder, and asks for a folder when that fails", async () => {
    h = makeHarness();
    h.data.root = null;
    await h.engine.startStorageGate();
    expect(h.engine.getState()).toMatchObject({ desktopStorageGate: "ready", desktopChatDataPath: "/home/user/Velmora" });
    h.uninstall();
    h = makeHarness();
    h.data.root = null;
    h.data.failures.set("desktop_ensure_chat_root", "HOME is not set");
    await h.engine.startStorageGate();
    expect(h.engine.getState().desktopStorageGate).toBe("needs_folder");
  });

  it.each([
    ["repairs replies left empty by an interrupted run, then reads the chat again", "  ", "**Error** — Reply was interrupted (app closed or send failed before completion).", 2],
    ["reads the chat once when nothing needs repair", "Fine.", "Fine.", 1],
  ])("opening a chat %s", async (_name, stored, shown, reads) => {
    h = makeHarness();
    const chat = seedChat(h.data, {
      messages: [
        { id: "00000000-0000-4000-8000-0000000000d1", role: "user", content: "Q", timestamp: 1 },
        { id: "00000000-0000-4000-8000-0000000000d2", role: "assistant", content: stored, timestamp: 2 },
      ],
    });
    await h.engine.reloadSummaries();
    h.shell.calls.length = 0;
    h.engine.selectChat(chat.id);
    await until(() => h.engine.getTranscript().activeMessages.length === 2);
    expect(chat.messages[1]!.content).toBe(shown);
    expect(h.engine.getTranscript().activeMessages[1]!.content).toBe(shown);
    expect(h.shell.calls.filter((c) => c.cmd === "desktop_get_chat_messages")).toHaveLength(reads);
  });
});

describe("a long chat opened in pieces", () => {
  const longChat = (hh: Harness, count: number) =>
    seedChat(hh.data, {
      messages: Array.from({ length: count }, (_, i) => ({
        id: `00000000-0000-4000-8000-${i.toString(16).padStart(12, "0")}`,
        role: i % 2 ? "assistant" : "user",
        content: `message ${i}`,
        timestamp: 10 + i,
      })),
    });
  /** Every transcript the engine showed, as [first message, count, partial]. */
  const watch = (hh: Harness) => {
    const seen: Array<[string | undefined, number, boolean]> = [];
    hh.engine.subscribeTranscript(() => {
      const t = hh.engine.getTranscript();
      seen.push([t.activeMessages[0]?.content, t.activeMessages.length, t.partial === true]);
    });
    return seen;
  };

  it("shows the newest messages first, then the whole chat read a piece per task", async () => {
    h = makeHarness();
    const chat = longChat(h, 2500);
    await h.engine.reloadSummaries();
    const seen = watch(h);
    h.shell.calls.length = 0;
    h.engine.selectChat(chat.id);
    await until(() => h.engine.getTranscript().activeMessages.length === 2500 && !h.engine.getTranscript().partial);
    expect(seen.filter(([, n]) => n > 0)).toEqual([
      ["message 2440", 60, true],
      ["message 0", 2500, false],
    ]);
    expect(h.engine.getTranscript().activeMessages.map((m) => m.content)).toEqual(chat.messages.map((m) => m.content));
    const reads = h.shell.calls.filter((c) => c.cmd === "desktop_get_chat_messages").map((c) => c.args);
    expect(reads.map((a) => ("tail" in a ? `tail ${a.tail}` : `${a.start}-${a.end}`))).toEqual(["tail 60", "1440-2440", "440-1440", "0-440"]);
  });

  it.each([
    ["a message is added to it", (hh: Harness, id: string) => hh.data.chats.get(id)!.messages.push({ id: "00000000-0000-4000-8000-00000000ffff", role: "user", content: "late", timestamp: 99_999 })],
    ["a message of it changes", (hh: Harness, id: string) => (hh.data.chats.get(id)!.messages[3]!.content = "edited")],
  ])("when %s while it is read, the chat is read whole", async (_n, change) => {
    h = makeHarness();
    const chat = longChat(h, 1500);
    await h.engine.reloadSummaries();
    let pieces = 0;
    const read = h.shell.handlers.get("desktop_get_chat_messages")!;
    h.shell.on("desktop_get_chat_messages", (a) => {
      if (typeof a.start === "number" && ++pieces === 1) change(h, chat.id);
      return read(a);
    });
    h.engine.selectChat(chat.id);
    await until(() => !h.engine.getTranscript().partial && h.engine.getTranscript().activeMessages.length >= 1500);
    expect(h.engine.getTranscript().activeMessages.map((m) => m.content)).toEqual(chat.messages.map((m) => m.content));
  });

  it("another chat opened while the first is read keeps its own transcript", async () => {
    h = makeHarness();
    const long = longChat(h, 3000);
    const short = seedChat(h.data, { messages: [{ id: "00000000-0000-4000-8000-0000000000a1", role: "user", content: "short one", timestamp: 1 }] });
    await h.engine.reloadSummaries();
    // The first piece after the tail waits until the other chat has been opened.
    let release = () => {};
    const held = new Promise<void>((r) => (release = r));
    const read = h.shell.handlers.get("desktop_get_chat_messages")!;
    h.shell.on("desktop_get_chat_messages", (a) => (typeof a.start === "number" ? held.then(() => read(a)) : read(a)));
    h.engine.selectChat(long.id);
    await until(() => h.engine.getTranscript().partial === true);
    h.shell.calls.length = 0;
    h.engine.selectChat(short.id);
    release();
    await until(() => h.engine.getTranscript().activeMessages[0]?.content === "short one");
    await new Promise((r) => setTimeout(r, 50));
    expect(h.engine.getTranscript().activeMessages.map((m) => m.content)).toEqual(["short one"]);
    // The long chat's read stopped: at most the piece already asked for.
    expect(h.shell.calls.filter((c) => c.cmd === "desktop_get_chat_messages" && c.args.chatId === long.id).length).toBeLessThanOrEqual(1);
  });

  it("a transcript shown while the chat is read (a reload, a send) ends the read", async () => {
    h = makeHarness();
    const chat = longChat(h, 3000);
    await h.engine.reloadSummaries();
    let pieces = 0;
    const read = h.shell.handlers.get("desktop_get_chat_messages")!;
    h.shell.on("desktop_get_chat_messages", (a) => {
      if (typeof a.start === "number" && ++pieces === 1) void h.engine.reloadActiveTranscript();
      return read(a);
    });
    h.engine.selectChat(chat.id);
    await until(() => h.engine.getTranscript().activeMessages.length === 3000 && !h.engine.getTranscript().partial);
    await new Promise((r) => setTimeout(r, 50));
    expect(pieces).toBe(1);
  });
});

describe("the chat list on a window focus", () => {
  const listings = (hh: Harness) => hh.shell.calls.filter((c) => c.cmd === "desktop_list_chat_summaries");
  it.each([
    ["nothing changed", () => {}, false],
    ["a title edited by hand", (hh: Harness) => void (hh.data.chats.get("00000000-0000-4000-8000-0000000000b1")!.title = "Edited"), true],
    ["a message added by hand", (hh: Harness) => void hh.data.chats.get("00000000-0000-4000-8000-0000000000b1")!.messages.push({ id: "m9", role: "user", content: "later", timestamp: 9 }), true],
    ["a chat added by hand", (hh: Harness) => void seedChat(hh.data, { id: "00000000-0000-4000-8000-0000000000b3", title: "Copied in", updatedAt: 5, messages: [] }), true],
    ["a chat deleted by hand", (hh: Harness) => void hh.data.chats.delete("00000000-0000-4000-8000-0000000000b2"), true],
  ])("%s: the list is read again only when the folder changed", async (_name, change, changed) => {
    h = makeHarness();
    seedChat(h.data, { id: "00000000-0000-4000-8000-0000000000b1", title: "First", updatedAt: 2, messages: [] });
    seedChat(h.data, { id: "00000000-0000-4000-8000-0000000000b2", title: "Second", updatedAt: 1, messages: [] });
    await h.engine.startStorageGate();
    const shown = h.engine.getState().summaries;
    expect(shown.map((s) => s.title)).toEqual(["First", "Second"]);
    let published = 0;
    h.engine.subscribe(() => published++);
    const list = h.shell.handlers.get("desktop_list_chat_summaries")!;
    let reply: unknown = null;
    h.shell.on("desktop_list_chat_summaries", (a) => (reply = list(a)));
    change(h);
    await h.engine.refreshSessions();
    const [first, focus] = listings(h);
    // The focus hands over the token of the list it holds, and gets the list only when it changed.
    expect(first!.args.listToken).toBe("");
    expect(focus!.args.listToken).toMatch(/./);
    expect(reply).toMatchObject(changed ? { chats: expect.any(Array) } : { unchanged: true });
    const now = h.engine.getState().summaries;
    expect(now.map((s) => [s.title, s.preview])).toEqual((await new DesktopChatStore().listSummaries()).map((s) => [s.title, s.preview]));
    expect(now === shown).toBe(!changed);
    expect(published > 0).toBe(changed);
  });

  it("a list the program changed on its own is never compared under the token of an older one", async () => {
    h = makeHarness();
    seedChat(h.data, { id: "00000000-0000-4000-8000-0000000000b1", title: "First", updatedAt: 2, messages: [] });
    await h.engine.startStorageGate();
    // Sending into a new chat puts it in the list at once, then reads the list again.
    h.engine.createChat();
    await h.engine.sendUserMessage("hello there");
    // (Listings read whole, without a token, are not compared at all.)
    const sent = listings(h)
      .map((c) => c.args.listToken)
      .filter((token) => token !== undefined);
    // The first listing, then the one after the chat was put in the list: neither has a token
    // to give; later ones hand over the token of the list they came with.
    expect(sent.slice(0, 2)).toEqual(["", ""]);
    expect(sent[2]).toMatch(/./);
    expect(h.engine.getState().summaries.map((s) => s.title)).toEqual((await new DesktopChatStore().listSummaries()).map((s) => s.title));
  });
});

describe("help commands and chips", () => {
  it.each([
    ["/help what can Velmora do?", { mode: "ask", question: "what can Velmora do?" }],
    ["/help", { mode: "quick" }],
    ["/?", { mode: "quick" }],
  ])("%s opens help, reaches no model, stores nothing and leaves the draft alone", async (text, request) => {
    const opened: unknown[] = [];
    h = makeHarness({ extensions: { openHelpSheet: (r) => opened.push(r) } });
    const cleared: Array<string | undefined> = [];
    h.engine.registerComposerClearHandler((t) => cleared.push(t));
    h.engine.createChat();
    expect(await h.engine.sendUserMessage(text)).toBe(true);
    expect(opened).toEqual([request]);
    expect(h.streams).toEqual([]);
    expect(writeCommands(h.shell)).toEqual([]);
    expect(cleared).toEqual([]);
  });

  it("a chip's message clears the composer only when it holds that same text", async () => {
    h = makeHarness();
    const cleared: Array<string | undefined> = [];
    h.engine.registerComposerClearHandler((t) => cleared.push(t));
    h.engine.createChat();
    await h.engine.sendUserMessage("Summarize today's AI news with sources");
    expect(cleared).toEqual(["Summarize today's AI news with sources"]);
  });
});

describe("content guard", () => {
  it("a block stores the notice in the judged text's language with its record, not the bare code", async () => {
    h = makeHarness();
    const { GuardBlockedError } = await import("../../transport/guardBlockedError");
    h.replies.push(
      { pieces: ["A partial answer that"], fail: new GuardBlockedError("stream", { allowed: false, riskLevel: "high", categories: ["violence"] }) },
      { pieces: [], fail: new GuardBlockedError("prompt", { allowed: false, riskLevel: null, categories: [] }) },
    );
    h.engine.createChat();
    await h.engine.sendUserMessage("tell me a story about knights");
    await h.engine.sendUserMessage("请给我讲一个关于骑士的故事");
    const replies = onlyChat(h).messages.filter((m) => m.role === "assistant").map((m) => parseAssistantMeta(m.content));
    expect(replies[0]!.body).toBe("**Blocked** — The model output did not pass the safety policy (high (violence)). The reply was stopped.");
    expect(replies[0]!.meta.guardBlock).toMatchObject({ phase: "stream", riskLevel: "high", categories: ["violence"], backdown: [{ type: "regenerate" }] });
    expect(replies[1]!.body).toBe("**已拦截** — 您的输入未通过内容安全审核（Unknown）。请修改后重试。");
    expect(replies[1]!.meta.guardBlock).toMatchObject({ phase: "prompt", blockedUserText: "请给我讲一个关于骑士的故事" });
    expect(h.logs.filter((l) => l.level === "warn").map((l) => l.message)).toEqual(expect.arrayContaining(["Output blocked", "内容未通过审核"]));
  });
});

describe("safer wording", () => {
  it.each([
    ["a blocked text of spaces: false, nothing asked, no status", "   ", false, 0],
    ["a blocked text: the rewrite is asked and lands on the composer", " hurt him ", true, 1],
  ] as const)("%s", async (_n, blocked, answer, asked) => {
    const rewrites: string[] = [];
    const prefills: string[] = [];
    h = makeHarness({ extensions: { rewriteBlockedText: async (req) => (rewrites.push(req.userText), "ask about knights kindly") } });
    const notice = `**Blocked** — Your input did not pass the safety policy.\n\n<!-- velmora-meta: ${JSON.stringify({ guardBlock: { phase: "prompt", blockedUserText: blocked, categories: ["violence"] } })} -->\n`;
    const chat = await openSeededChat(h, {
      title: "T",
      messages: [
        { id: "00000000-0000-4000-8000-0000000000b1", role: "user", content: "Q", timestamp: 100 },
        { id: "00000000-0000-4000-8000-0000000000b2", role: "assistant", content: notice, timestamp: 101 },
      ],
    });
    h.engine.registerComposerPrefillHandler((t) => prefills.push(t));
    expect(await h.engine.suggestSaferWording("00000000-0000-4000-8000-0000000000b2")).toBe(answer);
    expect(rewrites.length).toBe(asked);
    expect(prefills).toEqual(answer ? ["ask about knights kindly"] : []);
    if (!answer) expect(h.engine.getState().sendStatus).toBeNull();
  });
});

describe("status line", () => {
  it("names the model the message is sent to", async () => {
    h = makeHarness();
    const seen: string[] = [];
    h.engine.subscribe(() => {
      const s = h.engine.getState().sendStatus;
      if (s && !seen.includes(s)) seen.push(s);
    });
    h.replies.push({ pieces: ["Hi."], gapMs: 5 });
    h.engine.createChat();
    await h.engine.sendUserMessage("what is the weather like on the moon");
    expect(seen[0]).toBe("Sending to llama3.2:3b (Ollama)…");
  });
});

describe("step order", () => {
  it("one message passes route, storage, context seams, guard, model and title in order", async () => {
    const order: string[] = [];
    const seam = (name: string, value: unknown = null) => async () => {
      order.push(name);
      return value;
    };
    h = makeHarness({
      extensions: {
        attachmentIngestChain: seam("attachments settle") as () => Promise<void>,
        searchAugmentation: seam("search", { injected: "## Web results\n- one", settleMs: 5 }) as never,
        sharedContext: seam("shared context", "Folder notes") as never,
        urlFetch: seam("url fetch", { context: "Fetched page" }) as never,
        attachmentsBlock: seam("attachments block", { block: "# Attached documents" }) as never,
        contentGuardInput: seam("guard", { blocked: false }) as never,
        autoCategorizeAfterSend: seam("auto-categorize") as never,
      },
    });
    h.shell.handlers.set("desktop_add_chat_message", ((orig) => (a: Record<string, unknown>) => {
      order.push(`store ${String(a.role)}`);
      return orig(a);
    })(h.shell.handlers.get("desktop_add_chat_message")!));
    h.taskAnswer = (o) => {
      order.push(o.conversationId!.split(":")[0]!);
      return o.conversationId!.startsWith("task-title:") ? "Tides" : "[]";
    };
    h.replies.push({ pieces: ["Because of the moon."] });
    h.engine.createChat();
    const staged = { fileId: "f1", fileName: "notes.pdf", scope: "chat" as const };
    await h.engine.sendUserMessage("why are there tides twice a day?", { attachments: [staged] });
    expect(order).toEqual([
      "attachments settle",
      "store user",
      "store assistant",
      "search",
      "shared context",
      "url fetch",
      "attachments block",
      "guard",
      "task-followups",
      "task-title",
      "auto-categorize",
    ]);
    // What the model got: today's date, the context blocks in the order gathered, then the
    // user's question, each in front of the next with a "---" rule.
    const sent = h.streams[0]!.messages;
    expect(sent).toHaveLength(1);
    expect(String(sent[0]!.content).split("\n\n---\n\n").slice(1)).toEqual([
      "## Web results\n- one",
      "Folder notes",
      "Fetched page",
      "# Attached documents",
      "why are there tides twice a day?",
    ]);
    // The attachments' block goes in front of the user's own message.
    expect(String(sent.at(-1)!.content).endsWith("\n\n---\n\n# Attached documents\n\n---\n\nwhy are there tides twice a day?")).toBe(true);
    expect(onlyChat(h).title).toBe("Tides");
  });
});

describe("search depth of a chat", () => {
  it.each([
    ["a chat pinned to research on the local route is shown and stored as Standard, with the alert", "research", "expert", ["Research switched to Standard search\n\nResearch search is not available in Local mode. Use Standard search, or switch to Confidential for Research."]],
    ["a chat at fast depth shows Standard without an alert", "fast", "fast", []],
  ])("%s", async (_n, stored, after, alerts) => {
    h = makeHarness();
    const chat = seedChat(h.data, { messages: [], searchExperience: stored });
    await h.engine.reloadSummaries();
    h.engine.selectChat(chat.id);
    await until(() => h.logs.length > 0 || h.engine.getState().activeId === chat.id);
    await new Promise((r) => setTimeout(r, 20));
    expect(h.engine.getState().threadSearchExperience).toBe("expert");
    expect(chat.searchExperience).toBe(after);
    expect(h.alerts).toEqual(alerts);
  });

  it.each([
    ["signed in, the configuration silent", true, {}, "research", []],
    ["signed in, the configuration allowing it", true, { researchSearchAllowed: true }, "research", []],
    ["signed in, the configuration refusing it", true, { researchSearchAllowed: false }, undefined, ["Research unavailable\n\nResearch search is not available for your account."]],
    ["signed out, whatever the configuration says", false, { researchSearchAllowed: true }, undefined, ["Research unavailable\n\nResearch search is not available for your account."]],
  ] as const)("on the confidential route research is offered per the remote configuration: %s", async (_n, signedIn, cfg, stored, alerts) => {
    const config = { chatHistoryTtlDays: 7, ...cfg } as ServerConfig;
    h = makeHarness({ extensions: searchPermissionExtensions({ config: () => config, signedIn: () => signedIn }) });
    h.route.decision = { ok: true, intent: "confidential", transport: "hosted", baseUrl: "https://gateway.test", preferLocalOllama: false };
    const chat = seedChat(h.data, { messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(chat.id);
    expect(h.engine.researchSearchAllowed()).toBe(stored === "research");
    await h.engine.setThreadSearchExperience("research");
    expect(chat.searchExperience).toBe(stored);
    expect(h.alerts).toEqual(alerts);
  });

  it("choosing research on the local route alerts and changes nothing", async () => {
    h = makeHarness();
    const chat = seedChat(h.data, { messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(chat.id);
    await h.engine.setThreadSearchExperience("research");
    expect(h.alerts).toEqual(["Research unavailable\n\nResearch search is not available in Local mode. Use Standard search, or switch to Confidential for Research."]);
    expect(chat.searchExperience).toBeUndefined();
    expect(h.engine.getState().threadSearchExperience).toBe("expert");
  });
});
