// The model's part of a send, branch by branch: an agent team's outcomes, the content guard on
// the stream, a confidential reply cut short, a reply a tool wrote, the timeout notice, the
// route's own texts in both languages and what a failure leaves in the reply, the alert and the log.
import { afterEach, describe, expect, it } from "vitest";
import { makeHarness, makeHostedHarness as hostedHarness, openSeededChat, until, type Harness } from "../../test/chatEngineHarness";
import { parseAssistantMeta } from "../store/messageMeta";
import { GuardBlockedError, GuardNotConfiguredError } from "../../transport/guardBlockedError";
import { ConfidentialReplyCutShortError } from "../../confidential/cutShort";
import { loadLocale } from "../../i18n/translate";
import { timeoutNotice } from "../../i18n/replyNotices";
import type { ModelStreamRequest } from "./types";
import { patchSearchSettings, resetSearchSettings } from "../../search/settings";
import { seedChat } from "../../test/fakeChatCommands";
import { CONFIDENTIAL_SHOWN_TASK_MS, CONFIDENTIAL_TASK_TEXT } from "./modelCall";
import { MAX_FRAMES_HELD } from "./engineCore";

type HarnessExtensions = Parameters<typeof hostedHarness>[0];

let h: Harness;
afterEach(() => h?.uninstall());

const chatOf = (hh: Harness) => [...hh.data.chats.values()][0]!;
const replyOf = (hh: Harness, id?: string) => (id ? hh.data.chats.get(id)! : chatOf(hh)).messages.find((m) => m.role === "assistant")!.content;
const trusted = { isActive: () => true, trustGate: async () => ({ ok: true as const }) };
const PARTIAL = "A partial team answer that has gone on for a while and";

