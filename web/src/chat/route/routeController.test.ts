import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { ChatUnauthorizedError } from "../../account/session/tokens";
import { startFakeModelServer, type FakeModelServer } from "../../../../tests/fakes/local-model-server.mjs";
import { fetchLocalHttpClient, setLocalHttpClient } from "../../transport/local/localHttp";
import type { LocalEndpoint } from "../../transport/local/endpoints";
import { writeConfidentialMode } from "./routeChoice";
import { RouteController } from "./routeController";
import { listModelsAcrossEndpoints } from "../../transport/local/models";
import type { ServerConfig } from "../../account/identity/serverConfig";
import { currentQualityIncidentAddress } from "../../transport/guards/qualityIncident";
import { chatModelForRoute, setChatModelForRoute } from "../../settings/chatSettings";

// An Ollama whose models see images by name (llava), only by their details (a clip family under a
// plain name) or not at all; and an OpenAI-compatible server beside it.
const OLLAMA_MODELS = [
  { name: "llava:13b", families: ["llama", "clip"], capabilities: ["completion"] },
  { name: "mystery:1b", families: ["mllama", "clip"], capabilities: ["completion"] },
  { name: "llama3.2:3b", families: ["llama"], capabilities: ["completion", "tools"] },
  { name: "qwen3.6:8b", families: ["qwen3"], capabilities: ["completion", "tools", "thinking"] },
];

let ollama: FakeModelServer;
let lmstudio: FakeModelServer;

beforeAll(async () => {
  ollama = await startFakeModelServer({ flavor: "ollama", models: OLLAMA_MODELS });
  lmstudio = await startFakeModelServer({ flavor: "lmstudio", models: [{ name: "llava-phi-3-mini" }, { name: "qwen2.5-7b-instruct" }] });
  setLocalHttpClient(fetchLocalHttpClient());
});

afterAll(async () => {
  setLocalHttpClient(null);
  await ollama.close();
  await lmstudio.close();
});

afterEach(() => {
  localStorage.clear();
  ollama.requests.length = 0;
  lmstudio.requests.length = 0;
});

function controllerFor(endpoints: LocalEndpoint[]): RouteController {
  writeConfidentialMode(false);
  const first = endpoints[0]!;
  return new RouteController({
    loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
    discover: async () => ({
      endpoints,
      availability: { available: true, baseUrl: first.baseUrl, source: "discovered", endpointId: first.endpointId },
    }),
  });
}

