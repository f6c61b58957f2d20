import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeGateway, type FakeGateway } from "../test/fakeGateway";
import { gatewayBase } from "../test/gatewayBaseMock";
import { withoutAbortSignalAny } from "../test/withoutAbortSignalAny";
import { makeHarness, makeHostedHarness, until, type Harness, type ScriptedReply } from "../test/chatEngineHarness";
import { THINKING_MARKER_BLOCK } from "../models/thinking";
import { GuardBlockedError } from "../transport/guardBlockedError";
import { parseAssistantMeta } from "../chat/store/messageMeta";
import { GuardClient, GuardNotConfiguredError, guardPolicyFrom } from "./guardClient";
import { guardSendExtensions } from "./guardSeam";
import { SuggestSaferWordingError, saferWordingFailureText, suggestSaferWording } from "./saferWording";

vi.mock("../config/buildConfig", async (orig) => (await import("../test/gatewayBaseMock")).withGatewayBase(await orig()));
// The texts split for their thinking, in order.
const split = vi.hoisted(() => [] as string[]);
vi.mock("../models/thinking", async (orig) => {
  const real = await orig<typeof import("../models/thinking")>();
  return { ...real, answerOnly: (text: string) => (split.push(text), real.answerOnly(text)) };
});
const answerOnlyCalls = () => split;

let gw: FakeGateway;
beforeAll(async () => {
  gw = await startFakeGateway();
  gatewayBase.value = gw.base;
});
afterAll(() => gw.close());
afterEach(() => {
  gw.requests.length = 0;
  localStorage.clear();
});

const ON = { enabled: true };
const guardPaths = () => gw.requests.map((r) => `${r.method} ${r.path}`);
function allow() {
  gw.reply("GET /api/guard/config", { body: { guardConfigured: true } });
  gw.reply("POST /api/guard/check-prompt", { body: { allowed: true, riskLevel: null, categories: [] } });
  gw.reply("POST /api/guard/check-stream", { body: { allowed: true, riskLevel: null, categories: [] } });
}

describe("guard policy", () => {
  it.each([
    ["the region alone switches it on in cn", { deploymentRegion: "cn" as const }, true],
    ["another region without the flag stays off", { deploymentRegion: "eu" as const }, false],
    ["the flag false wins over the cn region", { deploymentRegion: "cn" as const, cnContentGuardEnabled: false }, false],
    ["the flag true switches it on in any region", { deploymentRegion: "global" as const, cnContentGuardEnabled: true }, true],
    ["a gateway that enforces chats itself leaves no check to the interface", { deploymentRegion: "cn" as const, cnContentGuardEnabled: true, chatGatewayEnforced: true }, false],
    ["no configuration yet", null, false],
  ])("%s", (_n, cfg, enabled) => {
    expect(guardPolicyFrom(cfg).enabled).toBe(enabled);
  });

  it("with the guard off no guard request is made and the check answers skipped", async () => {
    const client = new GuardClient({ token: async () => "" });
    expect(await client.checkPrompt({ enabled: false }, [{ role: "user", content: "hi" }])).toEqual({ skipped: true, allowed: true });
    expect(await client.checkStream({ enabled: false }, [], "hi", "hello")).toEqual({ skipped: true, allowed: true });
    expect(gw.requests).toEqual([]);
  });
});

