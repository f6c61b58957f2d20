// The engine's small rules: which change of a chat's record or a message draws its row again
// (each field alone), the shortened texts at their limits, and which failures count as a stop.
import { describe, expect, it } from "vitest";
import type { ChatMessage, ChatSummary } from "../store/chatStore";
import { ChatStreamTimeoutError } from "../../transport/guards/idleWatchdog";
import { errorMessage, errorName, isAbortError, isPlainFirstText, reuseUnchangedMessages, reuseUnchangedSummaries, shortenKeepingLines, shortenText } from "./engineCore";

const summary: ChatSummary = { id: "a", title: "T", updatedAt: 1, preview: "p", expiresAt: null, categoryPath: ["Work"], categoryPathManual: true, categoryAutoAtUserTurns: 2, scheduleHub: true };

describe("rows drawn again only where something changed", () => {
  it.each<[string, Partial<ChatSummary>]>([
    ["the title", { title: "T2" }],
    ["the time", { updatedAt: 2 }],
    ["the preview", { preview: "q" }],
    ["the expiry", { expiresAt: 5 }],
    ["the folder", { categoryPath: ["Home"] }],
    ["a folder one deeper", { categoryPath: ["Work", "Sub"] }],
    ["no folder", { categoryPath: undefined }],
    ["the folder set by hand", { categoryPathManual: undefined }],
    ["the filing turn", { categoryAutoAtUserTurns: 3 }],
    ["the schedule hub", { scheduleHub: undefined }],
  ])("%s changed: a new record for that row, the others kept", (_n, change) => {
    const other = { ...summary, id: "b" };
    const shown = [summary, other];
    const fresh: ChatSummary[] = [{ ...summary, ...change }, { ...other }];
    const out = reuseUnchangedSummaries(shown, fresh);
    expect(out).not.toBe(shown);
    expect(out[0]).toBe(fresh[0]);
    expect(out[1]).toBe(other);
  });

  it("nothing changed: the shown list itself, even from fresh copies; an empty list stays itself", () => {
    const shown = [summary, { ...summary, id: "b", categoryPath: undefined }];
    expect(reuseUnchangedSummaries(shown, shown.map((s) => ({ ...s, categoryPath: s.categoryPath ? [...s.categoryPath] : undefined })))).toBe(shown);
    const empty: ChatSummary[] = [];
    expect(reuseUnchangedSummaries(empty, [])).toBe(empty);
    const fresh = [summary];
    expect(reuseUnchangedSummaries([], fresh)).toBe(fresh);
  });

  it("a row added, removed or moved gives a new list that keeps the unchanged records", () => {
    const b = { ...summary, id: "b" };
    const added = reuseUnchangedSummaries([summary], [{ ...summary }, { ...b }]);
    expect(added).toHaveLength(2);
    expect(added[0]).toBe(summary);
    const removed = reuseUnchangedSummaries([summary, b], [{ ...summary }]);
    expect(removed).toEqual([summary]);
    expect(removed[0]).toBe(summary);
    const shown = [summary, b];
    const moved = reuseUnchangedSummaries(shown, [{ ...b }, { ...summary }]);
    expect(moved).not.toBe(shown);
    expect(moved[0]).toBe(b);
    expect(moved[1]).toBe(summary);
  });

  it.each<[string, Partial<ChatMessage>]>([
    ["the text", { content: "y" }],
    ["the role", { role: "assistant" }],
    ["the time", { timestamp: 9 }],
  ])("a message whose %s changed is drawn again", (_n, change) => {
    const m: ChatMessage = { id: "m", role: "user", content: "x", timestamp: 1 };
    const shown = [m];
    const out = reuseUnchangedMessages(shown, [{ ...m, ...change }]);
    expect(out[0]).not.toBe(m);
    expect(reuseUnchangedMessages(shown, [{ ...m }])).toBe(shown);
  });
});

describe("shortened texts", () => {
  it.each([
    ["  a \n\t b  ", 10, "a b"],
    ["abcde", 5, "abcde"],
    ["abcdef", 5, "abcd…"],
  ])("shortenText(%j, %i) = %j", (text, n, want) => {
    expect(shortenText(text, n)).toBe(want);
  });

  it.each([
    ["line one  \r\n\tline   two", 100, "line one\nline two"],
    ["a\n\n\n\nb", 100, "a\n\nb"],
    ["a\n\nb", 100, "a\n\nb"],
    ["  \n a \n  ", 100, "a"],
    ["abcde", 5, "abcde"],
    ["abc\ndef", 5, "abc\n…"],
  ])("shortenKeepingLines(%j, %i) = %j", (text, n, want) => {
    expect(shortenKeepingLines(text, n)).toBe(want);
  });
});

describe("failures", () => {
  it.each([
    [new Error("m"), "m", "Error"],
    [new TypeError("t"), "t", "TypeError"],
    ["text", "text", "Error"],
    [42, "42", "Error"],
    [null, "null", "Error"],
  ] as const)("errorMessage and errorName of %j", (err, message, name) => {
    expect(errorMessage(err)).toBe(message);
    expect(errorName(err)).toBe(name);
  });

  it.each([
    ["an AbortError", Object.assign(new Error("x"), { name: "AbortError" }), undefined, true],
    ["a DOMException named AbortError", new DOMException("x", "AbortError"), undefined, true],
    ["another DOMException", new DOMException("x", "NetworkError"), undefined, false],
    ["a plain error", new Error("x"), undefined, false],
    ["an object named AbortError", { name: "AbortError" }, undefined, false],
    ["any failure once the signal is aborted", new Error("x"), "aborted", true],
    ["the idle timeout, though the signal is aborted", new ChatStreamTimeoutError(30_000), "aborted", false],
    ["a plain error with a live signal", new Error("x"), "live", false],
  ] as const)("%s counts as a stop: %s", (_n, err, signal, want) => {
    const c = new AbortController();
    if (signal === "aborted") c.abort();
    expect(isAbortError(err, signal ? c.signal : undefined)).toBe(want);
  });
});

describe("a reply's first words written into its row as they are", () => {
  it.each<[string, string, boolean]>([
    ["words", "Hello there", true],
    ["a digit first", "2024 was a year", true],
    ["CJK words", "你好，世界", true],
    ["punctuation inside", "Sure, here's one.", true],
    ["nothing", "", false],
    ["a blank first", " Hello", false],
    ["a line break", "Hello\nthere", false],
    ["bold", "**Hello**", false],
    ["inline code", "Run `ls`", false],
    ["a heading", "# Title", false],
    ["a list dash", "- item", false],
    ["an ordered list", "1. item", false],
    ["an ordered list with a parenthesis", "1) item", false],
    ["a thinking block", "<think>", false],
    ["HTML", "Hi <b>", false],
    ["a formula", "Cost $x$", false],
    ["a link", "See [here]", false],
    ["a table", "a | b", false],
    ["an emphasis underscore", "snake_case", false],
    ["an entity", "Fish &amp; chips", false],
    ["a strikethrough", "No ~~way", false],
    ["a quote", "Hi > there", false],
    ["a backslash", "C:\\dir", false],
  ])("%s: %s", (_name, text, plain) => {
    expect(isPlainFirstText(text)).toBe(plain);
  });
});
