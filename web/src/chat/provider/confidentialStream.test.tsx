// A long confidential reply through the send pipeline, from the fake engine's encrypted frames to
// the drawn transcript and the stored chat: every update after the first reaches the view as what
// it added (one growing set of pieces), the view draws from those pieces alone, and the reply ends
// drawn, taken apart and stored as its whole text is.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test, vi } from "vitest";
import { render } from "@testing-library/react";
import type { Harness } from "../../test/chatEngineHarness";
import { ROUTE_DEPS, startConfidentialSend } from "../../test/confidentialSend";
import { ENGINE, MODEL, startConfidentialHarness, type ConfidentialHarness } from "../../test/confidentialWorld";
import { replyTokens } from "../../../../bench/transcript/reply.mjs";
import { THINKING_MARKER_BLOCK } from "../../models/thinking";
import { assistantParts } from "../transcript/messageParts";
import { liveTextOf, liveThinkingOf, type TextLog } from "../store/liveText";
import { liveThinkingView, liveView, randomPieces, view } from "../../test/streamedReply";
import { RepeatWatch } from "../../transport/guards/stopOnRepeat";
import { parseAssistantMeta } from "../store/messageMeta";
import { agentTeamSendExtension } from "../../teams/teamSeam";
import { confidentialTeamChannel } from "../../teams/confidentialChannel";
import { TeamsStore } from "../../teams/teamsStore";
import type { AgentTeamQuota, AgentTeamQuotaClient } from "../../teams/quota";

let world: ConfidentialHarness;
let h: Harness;
/** Whether a send is answered by an agent team. */
let teams = false;

const QUOTA: AgentTeamQuota = {
  mode: "standard",
  allowed: true,
  maxWorkers: 4,
  hourlyUsed: 0,
  hourlyLimit: 5,
  dailyUsed: 0,
  dailyLimit: 10,
  monthlyUsed: 0,
  monthlyLimit: 100,
  loadGateBlocked: false,
};
const quotaClient = { readQuota: async () => QUOTA, consume: async () => ({ ok: true, quota: QUOTA }) } as unknown as AgentTeamQuotaClient;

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
  teams = false;
  h = await startConfidentialSend(world, {
    agentTeam: agentTeamSendExtension({
      enabled: () => teams,
      maxWorkers: () => 2,
      channel: async () => confidentialTeamChannel({ apiBase: world.world.urls.gateway, engineId: ENGINE, model: MODEL, crypto: world.crypto, routeDeps: ROUTE_DEPS }),
      store: new TeamsStore(),
      quotaClient,
      translate: (k) => k,
      locale: () => "en",
    }),
  });
});

const ANSWER = `${replyTokens(300).join("").trimEnd()}\n\nThe end of the reply.`;
const THOUGHT = "Weigh what the reply must hold. ".repeat(30).trim();
/**
 * The engine's pause between bursts of pieces: the reader takes in every frame that came before
 * the view's next frame (the drawing waits while the reader is still taking frames in), so a
 * reply written at once is drawn once. The pause outlasts the reading of the frames before it on
 * a busy machine too (10 ms did not: bursts ran together there).
 */
const PAUSE = { pause: 50 };
/**
 * The engine's steps for the pieces, the pause after every second: a reply of 23 pieces comes in
 * 11 bursts, so the view draws it more than three times even when a few of them run together.
 */
const paced = (pieces: string[]) => pieces.flatMap((delta, i) => (i % 2 === 1 ? [{ delta }, PAUSE] : [{ delta }]));

/**
 * Sends a message and follows the streaming reply into the open chat, drawing each shown update
 * from its pieces alone; answers what was seen and the stored reply.
 */
async function streamInto(whole: string, answerAt: number, send: () => Promise<boolean>) {
  const logs = new Set<TextLog>();
  // The lengths drawn with a stand-in in sight, and the thinking drawn at each update.
  const standIns: number[] = [];
  const thinking = new Set<string | null>();
  let drawn = 0;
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
    thinking.add(streamed.container.querySelector(".msg-thinking")?.innerHTML ?? null);
    drawn++;
  });
  try {
    expect(await send()).toBe(true);
  } finally {
    unsubscribe();
  }
  // The updates of the reply's last frames can come together, after the row stopped streaming:
  // the view then draws the finished row, from its pieces while it still has them.
  const last = h.engine.getTranscript().activeMessages.filter((m) => m.role === "assistant").at(-1)!;
  const lastLive = liveTextOf(last);
  streamed.rerender(lastLive ? liveView(lastLive.log, lastLive.length) : view(last.content));
  const html = streamed.container.innerHTML.replaceAll(' style=""', "");
  streamed.unmount();
  const stored = [...h.data.chats.values()][0]!.messages.filter((m) => m.role === "assistant").at(-1)!.content;
  return { logs: [...logs], standIns, thinking: [...thinking], drawn, html, stored };
}

