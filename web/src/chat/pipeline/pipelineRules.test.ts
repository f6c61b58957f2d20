// The send pipeline's own rules at their edges: which text asks to continue a reply (and so goes
// without a search), and the chat titles made from messages or from the background model.
import { describe, expect, it } from "vitest";
import { isContinuePrompt } from "./sendQueue";
import { isUnreachable } from "./modelCall";
import { cleanModelTitle, displayChatTitle, hasDefaultTitle, titleFromMessages, titleRequestMessages, titleTranscript, TITLE_SYSTEM_PROMPT, wantsTitle } from "./titles";

const m = (role: string, content: string) => ({ id: content.slice(0, 8), role, content, timestamp: 0 });

describe("a continue prompt", () => {
  it.each([
    ["the English prompt", "Continue your previous reply from exactly where you stopped. Do not repeat any text you already wrote.", true],
    ["the English prompt with blanks around it", "  Continue your previous reply from exactly where you stopped. Do not repeat any text you already wrote.\n", true],
    ["the Chinese prompt", "请从你上次停下的位置继续之前的回复，不要重复已写过的内容。", true],
    ["the Chinese prompt's first twelve characters inside other text", "好的。请从你上次停下的位置继续之前的回复吧", true],
    ["its first eleven characters only", "请从你上次停下的位置继", false],
    ["the first phrase alone, in capitals", "CONTINUE YOUR PREVIOUS REPLY please", true],
    ["the second phrase alone", "and do not repeat any text you already wrote", true],
    ["a near phrase", "continue your reply", false],
    ["an ordinary message", "Why do tides happen?", false],
    ["nothing", "", false],
  ])("%s: %s", (_n, text, want) => {
    expect(isContinuePrompt(text)).toBe(want);
  });
});

describe("chat titles at their edges", () => {
  it.each([
    ["New chat", true],
    ["  new chat  ", true],
    ["NEW CHAT", true],
    ["New chat 2", false],
    ["New  chat", false],
    ["", false],
    [null, false],
  ])("hasDefaultTitle(%j) = %s", (title, want) => {
    expect(hasDefaultTitle(title)).toBe(want);
  });

  it.each([
    [null, "Chat"],
    ["   ", "Chat"],
    ["new chat", "New chat"],
    ["Tides", "Tides"],
  ])("displayChatTitle(%j) = %j", (title, want) => {
    const t = (k: string) => ({ "chat.menuDefaultTitle": "Chat", "chat.newChat": "New chat" })[k] ?? k;
    expect(displayChatTitle(title, t)).toBe(want);
  });

  it.each([
    ["a snippet of 40 characters stays whole", [m("user", "a".repeat(40))], "a".repeat(40)],
    ["one of 41 is cut to 39 and an ellipsis", [m("user", "a".repeat(41))], `${"a".repeat(39)}…`],
    ["blank messages and other roles add nothing", [m("tool", "tool text"), m("user", "   "), m("assistant", "Answer")], "Answer"],
    ["at most six snippets", Array.from({ length: 8 }, (_, i) => m("user", `p${i}`)), "p0 · p1 · p2 · p3 · p4 · p5"],
    ["72 characters stay whole", [m("user", "a".repeat(36)), m("assistant", "b".repeat(33))], `${"a".repeat(36)} · ${"b".repeat(33)}`],
    ["73 are cut to 71 and an ellipsis", [m("user", "a".repeat(36)), m("assistant", "b".repeat(34))], `${"a".repeat(36)} · ${"b".repeat(32)}…`],
    ["nothing nameable: the default title", [m("assistant", "**Error** — no server")], "New chat"],
  ])("titleFromMessages: %s", (_n, messages, want) => {
    expect(titleFromMessages(messages)).toBe(want);
  });

  it("wants a title only with a user message and a usable reply", () => {
    expect(wantsTitle("New chat", [m("assistant", "Answer")])).toBe(false);
    expect(wantsTitle("New chat", [m("user", "Question")])).toBe(false);
    expect(wantsTitle(null, [m("user", "Q"), m("assistant", "A")])).toBe(false);
    expect(wantsTitle("New chat", [m("system", "S"), m("user", "Q"), m("assistant", "A")])).toBe(true);
  });

  it("the transcript for the background model: labelled lines within 6,000 characters, the last cut with an ellipsis", () => {
    expect(titleTranscript([m("user", " Q "), m("system", "S"), m("assistant", "A"), m("assistant", "  ")])).toBe("User: Q\n\nAssistant: A");
    const long = titleTranscript([m("user", "a".repeat(3000)), m("assistant", "b".repeat(4000))]);
    const [first, second] = long.split("\n\n");
    expect(first).toBe(`User: ${"a".repeat(3000)}`);
    // 3,006 characters and its two separators are used: 6,000 - 3,008 - 50 of the next.
    expect(second).toBe(`Assistant: ${"b".repeat(2942)}…`);
    // A line that fits exactly: 5,998 characters and its separators.
    expect(titleTranscript([m("user", "a".repeat(5992))])).toBe(`User: ${"a".repeat(5992)}`);
    expect(titleTranscript([m("user", "a".repeat(5993))])).toBe(`User: ${"a".repeat(5950)}…`);
    // Room for 42 characters: the next line is cut to them; for 32, it is left out.
    expect(titleTranscript([m("user", "a".repeat(5900)), m("assistant", "b".repeat(200))]).split("\n\n")[1]).toBe(`Assistant: ${"b".repeat(42)}…`);
    expect(titleTranscript([m("user", "a".repeat(5910)), m("assistant", "b".repeat(200))]).split("\n\n")).toHaveLength(1);
  });

  it("the request to the background model", () => {
    expect(titleRequestMessages("User: Q")).toEqual([
      { role: "system", content: TITLE_SYSTEM_PROMPT },
      { role: "user", content: "Transcript:\n\nUser: Q\n\nTitle:" },
    ]);
  });

  it.each([
    ["`Backticked`", "Backticked"],
    ["'single'", "single"],
    ["title: lower case label", "lower case label"],
    ["TITLE : spaced label", "spaced label"],
    ["### Deep heading", "Deep heading"],
    ["Ends with dots...", "Ends with dots"],
    ["First line\nSecond line", "First line"],
    ["\n\nAfter blank lines", "After blank lines"],
    ["...", ""],
    ["**Error** — the model crashed", ""],
    ["t".repeat(120), "t".repeat(120)],
    ["t".repeat(121), `${"t".repeat(117)}…`],
  ])("cleanModelTitle(%j) = %j", (answer, want) => {
    expect(cleanModelTitle(answer)).toBe(want);
  });
});

describe("a server that did not answer at all", () => {
  it.each([
    "curl: (7) Could not connect to server",
    "couldn't connect to host",
    "Failed to connect to 127.0.0.1 port 11434",
    "Connection refused",
    "Connection reset by peer",
    "could not reach the server at x",
    "Couldn't reach the model server",
    "Empty reply from server",
    "Recv failure: Connection reset",
    "transfer closed with outstanding read data remaining",
    "Connection timed out after 10001 milliseconds",
    "Couldn't resolve host name",
    "Could not resolve host: models.local",
  ])("%j: unreachable", (text) => {
    expect(isUnreachable(new Error(text))).toBe(true);
    expect(isUnreachable(text)).toBe(true);
  });

  it.each(["HTTP 500 Internal Server Error", "connection ok", "model not found", "timed out waiting for tokens", "reset the conversation", ""])("%j: it answered", (text) => {
    expect(isUnreachable(new Error(text))).toBe(false);
  });
});
