import { describe, expect, it } from "vitest";
import { mergeWorkerCitations, renumberCitations } from "./citations";
import type { TeamChannel } from "./channel";
import { fallbackPlan, parsePlan } from "./plan";
import { AgentTeamQuotaClient, mergeQuota, parseQuota, quotaState, type AgentTeamQuota, type ConsumeResult } from "./quota";
import { runAgentTeam, type TeamRequest } from "./runTeam";
import { suggestTeams } from "./suggest";
import { teamMetricsUrl } from "./teamSeam";

const quota = (over: Partial<AgentTeamQuota> = {}): AgentTeamQuota => ({
  mode: "standard",
  allowed: true,
  maxWorkers: 4,
  hourlyUsed: 0,
  hourlyLimit: 5,
  dailyUsed: 1,
  dailyLimit: 10,
  monthlyUsed: 3,
  monthlyLimit: 100,
  loadGateBlocked: false,
  ...over,
});

describe("agent-team quota", () => {
  it("numbers may come as texts; a reply without a text mode is no quota", () => {
    expect(parseQuota({ mode: "standard", allowed: true, maxWorkers: "3", dailyUsed: "x", dailyLimit: 10 })).toMatchObject({ maxWorkers: 3, dailyUsed: 0, dailyLimit: 10, hourlyLimit: 0 });
    expect(parseQuota({ allowed: true })).toBeNull();
  });

  it.each([
    ["no quota", null, "off"],
    ["mode off", quota({ mode: "off" }), "off"],
    ["load gate", quota({ loadGateBlocked: true }), "load_gate"],
    ["allowed", quota(), null],
    ["hourly first", quota({ allowed: false, hourlyUsed: 5, dailyUsed: 10 }), "hourly"],
    ["daily", quota({ allowed: false, dailyUsed: 10 }), "daily"],
    ["monthly", quota({ allowed: false, monthlyUsed: 100, dailyLimit: 0 }), "monthly"],
    ["a limit of 0 is no limit", quota({ allowed: false, hourlyLimit: 0, hourlyUsed: 9, dailyLimit: 0, monthlyUsed: 100 }), "monthly"],
  ])("%s reads %s", (_n, q, state) => {
    expect(quotaState(q)).toBe(state);
  });

  it.each([
    ["a newer quota with more use is taken whole", quota({ dailyUsed: 2, monthlyUsed: 4, allowed: false }), { dailyUsed: 2, monthlyUsed: 4, allowed: false }],
    ["a late answer with lower daily use keeps the held use, allowed and the larger hourly use", quota({ dailyUsed: 0, hourlyUsed: 3, allowed: false, loadGateBlocked: true }), { dailyUsed: 1, hourlyUsed: 3, allowed: true, loadGateBlocked: true }],
  ])("%s", (_n, next, expected) => {
    expect(mergeQuota(quota(), next)).toMatchObject(expected);
  });
});

describe("citation renumbering", () => {
  it.each([
    ["each number mapped once", "See [1] and [2, 1].", [[1, 3], [2, 1]], "See [3] and [1, 3]."],
    ["a marker with an unknown number stays", "See [1, 4].", [[1, 2]], "See [1, 4]."],
    ["separators ; and &", "[1; 2] [1 & 2]", [[1, 5], [2, 6]], "[5, 6] [5, 6]"],
    ["a link label is no marker", "[1](http://x.test)", [[1, 9]], "[1](http://x.test)"],
    ["four digits are no marker", "[2024]", [[2024, 1]], "[2024]"],
  ])("%s", (_n, text, pairs, out) => {
    expect(renumberCitations(text, new Map(pairs as Array<[number, number]>))).toBe(out);
  });

  it("two workers citing [1] for different URLs end with different merged numbers", () => {
    const { workers, hits } = mergeWorkerCitations([
      { content: "A says [1].", searchHits: [{ url: "https://a.test/x#frag", title: "A" }] },
      { content: "B says [1], also [2].", searchHits: [{ url: "https://b.test/" }, { url: "https://a.test/x" }] },
    ]);
    expect(hits.map((h) => [h.refIndex, h.url])).toEqual([
      [1, "https://a.test/x"],
      [2, "https://b.test/"],
    ]);
    expect(workers.map((w) => w.content)).toEqual(["A says [1].", "B says [2], also [1]."]);
  });
});