function drawnWhole(text: string) {
  const drawn = render(view(text));
  const out = { html: drawn.container.innerHTML, thinking: drawn.container.querySelector(".msg-thinking")?.innerHTML ?? null };
  drawn.unmount();
  return out;
}

describe("a long confidential reply streamed into the open chat", () => {
  // With the web tools offered (the reply is a round of the tool loop) and with the chat's
  // searches off (the reply is the model call itself).
  test.each([
    [1, "an answer", true, null],
    [2, "an answer", false, null],
    [3, "the thinking, then the answer", true, THOUGHT],
    [4, "the thinking, then the answer", false, THOUGHT],
  ])("reaches the view as the pieces it grew by and ends drawn and stored as its whole text (seed %i, %s, web tools %s)", async (seed, _kind, tools, thought) => {
    if (!tools) h.shell.on("desktop_get_chat_search_enabled", () => false);
    const whole = thought ? `${thought}${THINKING_MARKER_BLOCK}${ANSWER}` : ANSWER;
    const expected = drawnWhole(whole);
    const steps = [{ status: "streaming" }, ...(thought ? [{ thinking: thought }] : []), ...paced(randomPieces(ANSWER, seed)), { finish: "stop" }];
    await world.world.command("engine-chat.script", { steps });
    const seen = await streamInto(whole, whole.length - ANSWER.length, () => h.engine.sendUserMessage("Write the long reply"));
    expect(seen.standIns).toEqual([]);
    expect(seen.thinking).toEqual([expected.thinking]);
    // One set of pieces: every update after the first was handed on as what it added.
    expect(seen.logs).toHaveLength(1);
    expect(seen.drawn).toBeGreaterThan(3);
    expect(seen.logs[0]!.slice(0, seen.logs[0]!.length)).toBe(whole);
    expect(seen.html).toBe(expected.html);
    // Taken apart and stored as the whole text.
    expect(parseAssistantMeta(seen.stored).body.trim()).toBe(whole);
    expect(assistantParts(seen.stored)).toMatchObject({ thinking: thought, answer: ANSWER });
  }, 30_000);

  test.each([1, 2])("an agent team's synthesis reaches the view as the pieces it grew by and is stored whole (seed %i)", async (seed) => {
    teams = true;
    const plan = JSON.stringify({
      workers: [
        { id: "r", role: "research", brief: "Find the facts" },
        { id: "a", role: "analysis", brief: "Weigh them" },
      ],
      synthesis_brief: "Combine them.",
    });
    await world.world.command("engine-chat.script", { steps: [{ delta: plan }, { finish: "stop" }], conversation: ":plan" });
    await world.world.command("engine-chat.script", { steps: [...paced(randomPieces(ANSWER, seed)), { finish: "stop" }], conversation: ":synth" });
    const expected = drawnWhole(ANSWER);
    const seen = await streamInto(ANSWER, 0, () => h.engine.sendUserMessage("Compare the three largest vendors and their risks", { agentTeams: true }));
    const asked = (await world.world.command("engine-chat.requests")) as Array<{ meta: { conversation_id: string } }>;
    expect(asked.map((r) => r.meta.conversation_id).filter((c) => c.endsWith(":synth"))).toHaveLength(1);
    expect(seen.standIns).toEqual([]);
    expect(seen.logs).toHaveLength(1);
    expect(seen.drawn).toBeGreaterThan(3);
    expect(seen.html).toBe(expected.html);
    const stored = parseAssistantMeta(seen.stored);
    expect(stored.body.trim()).toBe(ANSWER);
    expect(stored.meta.agentTeamDetail?.workers.map((w) => w.id)).toEqual(["r", "a"]);
  }, 30_000);
});

