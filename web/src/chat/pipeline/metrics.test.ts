import { afterEach, describe, expect, it, vi } from "vitest";
import { metricsAddresses, postQueryMetric, postSkillAttachMetric, queryMetricRecord, skillAttachRecord } from "./metrics";

afterEach(() => vi.unstubAllGlobals());

describe("metrics addresses", () => {
  it.each([
    ["a query address: the others replace its last segment", "https://m.example/v1/query/", ["https://m.example/v1/query", "https://m.example/v1/skill-attach", "https://m.example/v1/agent-team-run", "https://m.example/v1/quality-incident"]],
    ["another last segment: the others are appended", "https://m.example/ingest", ["https://m.example/ingest", "https://m.example/ingest/skill-attach", "https://m.example/ingest/agent-team-run", "https://m.example/ingest/quality-incident"]],
    ["a segment that only ends in query", "https://m.example/myquery", ["https://m.example/myquery", "https://m.example/myquery/skill-attach", "https://m.example/myquery/agent-team-run", "https://m.example/myquery/quality-incident"]],
  ])("%s", (_l, url, expected) => {
    const a = metricsAddresses({ metricsIngestEnabled: true, metricsIngestUrl: url });
    expect(a && [a.query, a.skillAttach, a.agentTeamRun, a.qualityIncident]).toEqual(expected);
  });

  it.each([
    ["metrics off", { metricsIngestEnabled: false, metricsIngestUrl: "https://m.example/query" }],
    ["no address (the desktop has no relative default)", { metricsIngestEnabled: true }],
    ["plain http", { metricsIngestEnabled: true, metricsIngestUrl: "http://m.example/query" }],
    ["a relative address", { metricsIngestEnabled: true, metricsIngestUrl: "/api/metrics/query" }],
    ["no configuration", null],
  ])("no addresses: %s", (_l, config) => {
    expect(metricsAddresses(config)).toBeNull();
  });
});

describe("metric records and posts", () => {
  it.each([
    ["filed by auto-organize", { categoryPath: ["Work", "Plans"], categoryAutoAtUserTurns: 2 }, { categoryPath: ["Work", "Plans"] }],
    ["placed by hand", { categoryPath: ["Work"], categoryPathManual: true as const, categoryAutoAtUserTurns: 2 }, {}],
    ["moved by hand into a folder (no auto-organize mark)", { categoryPath: ["Work"] }, {}],
    ["not filed", { categoryAutoAtUserTurns: 1 }, {}],
    ["unknown chat", null, {}],
  ])("query record of a chat %s", (_l, summary, record) => {
    expect(queryMetricRecord(summary)).toEqual(record);
  });

  it.each([
    [{ id: "sk-1" }, { skillKind: "published", skillId: "sk-1" }],
    [{ draft: true, publishedSkillId: "sk-1" }, { skillKind: "draft", parentSkillId: "sk-1" }],
    [{ draft: true }, { skillKind: "draft" }],
  ])("skill record of %j", (skill, record) => {
    expect(skillAttachRecord(skill)).toEqual(record);
  });

  it("posts JSON with only the content type, keep-alive and no credentials; never to a non-https address", async () => {
    const fetchMock = vi.fn().mockRejectedValue(new Error("offline"));
    vi.stubGlobal("fetch", fetchMock);
    postQueryMetric("https://m.example/query", { categoryPath: ["Work"] });
    postSkillAttachMetric("http://m.example/skill-attach", { skillKind: "draft" });
    postQueryMetric(null, {});
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe("https://m.example/query");
    expect(init).toEqual({ method: "POST", headers: { "Content-Type": "application/json" }, body: '{"categoryPath":["Work"]}', keepalive: true, credentials: "omit" });
    await Promise.resolve();
  });
});
