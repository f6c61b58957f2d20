// One send's road, input by input: the route it takes (each of the four things the confidential
// route needs changed alone), the model it asks, seams that answer nothing, the pause a search
// asks for, the input guard's three ways of failing, the search after an agent team falls back,
// and the failures outside the model call (what is kept, what the user reads, what the queue does).
import { afterEach, describe, expect, it } from "vitest";
import { CONFIDENTIAL_DECISION, makeHarness, openSeededChat, until, type Harness } from "../../test/chatEngineHarness";
import { seedChat } from "../../test/fakeChatCommands";
import { parseAssistantMeta, parseUserMeta } from "../store/messageMeta";
import { patchSearchSettings, resetSearchSettings } from "../../search/settings";
import { ServerAnsweredError } from "../../net/networkErrors";
import { GuardBlockedError, GuardNotConfiguredError } from "../../transport/guardBlockedError";
import type { RouteDecision } from "../route/routeChoice";
import type { RoutePort } from "./chatEngine";
import type { PendingAttachment, SendContext, SendExtensions } from "./types";

let h: Harness;
afterEach(() => {
  h?.uninstall();
  resetSearchSettings("remote");
});

const LOCAL: RouteDecision = { ok: true, intent: "local", transport: "local", baseUrl: "http://127.0.0.1:11434", preferLocalOllama: true };
const NO_ROUTE: RouteDecision = { ok: false, intent: "local", transport: null, preferLocalOllama: true, reason: "local_inference_unavailable" };
const file = (id: string): PendingAttachment => ({ fileId: id, fileName: `${id}.pdf`, scope: "chat" });
const bodies = (hh: Harness, chatId: string) =>
  hh.data.chats.get(chatId)!.messages.map((m) => `${m.role}:${(m.role === "user" ? parseUserMeta(m.content) : parseAssistantMeta(m.content)).body}`);
/** The parts of the last message the model got, without the calendar day that always leads. */
const promptParts = (content: unknown) => String(content).split("\n\n---\n\n").slice(1);
const QUESTION = "why do tides happen twice a day?";
const problems = (hh: Harness) => hh.logs.filter((l) => l.level === "warn" || l.level === "error");

function routePort(decision: RouteDecision, over: Partial<RoutePort> = {}): RoutePort {
  return {
    resolveInferenceTransportForOperation: () => decision,
    chatModel: () => "m1",
    chatModels: () => ["m1"],
    chatApiError: () => null,
    confidentialModeEnabled: () => true,
    modelProviderFor: () => "vllm",
    effectiveTaskModel: () => "m1",
    visionKey: () => "https://gateway.test",
    ...over,
  };
}

/** A chat with one earlier round, opened. */
async function openChat(): Promise<string> {
  await h.engine.startStorageGate();
  const chat = await openSeededChat(h, {
    title: "Kept",
    messages: [
      { id: "00000000-0000-4000-8000-0000000000e1", role: "user", content: "earlier question", timestamp: 100 },
      { id: "00000000-0000-4000-8000-0000000000e2", role: "assistant", content: "earlier answer", timestamp: 200 },
    ],
  });
  return chat.id;
}

/** A seam that waits for `release` (a message may be queued meanwhile), then answers. */
function held<T>(answer: () => T | Promise<T>) {
  let open: () => void = () => {};
  let times = 0;
  return {
    seam: async () => {
      times++;
      await new Promise<void>((r) => (open = r));
      return answer();
    },
    entered: () => times > 0,
    /** How many times the seam was met. */
    times: () => times,
    release: () => open(),
  };
}