describe("a long confidential reply of thinking alone streamed into the open chat", () => {
  // Real-shaped thinking (its code fenced with tildes: a backtick fence left open at a cut is
  // read whole, as the whole text has no thinking then).
  const LONG_THOUGHT = replyTokens(2400).join("").trimEnd().replaceAll("```", "~~~");
  const SHORT_ANSWER = "So the answer is short.";
  /** The texts the repetition guard's checks read, by length. */
  let checked: number[] = [];
  beforeEach(() => {
    checked = [];
    const watch = RepeatWatch.prototype as unknown as { findIn: (text: string, ...rest: unknown[]) => unknown };
    const findIn = watch.findIn;
    vi.spyOn(watch, "findIn").mockImplementation(function (this: unknown, text: string, ...rest: unknown[]) {
      checked.push(text.length);
      return findIn.call(this, text, ...rest);
    });
  });
  afterEach(() => vi.restoreAllMocks());

  test.each([
    [1, SHORT_ANSWER],
    [2, SHORT_ANSWER],
    [3, null],
  ])("reaches the view, the writer and the guard as what its thinking grew by and ends drawn and stored as its whole text (seed %i, answer %s)", async (seed, answer) => {
    h.shell.on("desktop_get_chat_search_enabled", () => false);
    const whole = `${LONG_THOUGHT}${THINKING_MARKER_BLOCK}${answer ?? ""}`;
    const expected = drawnWhole(whole);
    const pieces = randomPieces(LONG_THOUGHT, seed);
    const steps = [
      { status: "streaming" },
      ...pieces.flatMap((thinking, i) => (i % 4 === 3 ? [{ thinking }, { pause: 10 }] : [{ thinking }])),
      ...(answer ? [{ delta: answer }] : []),
      { finish: "stop" },
    ];
    await world.world.command("engine-chat.script", { steps });
    const logs = new Set<TextLog>();
    const standIns: number[] = [];
    // Each drawing of the thinking from its pieces, with its length.
    const thinkingDrawn: Array<[string, number]> = [];
    const streamed = render(view(""));
    const unsubscribe = h.engine.subscribeTranscript(() => {
      const id = h.engine.getState().streamingAssistantMessageId;
      const row = h.engine.getTranscript().activeMessages.find((m) => m.id === id);
      const thinking = liveThinkingOf(row);
      const live = liveTextOf(row);
      if (!row || !(thinking ?? live)) return;
      logs.add((thinking ?? live)!.log);
      if (!thinking) return;
      // Drawn from the thinking's pieces alone: the record's text is a stand-in.
      streamed.rerender(liveThinkingView(thinking.log, thinking.length));
      if (streamed.container.textContent!.includes("\u2588")) standIns.push(thinking.length);
      thinkingDrawn.push([streamed.container.innerHTML.replaceAll(' style=""', ""), thinking.length]);
    });
    const writesBefore = h.shell.calls.length;
    try {
      expect(await h.engine.sendUserMessage("Think it through at length")).toBe(true);
    } finally {
      unsubscribe();
    }
    streamed.unmount();
    expect(standIns).toEqual([]);
    expect(thinkingDrawn.length).toBeGreaterThan(5);
    // A dozen of them, the last too, drawn as the text so far is drawn whole.
    const every = Math.ceil(thinkingDrawn.length / 12);
    for (const [i, [fromPieces, length]] of thinkingDrawn.entries()) {
      if (i % every === 0 || i === thinkingDrawn.length - 1) expect(fromPieces, `drawing ${i}`).toBe(drawnWhole(LONG_THOUGHT.slice(0, length) + THINKING_MARKER_BLOCK).html);
    }
    // The first text whole, then one set of pieces for the thinking and what follows it.
    expect(logs.size).toBe(1);
    // The guard read what each update added (with the end it keeps), never the thinking whole.
    expect(checked.length).toBeGreaterThan(pieces.length / 8);
    expect(LONG_THOUGHT.length).toBeGreaterThan(16 * 1024);
    expect(Math.max(...checked)).toBeLessThan(4 * 1024 + 2 * Math.max(...pieces.map((p) => p.length)));
    // The writer sent what came, not the text so far at each write.
    const sent = h.shell.calls
      .slice(writesBefore)
      .filter((c) => c.cmd === "desktop_update_chat_message")
      .reduce((n, c) => n + String(c.args.content).length, 0);
    expect(sent).toBeLessThan(whole.length + 1024);
    // Drawn, taken apart and stored as the whole text.
    const last = h.engine.getTranscript().activeMessages.filter((m) => m.role === "assistant").at(-1)!;
    const html = render(view(last.content));
    expect(html.container.innerHTML).toBe(expected.html);
    html.unmount();
    const stored = [...h.data.chats.values()][0]!.messages.filter((m) => m.role === "assistant").at(-1)!.content;
    expect(parseAssistantMeta(stored).body.trim()).toBe(whole.trim());
    expect(assistantParts(stored)).toMatchObject({ thinking: LONG_THOUGHT, answer: answer ?? "" });
  }, 60_000);
});