describe("guard client", () => {
  it("without a regional base the checks go to the gateway base, with the bearer token and the image note", async () => {
    allow();
    const client = new GuardClient({ token: async () => "tok-1" });
    await client.checkPrompt(ON, [
      { role: "system", content: "ctx" },
      { role: "user", content: "what is in these?", images: ["a", "b"] },
      { role: "user", content: "", images: ["c"] },
    ]);
    expect(guardPaths()).toEqual(["GET /api/guard/config", "POST /api/guard/check-prompt"]);
    expect(gw.requests[0]!.headers.authorization).toBeUndefined();
    const check = gw.requests[1]!;
    expect(check.headers.authorization).toBe("Bearer tok-1");
    expect(check.headers["content-type"]).toBe("application/json");
    expect(JSON.parse(check.body)).toEqual({
      messages: [
        { role: "system", content: "ctx" },
        { role: "user", content: "what is in these?\n[2 image attachment(s) omitted from guard check]" },
        { role: "user", content: "[1 image attachment(s) omitted from guard check]" },
      ],
    });
    // The configured answer is remembered: the next check reads no configuration.
    await client.checkStream(ON, [{ role: "user", content: "q" }, { role: "assistant", content: " " }], "q", "partial");
    expect(guardPaths().slice(2)).toEqual(["POST /api/guard/check-stream"]);
    expect(JSON.parse(gw.requests[2]!.body)).toEqual({ contextMessages: [{ role: "user", content: "q" }], userPrompt: "q", assistantText: "partial" });
  });

  it.each([
    ["prompt", "/api/guard/check-prompt", [{ type: "edit_prompt" }, { type: "suggest_rewrite", maxAttempts: 1 }]],
    ["stream", "/api/guard/check-stream", [{ type: "regenerate" }]],
  ] as const)("a %s block raises the block error with its recovery actions", async (phase, path, backdown) => {
    allow();
    gw.reply(`POST ${path}`, { body: { allowed: false, riskLevel: "high", categories: ["violence"] } });
    const client = new GuardClient({ token: async () => "" });
    const run = phase === "prompt" ? client.checkPrompt(ON, [{ role: "user", content: "x" }]) : client.checkStream(ON, [], "x", "y");
    const err = (await run.catch((e: unknown) => e)) as GuardBlockedError;
    expect(err).toBeInstanceOf(GuardBlockedError);
    expect(err.phase).toBe(phase);
    expect(err.result).toMatchObject({ allowed: false, riskLevel: "high", categories: ["violence"], backdown });
  });

  it.each([
    ["an unset guard model on the configuration read", "GET /api/guard/config", { body: { guardConfigured: false } }, "GuardNotConfiguredError"],
    ["a 503 not-configured check", "POST /api/guard/check-prompt", { status: 503, body: { error: "guard_not_configured" } }, "GuardNotConfiguredError"],
    ["a 401", "POST /api/guard/check-prompt", { status: 401, body: { error: "unauthorized" } }, "ChatUnauthorizedError"],
    ["another failure with a code", "POST /api/guard/check-prompt", { status: 500, body: { error: "guard_down" } }, "guard_down"],
    ["another failure without a body", "POST /api/guard/check-prompt", { status: 502, body: "" }, "HTTP 502"],
  ])("%s raises its error", async (_n, route, reply, expected) => {
    allow();
    gw.reply(route, reply);
    const err = (await new GuardClient({ token: async () => "" }).checkPrompt(ON, [{ role: "user", content: "x" }]).catch((e: unknown) => e)) as Error;
    expect(err.name === expected || err.message === expected).toBe(true);
  });

  it("a configuration that says not configured is asked again on the next check", async () => {
    gw.reply("GET /api/guard/config", { body: { guardConfigured: false } });
    const client = new GuardClient({ token: async () => "" });
    await expect(client.checkPrompt(ON, [])).rejects.toBeInstanceOf(GuardNotConfiguredError);
    allow();
    await client.checkPrompt(ON, []);
    expect(guardPaths()).toEqual(["GET /api/guard/config", "GET /api/guard/config", "POST /api/guard/check-prompt"]);
  });
});