describe("the route a send takes", () => {
  type Row = [string, RouteDecision, boolean, "active" | "inactive" | "none", { gate: number; transport: string; baseUrl: string }];
  it.each<Row>([
    ["the gateway with the switch on and the extension active: confidential", CONFIDENTIAL_DECISION, true, "active", { gate: 1, transport: "hosted", baseUrl: "https://gateway.test" }],
    ["a local server while the switch is on", LOCAL, true, "active", { gate: 0, transport: "local", baseUrl: "http://127.0.0.1:11434" }],
    ["the gateway with the switch off", CONFIDENTIAL_DECISION, false, "active", { gate: 0, transport: "local", baseUrl: "https://gateway.test" }],
    ["the gateway with the extension not active", CONFIDENTIAL_DECISION, true, "inactive", { gate: 0, transport: "local", baseUrl: "https://gateway.test" }],
    ["the gateway without the extension", CONFIDENTIAL_DECISION, true, "none", { gate: 0, transport: "local", baseUrl: "https://gateway.test" }],
  ])("%s", async (_n, decision, switchOn, extension, want) => {
    const seen: SendContext[] = [];
    let gates = 0;
    const confidential: SendExtensions["confidential"] = {
      isActive: () => extension === "active",
      trustGate: async () => (gates++, { ok: true }),
      stream: async () => ({ text: "From the gateway." }),
    };
    h = makeHarness({
      isSignedIn: () => true,
      route: routePort(decision, { confidentialModeEnabled: () => switchOn }),
      extensions: {
        sharedContext: async (ctx) => (seen.push(ctx), null),
        ...(extension === "none" ? {} : { confidential }),
      },
    });
    const chatId = await openChat();
    await h.engine.sendUserMessage("the message");
    expect(gates).toBe(want.gate);
    expect(seen.map((c) => [c.transport, c.baseUrl])).toEqual([[want.transport, want.baseUrl]]);
    expect(bodies(h, chatId).slice(2)).toEqual(["user:the message", want.gate ? "assistant:From the gateway." : "assistant:Hello."]);
  });

  it("a queued message whose route went away meanwhile goes out with no address", async () => {
    const seen: SendContext[] = [];
    let decision: RouteDecision = LOCAL;
    const first = held(() => null);
    h = makeHarness({
      route: routePort(LOCAL, { confidentialModeEnabled: () => false, resolveInferenceTransportForOperation: () => decision }),
      extensions: { sharedContext: async (ctx) => (seen.push(ctx), seen.length === 1 ? first.seam() : null) },
    });
    await openChat();
    const running = h.engine.sendUserMessage("the message");
    await until(first.entered);
    await h.engine.sendUserMessage("typed meanwhile");
    decision = NO_ROUTE;
    first.release();
    await running;
    expect(seen.map((c) => [c.text, c.transport, c.baseUrl])).toEqual([
      ["the message", "local", "http://127.0.0.1:11434"],
      ["typed meanwhile", "local", ""],
    ]);
  });

  it("a trust gate that refuses: its words are the reply, nothing is asked, the send answers false", async () => {
    h = makeHarness({
      isSignedIn: () => true,
      route: routePort(CONFIDENTIAL_DECISION),
      extensions: {
        confidential: {
          isActive: () => true,
          trustGate: async () => ({ ok: false, message: "The gateway could not be verified." }),
          stream: async () => ({ text: "never" }),
        },
      },
    });
    const chatId = await openChat();
    expect(await h.engine.sendUserMessage("the message")).toBe(false);
    expect(bodies(h, chatId).slice(2)).toEqual(["user:the message", "assistant:**Error** — The gateway could not be verified."]);
    expect(h.engine.getTranscript().activeMessages.at(-1)!.content).toBe("**Error** — The gateway could not be verified.");
    expect(h.streams).toEqual([]);
  });
});

