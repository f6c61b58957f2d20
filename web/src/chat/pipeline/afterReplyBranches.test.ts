// What follows a stored reply, branch by branch: the follow-up questions (asked, parsed, their
// fallback, a failure, a stop), the continued-from note, the chat's title from the background
// model or from the messages, and the filing with its failures.
import { afterEach, describe, expect, it, vi } from "vitest";
import { makeHarness, until, type Harness } from "../../test/chatEngineHarness";
import { seedChat } from "../../test/fakeChatCommands";
import { parseAssistantMeta } from "../store/messageMeta";
import { AfterReply } from "./afterReply";
import type { EngineCore } from "./engineCore";
import type { StatusLine } from "./statusLine";
import type { SendContext, SendJob } from "./types";

// The finishing's readings of the whole reply note themselves (and, in a task queued then, that
// the task after them has begun) while a test listens.
const noted = vi.hoisted(() => ({
  order: null as string[] | null,
  note(what: string) {
    const order = noted.order;
    if (!order) return;
    order.push(what);
    setTimeout(() => order.push(`after ${what}`), 0);
  },
}));
vi.mock("./replyCompleteness", async (importOriginal) => {
  const real = await importOriginal<typeof import("./replyCompleteness")>();
  return { ...real, canContinue: (text: string) => (noted.note("continuation read"), real.canContinue(text)) };
});
vi.mock("../../search/citations", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../search/citations")>();
  return { ...real, normalizeSourceCatalog: (...args: Parameters<typeof real.normalizeSourceCatalog>) => (noted.note("catalog made"), real.normalizeSourceCatalog(...args)) };
});

let h: Harness;
afterEach(() => {
  h?.uninstall();
  noted.order = null;
});

const chatOf = (hh: Harness) => [...hh.data.chats.values()][0]!;
const replyOf = (hh: Harness) => chatOf(hh).messages.find((m) => m.role === "assistant")!.content;
const asked = (hh: Harness, kind: "followups" | "title") => hh.tasks.filter((t) => t.conversationId?.startsWith(`task-${kind}:`));
/** What a background request of this chat carries on the harness's local server. */
const onLocalServer = (kind: "followups" | "title") => ({
  baseUrl: "http://127.0.0.1:11434",
  model: "llama3.2:3b",
  preferLocalOllama: true,
  conversationId: `task-${kind}:${chatOf(h).id}`,
  modelProvider: "ollama",
});

/** `text` sent in a new chat, answered with `reply`. */
async function sendInNewChat(reply: string, text = "why do tides happen twice a day?", options?: Parameters<Harness["engine"]["sendUserMessage"]>[1]) {
  h.replies.push({ pieces: [reply] });
  h.engine.createChat();
  await h.engine.sendUserMessage(text, options);
}

