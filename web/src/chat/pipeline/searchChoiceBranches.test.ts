// The open chat's search choice off the plain road: the depth held on a draft until its first
// message, the switch with no chat open, the research prompt with no chat open, the catalog
// without a remote one, and a chat whose choice cannot be read.
import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, makeHostedHarness, until, writeCommands, type Harness } from "../../test/chatEngineHarness";
import { seedChat } from "../../test/fakeChatCommands";
import type { SendExtensions } from "./types";

let h: Harness;
afterEach(() => {
  h?.uninstall();
  localStorage.clear();
});

const confidential: SendExtensions["confidential"] = { isActive: () => true, trustGate: async () => ({ ok: true }), stream: async () => ({ text: "Fine." }) };

describe("the depth chosen on a draft", () => {
  it.each([
    ["research: stored with the first message", ["research"], "research"],
    ["research, then back to Standard: nothing stored", ["research", "expert"], undefined],
    ["Standard alone: nothing stored", ["expert"], undefined],
  ] as const)("%s", async (_n, choices, stored) => {
    h = makeHostedHarness({ confidential, researchSearchAllowed: () => true });
    const id = h.engine.createChat();
    for (const c of choices) await h.engine.setThreadSearchExperience(c);
    expect(h.engine.getState().threadSearchExperience).toBe(choices.at(-1));
    expect(writeCommands(h.shell)).toEqual([]);
    await h.engine.sendUserMessage("a first message");
    expect(h.data.chats.get(id)!.searchExperience).toBe(stored);
  });
});

describe("with no chat open", () => {
  it("the switch changes only what is shown", async () => {
    h = makeHarness();
    await h.engine.setThreadSearchEnabled(false);
    expect(h.engine.getState().threadSearchEnabled).toBe(false);
    expect(writeCommands(h.shell)).toEqual([]);
  });

  it.each([
    ["a prompt id, trimmed", "  law ", "law"],
    ["a blank one: the default", "   ", "default"],
  ])("the research prompt: %s, kept for no chat", (_n, given, shown) => {
    h = makeHarness();
    h.engine.setResearchPromptId(given);
    expect(h.engine.getState().researchPromptId).toBe(shown);
    expect(Object.keys(localStorage).filter((k) => k.startsWith("velmora.researchPrompt"))).toEqual([]);
  });
});

describe("the research prompts offered", () => {
  it.each([
    ["none without a remote list", {}, []],
    ["the remote list", { researchPromptCatalog: () => [{ id: "law", title: "Law", description: "", body: "LAW" }] }, ["law"]],
  ] as const)("%s", (_n, ext, ids) => {
    h = makeHarness({ extensions: ext as SendExtensions });
    expect(h.engine.researchPromptCatalog().map((p) => p.id)).toEqual(ids);
  });

  it.each([
    ["the local route: never", "local", true, false],
    ["the confidential route without the account's leave", "confidential", false, false],
    ["the confidential route with it", "confidential", true, true],
    ["the confidential route, nobody asked", "confidential", undefined, false],
  ] as const)("research offered on %s", (_n, intent, allowed, offered) => {
    const ext: SendExtensions = { confidential, ...(allowed === undefined ? {} : { researchSearchAllowed: () => allowed }) };
    h = intent === "local" ? makeHarness({ extensions: ext }) : makeHostedHarness(ext);
    expect(h.engine.researchSearchAllowed()).toBe(offered);
  });
});

describe("a chat whose choice cannot be read", () => {
  it("keeps the choice shown", async () => {
    h = makeHarness();
    const chat = seedChat(h.data, { messages: [], searchEnabled: true });
    await h.engine.reloadSummaries();
    await h.engine.setThreadSearchEnabled(false);
    h.data.failures.set("desktop_get_chat_search_experience", "unreadable");
    h.engine.selectChat(chat.id);
    await until(() => h.engine.getState().activeId === chat.id);
    await new Promise((r) => setTimeout(r, 20));
    expect(h.engine.getState()).toMatchObject({ threadSearchEnabled: false, threadSearchExperience: "expert" });
  });
});