describe("the model a send asks", () => {
  it.each<[string, string | null, string[], string]>([
    ["the chosen model", "beta", ["alpha", "beta"], "beta"],
    ["none chosen: the first listed", null, ["alpha", "beta"], "alpha"],
  ])("%s", async (_n, chosen, listed, asked) => {
    h = makeHarness({ route: { ...routePort(LOCAL, { confidentialModeEnabled: () => false, modelProviderFor: () => "ollama" }), chatModel: () => chosen, chatModels: () => listed } });
    await openChat();
    await h.engine.sendUserMessage("the message");
    expect(h.streams.map((s) => s.model)).toEqual([asked]);
  });

  it("no model at all: the reply says where none was found, and a message queued meanwhile still goes out", async () => {
    const gate = held(() => null);
    h = makeHarness({ route: routePort(LOCAL, { confidentialModeEnabled: () => false, chatModel: () => null, chatModels: () => [] }), extensions: { searchAugmentation: gate.seam } });
    const chatId = await openChat();
    const running = h.engine.sendUserMessage("the message");
    await until(gate.entered);
    await h.engine.sendUserMessage("typed meanwhile");
    gate.release();
    // The queued message meets the same seam: let it through.
    await until(() => gate.times() === 2);
    expect(bodies(h, chatId)).toHaveLength(6);
    gate.release();
    expect(await running).toBe(true);
    const none = "assistant:**Error** — No models at http://127.0.0.1:11434. Ensure the chat API is running and GET /api/tags returns models.";
    expect(bodies(h, chatId).slice(2)).toEqual(["user:the message", none, "user:typed meanwhile", none]);
    expect(h.streams).toEqual([]);
    // The list is read again after the last reply: its entry shows that reply.
    expect(h.engine.getState().summaries.find((s) => s.id === chatId)!.preview).toBe(none.slice("assistant:".length, "assistant:".length + 80));
  });
});

describe("seams that answer nothing", () => {
  type Row = [string, SendExtensions, PendingAttachment[], string[], Array<{ level: string; message: string; detail?: string }>];
  it.each<Row>([
    ["no seams at all", {}, [], ["the message"], []],
    ["a link reader that answers nothing", { urlFetch: async () => null }, [], ["the message"], []],
    ["a link reader with no context", { urlFetch: async () => ({ context: null }) }, [], ["the message"], []],
    ["an attachment block without pictures", { attachmentsBlock: async () => ({ block: "# Attached" }) }, [file("f1")], ["# Attached", "the message"], []],
    ["pictures of links allowed, but no link in the message", { linkVisionAllowed: () => true }, [], ["the message"], []],
    ["a shared context that fails: a warning, and the rest goes on", { sharedContext: async () => Promise.reject(new Error("pack unreadable")) }, [], ["the message"], [{ level: "warn", message: "shared context for send failed", detail: "pack unreadable" }]],
  ])("%s: the message goes as it is, with no pictures, no links noted", async (_n, extensions, attachments, parts, logged) => {
    h = makeHarness({ extensions });
    const chatId = await openChat();
    await h.engine.sendUserMessage("the message", { attachments });
    const last = h.streams[0]!.messages.at(-1)! as { role: string; content: string; images?: string[]; imageMediaTypes?: string[] };
    expect(last.role).toBe("user");
    expect(promptParts(last.content)).toEqual(parts);
    expect(last.images).toBeUndefined();
    expect(last.imageMediaTypes).toBeUndefined();
    expect(parseUserMeta(h.data.chats.get(chatId)!.messages[2]!.content).meta.urlFetches).toBeUndefined();
    expect(problems(h)).toEqual(logged);
    expect(bodies(h, chatId).slice(3)).toEqual(["assistant:Hello."]);
  });

  it("a link in the message: what is stored is drawn before its page is read", async () => {
    let drawn: string[] = [];
    let drawnAtRead: string[] = [];
    h = makeHarness({
      extensions: {
        detectUrls: () => [{ url: "https://a.example/" }],
        urlFetch: async () => ((drawnAtRead = drawn), { context: "Fetched page" }),
      },
    });
    await openChat();
    h.engine.subscribeTranscript(() => (drawn = h.engine.getTranscript().activeMessages.map((m) => parseUserMeta(m.content).body)));
    await h.engine.sendUserMessage("see https://a.example/");
    expect(drawnAtRead).toEqual(["earlier question", "earlier answer", "see https://a.example/", ""]);
    expect(promptParts(h.streams[0]!.messages.at(-1)!.content)).toEqual(["Fetched page", "see https://a.example/"]);
  });

  it("another chat opened while the message is stored stays in view", async () => {
    const search = held(() => null);
    h = makeHarness({ extensions: { searchAugmentation: search.seam } });
    const chatId = await openChat();
    const other = seedChat(h.data, { title: "Other", messages: [{ id: "00000000-0000-4000-8000-0000000000f1", role: "user", content: "other chat", timestamp: 1 }] });
    const add = h.shell.handlers.get("desktop_add_chat_message")!;
    const read = h.shell.handlers.get("desktop_get_chat_messages")!;
    let slow = false;
    h.shell.on("desktop_add_chat_message", (a) => {
      if (a.role === "user") h.engine.selectChat(other.id);
      if (a.role === "assistant") slow = true;
      return add(a);
    });
    // The sent chat's read after its empty reply comes back after the other chat is drawn.
    h.shell.on("desktop_get_chat_messages", async (a) => {
      if (slow && a.chatId === chatId) await new Promise((r) => setTimeout(r, 30));
      return read(a);
    });
    const running = h.engine.sendUserMessage("the message");
    await until(search.entered);
    expect(h.engine.getState().activeId).toBe(other.id);
    expect(h.engine.getTranscript().activeMessages.map((m) => m.content)).toEqual(["other chat"]);
    search.release();
    await running;
    expect(bodies(h, chatId).slice(2)).toEqual(["user:the message", "assistant:Hello."]);
  });
});