describe("plan", () => {
  it("a fenced reply is read; a fifth worker with n = 4 is dropped; bad entries are skipped", () => {
    const reply = "```json\n" + JSON.stringify({
      workers: [
        { id: "r1", role: "research", brief: " Find prices " },
        { role: "analysis", brief: "Compare the three largest vendors in detail" },
        { role: "poet", brief: "x" },
        { role: "critique", brief: "" },
        { id: "c", role: "critique", brief: "Risks" },
        { id: "r2", role: "research", brief: "More facts" },
        { id: "a2", role: "analysis", brief: "Fifth" },
      ],
    }) + "\n```";
    const r = parsePlan(reply, 4);
    expect(r.ok && r.plan.workers.map((w) => w.id)).toEqual(["r1", "analysis-Compare the three larges", "c", "r2"]);
    expect(r.ok && r.plan.synthesis_brief).toBe("Combine the specialist summaries into one unified reply.");
    expect(parsePlan("not json", 4)).toEqual({ ok: false, reason: "invalid_json" });
    expect(parsePlan('{"workers":[{"role":"research","brief":"a"}]}', 4)).toEqual({ ok: false, reason: "too_few_workers" });
  });

  it("the fallback plan has at most three roles with their briefs", () => {
    expect(fallbackPlan("  solar panels  ", 4).workers.map((w) => [w.id, w.brief])).toEqual([
      ["research", "Find key facts and sources relevant to: solar panels"],
      ["analysis", "Compare options and structure a clear analysis for: solar panels"],
      ["critique", "Identify risks, edge cases, and blind spots for: solar panels"],
    ]);
  });
});

describe("team suggestion", () => {
  it.each([
    ["a".repeat(280), "long_prompt"],
    ["a".repeat(279), null],
    ["ok?", null],
    ["Compare Rust vs Go for CLIs", "multi_part"],
    ["What are the trade-offs here", "multi_part"],
    ["请对比这两种方案", "multi_part"],
    ["Plan:\n1. buy\n2. sell", "numbered_list"],
    ["Why is it blue? And why red?", "multi_question"],
    ["hello", null],
    // A greeting or thanks shorter than 80 characters without a factual cue is trivial, even
    // with more words after it; a factual cue ("compare") keeps the text substantive.
    ["thanks! part 1 and part 2 please", null],
    ["你好，请分别评估", null],
    ["hi, compare part 1 and part 2", "multi_part"],
  ])("%j → %s", (text, reason) => {
    expect(suggestTeams(text).reason).toBe(reason);
  });
});

it("the metrics address replaces a last /query segment or appends", () => {
  expect(teamMetricsUrl("https://m.test/ingest/query")).toBe("https://m.test/ingest/agent-team-run");
  expect(teamMetricsUrl("https://m.test/ingest/")).toBe("https://m.test/ingest/agent-team-run");
  // Metrics travel only over https.
  expect(teamMetricsUrl("http://m.test/ingest/query")).toBeNull();
});

// ---- a run against a scripted channel

function fakeQuotaClient(q: AgentTeamQuota | null, consumed: ConsumeResult = { ok: true, quota: q }) {
  const calls: unknown[] = [];
  const client = {
    readQuota: async () => q,
    consume: async (body: unknown) => {
      calls.push(body);
      return consumed;
    },
  } as unknown as AgentTeamQuotaClient;
  return { client, calls };
}