describe("an agent team's outcomes", () => {
  type Run = (onDelta: (t: string) => void | Promise<void>) => Promise<import("./types").AgentTeamSendResult>;
  function team(run: Run, more: HarnessExtensions = {}) {
    const single: ModelStreamRequest[] = [];
    const hh = hostedHarness({
      confidential: { ...trusted, stream: async (_c, req) => (single.push(req), { text: "The single reply." }) },
      agentTeam: { wanted: () => true, run: (_ctx, onDelta) => run(onDelta) },
      ...more,
    });
    return { hh, single };
  }

  it.each<[string, Run, { reply: RegExp; single: number; title: string | null; truncated: boolean }]>([
    ["done: the team's text is the reply", async (d) => (await d("Team answer."), { kind: "done", text: "Team answer." }), { reply: /^Team answer\./, single: 0, title: null, truncated: false }],
    ["a fallback after some text: one model call answers, the team's text is gone", async (d) => (await d("Team draft"), { kind: "fallback" }), { reply: /^The single reply\./, single: 1, title: null, truncated: false }],
    [
      "failed after text: the text stays marked cut off, the request's alert",
      async (d) => (await d(PARTIAL), { kind: "failed", error: new Error("HTTP 502 bad gateway") }),
      { reply: new RegExp(`^${PARTIAL}`), single: 0, title: "Chat request failed", truncated: true },
    ],
    [
      "failed after blank text: a failed send",
      async (d) => (await d("   "), { kind: "failed", error: new Error("HTTP 502 bad gateway") }),
      { reply: /^\*\*Error\*\* — .*502 bad gateway/, single: 0, title: "Send failed (before or after API)", truncated: false },
    ],
  ])("%s", async (_n, run, want) => {
    const { hh, single } = team(run);
    h = hh;
    h.engine.createChat();
    // Without the web tools the single reply's text is what its stream gave, and here it gave none.
    await h.engine.setThreadSearchEnabled(false);
    await h.engine.sendUserMessage("plan a trip to the coast for me");
    const reply = replyOf(h);
    expect(parseAssistantMeta(reply).body).toMatch(want.reply);
    expect(single).toHaveLength(want.single);
    expect(h.engine.getState().sendAlert?.title ?? null).toBe(want.title);
    expect(parseAssistantMeta(reply).meta.outputTruncated === true).toBe(want.truncated);
  });

  it("each team update shows in the transcript and is stored as it streams", async () => {
    let shown: string | undefined;
    let stored: string | undefined;
    const { hh } = team(async (d) => {
      await d("Team draft so far");
      await new Promise((r) => setTimeout(r, 20));
      shown = h.engine.getTranscript().activeMessages.find((m) => m.role === "assistant")?.content;
      stored = replyOf(h);
      return { kind: "done", text: "Team answer." };
    });
    h = hh;
    h.engine.createChat();
    await h.engine.sendUserMessage("plan a trip to the coast for me");
    expect(shown).toBe("Team draft so far");
    // Until the final write the stored reply says it was interrupted, should the run end here.
    expect(parseAssistantMeta(stored!)).toMatchObject({ body: expect.stringMatching(/^Team draft so far\n\n\*Reply was interrupted/), meta: { outputTruncated: true } });
  });

  it("a stop while the team runs leaves the cancelled text, and the queue goes", async () => {
    const { hh } = team(
      (d) =>
        new Promise((resolve) => {
          void d("");
          h.engine.stopGeneration();
          setTimeout(() => resolve({ kind: "failed", error: new DOMException("Aborted", "AbortError") }), 0);
        }),
    );
    h = hh;
    h.engine.createChat();
    await h.engine.sendUserMessage("plan a trip to the coast for me");
    expect(replyOf(h)).toBe("**Error** — The reply was not sent. Your attachment is still on the composer — try again.");
    expect(h.engine.getState().sendAlert).toBeNull();
  });

  it("a stop after some team text keeps that text as it is, as for one model call", async () => {
    const { hh } = team(async (d) => {
      await d(PARTIAL);
      await new Promise((r) => setTimeout(r, 20));
      h.engine.stopGeneration();
      return { kind: "failed", error: new DOMException("Aborted", "AbortError") };
    });
    h = hh;
    h.engine.createChat();
    await h.engine.sendUserMessage("plan a trip to the coast for me");
    expect(replyOf(h)).toBe(PARTIAL);
    expect(h.engine.getState().sendAlert).toBeNull();
  });

  it.each([
    ["blocked", new GuardBlockedError("stream", { riskLevel: "high", categories: ["violence"] }), "**Blocked** — The model output did not pass the safety policy (high (violence)). The reply was stopped.", "Output blocked", true],
    ["without a guard model", new GuardNotConfiguredError(), "Content guard model is not configured on the server (VELMORA_GUARD_MODEL).", "Content guard model is not configured on the server (VELMORA_GUARD_MODEL).", false],
  ])("a team failure the guard raised (%s) leaves its notice, not the partial text", async (_n, error, notice, title, record) => {
    const { hh } = team(async (d) => (await d("Team draft that was"), { kind: "failed", error }));
    h = hh;
    h.engine.createChat();
    await h.engine.sendUserMessage("plan a trip to the coast for me");
    const { body, meta } = parseAssistantMeta(replyOf(h));
    expect(body).toBe(notice);
    expect(meta.guardBlock !== undefined).toBe(record);
    expect(h.engine.getState().sendAlert).toEqual({ title, body: notice.replace(/\*\*/g, "") });
    expect(h.logs.find((l) => l.level === "warn" && l.message === title)?.detail).toBe(notice.replace(/\*\*/g, ""));
  });

  it.each([
    ["on", undefined, ["Team answer."]],
    ["off", () => false, []],
  ])("with the content guard %s, each team update is checked before it shows", async (_n, enabled, checked) => {
    const seen: string[] = [];
    const { hh } = team(async (d) => (await d("Team answer."), { kind: "done", text: "Team answer." }), {
      contentGuardStream: async (_ctx, text) => void seen.push(text),
      ...(enabled ? { contentGuardEnabled: enabled } : {}),
    });
    h = hh;
    h.engine.createChat();
    await h.engine.sendUserMessage("plan a trip to the coast for me");
    expect(seen).toEqual(checked);
  });
});

