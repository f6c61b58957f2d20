import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "../../test/fakeShell";
import {
  DesktopChatStore,
  askDesktopChatRootEarly,
  compareMessages,
  getDesktopChatRoot,
  normalizeSummary,
  setDesktopChatRoot,
  type ChatMessage,
} from "./chatStore";
import { categoryPathKey, normalizeCategoryPath } from "./categoryPath";

let shell: FakeShell;
const store = new DesktopChatStore();

beforeEach(() => {
  shell = installFakeShell();
});
afterEach(() => shell.uninstall());

function answer(cmd: string, value: unknown) {
  shell.on(cmd, () => value);
}

describe("desktop chat store: one command per operation", () => {
  const id = "  3f2a0c1e-1111-4222-8333-444455556666 ";
  const cases: Array<{ name: string; run: () => Promise<unknown>; cmd: string; args: Record<string, unknown> }> = [
    { name: "createChat with a blank preferred id sends null", run: () => store.createChat("  "), cmd: "desktop_create_chat", args: { preferredChatId: null } },
    { name: "createChat trims the preferred id", run: () => store.createChat(id), cmd: "desktop_create_chat", args: { preferredChatId: id.trim() } },
    { name: "deleteChat trims", run: () => store.deleteChat(id), cmd: "desktop_delete_chat", args: { chatId: id.trim() } },
    { name: "getMessages passes the id as given", run: () => store.getMessages(id), cmd: "desktop_get_chat_messages", args: { chatId: id } },
    {
      name: "addMessage without id sends null",
      run: () => store.addMessage(id, { role: "user", content: " hi ", timestamp: 5 }),
      cmd: "desktop_add_chat_message",
      args: { chatId: id, id: null, role: "user", content: " hi ", timestamp: 5 },
    },
    {
      name: "deleteMessageRange trims all three ids",
      run: () => store.deleteMessageRange(id, " a ", " b "),
      cmd: "desktop_delete_message_range",
      args: { chatId: id.trim(), fromMessageId: "a", toMessageId: "b" },
    },
    {
      name: "setChatCategoryPath: manual only when exactly true, turns only above 0",
      run: () => store.setChatCategoryPath(id, ["Work"], { manual: true, categoryAutoAtUserTurns: 0 }),
      cmd: "desktop_set_chat_category_path",
      args: { chatId: id.trim(), path: ["Work"], manual: true, categoryAutoAtUserTurns: null },
    },
    {
      name: "setConversationScheduledState sends two-space JSON",
      run: () => store.setConversationScheduledState(id, { a: 1 }),
      cmd: "desktop_set_conversation_scheduled_state",
      args: { chatId: id.trim(), stateJson: '{\n  "a": 1\n}' },
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      shell.on(c.cmd, () => (c.cmd === "desktop_create_chat" ? { id: "x", title: "New chat", updatedAt: 1, preview: "", expiresAt: null } : c.cmd === "desktop_get_chat_messages" ? [] : c.cmd === "desktop_add_chat_message" ? { id: "m", role: "user", content: "", timestamp: 5 } : null));
      await c.run();
      expect(shell.calls).toEqual([{ cmd: c.cmd, args: c.args }]);
    });
  }

  it("pruneExpired calls nothing", async () => {
    await store.pruneExpired();
    expect(shell.calls).toEqual([]);
  });

  it("a refused command rejects with the command's own text", async () => {
    shell.on("desktop_update_chat_message", () => {
      throw "message not found";
    });
    await expect(store.updateMessageContent("c", "m", "x")).rejects.toThrow(/^message not found$/);
  });
});

