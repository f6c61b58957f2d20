import { describe, expect, it } from "vitest";
import { cleanModelTitle, titleFromMessages, wantsTitle } from "./titles";
import { fallbackFollowUps, isTrivialUserText, parseFollowUpAnswer } from "./followUps";

const m = (role: string, content: string) => ({ id: content, role, content, timestamp: 0 });

describe("chat titles", () => {
  it("joins message snippets", () => {
    expect(titleFromMessages([m("system", "sys"), m("user", "Hello   there"), m("assistant", "General Kenobi")])).toBe("Hello there · General Kenobi");
    expect(titleFromMessages([])).toBe("New chat");
  });

  it.each([
    ['"Budget planning for Q3."\nremark', "Budget planning for Q3"],
    ["## Budget planning", "Budget planning"],
    ['Title: "Quoted"', '"Quoted'],
    ["**Bold** title", "Bold title"],
    ["   ", ""],
  ])("model answer %j becomes %j", (answer, title) => {
    expect(cleanModelTitle(answer)).toBe(title);
  });

  it("only a real exchange names a chat: error and blocked replies, thinking and trailers never do", () => {
    const error = m("assistant", "**Error** — Can't reach the model server at 127.0.0.1:11434 — is it running?");
    const blocked = m("assistant", '**Blocked** — Your message did not pass the safety policy (high).\n\n<!-- velmora-meta: {"guardBlock":{"phase":"prompt"}} -->');
    const user = m("user", 'Why do tides happen?\n\n<!-- velmora-user-meta: {"attachments":[]} -->');
    expect(wantsTitle("New chat", [user, error])).toBe(false);
    expect(wantsTitle("New chat", [user, blocked])).toBe(false);
    expect(titleFromMessages([user, error])).toBe("Why do tides happen?");
    const thought = m("assistant", "Let me think about the moon.\n\n<!-- velmora:thinking-end -->\n\nThe moon pulls the sea.");
    expect(wantsTitle("New chat", [user, error, thought])).toBe(true);
    expect(titleFromMessages([user, error, thought])).toBe("Why do tides happen? · The moon pulls the sea.");
  });

  it("names only chats with the default title that hold a user message and a reply", () => {
    const msgs = [m("user", "q"), m("assistant", "a")];
    expect(wantsTitle(" new CHAT ", msgs)).toBe(true);
    expect(wantsTitle("Renamed", msgs)).toBe(false);
    expect(wantsTitle("New chat", [m("user", "q"), m("assistant", " ")])).toBe(false);
  });
});

describe("follow-up questions", () => {
  it.each([
    ["thanks!", true],
    ["ok", true],
    ["hmmm?", true],
    ["hello, what is the latest release of node?", false],
    ["How does gradient descent scale with more data in practice?", false],
  ])("%j trivial: %s", (text, trivial) => {
    expect(isTrivialUserText(text)).toBe(trivial);
  });

  it("reads fenced JSON and keeps questions longer than 4 characters", () => {
    expect(parseFollowUpAnswer('```json\n["Why?", "How does it scale with more data?"]\n```')).toEqual(["How does it scale with more data?"]);
    expect(parseFollowUpAnswer('Sure: {"questions": ["A longer one?"]}')).toEqual(["A longer one?"]);
    expect(parseFollowUpAnswer('Here: ["First question here?", "Second question?"] done')).toEqual(["First question here?", "Second question?"]);
  });

  it("falls back to the reply's own questions, else three general ones", () => {
    expect(fallbackFollowUps("topic", "- Want to see an example?\n2. Should we compare prices?")).toEqual(["Want to see an example?", "Should we compare prices?"]);
    expect(fallbackFollowUps("short", "No questions here.")[0]).toBe("What else should I know about this?");
  });
});

describe("fallback follow-up questions", () => {
  it.each([
    ["en", "What else should I know about tide tables?", "Can you summarize the key takeaways in simpler terms?"],
    ["zh-CN", "关于“tide tables”，我还应该了解什么？", "能用更简单的话总结一下要点吗？"],
  ])("speak the interface language (%s)", (locale, first, second) => {
    expect(fallbackFollowUps("tide tables", "No questions here.", locale).slice(0, 2)).toEqual([first, second]);
  });

  it.each([
    ["en", "What do these files say??", "What else should I know about What do these files say?"],
    ["zh-CN", "这些上传的文件都说了些什么？", "关于“这些上传的文件都说了些什么”，我还应该了解什么？"],
  ])("never double the question's own mark (%s)", (locale, asked, first) => {
    expect(fallbackFollowUps(asked, "No questions here.", locale)[0]).toBe(first);
  });
});
