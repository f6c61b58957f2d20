// The send job's code loads with the first send: a load that fails keeps the typed message.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Harness } from "../../test/chatEngineHarness";

let h: Harness | null = null;
afterEach(() => {
  h?.uninstall();
  h = null;
  vi.doUnmock("./sendJob");
});

describe("the send job loaded on first use", () => {
  it("a failed load puts the message back with its skill, says so, stores nothing; the next send loads and goes", async () => {
    let available = false;
    vi.resetModules();
    vi.doMock("./sendJob", async (importOriginal) => {
      if (!available) throw new Error("chunk gone");
      return importOriginal();
    });
    const { makeHarness, writeCommands } = await import("../../test/chatEngineHarness");
    h = makeHarness();
    await h.engine.startStorageGate();
    const composer: string[] = [];
    h.engine.registerComposerPrefillHandler((text) => composer.push(text));
    const skill = { title: "Plan", description: "Plans.", steps: ["think"], draft: true };
    h.engine.createChat();

    expect(await h.engine.sendUserMessage("  plan my week please  ", { skill })).toBe(false);
    expect(composer).toEqual(["plan my week please"]);
    expect(h.engine.getState()).toMatchObject({
      isSending: false,
      pendingSkill: skill,
      sendAlert: { title: "This part could not be opened" },
    });
    expect(writeCommands(h.shell)).toEqual([]);
    expect(h.logs.filter((l) => l.level === "error").map((l) => l.message)).toEqual(["the send pipeline could not be loaded"]);

    available = true;
    h.replies.push({ pieces: ["Done."] });
    expect(await h.engine.sendUserMessage("plan my week please")).toBe(true);
    expect(writeCommands(h.shell).slice(0, 3)).toEqual(["desktop_create_chat", "desktop_add_chat_message", "desktop_add_chat_message"]);
    expect(h.streams).toHaveLength(1);
  });
});
