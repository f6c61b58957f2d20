import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startFakeModelServer, type FakeModelServer } from "../../../../tests/fakes/local-model-server.mjs";
import { fetchLocalHttpClient, setLocalHttpClient } from "../../transport/local/localHttp";
import type { LocalEndpoint } from "../../transport/local/endpoints";
import { writeConfidentialMode } from "./routeChoice";
import { RouteController } from "./routeController";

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

const showRequests = (srv: FakeModelServer) => srv.requests.filter((r) => r.path === "/api/show").map((r) => (r.body as { model: string }).model).sort();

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