/**
 * The send's status line while `gate` holds its seam in `extensions`, and once the send is over
 * (a clock that moves two seconds a reading: each text has had its time on the line when the
 * next one comes, so the next shows at once).
 */
async function statusWhileHeld(gate: { entered(): boolean; release(): void }, extensions: SendExtensions): Promise<Array<string | null>> {
  let clock = 0;
  h = makeHarness({
    timers: { now: () => (clock += 2_000), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>) },
    extensions,
  });
  await openChat();
  const running = h.engine.sendUserMessage("the message");
  await until(gate.entered);
  const during = h.engine.getState().sendStatus;
  gate.release();
  await running;
  return [during, h.engine.getState().sendStatus];
}

describe("the status line of a send", () => {
  it("shows what a seam says it is doing", async () => {
    const search = held(() => null);
    const status = await statusWhileHeld(search, { searchAugmentation: async (ctx) => (ctx.setStatus("Searching the web…"), search.seam()) });
    expect(status).toEqual(["Searching the web…", null]);
  });
});

describe("the pause a search asks for", () => {
  it("holds the model call back, and Stop during it ends the send with the cancelled reply", async () => {
    let answered = false;
    h = makeHarness({ extensions: { searchAugmentation: async () => ((answered = true), { injected: "Search results", settleMs: 60_000 }) } });
    const chatId = await openChat();
    const running = h.engine.sendUserMessage("the message");
    await until(() => answered);
    await new Promise((r) => setTimeout(r, 100));
    expect(h.streams).toEqual([]);
    h.engine.stopGeneration();
    await running;
    expect(bodies(h, chatId).slice(2)).toEqual(["user:the message", "assistant:**Error** — The reply was not sent. Your attachment is still on the composer — try again."]);
    expect(h.streams).toEqual([]);
    expect(h.engine.getState().sendAlert).toBeNull();
  });

  it("a Stop that came while the search ran ends the send without waiting out the pause", async () => {
    const search = held(() => ({ injected: "Search results", settleMs: 60_000 }));
    h = makeHarness({ extensions: { searchAugmentation: search.seam } });
    const chatId = await openChat();
    const running = h.engine.sendUserMessage("the message");
    await until(search.entered);
    h.engine.stopGeneration();
    search.release();
    await running;
    expect(bodies(h, chatId).slice(2)).toEqual(["user:the message", "assistant:**Error** — The reply was not sent. Your attachment is still on the composer — try again."]);
    expect(h.streams).toEqual([]);
  });
});