describe("follow-up questions", () => {
  it.each([
    ["the model's questions", '{"questions": ["How high do spring tides get?"]}', "Tides follow the moon.", ["How high do spring tides get?"]],
    ["none from the model: the reply's own", "[]", "Tides follow the moon.\n\n- Want to see a tide table?\n- Should we compare two ports?", ["Want to see a tide table?", "Should we compare two ports?"]],
    ["none at all: the general ones", "no JSON here", "Tides follow the moon.", ["What else should I know about why do tides happen twice a day?", "Can you summarize the key takeaways in simpler terms?", "What are the limitations or caveats of this answer?"]],
  ])("%s", async (_n, answer, reply, want) => {
    h = makeHarness();
    h.taskAnswer = (o) => (o.conversationId?.startsWith("task-followups:") ? answer : "Tides");
    await sendInNewChat(reply);
    expect(parseAssistantMeta(replyOf(h)).meta.followUpQuestions).toEqual(want);
  });

  it("the request goes to the send's model on the local server, with the reply's answer without its trailer", async () => {
    h = makeHarness();
    await sendInNewChat("Tides follow the moon.\n\n<!-- velmora-meta: {\"outputTruncated\":false} -->");
    const [req] = asked(h, "followups");
    expect(req).toMatchObject(onLocalServer("followups"));
    expect(req!.messages[1]!.content).toBe("User message:\nwhy do tides happen twice a day?\n\nAssistant reply:\nTides follow the moon.\n\nFollow-up questions JSON:");
  });

  it("a trivial message gets none, and the model is not asked", async () => {
    h = makeHarness();
    await sendInNewChat("You are welcome.", "thanks!");
    expect(asked(h, "followups")).toEqual([]);
    expect(parseAssistantMeta(replyOf(h)).meta.followUpQuestions).toBeUndefined();
  });

  it("a failed request is logged and the fallback questions come instead", async () => {
    h = makeHarness();
    h.taskAnswer = (o) => {
      if (o.conversationId?.startsWith("task-followups:")) throw new Error("task model crashed");
      return "Tides";
    };
    await sendInNewChat("Tides follow the moon.");
    expect(h.logs.find((l) => l.message === "suggestFollowUpQuestionsWithTaskModel failed")).toEqual({ level: "warn", message: "suggestFollowUpQuestionsWithTaskModel failed", detail: "task model crashed" });
    expect(parseAssistantMeta(replyOf(h)).meta.followUpQuestions).toHaveLength(3);
  });

  it("a stop while the questions are asked ends their request, logs nothing and stores none", async () => {
    // Each status text shows at once: the clock of the status line moves 2 s per look.
    let clock = 0;
    h = makeHarness({ timers: { now: () => (clock += 2_000), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>) } });
    let signal: AbortSignal | undefined;
    h.taskAnswer = ((o: { conversationId?: string; signal?: AbortSignal }) => {
      if (!o.conversationId?.startsWith("task-followups:")) return "Tides";
      signal = o.signal;
      return new Promise<string>((_r, reject) => o.signal!.addEventListener("abort", () => reject(new DOMException("Aborted", "AbortError"))));
    }) as never;
    h.replies.push({ pieces: ["Tides follow the moon."] });
    h.engine.createChat();
    const sent = h.engine.sendUserMessage("why do tides happen twice a day?");
    await until(() => signal !== undefined);
    expect(h.engine.getState().sendStatus).toBe("Suggesting follow-up questions…");
    h.engine.stopGeneration();
    await sent;
    expect(signal!.aborted).toBe(true);
    expect(h.logs.some((l) => l.message === "suggestFollowUpQuestionsWithTaskModel failed")).toBe(false);
    expect(parseAssistantMeta(replyOf(h)).meta.followUpQuestions).toBeUndefined();
    expect(h.engine.getState().sendStatus).toBeNull();
  });

  it("a failure reply gets none", async () => {
    h = makeHarness();
    h.replies.push({ pieces: [], fail: new Error("model not found") });
    h.engine.createChat();
    await h.engine.sendUserMessage("why do tides happen twice a day?");
    expect(asked(h, "followups")).toEqual([]);
  });
});

describe("the reply's final form", () => {
  it("a reply continued from another chat names it in its trailer", async () => {
    h = makeHarness();
    await sendInNewChat("Picking up where we were.", "thanks!", { assistantContinuedFrom: { chatId: "old-chat", title: "Tides, part one" } });
    expect(parseAssistantMeta(replyOf(h)).meta).toMatchObject({ continuedFromChatId: "old-chat", continuedFromTitle: "Tides, part one" });
  });

  it.each([
    ["a reply that looks cut off is marked truncated", "This answer keeps going for quite a while without any stop", true],
    ["a complete one is not", "Tides follow the moon.", false],
  ])("%s", async (_n, reply, truncated) => {
    h = makeHarness();
    await sendInNewChat(reply, "thanks!");
    expect(parseAssistantMeta(replyOf(h))).toEqual({ body: reply, meta: truncated ? { outputTruncated: true, truncationReason: "length" } : {} });
  });
});

