// The confidential route's two error kinds of its own: the refused session, with the text the
// user reads, and the reply cut short, told apart from every other failure.
import { expect, test } from "vitest";
import { ConfidentialReplyCutShortError, isConfidentialReplyCutShort } from "./cutShort";
import { ChatUnauthorizedError } from "./unauthorized";

test("a refused session reads as one, in the user's words unless a text is given", () => {
  expect(new ChatUnauthorizedError()).toMatchObject({ name: "ChatUnauthorizedError", message: "Your session has expired or is invalid. Sign in again to continue chatting." });
  expect(new ChatUnauthorizedError("Sign in first.").message).toBe("Sign in first.");
});

test("a reply cut short is recognised, and says why its text may be incomplete", () => {
  const err = new ConfidentialReplyCutShortError();
  expect(err.name).toBe("ConfidentialReplyCutShortError");
  expect(err.message).toMatch(/cut short.*transcript ended before its final frame/);
  expect([isConfidentialReplyCutShort(err), isConfidentialReplyCutShort(new Error(err.message)), isConfidentialReplyCutShort(null)]).toEqual([true, false, false]);
});