describe("the crypto port", () => {
  it.each([
    ["answers no", async () => false, 0],
    ["fails", async () => Promise.reject(new Error("port gone")), 0],
    ["answers yes", async () => true, 1],
  ])("when asking for it %s", async (_n, cryptoReady, streamed) => {
    let calls = 0;
    h = hostedHarness({ confidential: { ...trusted, cryptoReady, stream: async () => (calls++, { text: "Fine." }) } });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(calls).toBe(streamed);
    if (!streamed) expect(replyOf(h)).toBe("**Error** — Confidential crypto bridge unavailable.");
  });

  it("the local route never asks for it", async () => {
    let asked = 0;
    h = makeHarness({ extensions: { confidential: { ...trusted, isActive: () => false, cryptoReady: async () => (asked++, false), stream: async () => ({ text: "never" }) } } });
    h.replies.push({ pieces: ["Local answer."] });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(asked).toBe(0);
    expect(replyOf(h)).toMatch(/^Local answer\./);
  });
});

describe("the route's own texts in Chinese", () => {
  it.each([
    ["no crypto port", { cryptoReady: async () => false }, {}, "**Error** — 机密加密桥不可用。", "机密模式不可用"],
    [
      "a refused session that refreshes",
      { stream: async () => Promise.reject(Object.assign(new Error("HTTP 401"), { status: 401 })) },
      { session: { refresh: async (): Promise<boolean> => true, signOut: () => {} } },
      "**Error** — 请求被拒绝了一次；您的会话仍然有效。请重新发送。",
      undefined,
    ],
    [
      "a refused session that does not",
      { stream: async () => Promise.reject(Object.assign(new Error("HTTP 401"), { status: 401 })) },
      { session: { refresh: async (): Promise<boolean> => false, signOut: () => {} }, stashForSignIn: () => {} },
      "**Error** — 您的会话已过期或无效。请重新登录以继续聊天。",
      undefined,
    ],
  ])("%s", async (_n, conf, more, reply, title) => {
    await loadLocale("zh-CN");
    h = hostedHarness({ confidential: { ...trusted, stream: async () => ({ text: "never" }), ...conf }, ...more }, { locale: () => "zh-CN" });
    h.engine.createChat();
    await h.engine.sendUserMessage("第一个问题在这里");
    expect(replyOf(h)).toBe(reply);
    if (title) expect(h.engine.getState().sendAlert?.title).toBe(title);
  });
});