describe("the input guard", () => {
  it("its check is named in the status line while it runs", async () => {
    const check = held(() => ({ blocked: false as const }));
    expect(await statusWhileHeld(check, { contentGuardInput: check.seam })).toEqual(["Content safety review (input)…", null]);
  });

  it.each<[string, Error, string, { title: string; body: string } | null, string[], string?]>([
    [
      "the guard's block: its notice, the queue kept",
      new GuardBlockedError("prompt", { error: "guard_blocked", categories: ["Violent"] }),
      "",
      null,
      ["typed meanwhile"],
    ],
    [
      "a guard with no model: the notice says so, the queue kept",
      new GuardNotConfiguredError(),
      "assistant:Content guard model is not configured on the server (VELMORA_GUARD_MODEL).",
      { title: "Content guard model is not configured on the server (VELMORA_GUARD_MODEL).", body: "Content guard model is not configured on the server (VELMORA_GUARD_MODEL)." },
      ["typed meanwhile"],
    ],
    [
      "a guard with no model, asked in Chinese: the notice in Chinese",
      new GuardNotConfiguredError(),
      "assistant:内容安全模型未配置。请在服务器设置 VELMORA_GUARD_MODEL（如 qwen3guard:0.6b）后重试。",
      { title: "内容安全模型未配置。请在服务器设置 VELMORA_GUARD_MODEL（如 qwen3guard:0.6b）后重试。", body: "内容安全模型未配置。请在服务器设置 VELMORA_GUARD_MODEL（如 qwen3guard:0.6b）后重试。" },
      ["typed meanwhile"],
      "请帮我查一下明天的天气",
    ],
    ["a guard that fails otherwise: the send failed, the queue dropped", new Error("guard unreachable"), "assistant:**Error** — guard unreachable", { title: "Send failed (before or after API)", body: "guard unreachable" }, []],
  ])("%s", async (_n, thrown, reply, alert, queued, text = "the message") => {
    const check = held(() => Promise.reject(thrown));
    h = makeHarness({ extensions: { contentGuardInput: check.seam } });
    const chatId = await openChat();
    const running = h.engine.sendUserMessage(text);
    await until(check.entered);
    await h.engine.sendUserMessage("typed meanwhile");
    check.release();
    await running;
    const got = bodies(h, chatId).slice(2);
    expect(got[0]).toBe(`user:${text}`);
    if (reply) expect(got[1]).toBe(reply);
    else expect(parseAssistantMeta(h.data.chats.get(chatId)!.messages[3]!.content).meta.guardBlock).toBeDefined();
    if (alert) expect(h.engine.getState().sendAlert).toEqual(alert);
    expect(h.engine.getState().queuedUserMessages.map((q) => q.text)).toEqual(queued);
    expect(h.streams).toEqual([]);
  });
});

describe("the search after an agent team falls back to one reply", () => {
  type Answer = Awaited<ReturnType<NonNullable<SendExtensions["searchAugmentation"]>>>;
  type Row = [string, { mode: "server" | "off"; model: string; skipSearch?: boolean; answer: Answer }, number, string];
  it.each<Row>([
    ["a model without the tools gets the search's block", { mode: "server", model: "text-embedding-small", answer: { injected: "Rules 2026" } }, 1, "Rules 2026|the message"],
    ["a model that takes the tools searches itself", { mode: "server", model: "m1", answer: { injected: "Rules 2026" } }, 0, "the message"],
    ["search switched off: none", { mode: "off", model: "text-embedding-small", answer: { injected: "Rules 2026" } }, 0, "the message"],
    ["a regenerated reply that skips the search: none", { mode: "server", model: "text-embedding-small", skipSearch: true, answer: { injected: "Rules 2026" } }, 0, "the message"],
    ["a search that answers nothing", { mode: "server", model: "text-embedding-small", answer: null }, 1, "the message"],
    ["a search that finds nothing to add", { mode: "server", model: "text-embedding-small", answer: {} }, 1, "the message"],
    ["a search that stops the send: its reply, nothing asked", { mode: "server", model: "text-embedding-small", answer: { stop: { replyText: "The search's own words.", keepQueue: false } } }, 1, ""],
  ])("%s", async (_n, row, searches, sent) => {
    patchSearchSettings("remote", { mode: row.mode });
    const prompts: string[] = [];
    let asked = 0;
    h = makeHarness({
      isSignedIn: () => true,
      route: routePort(CONFIDENTIAL_DECISION, { chatModel: () => row.model, chatModels: () => [row.model] }),
      extensions: {
        agentTeam: { wanted: () => true, run: async () => ({ kind: "fallback" }) },
        searchAugmentation: async () => (asked++, row.answer),
        confidential: {
          isActive: () => true,
          trustGate: async () => ({ ok: true }),
          stream: async (_ctx, req) => {
            prompts.push(promptParts(req.history[req.history.length - 1]!.content).join("|"));
            return { text: "Answer." };
          },
        },
      },
    });
    const chatId = await openChat();
    await h.engine.sendUserMessage("the message", row.skipSearch ? { skipSearch: true } : {});
    expect(asked).toBe(searches);
    expect(prompts).toEqual(sent ? [sent] : []);
    expect(bodies(h, chatId).at(-1)).toBe(sent ? "assistant:Answer." : "assistant:The search's own words.");
  });
});