function scriptedChannel(planner: string) {
  let inFlight = 0;
  let maxInFlight = 0;
  const conversations: string[] = [];
  const channel: TeamChannel = {
    model: "chat-large",
    toolCapable: true,
    complete: async (req) => {
      conversations.push(req.conversationId);
      if (req.conversationId.endsWith(":plan")) return planner;
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      await new Promise((r) => setTimeout(r, 15));
      inFlight--;
      return `Summary of ${req.conversationId.split(":").at(-1)}`;
    },
    stream: async (req) => {
      conversations.push(req.conversationId);
      await req.onDelta("Final ");
      await req.onDelta("Final answer.");
      return "Final answer.";
    },
    streamWithTools: async () => ({ text: "", toolCalls: [] }),
  };
  return { channel, conversations, maxInFlight: () => maxInFlight };
}

function request(over: Partial<TeamRequest>): TeamRequest {
  return {
    sendId: "send-1",
    userText: "Compare three databases",
    apiMessages: [],
    earlier: [],
    conversationId: "agent-teams:c1",
    locale: "en",
    maxWorkers: 4,
    channel: scriptedChannel("{}").channel,
    quotaClient: fakeQuotaClient(quota()).client,
    heldQuota: null,
    redact: (t) => t,
    now: () => new Date("2026-12-18T10:00:00Z"),
    signal: new AbortController().signal,
    hasPlanner: true,
    onStatus: () => {},
    onWorkerProgress: () => {},
    onDelta: () => {},
    onQuota: () => {},
    ...over,
  };
}

describe("team run", () => {
  it("a planner reply of five workers with n = 4 runs four, never more than three at once, then synthesizes", async () => {
    const planner = JSON.stringify({
      workers: ["research", "analysis", "critique", "research", "analysis"].map((role, i) => ({ id: `w${i + 1}`, role, brief: `Brief ${i + 1}` })),
      synthesis_brief: "Merge it.",
    });
    const s = scriptedChannel(planner);
    const q = fakeQuotaClient(quota());
    const out = await runAgentTeam(request({ channel: s.channel, quotaClient: q.client }));
    expect(out.ok).toBe(true);
    if (!out.ok) return;
    expect(out.workers.map((w) => w.id)).toEqual(["w1", "w2", "w3", "w4"]);
    expect(s.maxInFlight()).toBe(3);
    expect(q.calls).toEqual([{ send_id: "send-1", worker_count: 4, concurrent_slots: 3 }]);
    expect(s.conversations.filter((c) => c.includes(":workers:")).sort()).toEqual(["w1", "w2", "w3", "w4"].map((w) => `agent-teams:c1:workers:${w}`));
    expect(s.conversations.at(-1)).toBe("agent-teams:c1:synth");
    expect(out.text).toBe("Final answer.");
  });

  it.each([
    ["a quota without maxWorkers", quota({ maxWorkers: 0 }), "{}", true],
    ["a quota without maxWorkers and no planner model", quota({ maxWorkers: 0 }), "{}", false],
    ["a plan with no workers", quota(), JSON.stringify({ workers: [] }), true],
  ])("%s falls back and never consumes a run", async (_n, q, planner, hasPlanner) => {
    const fq = fakeQuotaClient(q);
    const out = await runAgentTeam(request({ channel: scriptedChannel(planner).channel, quotaClient: fq.client, hasPlanner }));
    expect(out).toMatchObject({ ok: false, fallback: true, reason: "too_few_workers" });
    expect(fq.calls).toEqual([]);
  });

  it.each([
    ["no quota", null, "not_allowed"],
    ["load gate", quota({ loadGateBlocked: true }), "load_gate"],
    ["hourly limit", quota({ allowed: false, hourlyUsed: 5 }), "quota_exceeded"],
  ])("%s refuses before planning", async (_n, q, error) => {
    const fq = fakeQuotaClient(q);
    const s = scriptedChannel("{}");
    expect(await runAgentTeam(request({ channel: s.channel, quotaClient: fq.client }))).toMatchObject({ ok: false, fallback: false, error });
    expect(s.conversations).toEqual([]);
  });
});

