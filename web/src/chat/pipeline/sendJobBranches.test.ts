// One send's stages off the plain road: a seam that stops the send (its own reply, the message
// given back, the files given back, the queue kept or dropped), the alerts a seam raises, a
// context seam that fails, and what the message stored with it carries.
import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, openSeededChat, until, type Harness } from "../../test/chatEngineHarness";
import { parseAssistantMeta, parseUserMeta } from "../store/messageMeta";
import type { PendingAttachment, SeamStop, SendExtensions } from "./types";

let h: Harness;
afterEach(() => h?.uninstall());

const bodies = (hh: Harness, chatId: string) =>
  hh.data.chats.get(chatId)!.messages.map((m) => `${m.role}:${(m.role === "user" ? parseUserMeta(m.content) : parseAssistantMeta(m.content)).body}`);
const file = (id: string): PendingAttachment => ({ fileId: id, fileName: `${id}.pdf`, scope: "chat" });

/** A chat with one earlier round, opened. */
async function openChat(extensions: SendExtensions) {
  h = makeHarness({ extensions });
  await h.engine.startStorageGate();
  const chat = await openSeededChat(h, {
    title: "Kept",
    messages: [
      { id: "00000000-0000-4000-8000-0000000000e1", role: "user", content: "earlier question", timestamp: 100 },
      { id: "00000000-0000-4000-8000-0000000000e2", role: "assistant", content: "earlier answer", timestamp: 200 },
    ],
  });
  const composer: string[] = [];
  h.engine.registerComposerPrefillHandler((t) => composer.push(t));
  return { chatId: chat.id, composer };
}

type StopSeam = "searchAugmentation" | "urlFetch" | "attachmentsBlock";
/** The seam answering with `stop`, once `release` is called (a message may be queued meanwhile). */
function stoppingSeam(seam: StopSeam, stop: SeamStop): { ext: SendExtensions; release: () => void; entered: () => boolean } {
  let open: () => void = () => {};
  let inside = false;
  const wait = () => {
    inside = true;
    return new Promise<void>((r) => (open = r));
  };
  const ext: SendExtensions =
    seam === "searchAugmentation"
      ? { searchAugmentation: async () => (await wait(), { stop }) }
      : seam === "urlFetch"
        ? { urlFetch: async () => (await wait(), { context: null, stop }) }
        : { attachmentsBlock: async () => (await wait(), { block: null, stop }) };
  return { ext, release: () => open(), entered: () => inside };
}

const SEAMS: StopSeam[] = ["searchAugmentation", "urlFetch", "attachmentsBlock"];