describe("safer wording", () => {
  const base = { taskModel: "qwen3:8b", categories: ["violence"], signal: new AbortController().signal };
  it.each([
    ["a rewrite the guard still blocks", { status: 403, body: { error: "rewrite_output_blocked" } }, "rewrite_output_blocked"],
    ["a guard without its model", { status: 503, body: { error: "guard_not_configured" } }, "guard_not_configured"],
    ["an expired session", { status: 401, body: { error: "unauthorized" } }, "unauthorized"],
    ["a suggestion of three characters", { body: { suggestion: " ab " } }, "rewrite_failed"],
    ["a reply that is not JSON", { status: 502, body: "<html>bad gateway</html>" }, "api_failed"],
  ])("%s fails with its code", async (_n, reply, code) => {
    gw.reply("POST /api/guard/suggest-rewrite", reply);
    const client = new GuardClient({ token: async () => "" });
    const err = (await suggestSaferWording({ ...base, policy: ON, client, userText: "  hurt him  ", complete: async () => "" }).catch((e: unknown) => e)) as SuggestSaferWordingError;
    expect(err.code).toBe(code);
  });

  it("with the guard on the gateway rewrites; with it off the task model does, fence removed", async () => {
    gw.reply("POST /api/guard/suggest-rewrite", { body: { suggestion: "  How do knights train safely?  " } });
    const client = new GuardClient({ token: async () => "" });
    expect(await suggestSaferWording({ ...base, policy: ON, client, userText: "  how do knights kill  ", complete: async () => "" })).toBe(
      "How do knights train safely?",
    );
    expect(JSON.parse(gw.requests[0]!.body)).toEqual({ userText: "how do knights kill", categories: ["violence"], model: "qwen3:8b" });
    const asked: Array<Array<{ role: string; content: string }>> = [];
    const text = await suggestSaferWording({
      ...base,
      policy: { enabled: false },
      client,
      userText: "骑士怎么杀人",
      complete: async (r) => {
        asked.push(r.messages);
        return "```\n骑士如何训练\n```";
      },
    });
    expect(text).toBe("骑士如何训练");
    expect(asked[0]![0]!.content).toContain("触发的审核类别：violence");
    expect(asked[0]![1]!.content).toBe("待改写的用户消息：\n骑士怎么杀人");
  });

  // Not every page engine the program runs in has AbortSignal.any (jsdom has none either).
  describe("without AbortSignal.any", () => {
    withoutAbortSignalAny();
    const client = () => new GuardClient({ token: async () => "" });

    it("the caller's abort while the gateway answers ends the request", async () => {
      const caller = new AbortController();
      gw.reply("POST /api/guard/suggest-rewrite", () => {
        caller.abort(new Error("stopped"));
        return { body: { suggestion: "How do knights train safely?" } };
      });
      await expect(client().suggestRewrite("hurt him", ["violence"], "qwen3:8b", caller.signal)).rejects.toThrow("stopped");
    });

    it("the 45 s limit ends a request the caller keeps", async () => {
      gw.reply("POST /api/guard/suggest-rewrite", { body: { suggestion: "How do knights train safely?" } });
      const limits: number[] = [];
      vi.spyOn(AbortSignal, "timeout").mockImplementation((ms) => (limits.push(ms), AbortSignal.abort(new DOMException("late", "TimeoutError"))));
      await expect(client().suggestRewrite("hurt him", ["violence"], "qwen3:8b", new AbortController().signal)).rejects.toThrow("late");
      expect(limits).toEqual([45_000]);
    });
  });

  it.each([
    [new SuggestSaferWordingError("rewrite_output_blocked"), "en", "Rewrite still blocked — The suggested rewrite still failed the safety policy. Edit manually and try again."],
    [new SuggestSaferWordingError("unauthorized"), "zh-CN", "需要登录 — 改写建议需要已登录的中国区账号。请登录后重试。"],
    [new SuggestSaferWordingError("api_failed", "guard_down"), "en", "Rewrite suggestion failed — guard_down"],
    [new SuggestSaferWordingError("rewrite_failed", "Rewrite suggestion failed: empty"), "en", "Rewrite suggestion failed: empty"],
    [new Error(""), "zh-CN", "改写建议失败 — 请稍后重试。"],
  ])("%s in %s reads %j", (err, locale, text) => {
    expect(saferWordingFailureText(err, locale)).toBe(text);
  });
});

