import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { startFakeGateway, type FakeGateway } from "../../test/fakeGateway";
import { installFakeShell } from "../../test/fakeShell";

const gatewayBase = vi.hoisted(() => ({ value: "" }));
vi.mock("../../config/buildConfig", async (orig) => {
  const real = (await orig()) as typeof import("../../config/buildConfig");
  return {
    BuildConfig: Object.defineProperty({ ...real.BuildConfig }, "gatewayBase", { get: () => gatewayBase.value }),
  };
});

import {
  configUrl,
  expertSearchAllowed,
  loadServerConfig,
  researchPromptBody,
  researchPromptsFrom,
  researchSearchAllowed,
  skillsHubEnabled,
} from "./serverConfig";

let gw: FakeGateway;
beforeAll(async () => {
  gw = await startFakeGateway();
  gatewayBase.value = gw.base;
});
afterAll(() => gw.close());
afterEach(() => {
  localStorage.clear();
  delete (window as { __VELMORA_INTERNALS__?: unknown }).__VELMORA_INTERNALS__;
  delete (window as { __VELMORA_DESKTOP__?: unknown }).__VELMORA_DESKTOP__;
});

describe("address", () => {
  test("on the desktop the gateway's /api/config", () => {
    installFakeShell();
    expect(configUrl()).toBe(`${gw.base}/api/config`);
  });
});

describe("loading", () => {
  const load = async (reply: Parameters<FakeGateway["reply"]>[1]) => {
    installFakeShell();
    gw.reply("/api/config", reply);
    gw.requests.length = 0;
    const cfg = await loadServerConfig();
    return cfg;
  };

  test("a plain GET without identification, token or custom options", async () => {
    localStorage.setItem("velmora.auth.accessToken", "tok");
    await load({ body: { chatHistoryTtlDays: 3 } });
    const h = gw.requests[0]!.headers;
    expect(gw.requests[0]!.method).toBe("GET");
    expect(h.authorization).toBeUndefined();
    expect(Object.keys(h).filter((k) => k.startsWith("x-velmora"))).toEqual([]);
  });

  test.each([
    { name: "only an error member", reply: { body: { error: "boom" } }, want: { chatHistoryTtlDays: 7, taskModel: "google/gemma-4-E4B-it" } },
    { name: "error with a ttl passes", reply: { body: { error: "x", chatHistoryTtlDays: 3 } }, want: { chatHistoryTtlDays: 3 } },
    { name: "error status", reply: { status: 503, body: { chatHistoryTtlDays: 3 } }, want: { chatHistoryTtlDays: 7 } },
    { name: "not JSON", reply: { body: "<html>" }, want: { chatHistoryTtlDays: 7 } },
    { name: "an array", reply: { body: [1] }, want: { chatHistoryTtlDays: 7 } },
    { name: "ttl 2.9", reply: { body: { chatHistoryTtlDays: 2.9 } }, want: { chatHistoryTtlDays: 2 } },
    { name: "ttl 0", reply: { body: { chatHistoryTtlDays: 0 } }, want: { chatHistoryTtlDays: 7 } },
    { name: "ttl -1", reply: { body: { chatHistoryTtlDays: -1, expertSearchAllowed: true } }, want: { chatHistoryTtlDays: 7, expertSearchAllowed: true } },
  ])("$name", async ({ reply, want }) => {
    expect(await load(reply)).toMatchObject(want);
  });

  test("members are copied only with their accepted types", async () => {
    const cfg = await load({
      body: {
        chatHistoryTtlDays: 5,
        taskModel: "  srv/task ",
        embedModel: "",
        guardModel: "qwen3guard:0.6b",
        deploymentRegion: "mars",
        cnContentGuardGuests: true,
        chatGatewayEnforced: "yes",
        metricsIngestEnabled: true,
        metricsIngestUrl: " https://m.example/ingest ",
        agentTeamsEnabled: true,
        agentTeamsMaxWorkersPro: 0,
        agentTeamsMaxWorkersTaste: 2.7,
        // The skills hub has no switch in this record.
        tamberloEnabled: true,
        unknown: 1,
      },
    });
    expect(cfg).toEqual({
      chatHistoryTtlDays: 5,
      taskModel: "srv/task",
      guardModel: "qwen3guard:0.6b",
      cnContentGuardEnabled: true,
      metricsIngestEnabled: true,
      metricsIngestUrl: "https://m.example/ingest",
      agentTeamsEnabled: true,
      agentTeamsMaxWorkersTaste: 2,
    });
    expect(localStorage.getItem("velmora.taskModel.serverDefault.v1")).toBe("srv/task");
    expect(skillsHubEnabled(cfg)).toBe(false);
  });

  test("the fallback keeps a remembered server background model; an unreachable gateway gives the fallback", async () => {
    localStorage.setItem("velmora.taskModel.serverDefault.v1", "remembered/model");
    const closed = await startFakeGateway();
    await closed.close();
    gatewayBase.value = closed.base;
    try {
      installFakeShell();
      expect(await loadServerConfig()).toEqual({ chatHistoryTtlDays: 7, taskModel: "remembered/model" });
    } finally {
      gatewayBase.value = gw.base;
    }
  });
});

describe("research prompts and permissions", () => {
  test("normalisation", () => {
    const list = researchPromptsFrom({
      researchSystemPrompts: [
        { title: "no id" },
        "text" as unknown as object,
        { id: " default ", title: " " },
        { id: "custom", title: "Custom", description: " d ", body: " own body " },
        { id: "unknown" },
      ],
    });
    expect(list.map((p) => [p.id, p.title, p.description])).toEqual([
      ["default", "default", ""],
      ["custom", "Custom", "d"],
      ["unknown", "unknown", ""],
    ]);
    expect(list[0]!.body).toBe(researchPromptBody("default"));
    expect(list[1]!.body).toBe("own body");
    expect(list[2]!.body).toBe(researchPromptBody(undefined));
    expect(researchPromptBody("").startsWith("You are assisting in **Research mode**. Prioritize")).toBe(true);
    expect(researchPromptsFrom({ researchSystemPrompts: [] })).toHaveLength(1);
  });

  test.each([
    { cfg: { expertSearchAllowed: true, researchSearchAllowed: true }, signedIn: false, expert: false, research: false },
    { cfg: {}, signedIn: true, expert: true, research: true },
    { cfg: { expertSearchAllowed: false, researchSearchAllowed: false }, signedIn: true, expert: false, research: false },
  ])("permissions $cfg signed in $signedIn", ({ cfg, signedIn, expert, research }) => {
    expect(expertSearchAllowed(cfg, signedIn)).toBe(expert);
    expect(researchSearchAllowed(cfg, signedIn)).toBe(research);
  });
});
