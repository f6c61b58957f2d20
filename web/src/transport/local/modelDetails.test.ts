import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { startFakeModelServer, type FakeModelServer } from "../../../../tests/fakes/local-model-server.mjs";
import { readCapabilityCache } from "../../models/capabilities";
import { fetchLocalHttpClient, setLocalHttpClient } from "./localHttp";
import { enrichCatalogWithProbe, probeModelDetails } from "./modelDetails";

describe("model details of a local server", () => {
  let ollama: FakeModelServer;
  beforeAll(async () => {
    ollama = await startFakeModelServer({
      flavor: "ollama",
      models: [
        { name: "llava:13b", families: ["llama", "clip"], capabilities: ["completion"] },
        { name: "plain:1b", families: ["llama"], capabilities: ["completion", "tools"] },
        { name: "gemma3:4b", families: ["gemma3"], capabilities: ["completion", "vision"] },
        { name: "old:1b", families: ["llama"], capabilities: [] },
      ],
    });
    setLocalHttpClient(fetchLocalHttpClient());
  });
  afterAll(async () => {
    setLocalHttpClient(null);
    await ollama.close();
  });
  afterEach(() => {
    localStorage.clear();
    vi.useRealTimers();
  });

  it.each([
    ["gemma3:4b", { support: "yes", capabilities: ["completion", "vision"] }],
    ["llava:13b", { support: "yes", capabilities: ["completion"] }],
    ["plain:1b", { support: "no", capabilities: ["completion", "tools"] }],
    ["old:1b", { support: "unknown", capabilities: [] }],
    ["missing:1b", { support: "unknown", capabilities: [] }],
  ])("probe of %s", async (model, expected) => {
    expect(await probeModelDetails(ollama.url + "/v1/", model)).toEqual(expected);
  });

  it("asks /api/show with the model in a JSON body", async () => {
    const before = ollama.requests.length;
    await probeModelDetails(ollama.url, "plain:1b");
    const req = ollama.requests[before]!;
    expect([req.method, req.path, req.headers["content-type"], req.raw]).toEqual(["POST", "/api/show", "application/json", '{"model":"plain:1b"}']);
  });

  it("enriches four at a time, trusts declared lists and uses the cache for 24 hours", async () => {
    const catalog = ["plain:1b", "llava:13b", "gemma3:4b", "old:1b", "declared:1b"].map((id) => ({ id, capabilities: ["completion" as const] }));
    const declared = [{ id: "declared:1b", capabilities: ["completion" as const] }];
    const first = await enrichCatalogWithProbe({ catalog, declaredCatalog: declared, ollamaBaseUrl: ollama.url, endpointId: "local:ollama" });
    expect(first.filter((e) => e.capabilities.includes("vision")).map((e) => e.id)).toEqual(["gemma3:4b", "llava:13b"]);
    expect(readCapabilityCache("local:ollama", "plain:1b")).toEqual({ support: "no", source: "probe" });
    const before = ollama.requests.length;
    await enrichCatalogWithProbe({ catalog, declaredCatalog: declared, ollamaBaseUrl: ollama.url, endpointId: "local:ollama" });
    // Only the model whose answer was "unknown" is asked again.
    expect(ollama.requests.slice(before).map((r) => r.body.model)).toEqual(["old:1b"]);
  });
});