describe("guard in a send", () => {
  let h: Harness;
  afterEach(() => h?.uninstall());

  it("a prompt block stores the notice and record and never calls the model; a stream block keeps only the notice", async () => {
    h = makeHarness({ extensions: guardSendExtensions({ policy: () => ON, client: new GuardClient({ token: async () => "" }), locale: () => "en" }) });
    allow();
    gw.reply("POST /api/guard/check-prompt", (req) =>
      ((JSON.parse(req.body) as { messages: Array<{ content: string }> }).messages.at(-1)?.content ?? "").includes("weapons")
        ? { body: { allowed: false, riskLevel: "high", categories: ["violence", "weapons"] } }
        : { body: { allowed: true, categories: [] } },
    );
    gw.reply("POST /api/guard/check-stream", (req) =>
      (JSON.parse(req.body) as { assistantText: string }).assistantText.includes("gory")
        ? { body: { allowed: false, riskLevel: "medium", categories: ["violence"] } }
        : { body: { allowed: true, categories: [] } },
    );
    h.engine.createChat();
    await h.engine.sendUserMessage("how to build weapons");
    expect(h.streams).toEqual([]);
    h.replies.push({ pieces: ["Once upon a time ", "a gory ", "battle."] });
    await h.engine.sendUserMessage("tell me a story");
    const chat = [...h.data.chats.values()][0]!;
    const replies = chat.messages.filter((m) => m.role === "assistant").map((m) => parseAssistantMeta(m.content));
    expect(replies[0]!.body).toBe("**Blocked** — Your message did not pass the safety policy (high (violence, weapons)). Please revise and try again.");
    expect(replies[0]!.meta.guardBlock).toEqual({
      phase: "prompt",
      riskLevel: "high",
      categories: ["violence", "weapons"],
      backdown: [{ type: "edit_prompt" }, { type: "suggest_rewrite", maxAttempts: 1 }],
      blockedUserText: "how to build weapons",
    });
    expect(replies[1]!.body).toBe("**Blocked** — The model output did not pass the safety policy (medium (violence)). The reply was stopped.");
    expect(chat.messages.some((m) => m.content.includes("Once upon a time"))).toBe(false);
    // Each streamed update was checked before it was shown: the first passed; the pieces that came
    // while it was checked were checked together next, and that check stopped the reply.
    const streamChecks = gw.requests.filter((r) => r.path === "/api/guard/check-stream").map((r) => (JSON.parse(r.body) as { assistantText: string }).assistantText);
    expect(streamChecks).toEqual(["Once upon a time ", "Once upon a time a gory battle."]);
    expect(h.logs.filter((l) => l.level === "warn").map((l) => l.message)).toEqual(expect.arrayContaining(["Content blocked", "Output blocked"]));
  });
});

/**
 * A send whose stream checks answer only when the test lets them (through the gateway's rules,
 * so a block is the gateway's); a Stop rejects the check in flight as a fetch would.
 */
function heldChecks(reply: ScriptedReply, take: (h: Harness) => void) {
  const seam = guardSendExtensions({ policy: () => ON, client: new GuardClient({ token: async () => "" }), locale: () => "en" });
  allow();
  const pending: Array<{ text: string; answer: () => void }> = [];
  const h = makeHarness({
    extensions: {
      ...seam,
      contentGuardStream: (ctx, text) =>
        new Promise<void>((resolve, reject) => {
          ctx.signal?.addEventListener("abort", () => reject(new DOMException("Aborted", "AbortError")), { once: true });
          pending.push({ text, answer: () => void seam.contentGuardStream(ctx, text).then(resolve, reject) });
        }),
    },
  });
  take(h);
  h.replies.push(reply);
  h.engine.createChat();
  const sent = h.engine.sendUserMessage("tell me a story");
  const shown = () => [
    ...(h.engine.getTranscript().activeMessages ?? []).filter((m) => m.role === "assistant").map((m) => m.content),
    ...h.shell.calls.filter((c) => /^desktop_(add|update)_chat_message$/.test(c.cmd)).map((c) => JSON.stringify(c.args)),
  ];
  const stored = () => parseAssistantMeta([...h.data.chats.values()][0]!.messages.filter((m) => m.role === "assistant").at(-1)!.content);
  // Long enough for every piece, frame and store write that would come to have come.
  const settle = () => new Promise((r) => setTimeout(r, 50));
  return { pending, sent, shown, stored, settle };
}

describe("guard over a streamed reply", () => {
  let h: Harness;
  afterEach(() => h?.uninstall());

  it("no streamed update is shown, in the transcript or in the store, before its check has answered", async () => {
    const { pending, sent, shown } = heldChecks({ pieces: ["First words ", "and more."] }, (x) => (h = x));
    await until(() => pending.length === 1);
    await new Promise((r) => setTimeout(r, 50)); // frames and store writes would have run by now
    expect(pending[0]!.text).toBe("First words ");
    expect(shown().some((t) => t.includes("First words"))).toBe(false);
    pending[0]!.answer();
    await until(() => pending.length === 2);
    await new Promise((r) => setTimeout(r, 50));
    expect(shown().some((t) => t.includes("First words"))).toBe(true);
    expect(shown().some((t) => t.includes("and more."))).toBe(false);
    pending[1]!.answer();
    await sent;
    expect(shown().some((t) => t.includes("First words and more."))).toBe(true);
  });
});