describe("the chat's title", () => {
  it.each([
    ["the background model's", "Tides and the moon", "Tides and the moon"],
    ["from the messages when the model's answer is no title", "**Error** — model crashed", "why do tides happen twice a day? · Tides follow the moon."],
  ])("%s", async (_n, answer, title) => {
    h = makeHarness();
    h.taskAnswer = (o) => (o.conversationId?.startsWith("task-title:") ? answer : "[]");
    await sendInNewChat("Tides follow the moon.");
    expect(chatOf(h).title).toBe(title);
  });

  it("a failed title request is logged with the error's name, and the messages name the chat", async () => {
    h = makeHarness();
    h.taskAnswer = (o) => {
      if (o.conversationId?.startsWith("task-title:")) throw new TypeError("no title today");
      return "[]";
    };
    await sendInNewChat("Tides follow the moon.");
    expect(h.logs.find((l) => l.message === "suggestConversationTitleWithTaskModel failed")).toEqual({ level: "warn", message: "suggestConversationTitleWithTaskModel failed", detail: "TypeError: no title today" });
    expect(chatOf(h).title).toBe("why do tides happen twice a day? · Tides follow the moon.");
  });

  it("the request goes to the route's base with the chat's transcript", async () => {
    h = makeHarness();
    await sendInNewChat("Tides follow the moon.");
    const [req] = asked(h, "title");
    expect(req).toMatchObject(onLocalServer("title"));
    expect(req!.messages[1]!.content).toBe("Transcript:\n\nUser: why do tides happen twice a day?\n\nAssistant: Tides follow the moon.\n\nTitle:");
  });

  it("without a background model the messages name the chat, and nothing is asked", async () => {
    h = makeHarness();
    const port = (h.engine as unknown as { core: { deps: { route: { effectiveTaskModel: () => string } } } }).core.deps.route;
    port.effectiveTaskModel = () => "";
    await sendInNewChat("Tides follow the moon.");
    expect(asked(h, "title")).toEqual([]);
    expect(chatOf(h).title).toBe("why do tides happen twice a day? · Tides follow the moon.");
  });

  it("a chat named already is neither asked about nor renamed", async () => {
    h = makeHarness();
    const chat = seedChat(h.data, { title: "My tides", messages: [] });
    await h.engine.reloadSummaries();
    h.engine.selectChat(chat.id);
    h.replies.push({ pieces: ["Tides follow the moon."] });
    await h.engine.sendUserMessage("why do tides happen twice a day?");
    expect(asked(h, "title")).toEqual([]);
    expect(chat.title).toBe("My tides");
    expect(h.shell.calls.some((c) => c.cmd === "desktop_touch_chat_meta")).toBe(false);
  });

  it("when the list cannot be read again after the model answered, the model's title is written", async () => {
    h = makeHarness();
    let named = false;
    h.data.failures.set("desktop_list_chat_summaries", () => (named ? "list unreadable" : null));
    h.taskAnswer = (o) => (o.conversationId?.startsWith("task-title:") ? ((named = true), "Tides and the moon") : "[]");
    await sendInNewChat("Tides follow the moon.");
    expect(chatOf(h).title).toBe("Tides and the moon");
  });
});

describe("filing the chat after the reply", () => {
  it.each([
    ["a failure is logged with its name", false, [{ level: "warn", message: "auto-categorize after send", detail: "RangeError: no folder fits" }]],
    ["a failure after a stop is not", true, []],
  ])("%s", async (_n, stop, logged) => {
    h = makeHarness({
      extensions: {
        autoCategorizeAfterSend: async () => {
          if (stop) h.engine.stopGeneration();
          throw new RangeError("no folder fits");
        },
      },
    });
    await sendInNewChat("Tides follow the moon.");
    expect(h.logs.filter((l) => l.message === "auto-categorize after send")).toEqual(logged);
  });

  it("after a failed request a failure of the after-reply work is logged and the send still ends", async () => {
    let failed = false;
    h = makeHarness({
      streamLocalChat: async () => {
        failed = true;
        throw new Error("model not found");
      },
      // The chat is not read back (the page holds what it stored): its filing fails instead.
      extensions: {
        autoCategorizeAfterSend: () => {
          if (failed) throw new Error("folder gone");
          return Promise.resolve();
        },
      },
    });
    h.engine.createChat();
    expect(await h.engine.sendUserMessage("why do tides happen twice a day?")).toBe(true);
    expect(h.logs.find((l) => l.message === "after reply")?.level).toBe("warn");
    expect(h.engine.getState().isSending).toBe(false);
  });
});

