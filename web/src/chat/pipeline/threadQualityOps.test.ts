import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { makeHarness, until, type Harness } from "../../test/chatEngineHarness";
import { translate } from "../../i18n/translate";
import { parseAssistantMeta } from "../store/messageMeta";
import { THREAD_QUALITY_KEY, threadCollapseCount } from "./threadQuality";

const GEMMA = "gemma4:31b";
const LOOP = `Here is the plan.\n\n*${translate("en", "chat.output.repetitionNotice")}*`;
let h: Harness;

beforeEach(async () => {
  h = makeHarness();
  h.route.model = GEMMA;
  await h.engine.startStorageGate();
});

afterEach(() => {
  h.uninstall();
  localStorage.clear();
});

async function send(text: string, reply: string): Promise<void> {
  h.replies.push({ pieces: [reply] });
  await h.engine.sendUserMessage(text);
  await until(() => !h.engine.getState().isSending);
}

describe("thread quality in a chat", () => {
  it("counts stops of the affected family, raises later penalties, shows again after a dismissal; other models change nothing", async () => {
    await send("Plan my week", LOOP);
    const chatId = h.engine.getState().activeId!;
    expect(threadCollapseCount(chatId)).toBe(1);
    expect(h.engine.activeThreadCollapseCount()).toBe(1);
    expect(h.streams[0]!.sampling).toBeNull();

    h.engine.dismissThreadQualityBanner(chatId);
    expect(h.engine.getState().threadQualityDismissed).toEqual([chatId]);
    await send("Again", LOOP);
    // The next request carried the first penalty step; the new stop brings the banner back.
    expect(h.streams[1]!.sampling).toEqual({ frequencyPenalty: 0.4, presencePenalty: 0.15 });
    expect(h.engine.getState().threadQualityDismissed).toEqual([]);
    await send("Once more", "All fine now.");
    expect(h.streams[2]!.sampling).toEqual({ frequencyPenalty: 0.55, presencePenalty: 0.15 });
    expect(threadCollapseCount(chatId)).toBe(2);

    // Another model: the count is not shown, not raised, and no penalties go out.
    h.route.model = "llama3.2:3b";
    expect(h.engine.activeThreadCollapseCount()).toBe(0);
    await send("With llama", LOOP);
    expect(h.streams[3]!.sampling).toBeNull();
    expect(threadCollapseCount(chatId)).toBe(2);
  });

  it("summarize & continue: one summary request, a stored '(continued)' chat with a clean count, the continuation sent there", async () => {
    await send("Plan a trip to Kyoto", LOOP);
    await send("Go on", LOOP);
    const oldId = h.engine.getState().activeId!;
    await h.engine.renameChat(oldId, "Kyoto trip");
    h.taskAnswer = (o) => (o.conversationId?.startsWith("thread-summary:") ? "  - Goal: a week in Kyoto\n" : "[]");
    h.replies.push({ pieces: ["Sure, continuing."] });
    await h.engine.summarizeAndContinueThread();
    await until(() => !h.engine.getState().isSending && h.engine.getState().activeId !== oldId);

    const summaryTask = h.tasks.find((t) => t.conversationId === `thread-summary:${oldId}`)!;
    expect(summaryTask).toMatchObject({ model: GEMMA, maxTokens: 1024, sampling: { frequencyPenalty: 0.85, presencePenalty: 0.15 } });
    expect(summaryTask.messages).toHaveLength(1);
    expect(summaryTask.messages[0]!.content).toContain("Original chat title: Kyoto trip\n\nTranscript:\n\n### User\nPlan a trip to Kyoto");

    const newId = h.engine.getState().activeId!;
    const summary = h.engine.getState().summaries.find((s) => s.id === newId)!;
    expect(summary.title).toBe("Kyoto trip (continued)");
    expect(threadCollapseCount(newId)).toBe(0);
    expect(threadCollapseCount(oldId)).toBe(2);
    const messages = await h.engine.getChatMessages(newId);
    expect(messages[0]!.content).toBe(
      "Continue our conversation from **Kyoto trip**. Here is a summary of what we covered:\n\n- Goal: a week in Kyoto\n\nPlease pick up from here — do not repeat the summary verbatim.",
    );
    expect(parseAssistantMeta(messages[1]!.content).meta).toMatchObject({ continuedFromChatId: oldId, continuedFromTitle: "Kyoto trip" });
    expect(h.engine.getState().sendStatus).toBeNull();
  });

  it.each([
    ["an empty summary", () => "   ", translate("en", "threadQuality.summarizeFailedBody")],
    [
      "a failure, its message on one line and cut",
      () => {
        throw new Error(`model\n  overloaded ${"x".repeat(600)}`);
      },
      // 480 characters in all, the "…" among them.
      `model overloaded ${"x".repeat(479 - "model overloaded ".length)}…`,
    ],
  ])("summarize & continue with %s shows the failure and makes no chat", async (_l, answer, body) => {
    await send("One", LOOP);
    await send("Two", LOOP);
    const chats = h.data.chats.size;
    h.taskAnswer = answer as () => string;
    await h.engine.summarizeAndContinueThread();
    expect(h.engine.getState().sendAlert).toEqual({ title: "Could not summarize thread", body });
    expect(h.data.chats.size).toBe(chats);
    expect(h.engine.getState().sendStatus).toBeNull();
  });

  it("does nothing below two stops; regenerate takes the last stopped reply; a deleted chat's counter stays", async () => {
    await send("One", LOOP);
    const chatId = h.engine.getState().activeId!;
    await h.engine.summarizeAndContinueThread();
    expect(h.tasks.some((t) => t.conversationId?.startsWith("thread-summary:"))).toBe(false);

    h.replies.push({ pieces: ["A better answer."] });
    await h.engine.regenerateLastRepetitionAssistant();
    await until(() => !h.engine.getState().isSending);
    const messages = await h.engine.getChatMessages(chatId);
    expect(messages.map((m) => parseAssistantMeta(m.content).body)).toEqual(["One", "A better answer."]);

    expect(await h.engine.removeChat(chatId)).toBe(true);
    expect(JSON.parse(localStorage.getItem(THREAD_QUALITY_KEY) ?? "{}")).toEqual({ [chatId]: 1 });
  });
});