describe("a failure outside the model call", () => {
  it("giving the message back with no files of its own leaves the files staged meanwhile", async () => {
    const stop = held(() => ({ stop: { replyText: "", keepQueue: false, restoreComposer: true } }));
    h = makeHarness({ extensions: { searchAugmentation: stop.seam } });
    await openChat();
    const running = h.engine.sendUserMessage("the message");
    await until(stop.entered);
    h.engine.setPendingAttachments([file("f9")]);
    stop.release();
    expect(await running).toBe(false);
    expect(h.engine.getState().pendingAttachments).toEqual([file("f9")]);
  });

  it("a list that cannot be read during the send: each reading is logged under its step", async () => {
    h = makeHarness();
    await openChat();
    h.data.failures.set("desktop_list_chat_summaries", "busy");
    await h.engine.sendUserMessage("the message");
    await until(() => h.logs.some((l) => l.message === "reloadSummaries after send shell"));
    expect(problems(h).map((l) => l.message)).toEqual(expect.arrayContaining(["reloadSummaries after send shell", "reloadSummaries after send"]));
  });

  it("a message the store refuses: the store's own words go to the log as an error", async () => {
    h = makeHarness();
    await openChat();
    h.data.failures.set("desktop_add_chat_message", "Permission denied (os error 13)");
    expect(await h.engine.sendUserMessage("keep this text")).toBe(false);
    expect(problems(h)).toContainEqual({ level: "error", message: "sendUserMessage failed", detail: "Permission denied (os error 13)" });
  });

  it("the empty reply that cannot be stored: no reply is written for it, and a chat that cannot be read back is logged", async () => {
    h = makeHarness();
    const chatId = await openChat();
    let added = false;
    h.data.failures.set("desktop_add_chat_message", (a) => (a.role === "assistant" ? ((added = true), "No space left on device (os error 28)") : null));
    h.data.failures.set("desktop_get_chat_messages", () => (added ? "folder gone" : null));
    await h.engine.sendUserMessage("the message");
    await until(() => h.logs.some((l) => l.message === "reload after storing the message"));
    expect(problems(h).filter((l) => l.message.startsWith("reload"))).toContainEqual({ level: "warn", message: "reload after storing the message", detail: "folder gone" });
    expect(h.logs.some((l) => l.message === "reply write after failure")).toBe(false);
    expect(h.shell.calls.filter((c) => c.cmd === "desktop_update_chat_message")).toEqual([]);
    expect(bodies(h, chatId)).toEqual(["user:earlier question", "assistant:earlier answer", "user:the message"]);
  });

  it("after a reply, a failure of the work that follows it keeps the reply, marked cut off, and says what failed", async () => {
    h = makeHarness();
    await h.engine.startStorageGate();
    h.replies.push({ pieces: ["Tides follow the moon."] });
    // A new chat is named after its first round: that write fails.
    h.data.failures.set("desktop_touch_chat_meta", "Permission denied (os error 13)");
    h.engine.createChat();
    expect(await h.engine.sendUserMessage(QUESTION)).toBe(true);
    const reply = [...h.data.chats.values()][0]!.messages[1]!.content;
    expect(parseAssistantMeta(reply)).toMatchObject({ body: "Tides follow the moon.", meta: { outputTruncated: true } });
    expect(h.engine.getState().sendAlert).toMatchObject({ title: "Send failed (before or after API)", body: "Permission denied (os error 13)" });
    expect(problems(h)).toContainEqual({ level: "error", message: "sendUserMessage failed", detail: "Permission denied (os error 13)" });
  });

  it("a reply the model's tools stored themselves, then a failure of the work after it: that reply is kept, marked cut off", async () => {
    h = makeHarness({
      // The stream yields no text: a tool wrote the reply into the empty one.
      streamLocalChat: async () => {
        const reply = [...h.data.chats.values()][0]!.messages.find((m) => m.role === "assistant")!;
        reply.content = "The tool's table of tides.";
        return { text: "", toolCalls: [] };
      },
    });
    await h.engine.startStorageGate();
    h.data.failures.set("desktop_touch_chat_meta", "Permission denied (os error 13)");
    h.engine.createChat();
    expect(await h.engine.sendUserMessage(QUESTION)).toBe(true);
    const reply = [...h.data.chats.values()][0]!.messages[1]!.content;
    expect(parseAssistantMeta(reply)).toMatchObject({ body: "The tool's table of tides.", meta: { outputTruncated: true } });
    expect(h.engine.getState().sendAlert).toMatchObject({ body: "Permission denied (os error 13)" });
  });

  it.each<[string, () => Error, string]>([
    ["a bare refusal code of the HTTP bridge: the user's words for it", () => new Error("redirect_blocked"), "The server sent the request on to an address on this computer or its local network, so Velmora stopped it. Check the server's address in Settings."],
    ["a server that answered with an error: its words", () => new ServerAnsweredError("The link service answered 502.", 502), "The link service answered 502."],
  ])("%s, in the reply and the alert; the queue is dropped", async (_n, failure, words) => {
    const reader = held(() => Promise.reject(failure()));
    h = makeHarness({ extensions: { urlFetch: reader.seam } });
    const chatId = await openChat();
    const running = h.engine.sendUserMessage("the message");
    await until(reader.entered);
    await h.engine.sendUserMessage("typed meanwhile");
    reader.release();
    await running;
    expect(bodies(h, chatId).slice(2)).toEqual(["user:the message", `assistant:**Error** — ${words}`]);
    expect(h.engine.getState().sendAlert).toMatchObject({ title: "Send failed (before or after API)", body: words });
    expect(h.engine.getState().queuedUserMessages).toEqual([]);
    expect(h.streams).toEqual([]);
  });
});

