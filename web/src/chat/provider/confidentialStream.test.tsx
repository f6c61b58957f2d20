// A long confidential reply through the send pipeline, from the fake engine's encrypted frames to
// the drawn transcript and the stored chat: every update after the first reaches the view as what
// it added (one growing set of pieces), the view draws from those pieces alone, and the reply ends
// drawn, taken apart and stored as its whole text is.
import { afterAll, beforeAll, beforeEach, describe, expect, test } from "vitest";
import { render } from "@testing-library/react";
import { makeHostedHarness, type Harness } from "../../test/chatEngineHarness";
import { ENGINE, fetchPostStream, startConfidentialHarness, type ConfidentialHarness } from "../../test/confidentialWorld";
import { replyTokens } from "../../../../bench/transcript/reply.mjs";
import { THINKING_MARKER_BLOCK } from "../../models/thinking";
import { LocaleProvider } from "../../i18n/LocaleProvider";
import { MessageBody } from "../transcript/MessageBody";
import { assistantParts } from "../transcript/messageParts";
import { liveTextOf, markLive, type TextLog } from "../store/liveText";
import { parseAssistantMeta } from "../store/messageMeta";
import { confidentialSendExtension } from "./confidentialSeam";

let world: ConfidentialHarness;
let h: Harness;

beforeAll(async () => {
  world = await startConfidentialHarness();
  await world.verifyEngine();
}, 60_000);
afterAll(async () => {
  h?.uninstall();
  await world.close();
});
beforeEach(async () => {
  await world.world.command("engine-chat.reset");
  h?.uninstall();
  h = makeHostedHarness(
    {
      confidential: confidentialSendExtension({
        engineId: () => ENGINE,
        apiBase: () => world.world.urls.gateway,
        ensureTrust: async () => ({ ok: true }),
        translate: (k) => k,
        crypto: async () => world.crypto,
        routeDeps: { postStream: fetchPostStream, wait: async () => {} },
      }),
    },
    {},
    { baseUrl: world.world.urls.gateway, model: "velmora/chat-large", provider: "velmora", visionKey: "" },
  );
  h.taskAnswer = () => "[]";
  const token = `h.${btoa(JSON.stringify({ exp: Math.floor(Date.now() / 1000) + 3600 })).replace(/=+$/, "")}.s`;
  h.shell.on("auth_get_access_token", () => token);
  await h.engine.startStorageGate();
});

/** Seeded random cuts of `text`: mostly a few characters, now and then a burst. */
function cuts(text: string, seed: number): string[] {
  let a = seed;
  const rnd = () => ((a = (a * 1103515245 + 12345) % 2147483648) / 2147483648);
  const out: string[] = [];
  for (let at = 0; at < text.length; ) {
    const end = Math.min(text.length, at + 1 + Math.floor(rnd() < 0.7 ? rnd() * 20 : rnd() * 600));
    out.push(text.slice(at, end));
    at = end;
  }
  return out;
}

function view(content: string) {
  return (
    <LocaleProvider>
      <MessageBody message={{ role: "assistant", content }} />
    </LocaleProvider>
  );
}

/** The reply's first `length` code units drawn from its pieces: its record holds a stand-in of that length. */
function liveView(log: TextLog, length: number) {
  const message = { role: "assistant" as const, content: "\u2588".repeat(length) };
  markLive(message as Parameters<typeof markLive>[0], { log, length });
  return (
    <LocaleProvider>
      <MessageBody message={message} />
    </LocaleProvider>
  );
}

const ANSWER = `${replyTokens(300).join("").trimEnd()}\n\nThe end of the reply.`;
const THOUGHT = "Weigh what the reply must hold. ".repeat(30).trim();

describe("a long confidential reply streamed into the open chat", () => {
  // With the web tools offered (the reply is a round of the tool loop) and with the chat's
  // searches off (the reply is the model call itself).
  test.each([
    [1, "an answer", null, true],
    [2, "an answer", null, false],
    [3, "the thinking, then the answer", THOUGHT, true],
    [4, "the thinking, then the answer", THOUGHT, false],
  ])("reaches the view as the pieces it grew by and ends drawn and stored as its whole text (seed %i, %s, web tools %s)", async (seed, _kind, thought, tools) => {
    if (!tools) h.shell.on("desktop_get_chat_search_enabled", () => false);
    const whole = thought ? `${thought}${THINKING_MARKER_BLOCK}${ANSWER}` : ANSWER;
    const expected = render(view(whole));
    const wholeHtml = expected.container.innerHTML;
    const wholeThinking = expected.container.querySelector(".msg-thinking")?.innerHTML ?? null;
    expected.unmount();
    const steps = [
      { status: "streaming" },
      ...(thought ? [{ thinking: thought }] : []),
      ...cuts(ANSWER, seed).map((delta) => ({ delta })),
      { finish: "stop" },
    ];
    await world.world.command("engine-chat.script", { steps });

    const logs = new Set<TextLog>();
    // The lengths drawn with a stand-in in sight, and those whose thinking was drawn otherwise.
    const standIns: number[] = [];
    const otherThinking: number[] = [];
    let drawn = 0;
    const answerAt = whole.length - ANSWER.length;
    const streamed = render(view(""));
    const unsubscribe = h.engine.subscribeTranscript(() => {
      const id = h.engine.getState().streamingAssistantMessageId;
      const row = h.engine.getTranscript().activeMessages.find((m) => m.id === id);
      const live = liveTextOf(row);
      if (!row || !live) return;
      logs.add(live.log);
      // The thinking comes whole, in the first update: the answer after it comes as pieces.
      if (live.length <= answerAt) {
        streamed.rerender(view(row.content));
        return;
      }
      streamed.rerender(liveView(live.log, live.length));
      if (streamed.container.textContent!.includes("\u2588")) standIns.push(live.length);
      if (thought && streamed.container.querySelector(".msg-thinking")?.innerHTML !== wholeThinking) otherThinking.push(live.length);
      drawn++;
    });
    try {
      expect(await h.engine.sendUserMessage("Write the long reply")).toBe(true);
    } finally {
      unsubscribe();
    }
    expect(standIns).toEqual([]);
    expect(otherThinking).toEqual([]);
    // One set of pieces: every update after the first was handed on as what it added.
    expect(logs.size).toBe(1);
    expect(drawn).toBeGreaterThan(3);
    const [log] = [...logs];
    expect(log!.slice(0, log!.length)).toBe(whole);
    expect(streamed.container.innerHTML.replaceAll(' style=""', "")).toBe(wholeHtml);
    // Taken apart and stored as the whole text.
    const stored = [...h.data.chats.values()][0]!.messages.filter((m) => m.role === "assistant").at(-1)!.content;
    expect(parseAssistantMeta(stored).body.trim()).toBe(whole);
    expect(assistantParts(stored)).toMatchObject({ thinking: thought, answer: ANSWER });
    streamed.unmount();
  }, 30_000);
});