/** Waits until the published catalogue satisfies `cond`. */
async function catalogWhen(route: RouteController, cond: (caps: Record<string, string[]>) => boolean): Promise<Record<string, string[]>> {
  const end = Date.now() + 3000;
  for (;;) {
    const caps = Object.fromEntries(route.getState().modelCatalog.map((e) => [e.id, e.capabilities]));
    if (cond(caps)) return caps;
    if (Date.now() > end) throw new Error(`catalogue stayed ${JSON.stringify(caps)}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

async function waitUntil(cond: () => boolean): Promise<void> {
  const end = Date.now() + 3000;
  while (!cond()) {
    if (Date.now() > end) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 10));
  }
}

const showRequests = (srv: FakeModelServer) =>
  srv.requests
    .filter((r) => r.path === "/api/show")
    .map((r) => (r.body as { model: string }).model)
    .sort();

describe("the local model catalogue", () => {
  it("one Ollama: vision and tools by name, vision from the model details, details cached for the next refresh", async () => {
    const route = controllerFor([{ endpointId: "ollama-11434", label: "Ollama", baseUrl: ollama.url }]);
    await route.refreshLocalInferenceAvailability();
    const caps = await catalogWhen(route, (c) => c["mystery:1b"]?.includes("vision") === true);
    expect(caps).toEqual({
      "llama3.2:3b": ["completion"],
      "llava:13b": ["completion", "vision"],
      "mystery:1b": ["completion", "vision"],
      "qwen3.6:8b": ["completion", "vision", "tools"],
    });
    // Models already known to see images are not asked about.
    expect(showRequests(ollama)).toEqual(["llama3.2:3b", "mystery:1b"]);

    ollama.requests.length = 0;
    await route.refreshChatModels();
    await catalogWhen(route, (c) => c["mystery:1b"]?.includes("vision") === true);
    expect(showRequests(ollama)).toEqual([]);
  });

  it("several servers: only Ollama's models are probed; the OpenAI-compatible server's declared list stands", async () => {
    const route = controllerFor([
      { endpointId: "ollama-11434", label: "Ollama", baseUrl: ollama.url },
      { endpointId: "lmstudio-1234", label: "LM Studio", baseUrl: lmstudio.url },
    ]);
    await route.refreshLocalInferenceAvailability();
    const caps = await catalogWhen(route, (c) => c["mystery:1b"]?.includes("vision") === true);
    expect(caps["llava:13b"]).toEqual(["completion", "vision"]);
    expect(caps["llava-phi-3-mini"]).toEqual(["completion"]);
    expect(caps["qwen2.5-7b-instruct"]).toEqual(["completion"]);
    expect(showRequests(ollama)).toEqual(["llama3.2:3b", "mystery:1b"]);
    expect(showRequests(lmstudio)).toEqual([]);
    expect(route.getState().localModelEntries.map((e) => `${e.endpointLabel}/${e.model}`)).toContain("LM Studio/llava-phi-3-mini");
  });
});

describe("the chosen model across servers", () => {
  it("a server and model picked while a list refresh is on its way stay picked when the lists come", async () => {
    const endpoints: LocalEndpoint[] = [
      { endpointId: "ollama-11434", label: "Ollama", baseUrl: ollama.url },
      { endpointId: "lmstudio-1234", label: "LM Studio", baseUrl: lmstudio.url },
    ];
    writeConfidentialMode(false);
    let hold: Promise<void> | null = null;
    const route = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
      discover: async () => ({ endpoints, availability: { available: true, baseUrl: ollama.url, source: "discovered", endpointId: "ollama-11434" } }),
      listAcross: async (eps, options) => {
        const listing = await listModelsAcrossEndpoints(eps, options);
        if (hold) await hold;
        return listing;
      },
    });
    await route.refreshLocalInferenceAvailability();
    // The first entry by server label is chosen at first.
    expect([route.getState().localChatEndpointId, route.getState().chatModel]).toEqual(["lmstudio-1234", "llava-phi-3-mini"]);
    let release!: () => void;
    hold = new Promise((r) => (release = r));
    ollama.requests.length = 0;
    lmstudio.requests.length = 0;
    const refresh = route.refreshChatModels();
    // The lists are asked for (with the choice as it was then); the user picks before they come.
    await waitUntil(() => lmstudio.requests.some((r) => r.path === "/v1/models") && ollama.requests.some((r) => r.path === "/api/tags"));
    route.chooseLocalEntry("ollama-11434", "llava:13b");
    release();
    await refresh;
    expect([route.getState().localChatEndpointId, route.getState().chatModel]).toEqual(["ollama-11434", "llava:13b"]);
  });
});

describe("first run and the remote configuration", () => {
  const ollamaOnly: LocalEndpoint[] = [{ endpointId: "ollama-11434", label: "Ollama", baseUrl: "" }];

  /** A controller whose discovery answers what `found` holds at the moment. */
  function firstRun(found: { endpoints: LocalEndpoint[] }, config: () => Promise<ServerConfig> = async () => ({ chatHistoryTtlDays: 7 })) {
    const logs: string[] = [];
    const route = new RouteController({
      loadConfig: config,
      discover: async () => ({
        endpoints: found.endpoints,
        availability: found.endpoints[0]
          ? { available: true, baseUrl: found.endpoints[0].baseUrl, source: "discovered", endpointId: found.endpoints[0].endpointId }
          : { available: false, baseUrl: null, source: "none" },
      }),
      log: (level, message, detail) => logs.push(`${level} ${message}${detail ? `: ${detail}` : ""}`),
    });
    return { route, logs };
  }

  it("each loaded configuration sets the repetition-incident address: https while metrics are on, else none", async () => {
    let config: ServerConfig = { chatHistoryTtlDays: 7, metricsIngestEnabled: true, metricsIngestUrl: "https://m.example/v1/query" };
    const { route } = firstRun({ endpoints: [] }, async () => config);
    await route.loadRemoteConfig();
    expect(currentQualityIncidentAddress()).toBe("https://m.example/v1/quality-incident");
    config = { ...config, metricsIngestEnabled: false };
    await route.loadRemoteConfig();
    expect(currentQualityIncidentAddress()).toBeNull();
    config = { ...config, metricsIngestEnabled: true, metricsIngestUrl: "http://m.example/v1/query" };
    await route.loadRemoteConfig();
    expect(currentQualityIncidentAddress()).toBeNull();
  });

  it("a found local server is announced once per device; choosing Local without one says so and a retry checks at once", async () => {
    writeConfidentialMode(true);
    const found = { endpoints: [] as LocalEndpoint[] };
    const { route } = firstRun(found);
    await route.refreshLocalInferenceAvailability();
    // Local chosen while nothing answers: not refused silently.
    route.setConfidentialModeEnabled(false);
    expect(route.getState()).toMatchObject({ confidentialModeEnabled: true, localMissingNotice: true });
    await route.recheckLocalServers();
    expect(route.getState().localMissingNotice).toBe(true);
    // The server starts; the retry finds it, the asked-for Local route is taken and the user told.
    found.endpoints = [{ ...ollamaOnly[0]!, baseUrl: ollama.url }];
    await route.recheckLocalServers();
    expect(route.getState()).toMatchObject({
      confidentialModeEnabled: false,
      localMissingNotice: false,
      localFoundNotice: { label: "Ollama", url: ollama.url },
      localRechecking: false,
    });
    route.dismissLocalFoundNotice();
    expect(localStorage.getItem("velmora.localInference.discoverySeen")).toBe("1");
    // Gone and back again: no second announcement on this device.
    found.endpoints = [];
    await route.refreshLocalInferenceAvailability();
    found.endpoints = [{ ...ollamaOnly[0]!, baseUrl: ollama.url }];
    await route.refreshLocalInferenceAvailability();
    expect(route.getState().localFoundNotice).toBeNull();
  });

  it("choosing Local asks the servers at that moment: one started after the last check is taken at once", async () => {
    writeConfidentialMode(true);
    const found = { endpoints: [] as LocalEndpoint[] };
    const { route } = firstRun(found);
    await route.refreshLocalInferenceAvailability();
    found.endpoints = [{ ...ollamaOnly[0]!, baseUrl: ollama.url }];
    route.setConfidentialModeEnabled(false);
    expect(route.getState()).toMatchObject({ localMissingNotice: true, localRechecking: true });
    await waitUntil(() => !route.getState().localRechecking);
    expect(route.getState()).toMatchObject({ confidentialModeEnabled: false, localMissingNotice: false, localInferenceAvailable: true });
    // The model list that the switch asked for is in before the next case.
    await catalogWhen(route, (c) => c["mystery:1b"]?.includes("vision") === true);
  });

  it("storage that cannot be read counts as having announced the server already", async () => {
    writeConfidentialMode(true);
    const { route } = firstRun({ endpoints: [{ ...ollamaOnly[0]!, baseUrl: ollama.url }] });
    const proto = Object.getPrototypeOf(localStorage) as Storage;
    const get = proto.getItem;
    proto.getItem = function (this: Storage, key: string) {
      if (key === "velmora.localInference.discoverySeen") throw new Error("denied");
      return get.call(this, key);
    };
    try {
      await route.refreshLocalInferenceAvailability();
    } finally {
      proto.getItem = get;
    }
    expect(route.getState()).toMatchObject({ localInferenceAvailable: true, localFoundNotice: null });
  });

  it("each model refresh reads the remote configuration: helper models leave the list, a vanished background model is dropped", async () => {
    writeConfidentialMode(false);
    localStorage.setItem("velmora.taskModel.v2", JSON.stringify({ local: "gone-model:1b" }));
    let reads = 0;
    const { route, logs } = firstRun({ endpoints: [{ ...ollamaOnly[0]!, baseUrl: ollama.url }] }, async () => {
      reads++;
      return { chatHistoryTtlDays: 7, guardModel: "llava:13b", taskModel: "mystery:1b" };
    });
    await route.refreshLocalInferenceAvailability();
    expect(reads).toBe(1);
    expect(route.getState().chatModels).toEqual(["llama3.2:3b", "qwen3.6:8b"]);
    expect(route.getState().remoteAppConfig).toMatchObject({ guardModel: "llava:13b" });
    expect(localStorage.getItem("velmora.taskModel.v2")).toBe("{}");
    expect(logs).toContain(
      "warn task model unavailable: Local helper “gone-model:1b” is no longer on this device. Pick another model under Settings → Models → Background.",
    );
    await route.refreshChatModels();
    expect(reads).toBe(2);
  });

  it("a failed model list is a warning; the vision key is the chosen server's", async () => {
    writeConfidentialMode(false);
    const { route, logs } = firstRun({ endpoints: [{ endpointId: "configured", label: "x", baseUrl: "http://127.0.0.1:9" }] });
    await route.refreshLocalInferenceAvailability();
    expect(logs.some((l) => l.startsWith("warn refreshChatModels failed"))).toBe(true);
    expect(route.visionKey()).toBe("http://127.0.0.1:9");
    const two = controllerFor([
      { endpointId: "ollama-11434", label: "Ollama", baseUrl: ollama.url },
      { endpointId: "lmstudio-1234", label: "LM Studio", baseUrl: lmstudio.url },
    ]);
    await two.refreshLocalInferenceAvailability();
    expect(two.visionKey()).toBe(`local:${two.getState().localChatEndpointId}`);
    expect(two.getState().localChatEndpointId).toBe("lmstudio-1234");
    two.setLocalChatEndpointId(null);
    expect(two.visionKey()).toBe("default");
  });
});

describe("capability guard", () => {
  it("without Web Crypto or IndexedDB confidential mode is turned off once a local server answers, and stays off", async () => {
    writeConfidentialMode(true);
    const found = { endpoints: [] as LocalEndpoint[] };
    const route = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
      probeCapabilities: async () => false,
      discover: async () => ({
        endpoints: found.endpoints,
        availability: found.endpoints[0]
          ? { available: true, baseUrl: found.endpoints[0].baseUrl, source: "discovered", endpointId: found.endpoints[0].endpointId }
          : { available: false, baseUrl: null, source: "none" },
      }),
    });
    route.start();
    try {
      await new Promise((r) => setTimeout(r, 20));
      // No local server: turning it off has no effect, so it stays on.
      expect(route.getState().confidentialModeEnabled).toBe(true);
      found.endpoints = [{ endpointId: "ollama-11434", label: "Ollama", baseUrl: ollama.url }];
      await route.refreshLocalInferenceAvailability();
      expect(route.getState().confidentialModeEnabled).toBe(false);
      route.setConfidentialModeEnabled(true);
      expect(route.getState().confidentialModeEnabled).toBe(false);
    } finally {
      route.stop();
    }
  });

  it("the probe finds nothing usable in a page without IndexedDB", async () => {
    const { probeBrowserCapabilities } = await import("./capabilityGuard");
    expect(typeof indexedDB).toBe("undefined");
    expect(await probeBrowserCapabilities()).toBe(false);
  });
});

describe("the confidential route's engines", () => {
  it("takes the only healthy engine, lists its chat models without helper models, and an empty choice clears it", async () => {
    writeConfidentialMode(true);
    const route = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
      helperModels: () => ({ guardModel: "guard-1", taskModel: null, embeddingModel: null }),
      loadEngines: async () => [
        { engine_id: "e1", models: ["c"], healthy: false },
        { engine_id: "e2", models: ["b", "guard-1", "a"] },
      ],
    });
    await route.refreshChatModels();
    // Two engines listed: the first pair of the healthy one by model, (e2, a).
    expect(route.getState()).toMatchObject({ confidentialEngineId: "e2", chatModels: ["b", "a"], chatModel: "a", confidentialEnginesError: null });
    expect(localStorage.getItem("velmora.confidentialEngineId")).toBe("e2");
    route.setConfidentialEngineId("  ");
    expect(localStorage.getItem("velmora.confidentialEngineId")).toBeNull();
    expect(route.getState().chatModels).toEqual([]);
  });

  it.each([
    ["nothing chosen: the first pair by engine id, then model", null, null, "e2", "alpha"],
    ["a chosen pair that a healthy engine offers is kept", "e3", "zeta", "e3", "zeta"],
    ["a chosen model another engine offers: the first pair", "e2", "zeta", "e2", "alpha"],
    ["a chosen pair of the unhealthy engine: the first pair", "e1", "aaa", "e2", "alpha"],
    ["the chosen engine with a model it dropped: the first pair", "e3", "gone", "e2", "alpha"],
  ])("several engines, %s; the choice is stored", async (_n, engine, model, wantEngine, wantModel) => {
    writeConfidentialMode(true);
    if (engine) localStorage.setItem("velmora.confidentialEngineId", engine);
    if (model) setChatModelForRoute("confidential", model);
    const route = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
      loadEngines: async () => [
        { engine_id: "e3", models: ["zeta", "beta"] },
        { engine_id: "e1", models: ["aaa"], healthy: false },
        { engine_id: "e2", models: ["gamma", "alpha"] },
      ],
    });
    await route.refreshChatModels();
    expect(route.getState()).toMatchObject({ confidentialEngineId: wantEngine, chatModel: wantModel });
    expect(localStorage.getItem("velmora.confidentialEngineId")).toBe(wantEngine);
    expect(chatModelForRoute("confidential")).toBe(wantModel);
  });

  it.each<[string, string | null, string, string]>([
    ["a stored model the engine lists is kept", null, "y", "y"],
    ["a stored model the engine no longer lists gives its first, stored", null, "gone", "x"],
    ["the engine chosen before stays chosen", "e1", "y", "y"],
  ])("one engine: %s", async (_n, engine, stored, want) => {
    writeConfidentialMode(true);
    if (engine) localStorage.setItem("velmora.confidentialEngineId", engine);
    setChatModelForRoute("confidential", stored);
    const route = new RouteController({ loadConfig: async () => ({ chatHistoryTtlDays: 7 }), loadEngines: async () => [{ engine_id: "e1", models: ["x", "y"] }] });
    await route.refreshChatModels();
    expect(route.getState()).toMatchObject({ confidentialEngineId: "e1", chatModel: want });
    expect(localStorage.getItem("velmora.confidentialEngineId")).toBe("e1");
    expect(chatModelForRoute("confidential")).toBe(want);
  });

  it("every engine offers only chat models: guard, task and embedding models are left out of each", async () => {
    writeConfidentialMode(true);
    const route = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
      helperModels: () => ({ guardModel: "guard-1", taskModel: "task-x", embeddingModel: "embed-y" }),
      loadEngines: async () => [
        { engine_id: "e1", models: ["chat-a", "guard-1", "task-x", "embed-y"] },
        { engine_id: "e2", model_catalog: [{ id: "embed-y" }, { id: "chat-b" }] },
      ],
    });
    await route.refreshChatModels();
    expect(route.getState().confidentialEngines.map((e) => [e.engine_id, e.models])).toEqual([
      ["e1", ["chat-a"]],
      ["e2", ["chat-b"]],
    ]);
  });

  it.each([
    ["a gateway failure keeps its text", new Error("HTTP 502: bad gateway"), "HTTP 502: bad gateway", 0],
    [
      "a refused session signs out with the session text",
      new ChatUnauthorizedError(),
      "Your session expired or is missing a chat API URL. Sign in again to load VRIM engines from the gateway.",
      1,
    ],
  ])("keeps the engine list's error for the setup steps: %s", async (_name, error, shown, signOuts) => {
    writeConfidentialMode(true);
    let signedOut = 0;
    const route = new RouteController({
      loadConfig: async () => ({ chatHistoryTtlDays: 7 }),
      loadEngines: async () => {
        throw error;
      },
      signOut: () => ++signedOut > 0,
    });
    await route.refreshChatModels();
    expect(route.getState()).toMatchObject({ confidentialEngines: [], confidentialEnginesError: shown, chatModels: [] });
    expect(signedOut).toBe(signOuts);
  });
});
