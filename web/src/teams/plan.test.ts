// The agent team's planner one rule at a time: which text is the topic, the fallback plan for each
// team size, the planner's prompt and context at their limits, and reading the planner's reply.
import { describe, expect, it } from "vitest";
import { DEFAULT_SYNTHESIS_BRIEF, fallbackPlan, isProcessInstruction, parsePlan, plannerContext, plannerPrompt, teamTopic } from "./plan";

describe("the topic", () => {
  it.each([
    ["Analyze the preceding context and answer", true],
    ["please EXTRACT OPTIMAL KEYWORDS", true],
    ["identify the core topics", true],
    ["call the task model", true],
    ["these keywords must be short", true],
    ["generate search queries", true],
    ["keyword extraction first", true],
    ["请调用任务模型", true],
    ["给我搜索关键字", true],
    ["搜索关键词", true],
    ["根据上下文回答", true],
    ["获取搜索结果", true],
    ["汇总生成报告", true],
    ["solar panel prices in Spain", false],
    ["keywords for solar", false],
    ["analyze the context", false],
  ])("isProcessInstruction(%j) = %s", (text, want) => {
    expect(isProcessInstruction(text)).toBe(want);
  });

  it.each([
    ["the newest earlier message about something", ["old topic here", "newest topic here"], null, "go", "newest topic here"],
    ["an instruction is passed over", ["solar panels in Spain", "extract optimal keywords now"], null, "go", "solar panels in Spain"],
    ["seven characters are too few, eight are enough", ["1234567", "12345678"], null, "go", "12345678"],
    ["seven characters alone: the next", ["1234567"], "a brief of some length", "go", "a brief of some length"],
    ["the brief after the earlier messages", [], "  brief\n\nwith   blanks  ", "message text here", "brief with blanks"],
    ["the message when nothing else will do", ["short"], null, "the message itself", "the message itself"],
    ["the message, flattened, when even it is short or an instruction", ["x"], null, "  call\tthe task model  ", "call the task model"],
    ["cut at 160 characters", ["a".repeat(200)], null, "go", "a".repeat(160)],
  ])("%s", (_n, earlier, brief, message, want) => {
    expect(teamTopic(earlier, brief, message)).toBe(want);
  });
});

describe("the fallback plan", () => {
  it.each([
    [-1, []],
    [0, []],
    [1, ["research"]],
    [2, ["research", "analysis"]],
    [3, ["research", "analysis", "critique"]],
    [7, ["research", "analysis", "critique"]],
  ])("%i workers asked: %j", (n, roles) => {
    const plan = fallbackPlan("topic", n);
    expect(plan.workers.map((w) => [w.id, w.role, w.context_refs])).toEqual(roles.map((r) => [r, r, []]));
    expect(plan.synthesis_brief).toBe("Combine the three specialist summaries into one unified, actionable reply.");
  });

  it("the topic trimmed and cut at 500 characters in each brief", () => {
    const plan = fallbackPlan(`  ${"t".repeat(600)}  `, 3);
    expect(plan.workers[0]!.brief).toBe(`Find key facts and sources relevant to: ${"t".repeat(500)}`);
  });
});

describe("the planner's prompt", () => {
  const now = new Date(2026, 8, 11, 10, 0);
  it.each([
    [1, "between 2 and 2"],
    [2, "between 2 and 2"],
    [3, "between 2 and 3"],
    [4, "between 2 and 4"],
    [9, "between 2 and 4"],
  ])("a team of %i: %s workers", (n, words) => {
    expect(plannerPrompt("Compare A and B", n, "", now, "en")).toContain(`- Produce ${words} workers using roles`);
  });

  it("the context trimmed and cut at 6,000 characters before the request; none when blank", () => {
    const ctx = `  ${"c".repeat(7000)}`;
    const prompt = plannerPrompt("Ask", 3, ctx, now, "en");
    const lines = prompt.split("\n");
    expect(lines.at(-4)).toBe("c".repeat(5998));
    expect(lines.at(-3)).toBe("");
    expect(lines.slice(-2)).toEqual(["User request:", "Ask"]);
    const bare = plannerPrompt("Ask", 3, "   ", now, "en").split("\n");
    expect(bare.slice(-4)).toEqual([`- Research briefs must name concrete entities or questions. Never write briefs such as "extract keywords" or "analyze the preceding context".`, "", "User request:", "Ask"]);
  });

  it("the request with its angle brackets blanked, cut at 6,000 characters; today's full date", () => {
    const prompt = plannerPrompt(`<b>bold</b>${"m".repeat(7000)}`, 3, "", now, "en");
    const request = prompt.split("\n").at(-1)!;
    expect(request.startsWith(" b>bold /b>")).toBe(true);
    expect(request).toHaveLength(6000);
    expect(prompt).toContain("2026-09-11");
    expect(prompt.split("\n")[0]).toBe("You decompose a user request for a multi-agent team. Reply with JSON only (no markdown fences), shape:");
  });
});

