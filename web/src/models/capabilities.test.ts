import { afterEach, describe, expect, it, vi } from "vitest";
import {
  CAPABILITY_CACHE_KEY,
  addToolsByName,
  addVisionByName,
  isVisionUnsupportedError,
  learnNoVision,
  looksToolCapable,
  looksVisionCapable,
  mayCarryImages,
  mergeModelNames,
  modelLabelWithVision,
  parseModelList,
  readCapabilityCache,
  unionModelCatalogs,
  visionSupport,
  writeCapabilityCache,
} from "./capabilities";

describe("capability lists and names", () => {
  it.each([
    [["embedding"], ["embedding"]],
    [["tools"], ["completion", "tools"]],
    [["thinking"], ["completion"]],
    [["vision", "completion", "vision"], ["vision", "completion"]],
    [["embedding", "vision"], ["embedding", "vision"]],
  ])("capabilities %j become %j", (given, expected) => {
    expect(parseModelList([{ id: "m", capabilities: given }])[0]!.capabilities).toEqual(expected);
  });

  it("lets the last repeated id win at the first one's place", () => {
    expect(parseModelList({ models: ["a", { name: "b" }, { id: "a", capabilities: ["tools"] }] })).toEqual([
      { id: "a", capabilities: ["completion", "tools"] },
      { id: "b", capabilities: ["completion"] },
    ]);
    expect(parseModelList("nope")).toEqual([]);
  });

  it("adds vision by name only where the declared list does not say otherwise", () => {
    const listed = parseModelList([{ name: "llava:13b" }]);
    expect(listed[0]!.capabilities).toEqual(["completion"]);
    const merged = mergeModelNames(["llava:13b", "llava:7b"], []);
    const declared = [{ id: "llava:7b", capabilities: ["completion" as const] }];
    expect(addVisionByName(merged, declared)).toEqual([
      { id: "llava:13b", capabilities: ["completion", "vision"] },
      { id: "llava:7b", capabilities: ["completion"] },
    ]);
  });

  it.each([
    ["qwen3.6-vl:8b", true, true],
    ["gemma3-27b-vision", true, false],
    ["qwen3.5", false, false],
    ["gemma4:e4b", true, true],
    ["nomic-embed-text-embedding", false, false],
    ["org/llama-3.2-vision@velmora", true, false],
    ["qwen2.5-vl-7b", true, false],
    ["llama3.2:3b", false, false],
    ["", false, false],
  ])("%j looks vision-capable %s, tool-capable %s", (id, vision, tools) => {
    expect(looksVisionCapable(id)).toBe(vision);
    expect(looksToolCapable(id)).toBe(tools);
  });

  it("unites catalogs, adds tools by name and labels models", () => {
    const u = unionModelCatalogs([
      [{ id: "b", capabilities: ["completion"] }],
      [{ id: "b", capabilities: ["vision"] }, { id: "a", capabilities: ["embedding"] }],
    ]);
    expect(u).toEqual([{ id: "a", capabilities: ["embedding"] }, { id: "b", capabilities: ["completion", "vision"] }]);
    expect(addToolsByName([{ id: "gemma4:e4b", capabilities: ["completion"] }])[0]!.capabilities).toEqual(["completion", "tools"]);
    expect(modelLabelWithVision("b", "ollama", u)).toBe("b (Ollama) · vision");
    expect(modelLabelWithVision("a", "local", u)).toBe("a (Local API)");
  });
});

describe("capability cache and the vision decision", () => {
  afterEach(() => {
    localStorage.clear();
    vi.useRealTimers();
  });

  it("learns a refusal of images and lets it age out after 24 hours", () => {
    vi.useFakeTimers({ now: new Date("2026-03-01T10:00:00Z") });
    expect(isVisionUnsupportedError(422, '{"detail":"Unknown field: images"}')).toBe(true);
    expect(isVisionUnsupportedError(500, "does not support image")).toBe(false);
    expect(isVisionUnsupportedError(400, "This model is not multimodal")).toBe(true);
    learnNoVision("ep", "m:1b");
    expect(visionSupport({ endpointId: "ep", modelId: "m:1b" })).toEqual({ support: "no", source: "learned" });
    expect(visionSupport({ endpointId: "ep", modelId: "m:1b", catalog: [{ id: "m:1b", capabilities: ["completion", "vision"] }] })).toEqual({ support: "yes", source: "catalog" });
    expect(visionSupport({ endpointId: "other", modelId: "m:1b" })).toEqual({ support: "unknown", source: "default" });
    vi.setSystemTime(new Date("2026-03-02T10:00:01Z"));
    expect(visionSupport({ endpointId: "ep", modelId: "m:1b" })).toEqual({ support: "unknown", source: "default" });
    expect(visionSupport({ endpointId: "ep", modelId: "m:1b", catalog: [{ id: "m:1b", capabilities: ["completion"] }] })).toEqual({ support: "no", source: "catalog" });
    expect(visionSupport({ endpointId: "ep", modelId: "llava:7b" })).toEqual({ support: "yes", source: "heuristic" });
    expect([mayCarryImages("yes"), mayCarryImages("unknown"), mayCarryImages("no")]).toEqual([true, true, false]);
  });

  it("keys the cache by trimmed endpoint and model and survives broken JSON", () => {
    writeCapabilityCache(" ep ", " m ", { support: "yes", source: "probe" }, 1000);
    expect(Object.keys(JSON.parse(localStorage.getItem(CAPABILITY_CACHE_KEY)!))).toEqual(["ep\u0000m"]);
    expect(readCapabilityCache("ep", "m", 86_400_000, 2000)).toEqual({ support: "yes", source: "probe" });
    localStorage.setItem(CAPABILITY_CACHE_KEY, "{broken");
    expect(readCapabilityCache("ep", "m")).toBeNull();
    learnNoVision("ep", "m");
    expect(readCapabilityCache("ep", "m")?.support).toBe("no");
  });
});
