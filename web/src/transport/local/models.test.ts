import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startFakeModelServer, type FakeFlavor, type FakeModelServer } from "../../../../tests/fakes/local-model-server.mjs";
import { GuardBlockedError } from "../guardBlockedError";
import { fetchLocalHttpClient, setLocalHttpClient } from "./localHttp";
import { listLocalModels, listModelsAcrossEndpoints, readModelCatalog, HOSTED_LIST_REFUSED, NON_LOCAL_ENDPOINT_ERROR } from "./models";

const servers: Partial<Record<FakeFlavor, FakeModelServer>> = {};
let closedUrl: string;

beforeAll(async () => {
  for (const flavor of ["ollama", "vllm", "lmstudio", "llamacpp"] as const) servers[flavor] = await startFakeModelServer({ flavor });
  const gone = await startFakeModelServer({ flavor: "vllm" });
  closedUrl = gone.url;
  await gone.close();
  setLocalHttpClient(fetchLocalHttpClient());
});

afterAll(async () => {
  setLocalHttpClient(null);
  for (const s of Object.values(servers)) await s!.close();
});

afterEach(() => localStorage.clear());

const list = (base: string) => listLocalModels(base, undefined, { preferLocalOllama: true });

describe("listLocalModels against each kind of server", () => {
  it("reads Ollama's list and recognises Ollama by its model records", async () => {
    expect(await list(servers.ollama!.url + "/")).toEqual({ models: ["llama3.2:3b", "llava:13b", "qwen3:8b"], modelProvider: "ollama" });
  });

  it("falls back to the OpenAI-compatible list after a 404 and recognises vLLM", async () => {
    const listing = await list(servers.vllm!.url);
    expect(listing).toEqual({
      models: ["Qwen/Qwen3-8B"],
      modelProvider: "vllm",
      modelCatalog: [{ id: "Qwen/Qwen3-8B", capabilities: ["completion"] }],
    });
  });

  it("does not take a 200 that is not a model list for an empty Ollama list", async () => {
    const listing = await list(servers.lmstudio!.url);
    expect(listing.modelProvider).toBe("local");
    expect(listing.models).toEqual(["qwen2.5-7b-instruct", "text-embedding-nomic-embed-text-v1.5"]);
    expect(listing.modelCatalog).toEqual([
      { id: "qwen2.5-7b-instruct", capabilities: ["completion"] },
      { id: "text-embedding-nomic-embed-text-v1.5", capabilities: ["embedding"] },
    ]);
  });

  it("reports a server that mimics Ollama's list without its records as a generic one", async () => {
    expect(await list(servers.llamacpp!.url)).toEqual({ models: ["gemma-3-4b-it-Q4_K_M.gguf"], modelProvider: "local" });
  });

  it("asks '/models' under a base that already ends in /v1", async () => {
    const vllm = servers.vllm!;
    const before = vllm.requests.length;
    await list(vllm.url + "/v1");
    expect(vllm.requests.slice(before).map((r) => r.path)).toEqual(["/v1/api/tags", "/v1/models"]);
  });

  it("fails at once on another status of /api/tags, and raises the guard's verdict", async () => {
    const srv = await startFakeModelServer({
      flavor: "ollama",
      responses: { "GET /api/tags": { status: 500, body: { error: "disk full" } } },
    });
    try {
      await expect(list(srv.url)).rejects.toThrow('GET /api/tags: 500 {"error":"disk full"}');
      expect(srv.requests.map((r) => r.path)).toEqual(["/api/tags"]);
      srv.setResponse("GET /api/tags", { status: 403, body: { error: "guard_blocked", phase: "stream" } });
      const err = await list(srv.url).catch((e: unknown) => e);
      expect(err).toBeInstanceOf(GuardBlockedError);
      expect(err).toMatchObject({ message: "guard_blocked", phase: "stream", result: { error: "guard_blocked", phase: "stream" } });
      srv.setResponse("GET /api/tags", { status: 404, body: "404 page not found" });
      srv.setResponse("GET /v1/models", { status: 403, body: { error: "guard_blocked" } });
      await expect(list(srv.url)).rejects.toMatchObject({ name: "GuardBlockedError", phase: "prompt" });
    } finally {
      await srv.close();
    }
  });

  it("explains a server that cannot be reached", async () => {
    const err = (await list(closedUrl).catch((e: unknown) => e)) as Error;
    expect(err.message.startsWith(`GET /v1/models: cannot reach ${closedUrl}/v1/models (`)).toBe(true);
    expect(err.message).toContain("OLLAMA_HOST");
    expect(err.message).toContain("0.0.0.0:11434");
  });

  it("refuses a non-local base and the hosted list", async () => {
    await expect(list("http://203.0.113.5:11434")).rejects.toThrow(NON_LOCAL_ENDPOINT_ERROR);
    await expect(listLocalModels(servers.ollama!.url, undefined, {})).rejects.toThrow(HOSTED_LIST_REFUSED);
  });
});

describe("catalogue reader", () => {
  it.each([
    [
      "data with declared capabilities",
      { data: [{ id: " m1 ", velmora_capabilities: ["tools", "bogus", "tools"] }, { id: "" }, { id: "m2" }, { id: "m1", velmora_capabilities: ["embedding"] }] },
      [{ id: "m1", capabilities: ["embedding"] }, { id: "m2", capabilities: ["completion"] }],
    ],
    ["a bare list", ["a", { name: "b", capabilities: ["vision"] }, 5], [{ id: "a", capabilities: ["completion"] }, { id: "b", capabilities: ["completion", "vision"] }]],
    ["an object with models", { models: [{ id: "x-embedding@v" }] }, [{ id: "x-embedding@v", capabilities: ["embedding"] }]],
    ["nothing usable", { something: 1 }, []],
  ])("%s", (_l, json, expected) => {
    expect(readModelCatalog(json)).toEqual(expected);
  });
});

describe("several endpoints", () => {
  it("lists every endpoint at once, keeps helper models out and picks the stored endpoint's model", async () => {
    const endpoints = [
      { endpointId: "ollama-11434", label: "Ollama", baseUrl: servers.ollama!.url },
      { endpointId: "lmstudio-1234", label: "LM Studio", baseUrl: servers.lmstudio!.url },
      { endpointId: "vllm-8000", label: "vLLM", baseUrl: closedUrl },
    ];
    const result = await listModelsAcrossEndpoints(endpoints, {
      guardModel: "llava:13b",
      storedEndpointId: "ollama-11434",
      currentModel: "qwen3:8b",
    });
    expect(result.entries.map((e) => `${e.endpointLabel}/${e.model}/${e.modelProvider}`)).toEqual([
      "LM Studio/qwen2.5-7b-instruct/local",
      "Ollama/llama3.2:3b/ollama",
      "Ollama/qwen3:8b/ollama",
    ]);
    expect(result.models).toEqual(["llama3.2:3b", "qwen2.5-7b-instruct", "qwen3:8b"]);
    expect(result.modelProvider).toBe("ollama");
    expect(result.selected).toMatchObject({ endpointId: "ollama-11434", model: "qwen3:8b" });
    expect(result.modelCatalog.find((e) => e.id === "text-embedding-nomic-embed-text-v1.5")?.capabilities).toEqual(["embedding"]);
    const fallback = await listModelsAcrossEndpoints(endpoints, { storedEndpointId: "ollama-11434", currentModel: "missing" });
    expect(fallback.selected?.model).toBe("qwen2.5-7b-instruct");
  });
});