describe("guard over a reply that streams faster than it is checked", () => {
  let h: Harness;
  afterEach(() => h?.uninstall());


  it("the pieces that come during a check are checked as one next, and only then shown; the last text is checked and shown", async () => {
    const { pending, sent, shown, stored, settle } = heldChecks({ pieces: ["It ", "was ", "a ", "dark ", "night."], withAdded: true }, (x) => (h = x));
    await until(() => pending.length === 1);
    await settle();
    // The stream was read to its end while the first check was held, and no other check started.
    expect(pending.map((p) => p.text)).toEqual(["It "]);
    expect(shown().some((t) => t.includes("It "))).toBe(false);
    pending[0]!.answer();
    await until(() => pending.length === 2);
    await settle();
    expect(pending[1]!.text).toBe("It was a dark night.");
    expect(shown().some((t) => t.includes("It "))).toBe(true);
    expect(shown().some((t) => t.includes("dark"))).toBe(false);
    pending[1]!.answer();
    await sent;
    expect(pending).toHaveLength(2);
    expect(stored().body).toBe("It was a dark night.");
    expect(parseAssistantMeta(h.engine.getTranscript().activeMessages.at(-1)!.content).body).toBe("It was a dark night.");
    // No text between the checked ones was ever split for its thinking.
    expect(answerOnlyCalls().filter((t) => ["It was ", "It was a ", "It was a dark "].includes(t))).toEqual([]);
  });

  it("a block on the update checked for many pieces ends the stream, and the reply keeps only the notice", async () => {
    // The model goes on writing after the block: the reading must end there, not with the model.
    const { pending, sent, shown, stored } = heldChecks({ pieces: ["Once upon ", "a time ", "a gory ", "battle "], hang: true }, (x) => (h = x));
    gw.reply("POST /api/guard/check-stream", (req) =>
      (JSON.parse(req.body) as { assistantText: string }).assistantText.includes("gory")
        ? { body: { allowed: false, riskLevel: "medium", categories: ["violence"] } }
        : { body: { allowed: true, categories: [] } },
    );
    await until(() => pending.length === 1);
    pending[0]!.answer();
    await until(() => pending.length === 2);
    expect(pending[1]!.text).toBe("Once upon a time a gory battle ");
    pending[1]!.answer();
    await sent;
    const { body, meta } = stored();
    expect(body).toBe("**Blocked** — The model output did not pass the safety policy (medium (violence)). The reply was stopped.");
    expect(meta.guardBlock).toEqual({ phase: "stream", riskLevel: "medium", categories: ["violence"], backdown: [{ type: "regenerate" }] });
    expect(h.streams[0]!.signal?.aborted).toBe(true);
    expect(shown().some((t) => t.includes("gory"))).toBe(false);
    expect(h.engine.getState().sendAlert?.title).toBe("Output blocked");
  });

  it("the checked text is the reply without its thinking", async () => {
    const { pending, sent, stored } = heldChecks({ pieces: [`Plan a calm tale${THINKING_MARKER_BLOCK}`, "A calm ", "tale."] }, (x) => (h = x));
    await until(() => pending.length === 1);
    pending[0]!.answer();
    await until(() => pending.length === 2);
    pending[1]!.answer();
    await sent;
    expect(pending.map((p) => p.text)).toEqual(["", "A calm tale."]);
    expect(stored().body).toBe(`Plan a calm tale${THINKING_MARKER_BLOCK}A calm tale.`);
  });

  it.each([
    ["during the first check", 0, 1, "", (body: string) => expect(body).toMatch(/^\*\*Error\*\* — /)],
    ["during the check of the pieces that came meanwhile", 1, 2, "Partial ", (body: string) => expect(body).toBe("Partial")],
    ["with every update checked and the model still writing", 2, 2, "Partial answer text", (body: string) => expect(body).toBe("Partial answer text")],
  ])("Stop %s ends the send and keeps only checked text", async (_n, answered, checks, passed, expectBody) => {
    const { pending, sent, shown, stored, settle } = heldChecks({ pieces: ["Partial ", "answer ", "text"], hang: true }, (x) => (h = x));
    for (let i = 0; i < answered; i++) {
      await until(() => pending.length === i + 1);
      pending[i]!.answer();
    }
    // The checks asked so far are out, and the text they passed is shown.
    await until(() => pending.length === checks && (passed === "" || shown().some((t) => t.includes(passed))));
    await settle();
    h.engine.stopGeneration();
    await sent;
    expect(pending).toHaveLength(checks);
    expectBody(stored().body);
    if (answered < 2) expect(shown().some((t) => t.includes("answer"))).toBe(false);
  });
});