describe("a seam that stops the send", () => {
  it.each(SEAMS)("%s giving the message back: the round goes, the text and files are back on the composer, the send answers false, the queue goes", async (seam) => {
    const s = stoppingSeam(seam, { replyText: "", keepQueue: true, restoreComposer: true });
    const { chatId, composer } = await openChat(s.ext);
    const running = h.engine.sendUserMessage("  please look this up  ", { attachments: [file("f1")] });
    await until(s.entered);
    await h.engine.sendUserMessage("typed meanwhile");
    s.release();
    expect(await running).toBe(false);
    expect(bodies(h, chatId)).toEqual(["user:earlier question", "assistant:earlier answer"]);
    expect(composer).toEqual(["please look this up"]);
    expect(h.engine.getState().pendingAttachments).toEqual([file("f1")]);
    expect(h.engine.getState().queuedUserMessages).toEqual([]);
    expect(h.streams).toEqual([]);
  });

  it.each([
    ["its files back before those staged meanwhile, each once", [file("f1"), file("f2")], [file("f2"), file("f3")], [file("f1"), file("f2"), file("f3")]],
    ["nothing to give back: the staged files stay as they are", [], [file("f3")], [file("f3")]],
  ])("giving the files back: %s; the reply and the alert are the seam's", async (_n, sent, stagedMeanwhile, after) => {
    const alert = { title: "Send cancelled", body: "Try again." };
    const s = stoppingSeam("attachmentsBlock", { replyText: "**Error** — cancelled", keepQueue: false, restoreAttachments: true, alert });
    // Without files the attachments seam is not asked: the search seam stops instead.
    const seam = sent.length > 0 ? s : stoppingSeam("searchAugmentation", { replyText: "**Error** — cancelled", keepQueue: false, restoreAttachments: true, alert });
    const { chatId, composer } = await openChat(seam.ext);
    const running = h.engine.sendUserMessage("read these files", { attachments: sent });
    await until(seam.entered);
    h.engine.setPendingAttachments(stagedMeanwhile);
    seam.release();
    expect(await running).toBe(true);
    expect(bodies(h, chatId).slice(2)).toEqual(["user:read these files", "assistant:**Error** — cancelled"]);
    expect(h.engine.getState().pendingAttachments).toEqual(after);
    expect(h.engine.getState().sendAlert).toEqual(alert);
    expect(composer).toEqual([]);
  });

  it.each(
    SEAMS.flatMap((seam) => [
      [seam, true, ["typed meanwhile"]],
      [seam, false, []],
    ] as const),
  )("%s stopping with its own reply, keepQueue %s: the queue left is %j, nothing reaches the model", async (seam, keepQueue, queued) => {
    const s = stoppingSeam(seam, { replyText: "The seam's own words.", keepQueue });
    const { chatId } = await openChat(s.ext);
    const running = h.engine.sendUserMessage("the message", { attachments: [file("f1")] });
    await until(s.entered);
    await h.engine.sendUserMessage("typed meanwhile");
    s.release();
    expect(await running).toBe(true);
    expect(bodies(h, chatId).slice(2)).toEqual(["user:the message", "assistant:The seam's own words."]);
    expect(h.engine.getState().queuedUserMessages.map((q) => q.text)).toEqual(queued);
    expect(h.engine.getState()).toMatchObject({ isSending: false, sendAlert: null, pendingAttachments: [] });
    expect(h.streams).toEqual([]);
  });

  it("the input guard's block keeps the queue: the next send goes first, then the kept one", async () => {
    let open: () => void = () => {};
    let checks = 0;
    const { chatId } = await openChat({
      contentGuardInput: async () => {
        if (++checks > 1) return { blocked: false };
        await new Promise<void>((r) => (open = r));
        return { blocked: true, replyText: "**Blocked** — not this." };
      },
    });
    const running = h.engine.sendUserMessage("a bad message");
    await until(() => checks === 1);
    await h.engine.sendUserMessage("typed meanwhile");
    open();
    await running;
    expect(bodies(h, chatId).slice(2)).toEqual(["user:a bad message", "assistant:**Blocked** — not this."]);
    expect(h.engine.getState().queuedUserMessages.map((q) => q.text)).toEqual(["typed meanwhile"]);
    expect(h.streams).toEqual([]);
    await h.engine.sendUserMessage("the next one");
    expect(bodies(h, chatId).slice(4)).toEqual(["user:the next one", "assistant:Hello.", "user:typed meanwhile", "assistant:Hello."]);
  });

  it.each([
    ["the guard switched off", false, 0],
    ["the guard on", true, 1],
  ])("%s: the message is checked %s times", async (_n, enabled, checked) => {
    let checks = 0;
    const { chatId } = await openChat({ contentGuardEnabled: () => enabled, contentGuardInput: async () => (checks++, { blocked: false }) });
    await h.engine.sendUserMessage("a plain message");
    expect(checks).toBe(checked);
    expect(bodies(h, chatId).slice(2)).toEqual(["user:a plain message", "assistant:Hello."]);
  });
});

describe("the alerts a seam raises", () => {
  const long = `${"word ".repeat(200)}end`;
  it.each([
    ["search", "searchFailureAlert"],
    ["urlFetch", "urlFetchFailureAlert"],
    ["agentTeams", "agentTeamsFailureAlert"],
  ] as const)("%s: its own alert, the body cut to 480 characters; the others untouched", async (kind, field) => {
    await openChat({
      searchAugmentation: async (ctx) => {
        ctx.setAlert(kind, { title: "Something failed", body: long, detail: "raw" });
        return null;
      },
    });
    await h.engine.sendUserMessage("the message");
    const state = h.engine.getState();
    const body = state[field]!.body;
    expect(state[field]).toEqual({ title: "Something failed", body });
    expect(body).toHaveLength(480);
    expect(body.endsWith("…")).toBe(true);
    expect(long.startsWith(body.slice(0, 479))).toBe(true);
    for (const other of ["searchFailureAlert", "urlFetchFailureAlert", "agentTeamsFailureAlert"] as const) if (other !== field) expect(state[other]).toBeNull();
  });

  it("an alert set to none clears the one shown", async () => {
    await openChat({
      searchAugmentation: async (ctx) => {
        ctx.setAlert("urlFetch", { title: "first", body: "short" });
        expect(h.engine.getState().urlFetchFailureAlert).toEqual({ title: "first", body: "short" });
        ctx.setAlert("urlFetch", null);
        return null;
      },
    });
    await h.engine.sendUserMessage("the message");
    expect(h.engine.getState().urlFetchFailureAlert).toBeNull();
  });
});