describe("research worker without a tool-capable model", () => {
  it("gets the fetched plan URL, the web search of its query and the numbered sources in its message", async () => {
    const { runWorker } = await import("./run-worker");
    const { setSearchHttp } = await import("../search/http");
    const asked: Array<Array<{ role: string; content: string }>> = [];
    const channel: TeamChannel = {
      model: "text-embed-small",
      toolCapable: false,
      complete: async (req) => {
        asked.push(req.messages);
        return "Prices rose [1].";
      },
      stream: async () => "",
      streamWithTools: async () => {
        throw new Error("no tools for this model");
      },
    };
    setSearchHttp({
      get: async () => ({ status: 200, contentType: "text/plain", bytes: new TextEncoder().encode("The page text.") }),
    } as never);
    try {
      const r = await runWorker({
        worker: { id: "research", role: "research", brief: "Find prices", context_refs: ["url:https://prices.test/today"] },
        channel,
        conversationId: "agent-teams:c1",
        sendId: "s1",
        signal: new AbortController().signal,
        now: new Date("2026-12-18T10:00:00Z"),
        locale: "en",
        topicQuery: "solar panel prices",
        researchTools: {
          userText: "solar panel prices",
          depth: "expert",
          settings: {} as never,
          preferClientSearch: false,
          orchestratorUrl: "https://orchestrator.test/run",
          serverSearch: async () => ({ contextMarkdown: "Prices are up.", hits: [{ title: "Prices", url: "https://prices.test/a", snippet: "up 4%" }] as never }),
        },
      });
      const message = asked[0]![1]!.content;
      expect(message).toContain("### Fetched URL\nThe page text.");
      expect(message).toContain("### Web search (solar panel prices)\nPrices are up.");
      expect(message).toContain("### Numbered sources (cite with inline [n] only)");
      expect(message).toContain("[1] Prices — https://prices.test/a\n    up 4%");
      expect(r).toMatchObject({ ok: true, content: "Prices rose [1]." });
    } finally {
      setSearchHttp(null as never);
    }
  });

  it("does not fetch a plan URL at a private address: the plan is the model's choice", async () => {
    const { runWorker } = await import("./run-worker");
    const { setSearchHttp } = await import("../search/http");
    const gets: Array<{ url: string; allowPrivate?: boolean }> = [];
    const asked: Array<Array<{ role: string; content: string }>> = [];
    const channel: TeamChannel = {
      model: "text-embed-small",
      toolCapable: false,
      complete: async (req) => {
        asked.push(req.messages);
        return "Done.";
      },
      stream: async () => "",
      streamWithTools: async () => {
        throw new Error("no tools for this model");
      },
    };
    setSearchHttp({
      get: async (r: { url: string; allowPrivate?: boolean }) => {
        gets.push({ url: r.url, allowPrivate: r.allowPrivate });
        return { status: 200, contentType: "text/plain", bytes: new TextEncoder().encode("admin page") };
      },
    } as never);
    try {
      for (const ref of ["url:http://192.168.1.1/admin", "url:https://prices.test/today"]) {
        await runWorker({
          worker: { id: "research", role: "research", brief: "Read it", context_refs: [ref] },
          channel,
          conversationId: "agent-teams:c1",
          sendId: "s1",
          signal: new AbortController().signal,
          now: new Date("2026-12-18T10:00:00Z"),
          locale: "en",
          topicQuery: "router",
          researchTools: { userText: "router", depth: "expert", settings: {} as never, preferClientSearch: false },
        });
      }
      expect(gets).toEqual([{ url: "https://prices.test/today", allowPrivate: false }]);
      expect(asked[0]![1]!.content).not.toContain("admin page");
    } finally {
      setSearchHttp(null as never);
    }
  });
});