describe("the data folder asked for early", () => {
  const rootCalls = () => shell.calls.filter((c) => c.cmd === "desktop_get_chat_root").length;

  it("is the answer to the first question only; later ones ask again", async () => {
    let root = "/data/one";
    shell.on("desktop_get_chat_root", () => root);
    askDesktopChatRootEarly();
    askDesktopChatRootEarly();
    root = "/data/two";
    expect(await getDesktopChatRoot()).toBe("/data/one");
    expect(rootCalls()).toBe(1);
    expect(await getDesktopChatRoot()).toBe("/data/two");
    expect(rootCalls()).toBe(2);
  });

  it("is dropped once a folder is set, and its failure reaches whoever takes it", async () => {
    shell.on("desktop_set_chat_root", () => null);
    shell.on("desktop_get_chat_root", () => "/data/old");
    askDesktopChatRootEarly();
    await setDesktopChatRoot("/data/new");
    shell.on("desktop_get_chat_root", () => "/data/new");
    expect(await getDesktopChatRoot()).toBe("/data/new");

    shell.on("desktop_get_chat_root", () => {
      throw "the settings file could not be read";
    });
    askDesktopChatRootEarly();
    await expect(getDesktopChatRoot()).rejects.toThrow(/settings file could not be read/);
  });
});

describe("desktop chat store: normalising answers", () => {
  it("orders equal-time messages user first, then by id", async () => {
    answer("desktop_get_chat_messages", [
      { id: "b", role: "assistant", content: "", timestamp: 10 },
      { id: "z", role: "user", content: "", timestamp: 10 },
      { id: "a", role: "assistant", content: "", timestamp: 10 },
      { id: "0", role: "user", content: "", timestamp: 9 },
    ]);
    const list = await store.getMessages("c");
    expect(list.map((m) => m.id)).toEqual(["0", "z", "a", "b"]);
  });

  it.each([
    ["blank-only category path is dropped", { categoryPath: [" ", ""] }, {}],
    ["category path is normalised", { categoryPath: [" Work//Notes ", "A", "B"] }, { categoryPath: ["Work Notes", "A"] }],
    ["auto turns of 0 are dropped", { categoryAutoAtUserTurns: 0 }, {}],
    ["truthy flags become true", { categoryPathManual: 1, scheduleHub: "yes" }, { categoryPathManual: true, scheduleHub: true }],
  ])("%s", (_name, extra, expected) => {
    const s = normalizeSummary({ id: "i", title: "t", updatedAt: 3, preview: "p", expiresAt: null, ...extra });
    expect(s).toEqual({ id: "i", title: "t", updatedAt: 3, preview: "p", expiresAt: null, ...expected });
  });

  it.each([
    ["research", "research"],
    ["fast", "expert"],
    ["auto", "expert"],
    ["expert", "expert"],
    ["odd", null],
    [null, null],
  ])("search experience %s reads as %s", async (stored, expected) => {
    answer("desktop_get_chat_search_experience", stored);
    expect(await store.getChatSearchExperience("c")).toBe(expected);
  });

  it("search switch is off only when the command says false", async () => {
    answer("desktop_get_chat_search_enabled", null);
    expect(await store.getChatSearchEnabled("c")).toBe(true);
    answer("desktop_get_chat_search_enabled", false);
    expect(await store.getChatSearchEnabled("c")).toBe(false);
  });
});

describe("category paths", () => {
  it("keeps two names of at most 48 units and keys them", () => {
    const long = "x".repeat(60);
    expect(normalizeCategoryPath([` ${long} `, "a\\b", "c"])).toEqual(["x".repeat(48), "a b"]);
    expect(categoryPathKey(["A", "B"])).toBe("A\u0001B");
    expect(categoryPathKey([])).toBe("");
  });
});

it("message order compares time, then user first, then id", () => {
  const m = (id: string, role: string, timestamp: number): ChatMessage => ({ id, role, content: "", timestamp });
  expect(compareMessages(m("a", "assistant", 1), m("b", "user", 2))).toBeLessThan(0);
  expect(compareMessages(m("a", "assistant", 2), m("b", "user", 2))).toBeGreaterThan(0);
  expect(compareMessages(m("a", "user", 2), m("b", "user", 2))).toBeLessThan(0);
});
