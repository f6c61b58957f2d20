// The engine's hooks to the page and its small actions: the composer's focus and text (held until
// a composer registers), the transcript pin, each alert's dismissal, a reply removed alone, and an
// empty folder forgotten.
import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, openSeededChat, until, type Harness } from "../../test/chatEngineHarness";
import { parseAssistantMeta } from "../store/messageMeta";

let h: Harness;
afterEach(() => h?.uninstall());

describe("the page's hooks", () => {
  it("text for the composer waits for one to register, is trimmed, and a blank text is dropped; insert keeps it as it is", () => {
    h = makeHarness();
    const got: string[] = [];
    let focused = 0;
    h.engine.prefillComposer("  held text  ");
    h.engine.prefillComposer("   ");
    const off = h.engine.registerComposerPrefillHandler((t) => got.push(t));
    expect(got).toEqual(["held text"]);
    const offFocus = h.engine.registerComposerFocusHandler(() => focused++);
    h.engine.insertIntoComposer("/help ");
    expect(got).toEqual(["held text", "/help "]);
    expect(focused).toBe(1);
    offFocus();
    h.engine.insertIntoComposer("x");
    expect(focused).toBe(1);
    off();
    h.engine.insertIntoComposer("later");
    expect(got).toHaveLength(3);
    // The next composer gets what came meanwhile.
    h.engine.registerComposerPrefillHandler((t) => got.push(t));
    expect(got.at(-1)).toBe("later");
  });

  it("a hook's remover leaves a newer hook in place", () => {
    h = makeHarness();
    let first = 0;
    let second = 0;
    const offFirst = h.engine.registerTranscriptPinHandler(() => first++);
    h.engine.registerTranscriptPinHandler(() => second++);
    offFirst();
    h.engine.pinTranscriptToBottom();
    expect([first, second]).toEqual([0, 1]);
    const offFocusA = h.engine.registerComposerFocusHandler(() => first++);
    h.engine.registerComposerFocusHandler(() => second++);
    offFocusA();
    h.engine.insertIntoComposer("t");
    expect([first, second]).toEqual([0, 2]);
  });

  it("each alert goes when dismissed", () => {
    h = makeHarness();
    const core = (h.engine as unknown as { core: { set(p: Record<string, unknown>): void } }).core;
    const alert = { title: "t", body: "b" };
    core.set({ sendAlert: alert, searchFailureAlert: alert, urlFetchFailureAlert: alert, agentTeamsFailureAlert: alert, categoryRefineSuggestion: { chatId: "c" } });
    h.engine.dismissSendAlert();
    expect(h.engine.getState().sendAlert).toBeNull();
    expect(h.engine.getState().searchFailureAlert).toEqual(alert);
    h.engine.dismissSearchFailureAlert();
    expect(h.engine.getState().searchFailureAlert).toBeNull();
    expect(h.engine.getState().urlFetchFailureAlert).toEqual(alert);
    h.engine.dismissUrlFetchFailureAlert();
    expect(h.engine.getState().urlFetchFailureAlert).toBeNull();
    expect(h.engine.getState().agentTeamsFailureAlert).toEqual(alert);
    h.engine.dismissAgentTeamsFailureAlert();
    expect(h.engine.getState().agentTeamsFailureAlert).toBeNull();
    h.engine.clearCategoryRefinementSuggestion();
    expect(h.engine.getState().categoryRefineSuggestion).toBeNull();
  });

  it("an empty folder made by hand is forgotten with the folders under it", () => {
    h = makeHarness();
    h.engine.addEmptyFolder(["Work", "Q3"]);
    h.engine.addEmptyFolder(["Home"]);
    expect(h.engine.getState().emptyCategoryFolders.length).toBeGreaterThan(0);
    h.engine.forgetFolder(["Work"]);
    expect(JSON.stringify(h.engine.getState().emptyCategoryFolders)).not.toContain("Work");
    expect(JSON.stringify(h.engine.getState().emptyCategoryFolders)).toContain("Home");
  });
});

describe("removing a reply alone", () => {
  it("the reply goes and its user message stays; a message that is no reply is refused with the alert", async () => {
    h = makeHarness();
    const chat = await openSeededChat(h, {
      messages: [
        { id: "11111111-1111-4111-8111-111111111111", role: "user", content: "question", timestamp: 1 },
        { id: "22222222-2222-4222-8222-222222222222", role: "assistant", content: "answer", timestamp: 2 },
      ],
    });
    await h.engine.removeAssistantMessage(chat.id, "11111111-1111-4111-8111-111111111111");
    expect(h.alerts).toHaveLength(1);
    expect(chat.messages).toHaveLength(2);
    await h.engine.removeAssistantMessage(chat.id, "22222222-2222-4222-8222-222222222222");
    expect(chat.messages.map((m) => `${m.role}:${parseAssistantMeta(m.content).body}`)).toEqual(["user:question"]);
  });
});