describe("a regenerated reply between two rounds 1 ms apart", () => {
  it("when no room can be made after its question, the warning is logged and the reply still comes", async () => {
    h = makeHarness();
    await h.engine.startStorageGate();
    const chat = await openSeededChat(h, {
      messages: [
        { id: "00000000-0000-4000-8000-0000000000a1", role: "user", content: "first question", timestamp: 100 },
        { id: "00000000-0000-4000-8000-0000000000a2", role: "assistant", content: "first answer", timestamp: 100 },
        { id: "00000000-0000-4000-8000-0000000000a3", role: "user", content: "second question", timestamp: 101 },
        { id: "00000000-0000-4000-8000-0000000000a4", role: "assistant", content: "second answer", timestamp: 102 },
      ],
    });
    // Room is made by copying the later round 2 ms on: the store refuses the copy.
    h.data.failures.set("desktop_add_chat_message", (a) => (a.role === "user" ? "disk full" : null));
    await h.engine.regenerateAssistantMessage("00000000-0000-4000-8000-0000000000a2");
    expect(problems(h)).toContainEqual({ level: "warn", message: "insertion slot: could not make room", detail: "disk full" });
    // The reply takes the next millisecond, beside the later question: both are kept.
    expect([...bodies(h, chat.id)].sort()).toEqual(["assistant:Hello.", "assistant:second answer", "user:first question", "user:second question"]);
  });
});