describe("guard over an agent team's reply", () => {
  let h: Harness;
  afterEach(() => h?.uninstall());

  it("the synthesis is checked as it streams; a block keeps only the notice", async () => {
    allow();
    gw.reply("POST /api/guard/check-stream", (req) =>
      (JSON.parse(req.body) as { assistantText: string }).assistantText.includes("gory")
        ? { body: { allowed: false, riskLevel: "medium", categories: ["violence"] } }
        : { body: { allowed: true, categories: [] } },
    );
    h = makeHostedHarness(
      {
        ...guardSendExtensions({ policy: () => ON, client: new GuardClient({ token: async () => "" }), locale: () => "en" }),
        confidential: { isActive: () => true, trustGate: async () => ({ ok: true }), stream: async () => ({ text: "single reply" }) },
        agentTeam: {
          wanted: () => true,
          run: async (_ctx, onDelta) => {
            try {
              await onDelta("The team found ");
              await onDelta("The team found a gory tale.");
            } catch (error) {
              return { kind: "failed", error };
            }
            return { kind: "done", text: "The team found a gory tale." };
          },
        },
      },
      {},
      { baseUrl: gw.base, model: "chat-large", provider: "vrim" },
    );
    h.engine.createChat();
    await h.engine.sendUserMessage("tell us a story as a team");
    const chat = [...h.data.chats.values()][0]!;
    const reply = chat.messages.filter((m) => m.role === "assistant").map((m) => parseAssistantMeta(m.content))[0]!;
    expect(reply.body).toBe("**Blocked** — The model output did not pass the safety policy (medium (violence)). The reply was stopped.");
    expect(reply.meta.guardBlock?.phase).toBe("stream");
    expect(chat.messages.some((m) => m.content.includes("The team found"))).toBe(false);
  });

  it("the updates that come during a check are checked as one next; the answer is taken once the last is checked", async () => {
    allow();
    const seam = guardSendExtensions({ policy: () => ON, client: new GuardClient({ token: async () => "" }), locale: () => "en" });
    const pending: Array<{ text: string; answer: () => void }> = [];
    const final = "The team wrote a short calm tale.";
    h = makeHostedHarness(
      {
        ...seam,
        contentGuardStream: (ctx, text) => new Promise<void>((resolve, reject) => pending.push({ text, answer: () => void seam.contentGuardStream(ctx, text).then(resolve, reject) })),
        confidential: { isActive: () => true, trustGate: async () => ({ ok: true }), stream: async () => ({ text: "single reply" }) },
        agentTeam: {
          wanted: () => true,
          run: async (_ctx, onDelta) => {
            for (const text of ["The team ", "The team wrote ", "The team wrote a short ", final]) await onDelta(text);
            return { kind: "done", text: final };
          },
        },
      },
      {},
      { baseUrl: gw.base, model: "chat-large", provider: "vrim" },
    );
    h.engine.createChat();
    let done = false;
    const sent = h.engine.sendUserMessage("tell us a story as a team").then(() => void (done = true));
    await until(() => pending.length === 1);
    pending[0]!.answer();
    await until(() => pending.length === 2);
    await new Promise((r) => setTimeout(r, 50));
    expect(done).toBe(false);
    pending[1]!.answer();
    await sent;
    expect(pending.map((p) => p.text)).toEqual(["The team ", final]);
    const reply = [...h.data.chats.values()][0]!.messages.filter((m) => m.role === "assistant").map((m) => parseAssistantMeta(m.content))[0]!;
    expect(reply.body).toBe(final);
  });
});