describe("the context gathered for the model", () => {
  type Shared = () => Promise<string | null>;
  it.each<[string, Shared, string[], string[]]>([
    ["a failing shared context is logged and left out", async () => Promise.reject(new Error("pack unreadable")), ["Fetched page", "the message"], ["pack unreadable"]],
    ["an empty shared context is left out", async () => null, ["Fetched page", "the message"], []],
    ["a shared context goes first", async () => "Folder notes", ["Folder notes", "Fetched page", "the message"], []],
  ])("%s", async (_n, sharedContext, blocks, warned) => {
    const { chatId } = await openChat({ sharedContext, urlFetch: async () => ({ context: "Fetched page" }) });
    await h.engine.sendUserMessage("the message");
    expect(String(h.streams[0]!.messages.at(-1)!.content).split("\n\n---\n\n").slice(1)).toEqual(blocks);
    expect(h.logs.filter((l) => l.message === "shared context for send failed").map((l) => l.detail)).toEqual(warned);
    expect(bodies(h, chatId).slice(2)).toEqual(["user:the message", "assistant:Hello."]);
  });

  it("the pictures of the attachments go with the user's message, four at most, with their types", async () => {
    const pic = (n: number) => ({ data: `img${n}`, mime: n % 2 ? "image/png" : "image/jpeg" });
    await openChat({ attachmentsBlock: async () => ({ block: "# Attached", images: [1, 2, 3, 4, 5].map(pic) }) });
    await h.engine.sendUserMessage("what is in these?", { attachments: [file("f1")] });
    const last = h.streams[0]!.messages.at(-1)! as { images?: string[]; imageMediaTypes?: string[]; role: string };
    expect(last.role).toBe("user");
    expect(last.images).toEqual(["img1", "img2", "img3", "img4"]);
    expect(last.imageMediaTypes).toEqual(["image/png", "image/jpeg", "image/png", "image/jpeg"]);
  });
});

describe("the message as stored", () => {
  it("names its files with what their manifests say, its links as being fetched, and is counted once", async () => {
    const counted: Array<[string, string]> = [];
    const skills: string[] = [];
    const { chatId } = await openChat({
      detectUrls: () => [{ url: "https://a.example/x", displayUrl: "a.example/x" }, { url: "https://b.example/" }],
      recordQueryMetrics: (id, text) => counted.push([id, text]),
      recordSkillAttachMetric: (s) => skills.push(s.title),
    });
    const attachments: PendingAttachment[] = [
      { ...file("f1"), manifest: { textQuality: "good", modality: "text" } },
      { ...file("f2"), manifest: {} },
      file("f3"),
    ];
    await h.engine.sendUserMessage("see https://a.example/x and https://b.example/", { attachments, skill: { title: "Plan", description: "Plans.", steps: ["a"] } });
    // As first stored (the links' fetch writes their outcome later).
    const added = h.shell.calls.filter((c) => c.cmd === "desktop_add_chat_message" && c.args.role === "user");
    expect(added).toHaveLength(1);
    const { body, meta } = parseUserMeta(String(added[0]!.args.content));
    expect(body).toBe("see https://a.example/x and https://b.example/");
    expect(meta.attachments).toEqual([
      { fileId: "f1", fileName: "f1.pdf", textQuality: "good", modality: "text" },
      { fileId: "f2", fileName: "f2.pdf" },
      { fileId: "f3", fileName: "f3.pdf" },
    ]);
    expect(meta.urlFetches).toEqual([
      { url: "https://a.example/x", displayUrl: "a.example/x", status: "fetching" },
      { url: "https://b.example/", status: "fetching" },
    ]);
    expect(counted).toEqual([[chatId, "see https://a.example/x and https://b.example/"]]);
    expect(skills).toEqual(["Plan"]);
  });

  it("a regenerated reply stores no new user message and counts nothing", async () => {
    const counted: string[] = [];
    const { chatId } = await openChat({ recordQueryMetrics: (_id, text) => counted.push(text) });
    await h.engine.sendUserMessage("earlier question", { skipAddUser: true });
    expect(bodies(h, chatId)).toEqual(["user:earlier question", "assistant:earlier answer", "assistant:Hello."]);
    expect(counted).toEqual([]);
  });
});

