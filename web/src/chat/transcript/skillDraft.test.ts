import { expect, test } from "vitest";
import { buildSkillDraft, shortenTo } from "./skillDraft";

test.each([
  ["numbered list lines become the steps", "1. Boil water\n2) Add pasta\n- Drain it\n\nEnjoy.", ["Boil water", "Add pasta", "Drain it"]],
  ["a bullet, then a number after it, is taken off", "- 1. Grind\n* 2) Brew\n• 3.Serve", ["Grind", "Brew", "3.Serve"]],
  ["a reply of thinking only gives no steps", "ponder\n\n<!-- velmora:thinking-end -->\n\n", []],
  ["paragraphs when there is no list", "First do   this.\n\nThen\nthat.", ["First do this.", "Then that."]],
  ["one step when there is a single paragraph", "Just one thing.", ["Just one thing."]],
  ["thinking and the trailer are not steps", 'ponder<!-- x -->\n\n<!-- velmora:thinking-end -->\n\n- a\n- b\n\n<!-- velmora-meta: {"followUpQuestions":["q"]} -->', ["a", "b"]],
])("%s", (_name, reply, steps) => {
  expect(buildSkillDraft("Make pasta", reply).stepsText).toBe(steps.join("\n"));
});

test("title, description and limits", () => {
  const long = "x".repeat(600);
  const d = buildSkillDraft(`\n  Plan a trip to Kyoto in spring with a budget  \nmore`, Array.from({ length: 20 }, (_, i) => `${i + 1}. ${long}`).join("\n"), "Travel");
  expect(d.title).toBe("Plan a trip to Kyoto in spring with a budget");
  expect(d.description).toBe(
    "From chat: Travel. Request: Plan a trip to Kyoto in spring with a budget  \nmore Review and edit steps before publishing to Tamberlo.",
  );
  const steps = d.stepsText.split("\n");
  expect(steps).toHaveLength(16);
  expect(steps[0]).toHaveLength(500);
  expect(steps[0]!.endsWith("…")).toBe(true);
  expect(buildSkillDraft("", "a", "").title).toBe("Chat procedure");
  expect(buildSkillDraft("", "a", "My chat").title).toBe("My chat");
  // No user text (a message of attachments only): the chat's title, and no "Request: ".
  expect(buildSkillDraft("", "a", "My chat").description).toBe("From chat: My chat. Review and edit steps before publishing to Tamberlo.");
  expect(shortenTo("abc  def", 5)).toBe("abc…");
});