describe("a refused session on the confidential route", () => {
  it.each([
    ["a thrown bare code", () => "unauthorized", true],
    ["the code in other words", () => new Error("unauthorized request"), false],
    ["a 403", () => Object.assign(new Error("HTTP 403"), { status: 403 }), false],
    ["an error named as a refused session", () => Object.assign(new Error("expired"), { name: "ChatUnauthorizedError" }), true],
  ])("%s: signed out %s", async (_n, make, refused) => {
    let signedOut = 0;
    h = hostedHarness({
      confidential: { ...trusted, stream: async () => Promise.reject(make()) },
      session: { refresh: async () => false, signOut: () => void signedOut++ },
      stashForSignIn: () => {},
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(signedOut).toBe(refused ? 1 : 0);
    expect(h.logs.some((l) => l.message === "Chat request failed")).toBe(!refused);
  });

  it("a refresh that fails counts as one that did not hold", async () => {
    let signedOut = 0;
    h = hostedHarness({
      confidential: { ...trusted, stream: async () => Promise.reject(Object.assign(new Error("HTTP 401"), { status: 401 })) },
      session: { refresh: async () => Promise.reject(new Error("token store locked")), signOut: () => void signedOut++ },
      stashForSignIn: () => {},
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(signedOut).toBe(1);
    expect(h.logs.find((l) => l.message === "Chat request unauthorized; signed out")?.detail).toBe("HTTP 401");
  });

  it("without a session hook the reply still says the session ended", async () => {
    h = hostedHarness({ confidential: { ...trusted, stream: async () => Promise.reject(Object.assign(new Error("HTTP 401"), { status: 401 })) }, stashForSignIn: () => {} });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(replyOf(h)).toBe("**Error** — Your session has expired or is invalid. Sign in again to continue chatting.");
  });

  it("one that refreshes is logged as such", async () => {
    h = hostedHarness({
      confidential: { ...trusted, stream: async () => Promise.reject(Object.assign(new Error("HTTP 401"), { status: 401 })) },
      session: { refresh: async () => true, signOut: () => {} },
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(h.logs.find((l) => l.message === "Chat request unauthorized; session refreshed")?.detail).toBe("HTTP 401");
    expect(h.engine.getState().sendAlert).toEqual({ title: "Chat request failed", body: "Request was rejected once; your session is still active. Try sending again." });
  });
});

describe("a confidential reply cut short", () => {
  it.each([
    ["after text: kept with the notice, marked cut off, its own alert", "Part of a verified answer", true],
    ["before any text: a failed request", "", false],
  ])("%s", async (_n, partial, kept) => {
    h = hostedHarness({
      confidential: {
        ...trusted,
        stream: async (_c, req) => {
          if (partial) await req.onDelta(partial);
          throw new ConfidentialReplyCutShortError();
        },
      },
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    const { body, meta } = parseAssistantMeta(replyOf(h));
    if (kept) {
      expect(body).toBe(`${partial}\n\n*Cut short: the engine's signed transcript ended before its final frame, so this reply may be incomplete and is not verified as a whole.*`);
      expect(meta.outputTruncated).toBe(true);
      expect(h.engine.getState().sendAlert).toEqual({
        title: "Confidential reply cut short",
        body: "The reply was cut short: the engine's signed transcript ended before its final frame, so the text may be incomplete. Send again or tap Continue.",
      });
      expect(h.logs.find((l) => l.message === "Confidential reply cut short")?.level).toBe("warn");
    } else {
      expect(body).toMatch(/^\*\*Error\*\* — Chat request failed: the confidential reply was cut short/);
      expect(h.engine.getState().sendAlert?.title).toBe("Chat request failed");
    }
  });
});

describe("the reply that the stream leaves", () => {
  it.each([
    ["a reply a tool stored while the stream gave none is kept and gets its follow-ups", "Stored by the tool.", /^Stored by the tool\./, 1],
    ["a blank stored reply is the empty-reply error", "   ", /^\*\*Error\*\* — Model returned an empty reply\. Try Regenerate/, 0],
  ])("%s", async (_n, stored, want, followUps) => {
    h = makeHarness({
      streamLocalChat: async () => {
        const chat = chatOf(h);
        const placeholder = chat.messages.find((m) => m.role === "assistant")!;
        placeholder.content = stored;
        return { text: "", toolCalls: [] };
      },
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("what is the tide table for today?");
    expect(replyOf(h)).toMatch(want);
    expect(h.tasks.filter((t) => t.conversationId?.startsWith("task-followups:"))).toHaveLength(followUps);
  });

  it("the result's text stands when no update came", async () => {
    h = makeHarness({ streamLocalChat: async () => ({ text: "Only in the result.", toolCalls: [] }) });
    h.engine.createChat();
    await h.engine.sendUserMessage("what is the tide table for today?");
    expect(replyOf(h)).toMatch(/^Only in the result\./);
  });
});

describe("an idle timeout", () => {
  it("a partial reply that carries the timeout notice already does not get it twice", async () => {
    h = makeHarness({ idleTimeoutMs: () => 60 });
    h.replies.push({ pieces: [`Half of the${timeoutNotice("en")}`], hang: true });
    h.engine.createChat();
    await h.engine.sendUserMessage("explain something long");
    const { body } = parseAssistantMeta(replyOf(h));
    expect(body.split("Generation stopped").length).toBe(2);
  });

  it("the alert says the limit in seconds, rounded", async () => {
    h = makeHarness({ idleTimeoutMs: () => 600 });
    h.replies.push({ pieces: [], hang: true });
    h.engine.createChat();
    await h.engine.sendUserMessage("explain something long");
    expect(replyOf(h)).toBe("**Error** — No new tokens for 1s (network or model stalled).");
    expect(h.engine.getState().sendAlert?.body).toMatch(/^No new tokens for 1s \(network or model stalled\)\. Increase the idle limit/);
  });
});

describe("what a failed request tells", () => {
  it.each([
    ["a local server that did not answer", "http://127.0.0.1:11434", "connection refused", "Can't reach the model server at 127.0.0.1:11434 — is it running?", "connection refused", "gateway=127.0.0.1:11434 "],
    ["a local server without an address", "", "connection refused", "Chat request failed: connection refused", undefined, ""],
    ["an address that is no URL", "not a url", "connection refused", "Can't reach the model server at not a url — is it running?", "connection refused", "gateway=not a url "],
    ["a local server that answered with an error", "http://127.0.0.1:11434", "model not found", "Chat request failed: model not found", undefined, "gateway=127.0.0.1:11434 "],
  ])("%s", async (_n, baseUrl, failure, said, detail, gateway) => {
    h = makeHarness();
    h.route.decision = { ok: true, intent: "local", transport: "local", baseUrl, preferLocalOllama: true };
    h.replies.push({ pieces: [], fail: new Error(failure) });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(replyOf(h)).toBe(`**Error** — ${said}`);
    const alert = h.engine.getState().sendAlert!;
    expect(alert.body).toBe(said);
    expect(alert.detail).toBe(detail);
    expect(h.logs.find((l) => l.message === "Chat request failed")?.detail).toBe(`Chat request failed: ${failure} ${gateway}confidential=no bearerToken=no`);
  });

  it("a confidential request that the gateway did not answer names no local server in its alert", async () => {
    h = hostedHarness({ confidential: { ...trusted, stream: async () => Promise.reject(new Error("connection refused")) } }, { hasAccessToken: () => true });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(h.engine.getState().sendAlert).toEqual({ title: "Chat request failed", body: "Chat request failed: connection refused" });
  });
});

describe("the request", () => {
  it.each([
    ["a vision key", "http://127.0.0.1:11434", "http://127.0.0.1:11434"],
    ["no vision key", "", undefined],
  ])("with %s", async (_n, key, want) => {
    h = makeHarness();
    const port = (h.engine as unknown as { core: { deps: { route: { visionKey: () => string } } } }).core.deps.route;
    port.visionKey = () => key;
    h.replies.push({ pieces: ["Answer."] });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(h.streams[0]!.visionLearnEndpointId).toBe(want);
    expect("visionLearnEndpointId" in h.streams[0]!).toBe(want !== undefined);
  });

  it("the confidential status names the engine", async () => {
    const seen: string[] = [];
    h = hostedHarness({
      confidential: {
        ...trusted,
        engineId: () => "engine-7",
        stream: async () => {
          await until(() => seen.length > 0);
          return { text: "Fine." };
        },
      },
    });
    h.engine.subscribe(() => {
      const s = h.engine.getState().sendStatus;
      if (s && !seen.includes(s)) seen.push(s);
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(seen).toContain("Confidential inference (engine-7)…");
  });
});

describe("a send with the web tools", () => {
  afterEach(() => resetSearchSettings("local"));

  it("on a local server that takes them: the tools and the first round's choice go with the guidance in front of the message", async () => {
    patchSearchSettings("local", { mode: "client", clientSearchUrl: "http://127.0.0.1:9/search" });
    h = makeHarness();
    const port = (h.engine as unknown as { core: { deps: { route: { modelProviderFor: () => string } } } }).core.deps.route;
    port.modelProviderFor = () => "vllm";
    h.replies.push({ pieces: ["Answer from the tools round."] });
    h.engine.createChat();
    await h.engine.sendUserMessage("what changed in the tide rules this year?");
    const [req] = h.streams;
    expect(req).toMatchObject({ baseUrl: "http://127.0.0.1:11434", model: "llama3.2:3b", preferLocalOllama: true, modelProvider: "vllm", locale: "en", tool_choice: "required" });
    expect((req!.tools as Array<{ function: { name: string } }>).map((t) => t.function.name)).toEqual(["web_search"]);
    expect("sampling" in req!).toBe(false);
    const last = String(req!.messages.at(-1)!.content);
    expect(last).toMatch(/^Today's date \(client local\)[\s\S]*Velmora web tools \(this turn\):[\s\S]*what changed in the tide rules this year\?$/);
    expect(replyOf(h)).toMatch(/^Answer from the tools round\./);
  });

  it("on the confidential route: the tools, the choice as text, and the stream's status lines", async () => {
    const seen: Array<{ tools: number; choice: string | undefined }> = [];
    let clock = 0;
    const statuses: string[] = [];
    h = hostedHarness(
      {
        confidential: {
          ...trusted,
          stream: async (_c, req) => {
            seen.push({ tools: req.tools?.length ?? 0, choice: req.toolChoice });
            req.onStatus("Engine warming up");
            await req.onDelta("Confidential answer.");
            return { text: "Confidential answer." };
          },
        },
      },
      { timers: { now: () => (clock += 2_000), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>) } },
    );
    h.engine.subscribe(() => {
      const s = h.engine.getState().sendStatus;
      if (s && statuses.at(-1) !== s) statuses.push(s);
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("what changed in the tide rules this year?");
    expect(seen).toEqual([{ tools: 1, choice: "required" }]);
    expect(statuses).toContain("Engine warming up");
    expect(replyOf(h)).toMatch(/^Confidential answer\./);
  });
});

/** A trust gate that leaves its status line showing, as the real one does. */
const checking = { isActive: () => true, trustGate: async (ctx: { setStatus(t: string): void }) => (ctx.setStatus("Checking the engine…"), { ok: true as const }) };

describe("the status line after the model's part", () => {
  const blocked = () => new GuardBlockedError("stream", { riskLevel: "high" });
  const refused = () => Object.assign(new Error("HTTP 401"), { status: 401 });
  // Each row: how the confidential stream ends. The chat still has its default title and an
  // earlier exchange, so the background model is asked for a title after the send's reply.
  it.each<[string, (req: ModelStreamRequest) => Promise<{ text: string }>, HarnessExtensions]>([
    ["a complete reply", async () => ({ text: "Tides follow the moon." }), {}],
    ["an idle timeout after text", async (req) => (await req.onDelta("Half of the"), new Promise(() => {})), {}],
    ["an idle timeout before text", async () => new Promise(() => {}), {}],
    ["a reply cut short", async (req) => (await req.onDelta("Part of a verified answer"), Promise.reject(new ConfidentialReplyCutShortError())), {}],
    ["a guard block", async () => Promise.reject(blocked()), {}],
    ["a refused session that refreshes", async () => Promise.reject(refused()), { session: { refresh: async () => true, signOut: () => {} } }],
    ["an agent team's guard block", async () => ({ text: "never" }), { agentTeam: { wanted: () => true, run: async () => ({ kind: "failed", error: blocked() }) } }],
  ])("%s leaves no status while the chat is named", async (_n, stream, more) => {
    let clock = 0;
    let titled!: (t: string) => void;
    let statusWhileNaming: string | null | undefined;
    h = hostedHarness(
      { confidential: { ...checking, stream: (_c, req) => stream(req) }, ...more },
      {
        idleTimeoutMs: () => 60,
        timers: { now: () => (clock += 2_000), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>) },
      },
    );
    h.taskAnswer = ((o: { conversationId?: string }) =>
      o.conversationId?.startsWith("task-title:") ? new Promise<string>((r) => ((statusWhileNaming = h.engine.getState().sendStatus), (titled = r))) : "[]") as never;
    const chat = await openSeededChat(h, {
      messages: [
        { id: "00000000-0000-4000-8000-0000000000b1", role: "user", content: "Why do tides happen?", timestamp: 1 },
        { id: "00000000-0000-4000-8000-0000000000b2", role: "assistant", content: "The moon pulls the sea.", timestamp: 2 },
      ],
    });
    const sent = h.engine.sendUserMessage("and why twice a day?");
    await until(() => titled !== undefined);
    expect(statusWhileNaming).toBeNull();
    titled("Tides");
    await sent;
  });
});

describe("an alert that ends the send", () => {
  it.each<[string, HarnessExtensions, "sendAlert" | "agentTeamsFailureAlert"]>([
    ["without the crypto port", { confidential: { ...checking, cryptoReady: async () => false, stream: async () => ({ text: "never" }) } }, "sendAlert"],
    [
      "an agent team without the crypto port",
      { confidential: { ...checking, cryptoReady: async () => false, stream: async () => ({ text: "never" }) }, agentTeam: { wanted: () => true, run: async () => ({ kind: "done", text: "never" }) } },
      "sendAlert",
    ],
    [
      "an agent team's refusal",
      { confidential: { ...checking, stream: async () => ({ text: "never" }) }, agentTeam: { wanted: () => true, run: async () => ({ kind: "refused", alert: { title: "Agent teams quota reached", body: "Used up." } }) } },
      "agentTeamsFailureAlert",
    ],
  ])("%s shows with the status line already empty", async (_n, ext, kind) => {
    let clock = 0;
    const statusAtAlert: Array<string | null> = [];
    h = hostedHarness(ext, { timers: { now: () => (clock += 2_000), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t as ReturnType<typeof setTimeout>) } });
    h.engine.subscribe(() => {
      const s = h.engine.getState();
      if (s[kind] && statusAtAlert.length === 0) statusAtAlert.push(s.sendStatus);
    });
    h.engine.createChat();
    await h.engine.sendUserMessage("first question here");
    expect(statusAtAlert).toEqual([null]);
  });
});

describe("the idle watchdog", () => {
  afterEach(() => resetSearchSettings("local"));
  const pause = () => new Promise((r) => setTimeout(r, 50));

  // Four events 50 ms apart under a 120 ms limit: each must restart the watchdog, or the reply
  // times out after its second event.
  it.each<[string, "local" | "confidential", boolean, "delta" | "status"]>([
    ["updates of a local reply", "local", false, "delta"],
    ["updates of a local reply with the web tools", "local", true, "delta"],
    ["updates of a confidential reply", "confidential", false, "delta"],
    ["status lines of a confidential reply", "confidential", false, "status"],
    ["updates of a confidential reply with the web tools", "confidential", true, "delta"],
    ["status lines of a confidential reply with the web tools", "confidential", true, "status"],
  ])("%s keep it from firing", async (_n, route, tools, kind) => {
    const events = async (req: { onDelta(t: string): unknown; onStatus?(t: string): void }) => {
      let text = "";
      for (let i = 0; i < 4; i++) {
        await pause();
        if (kind === "status") req.onStatus!(`Working ${i}`);
        else await req.onDelta((text += `part ${i} `));
      }
      return "Slow but complete.";
    };
    if (route === "local") {
      if (tools) patchSearchSettings("local", { mode: "client", clientSearchUrl: "http://127.0.0.1:9/search" });
      h = makeHarness({ idleTimeoutMs: () => 120, streamLocalChat: async (req) => ({ text: await events(req as never), toolCalls: [] }) });
      const port = (h.engine as unknown as { core: { deps: { route: { modelProviderFor: () => string } } } }).core.deps.route;
      if (tools) port.modelProviderFor = () => "vllm";
    } else {
      h = hostedHarness({ confidential: { ...trusted, stream: async (_c, req) => ({ text: await events(req) }) } }, { idleTimeoutMs: () => 120 });
    }
    h.engine.createChat();
    if (!tools) await h.engine.setThreadSearchEnabled(false);
    await h.engine.sendUserMessage("what changed in the tide rules this year?");
    expect(h.engine.getState().sendAlert).toBeNull();
    expect(replyOf(h)).not.toMatch(/^\*\*Error\*\*|timed out/);
  });
});

describe("a confidential reply's updates in one task of the page", () => {
  const PIECE = "frame text ".repeat(1490); // about 16 KB, as the engine's frames of a long reply
  const FRAMES = 40;

  // Each update takes UPDATE_MS on the page's clock.
  const UPDATE_MS = 4;

  // Each wait for the next task is held until the test lets it go (`hold`, else it ends at once):
  // the updates a task takes in are the ones made before the reader waits. Animation frames run
  // when the test runs them (`frame`).
  async function streamWith(shown: boolean, hold = true, burst = 0) {
    const waits: Array<() => void> = [];
    // With `burst`, the stream waits after each `burst` updates until the test lets it go on.
    const bursts: Array<() => void> = [];
    const frames: Array<() => void> = [];
    let asked = 0;
    let made = 0;
    const mine = { id: "" };
    h = hostedHarness(
      {
        confidential: {
          ...trusted,
          stream: async (_c, req) => {
            if (!shown) h.engine.selectChat(other.id);
            let text = "";
            for (let i = 0; i < FRAMES; i++) {
              text += PIECE;
              await req.onDelta(text, PIECE);
              made++;
              if (burst > 0 && made % burst === 0 && made < FRAMES) await new Promise<void>((resolve) => bursts.push(resolve));
            }
            return { text };
          },
        },
      },
      {
        nextTask: () => (asked++, hold ? new Promise<void>((resolve) => waits.push(resolve)) : Promise.resolve()),
        clock: () => made * UPDATE_MS,
        requestFrame: (cb) => frames.push(cb),
        cancelFrame: () => {},
      },
    );
    await h.engine.startStorageGate();
    const other = seedChat(h.data, { title: "Other", messages: [] });
    const chat = seedChat(h.data, { title: "New chat", messages: [] });
    mine.id = chat.id;
    await h.engine.reloadSummaries();
    h.engine.selectChat(chat.id);
    const sent = h.engine.sendUserMessage("write the long reply");
    const frame = () => {
      for (const cb of frames.splice(0)) cb();
    };
    const shownText = () => h.engine.getTranscript().activeMessages.find((m) => m.role === "assistant")?.content ?? "";
    return { waits, bursts, asked: () => asked, made: () => made, sent, chat, frame, shownText };
  }

  it("while its chat is not shown, the reader waits for a task of its own once a task's share of text is used", async () => {
    const s = await streamWith(false);
    const perTask = Math.ceil(CONFIDENTIAL_TASK_TEXT / PIECE.length);
    const taken: number[] = [];
    while (s.made() < FRAMES) {
      await until(() => s.waits.length > 0 || s.made() === FRAMES);
      // Nothing more is taken in until the next task comes.
      await new Promise((r) => setTimeout(r, 5));
      taken.push(s.made());
      s.waits.shift()?.();
    }
    await s.sent;
    expect(taken[0]).toBeLessThan(perTask);
    expect(taken.slice(1, -1).every((n, i) => n - taken[i]! <= perTask)).toBe(true);
    expect(taken.length).toBeGreaterThanOrEqual(Math.floor(FRAMES / perTask));
    expect(parseAssistantMeta(replyOf(h, s.chat.id)).body).toBe(PIECE.repeat(FRAMES).trim());
  });

  it("while its chat is shown, a task takes in updates for its time, and the view draws what came once the reader has taken it all", async () => {
    const BURST = 8;
    const s = await streamWith(true, true, BURST);
    const perTask = Math.ceil(CONFIDENTIAL_SHOWN_TASK_MS / UPDATE_MS);
    const taken: number[] = [];
    while (s.made() < FRAMES) {
      await until(() => s.waits.length > 0 || s.bursts.length > 0 || s.made() === FRAMES);
      await new Promise((r) => setTimeout(r, 5));
      taken.push(s.made());
      if (s.bursts.length > 0) {
        // The burst taken in whole, the next frame draws all of it.
        s.frame();
        expect(s.shownText()).toBe(PIECE.repeat(s.made()));
        s.bursts.shift()!();
      } else if (s.made() < FRAMES) {
        // While the reader waits for its next task, a frame draws nothing new.
        const before = s.shownText();
        s.frame();
        expect(s.shownText()).toBe(before);
        s.waits.shift()!();
      }
    }
    await s.sent;
    // Each task takes in the update that waited for it, then those of its time.
    expect(taken.every((n, i) => n - (taken[i - 1] ?? 0) <= perTask + 1)).toBe(true);
    expect(taken.length).toBeGreaterThanOrEqual(FRAMES / (perTask + 1));
    expect(parseAssistantMeta(replyOf(h, s.chat.id)).body).toBe(PIECE.repeat(FRAMES).trim());
  });

  it("a drawing waits for the reader's next task for a few frames at most", async () => {
    const s = await streamWith(true);
    await until(() => s.waits.length > 0);
    await new Promise((r) => setTimeout(r, 5));
    const drawn = s.shownText();
    for (let i = 0; i < MAX_FRAMES_HELD; i++) {
      s.frame();
      expect(s.shownText()).toBe(drawn);
    }
    s.frame();
    expect(s.shownText().length).toBeGreaterThan(drawn.length);
    expect(s.shownText()).toBe(PIECE.repeat(s.made() + 1));
    while (s.made() < FRAMES) {
      s.waits.shift()?.();
      await new Promise((r) => setTimeout(r, 1));
    }
    await s.sent;
  });
});