describe("the chat after the reply", () => {
  it("is not read back when the page holds what was stored: the shown messages are the stored ones", async () => {
    h = makeHarness();
    h.taskAnswer = (o) => (o.conversationId?.startsWith("task-followups:") ? '{"questions": ["How high?"]}' : "Tides");
    h.replies.push({ pieces: ["Tides follow ", "the moon."] });
    h.engine.createChat();
    await h.engine.sendUserMessage("why do tides happen twice a day?");
    const cmds = h.shell.calls.map((c) => c.cmd);
    const lastWrite = cmds.lastIndexOf("desktop_update_chat_message");
    expect(lastWrite).toBeGreaterThan(0);
    expect(cmds.slice(lastWrite).filter((c) => c === "desktop_get_chat_messages")).toEqual([]);
    const shown = h.engine.getTranscript().activeMessages.map(({ id, role, content, timestamp }) => ({ id, role, content, timestamp }));
    expect(shown).toEqual(chatOf(h).messages.map(({ id, role, content, timestamp }) => ({ id, role, content, timestamp })));
    expect(parseAssistantMeta(replyOf(h)).meta.followUpQuestions).toEqual(["How high?"]);
  });
});


describe("the finishing's tasks", () => {
  // A core that only stores: each stored final text notes itself and, in a task of its own
  // queued as it is stored, that the task after it has begun; the repetition count and the
  // status line's clearing note themselves too.
  function finishing(order: string[], openChat: string | null = null) {
    const core = {
      writeFinal: (_chatId: string, _id: string, text: string) => {
        order.push(text.includes("outputTruncated") ? "marked stored" : "final stored");
        setTimeout(() => order.push("next task"), 0);
        return Promise.resolve();
      },
      t: (key: string) => key,
      log: () => {},
      state: { activeId: openChat },
    } as unknown as EngineCore;
    const after = new AfterReply(core, () => {
      order.push("counted");
      setTimeout(() => order.push("task after it"), 0);
    });
    const ctx = { chatId: "c1", placeholderId: "a1", model: "m", signal: new AbortController().signal } as SendContext;
    const status = { set: () => {}, clear: () => order.push("status cleared") } as unknown as StatusLine;
    return (reply: string) => after.finishReply(ctx, { text: "thanks!" } as SendJob, reply, status);
  }

  it.each([
    ["a finished reply", "Tides follow the moon.", ["final stored", "next task", "counted", "task after it", "status cleared"]],
    ["a reply cut off: it is marked", `Tides follow the moon and ${"the sea ".repeat(8)}rises`, ["final stored", "next task", "marked stored", "next task", "counted", "task after it", "status cleared"]],
  ])("%s: each reading of the whole reply runs after the task that stored the text before it", async (_n, reply, want) => {
    const order: string[] = [];
    await finishing(order)(reply);
    await new Promise((r) => setTimeout(r, 0));
    expect(order).toEqual(want);
  });

  it("the readings of the whole reply (the sources, whether it can continue, for the open chat's row) each take a task of their own, in order, before the status clears", async () => {
    const order: string[] = [];
    noted.order = order;
    await finishing(order, "c1")("Tides follow the moon.");
    await new Promise((r) => setTimeout(r, 0));
    noted.order = null;
    expect(order).toEqual([
      "final stored",
      "next task",
      "catalog made",
      "after catalog made",
      "continuation read",
      "after continuation read",
      "counted",
      "task after it",
      // The row's question, asked before the status line goes.
      "continuation read",
      "after continuation read",
      "status cleared",
    ]);
  });
});