describe("the planner's context", () => {
  const id = (t: string) => t;
  it("the last six earlier messages, oldest first, then the current one", () => {
    const earlier = Array.from({ length: 8 }, (_, i) => ({ role: (i % 2 ? "assistant" : "user") as "user" | "assistant", text: `m${i}` }));
    expect(plannerContext(earlier, "now", id).split("\n")).toEqual([
      "Recent conversation (oldest first):",
      "User: m2",
      "Assistant: m3",
      "User: m4",
      "Assistant: m5",
      "User: m6",
      "Assistant: m7",
      "",
      "Current user message:",
      "now",
    ]);
  });

  it("without earlier messages only the current one; each cut to its limit and redacted after the cut", () => {
    expect(plannerContext([], "x".repeat(4100), id)).toBe(`Current user message:\n${"x".repeat(4000)}`);
    const seen: number[] = [];
    const redact = (t: string) => {
      seen.push(t.length);
      return t.replace(/secret/g, "[redacted]");
    };
    const out = plannerContext(
      [
        { role: "user", text: "u".repeat(700) },
        { role: "assistant", text: "a".repeat(900) },
        { role: "user", text: "my secret" },
      ],
      "current secret",
      redact,
    );
    expect(seen).toEqual([600, 800, 9, 14]);
    expect(out).toContain("User: my [redacted]");
    expect(out.endsWith("Current user message:\ncurrent [redacted]")).toBe(true);
  });

  it("as many as fit in 5,000 characters, the first always", () => {
    const a = (n: number) => ({ role: "assistant" as const, text: "a".repeat(n) });
    // 800 + 800 + 800 + 800 + 800 + 800 = 4,800: all six fit.
    expect(plannerContext([a(800), a(800), a(800), a(800), a(800), a(800)], "c", id).split("\n")).toHaveLength(10);
    // A first message past the budget by itself is still kept.
    const big = (t: string) => (t.length === 800 ? t.repeat(7) : t);
    const first = plannerContext([a(800), a(10)], "c", big).split("\n");
    expect(first).toEqual(["Recent conversation (oldest first):", `Assistant: ${"a".repeat(5600)}`, "", "Current user message:", "c"]);
    // At exactly 5,000 the next one still fits; one more character and it does not.
    const sized = (n: number) => (t: string) => (t.startsWith("b") ? "b".repeat(n) : t);
    const b = { role: "assistant" as const, text: "b" };
    expect(plannerContext([a(800), b], "c", sized(4200)).split("\n")).toHaveLength(6);
    expect(plannerContext([a(800), b], "c", sized(4201)).split("\n")).toHaveLength(5);
  });
});

describe("reading the planner's reply", () => {
  const w = (role: string, brief: string, over: Record<string, unknown> = {}) => ({ role, brief, ...over });
  const reply = (workers: unknown, extra: Record<string, unknown> = {}) => JSON.stringify({ workers, ...extra });

  it.each([
    ["a plain reply", reply([w("research", "R"), w("analysis", "A")]), 4, ["research-R", "analysis-A"]],
    ["a fence without a language", "```\n" + reply([w("research", "R"), w("critique", "C")]) + "\n```", 4, ["research-R", "critique-C"]],
    ["a fence with blanks around it", "  ```json\n" + reply([w("research", "R"), w("critique", "C")]) + "\n```  ", 4, ["research-R", "critique-C"]],
    ["at most n workers", reply([w("research", "R"), w("analysis", "A"), w("critique", "C")]), 2, ["research-R", "analysis-A"]],
    ["a role with blanks", reply([w(" research ", "R"), w("analysis", "A")]), 4, ["research-R", "analysis-A"]],
    ["a role in capitals is no role", reply([w("Research", "R"), w("analysis", "A"), w("critique", "C")]), 4, ["analysis-A", "critique-C"]],
    ["entries that are no objects", reply([null, "x", 5, w("research", "R"), w("analysis", "A")]), 4, ["research-R", "analysis-A"]],
    ["a blank id is made from role and brief", reply([w("research", "R", { id: "  " }), w("analysis", "A", { id: " a1 " })]), 4, ["research-R", "a1"]],
    ["a long brief's id takes its first 24 characters", reply([w("research", "x".repeat(40)), w("analysis", "A")]), 4, [`research-${"x".repeat(24)}`, "analysis-A"]],
  ])("%s", (_n, text, n, ids) => {
    const r = parsePlan(text, n);
    expect(r.ok).toBe(true);
    if (r.ok) expect(r.plan.workers.map((x) => x.id)).toEqual(ids);
  });

  it.each([
    ["no JSON", "nope", "invalid_json"],
    ["a fence around no JSON", "```json\nnope\n```", "invalid_json"],
    ["null", "null", "too_few_workers"],
    ["a list", "[]", "too_few_workers"],
    ["workers that are no list", JSON.stringify({ workers: { a: 1 } }), "too_few_workers"],
    ["one usable worker", reply([w("research", "R"), w("analysis", "  ")]), "too_few_workers"],
    ["a limit of one", reply([w("research", "R"), w("analysis", "A")]), "too_few_workers"],
  ])("%s: refused (%s)", (_n, text, reason) => {
    expect(parsePlan(text, _n === "a limit of one" ? 1 : 4)).toEqual({ ok: false, reason });
  });

  it("briefs and the synthesis brief trimmed, links kept only as non-blank texts, the default synthesis brief", () => {
    const r = parsePlan(reply([w("research", " R ", { context_refs: ["url:https://a.example", "", "  ", 5, null] }), w("analysis", "A", { context_refs: "url:x" })], { synthesis_brief: "  Merge  " }), 4);
    expect(r).toEqual({
      ok: true,
      plan: {
        workers: [
          { id: "research-R", role: "research", brief: "R", context_refs: ["url:https://a.example"] },
          { id: "analysis-A", role: "analysis", brief: "A", context_refs: [] },
        ],
        synthesis_brief: "Merge",
      },
    });
    for (const s of ["  ", 5, undefined]) {
      const p = parsePlan(reply([w("research", "R"), w("analysis", "A")], { synthesis_brief: s }), 4);
      expect(p.ok && p.plan.synthesis_brief).toBe(DEFAULT_SYNTHESIS_BRIEF);
    }
  });
});