describe("a failure outside the model call", () => {
  it.each([
    ["a seam that fails: its words in the reply and the send-failed alert", "fail", "**Error** — the pack index is broken", { title: "Send failed (before or after API)", body: "the pack index is broken" }],
    ["Stop before the model is asked: the cancelled reply, no alert", "stop", "**Error** — The reply was not sent. Your attachment is still on the composer — try again.", null],
  ] as const)("%s", async (_n, how, reply, alert) => {
    const { chatId } = await openChat(
      how === "fail"
        ? { urlFetch: async () => Promise.reject(new Error("the pack index is broken")) }
        : {
            urlFetch: async () => {
              h.engine.stopGeneration();
              return null;
            },
          },
    );
    await h.engine.sendUserMessage("the message");
    expect(bodies(h, chatId).slice(2)).toEqual(["user:the message", `assistant:${reply}`]);
    expect(h.engine.getState().sendAlert).toEqual(alert);
    expect(h.logs.some((l) => l.level === "error" && l.message === "sendUserMessage failed")).toBe(how === "fail");
  });

  it("Stop while the stored messages are read back: the cancelled reply, nothing asked", async () => {
    const { chatId } = await openChat({});
    const read = h.shell.handlers.get("desktop_get_chat_messages")!;
    let armed = false;
    h.shell.on("desktop_get_chat_messages", (a) => {
      if (armed) h.engine.stopGeneration();
      return read(a);
    });
    h.shell.handlers.set("desktop_add_chat_message", ((add) => (a: Record<string, unknown>) => {
      if (a.role === "assistant") armed = true;
      return add(a);
    })(h.shell.handlers.get("desktop_add_chat_message")!));
    await h.engine.sendUserMessage("the message");
    expect(bodies(h, chatId).slice(2)).toEqual(["user:the message", "assistant:**Error** — The reply was not sent. Your attachment is still on the composer — try again."]);
    expect(h.streams).toEqual([]);
    expect(h.engine.getState().sendAlert).toBeNull();
  });

  it("the empty reply that cannot be stored: the message stays stored and shown, the alert names the failure", async () => {
    const { chatId } = await openChat({});
    h.data.failures.set("desktop_add_chat_message", (a) => (a.role === "assistant" ? "No space left on device (os error 28)" : null));
    await h.engine.sendUserMessage("the message");
    expect(bodies(h, chatId)).toEqual(["user:earlier question", "assistant:earlier answer", "user:the message"]);
    await until(() => h.engine.getTranscript().activeMessages.length === 3);
    expect(h.engine.getState().sendAlert).toEqual({
      title: "Send failed (before or after API)",
      body: "No space left on the disk that holds your data folder, so the reply could not be saved in full. What was saved is kept; free some space, then use Continue or Regenerate.",
      detail: "No space left on device (os error 28)",
    });
    expect(h.streams).toEqual([]);
  });

  it("a failure whose reply cannot be written either: logged, the alert still shown", async () => {
    const { chatId } = await openChat({ urlFetch: async () => Promise.reject(new Error("the pack index is broken")) });
    h.data.failures.set("desktop_update_chat_message", "Permission denied (os error 13)");
    await h.engine.sendUserMessage("the message");
    expect(h.logs).toContainEqual({ level: "error", message: "reply write after failure", detail: "Permission denied (os error 13)" });
    expect(h.engine.getState().sendAlert?.body).toBe("the pack index is broken");
    expect(bodies(h, chatId).slice(2)).toEqual(["user:the message", "assistant:"]);
  });
});

describe("the end of a run", () => {
  it.each([
    ["a reply left empty by a failed write is written once more with the interrupted notice", 1, "assistant:**Error** — Reply was interrupted (app closed or send failed before completion).", []],
    ["a store that still refuses: the empty reply stays, the check is logged", 99, "assistant:", ["Permission denied (os error 13)"]],
  ] as const)("%s", async (_n, failing, reply, warned) => {
    const { chatId } = await openChat({ urlFetch: async () => Promise.reject(new Error("the pack index is broken")) });
    let updates = 0;
    h.data.failures.set("desktop_update_chat_message", () => (++updates <= failing ? "Permission denied (os error 13)" : null));
    await h.engine.sendUserMessage("the message");
    expect(bodies(h, chatId).slice(2)).toEqual(["user:the message", reply]);
    expect(h.logs.filter((l) => l.message === "end of run check failed").map((l) => l.detail)).toEqual(warned);
    // The open chat shows what is stored.
    expect(h.engine.getTranscript().activeMessages.map((m) => m.content).slice(2)).toEqual(h.data.chats.get(chatId)!.messages.slice(2).map((m) => m.content));
  });
});
