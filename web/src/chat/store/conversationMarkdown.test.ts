import { describe, expect, it } from "vitest";
import { parseConversationMarkdown } from "./conversationMarkdown";

const ID = "a1b2c3d4-0000-4000-8000-000000000001";
const M1 = "0b7c6a6e-1f7e-4c3e-9a55-3d1e2f4a5b6c";
const M2 = "1c8d7b7f-2a8f-4d4f-8b66-4e2f3a5b6c7d";
const head = (role: string, id: string, time: string) => `## ${role} · ${id} · ${time}\n\n`;

describe("the transcript reader", () => {
  it("reads the native writer's file: keys in either form, messages in time order, contents trimmed", () => {
    const text =
      `---\nchat_id: ${ID}\ntitle: |-\n  two\n  lines\ncreated_at: 2025-03-14T09:26:53.589Z\nupdatedAt: 2025-03-14T09:26:53.589Z\n` +
      `search_experience: fast\nsearchEnabled: false\ncategory_path:\n- ' Work '\n- Q3/plans\n- third\ncategoryPathManual: true\n` +
      `category_auto_at_user_turns: 3\nscheduleHub: false\n---\n\n# Velmora conversation\n\nHeader text.\n\n` +
      head("assistant", M2, "2025-03-14T11:26:53.5891+02:00") + "~~~~\n  reply\n~~~\nstill the reply\n~~~~\n\n" +
      head("tool", M1, "2025-03-14T09:00:00.000Z") + "~~~\nignored\n~~~\n\n" +
      head("user", M1, "2025-03-14T09:26:53.000Z") + "~~~\nquestion\n~~~\n\n";
    expect(parseConversationMarkdown(text)).toEqual({
      front: {
        chatId: ID,
        title: "two\nlines",
        createdAt: "2025-03-14T09:26:53.589Z",
        updatedAt: "2025-03-14T09:26:53.589Z",
        searchExperience: "expert",
        searchEnabled: false,
        categoryPath: ["Work", "Q3 plans"],
        categoryPathManual: true,
        categoryAutoAtUserTurns: 3,
      },
      messages: [
        { id: M1, role: "user", content: "question", timestamp: Date.parse("2025-03-14T09:26:53.000Z") },
        { id: M2, role: "assistant", content: "reply\n~~~\nstill the reply", timestamp: Date.parse("2025-03-14T09:26:53.589Z") },
      ],
    });
  });

  it.each([
    ["# no front matter\n", "missing YAML frontmatter"],
    ["---\nchatId: x\n", "missing closing frontmatter ---"],
    ["---\n---\n", "missing closing frontmatter ---"],
    [`---\nchatId: x\nchat_id: y\n---\n`, "duplicate field `chatId`"],
    [`---\nchatId: x\n---\n${head("user", M1, "2025-03-14T09:26:53.000Z")}`, "expected fence after heading"],
    [`---\nchatId: x\n---\n${head("user", M1, "2025-03-14T09:26:53.000Z")}~~ x\n`, "invalid message fence"],
    [`---\nchatId: x\n---\n${head("user", M1, "2025-03-14T09:26:53.000Z")}~~~\nopen\n`, "unclosed message fence"],
    [`---\nchatId: x\n---\n${head("user", M1, "14 March")}~~~\nx\n~~~\n`, "invalid ISO timestamp: 14 March"],
  ])("refuses %j", (text, error) => {
    expect(() => parseConversationMarkdown(text)).toThrow(error);
  });
});
