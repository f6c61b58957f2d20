// The chat title the background model gives comes after the reply; a name the user gave in the
// meantime is not written over.
import { afterEach, expect, it } from "vitest";
import { makeHarness, until, type Harness } from "../../test/chatEngineHarness";

let h: Harness;
afterEach(() => h?.uninstall());

it("a name given while the background model is still naming the chat stays", async () => {
  h = makeHarness();
  await h.engine.startStorageGate();
  let answer!: (t: string) => void;
  h.taskAnswer = ((o: { conversationId?: string }) => (o.conversationId?.startsWith("task-title:") ? new Promise<string>((r) => (answer = r)) : "[]")) as never;
  h.replies.push({ pieces: ["Hello."] });
  h.engine.createChat();
  const sent = h.engine.sendUserMessage("hi, how are things going today?");
  await until(() => answer !== undefined);
  const chat = [...h.data.chats.values()][0]!;
  expect(await h.engine.renameChat(chat.id, "My own name")).toBe(true);
  expect(chat.title).toBe("My own name");
  answer("Model title");
  await sent;
  await new Promise((r) => setTimeout(r, 20));
  expect(chat.title).toBe("My own name");
});
